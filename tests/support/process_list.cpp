/*
 * Scans /proc for all-digit entries and keeps each one whose exe link, minus a trailing "
 * (deleted)", equals the weakly canonical image path. Entries whose link cannot be read are
 * skipped, and an unreadable /proc gives an empty list.
 */
#include "support/process_list.h"

#include <string>

namespace ravo::test {

namespace fs = std::filesystem;

std::vector<pid_t> ProcessesOf(const fs::path& image) {
  std::vector<pid_t> found;
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(image, ec);
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    std::string exe = fs::read_symlink(it->path() / "exe", linkError).string();
    const std::string deleted = " (deleted)";
    // Linux appends " (deleted)" to the link once the running file has been removed or replaced,
    // so stripping it keeps those runs.
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
      exe.resize(exe.size() - deleted.size());
    }
    if (!linkError && exe == canonical.string()) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

}  // namespace ravo::test
