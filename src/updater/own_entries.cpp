/*
 * Clears whatever odd entry stands where the update engine writes, and words its log line;
 * RemoveMarkerFile and WriteOwnFile call ClearOddEntry first, so the odd entry goes before the
 * file's own removal or write.
 */
#include "updater/own_entries.h"

#include <fmt/format.h>

#include "foundation/logger.h"

namespace ravo {

namespace fs = std::filesystem;

std::string OddEntryRemoval::LogLine(const fs::path& path, std::string_view role) const {
  if (!found()) return {};
  if (cleared()) return fmt::format("Removing {}: {} in place of {}", path.string(), kind, role);
  return fmt::format("Could not remove {}: {} in place of {} - err: {} ({})", path.string(), kind, role,
                     error.value(), error.message());
}

OddEntryRemoval RemoveOddEntryAt(const fs::path& path) {
  OddEntryRemoval removal;
  removal.kind = platform::OddEntryAt(path);
  if (removal.found()) platform::RemoveOddEntry(path, removal.error);
  return removal;
}

OddEntryRemoval RemoveNonFolderAt(const fs::path& path) {
  OddEntryRemoval removal;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // symlink_status examines a link itself, so a link to a folder is removed rather than kept; a
  // status error returns an empty record, as if nothing stood there.
  if (ec || status.type() == fs::file_type::directory || status.type() == fs::file_type::not_found) return removal;
  removal.kind = platform::OddEntryAt(path);
  // OddEntryAt gives a regular file no words, yet it must still go where a folder belongs.
  if (removal.kind.empty()) removal.kind = "a file";
  platform::RemoveOddEntry(path, removal.error);
  return removal;
}

bool ClearOddEntry(const char* unit, const fs::path& path, std::string_view role) {
  const OddEntryRemoval removal = RemoveOddEntryAt(path);
  if (removal.found()) RAVO_LOG_AS(unit, kLogError, "{}", removal.LogLine(path, role));
  return removal.cleared();
}

bool RemoveMarkerFile(const char* unit, const fs::path& path) {
  if (!ClearOddEntry(unit, path, kMarkerFileRole)) return false;
  std::error_code ec;
  // A missing file sets no error code, so an absent marker counts as removed.
  fs::remove(path, ec);
  return !ec;
}

bool WriteOwnFile(const char* unit, const fs::path& path, std::string_view bytes, std::string_view role, mode_t mode,
                  platform::FileSync sync, int* error) {
  int failure = 0;
  // A rename replaces anything but a folder; the odd entry still goes
  // first, so that its line names what was there.
  const bool written = ClearOddEntry(unit, path, role) && platform::WriteFileAtomically(path, bytes, mode, &failure, sync);
  // When the clearing fails, the write never runs and failure stays 0, so the caller gets EEXIST.
  if (error) *error = written ? 0 : (failure != 0 ? failure : EEXIST);
  return written;
}

}  // namespace ravo
