// A plain unpacking of a package until the full package installation is
// built: every entry written into the folder, nothing else checked. Names
// that could leave the folder are refused before anything is written.
#include <fstream>
#include <iterator>

#include "foundation/logger.h"
#include "foundation/text.h"
#include "updater/package_install.h"
#include "ziparchive/zip_archive.h"

namespace ravo {

namespace fs = std::filesystem;

namespace {

// Refuses a name that is empty, starts with a separator or holds a colon anywhere, or has any
// component, split on both '/' and '\\', that is exactly "..". For example, "a/../b" fails on its
// second component, while "a..b/c" passes.
bool StaysInside(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos) return false;
  std::size_t at = 0;
  // After a trailing separator, as in "dir/", `at` equals the size; the loop runs once more,
  // checks the empty last component and breaks.
  while (at <= name.size()) {
    std::size_t end = name.find_first_of("/\\", at);
    if (name.substr(at, end == std::string::npos ? std::string::npos : end - at) == "..") return false;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return true;
}

}  // namespace

bool InstallZipPackage(const fs::path& package, const fs::path& folder, const InstallProgress& /*progress*/,
                       const PackageInstallOptions& /*options*/) {
  // Exceptions from the archive or the streams end as one logged false.
  try {
    std::error_code ec;
    if (!fs::is_regular_file(package, ec)) return false;
    auto archive = ziparchive::open_zip_file(Utf8ToUtf16(package.string()));
    if (archive->CountEntries() == 0) return false;
    // Every name is checked before the second loop writes anything, so one bad entry anywhere
    // leaves the folder untouched.
    for (std::size_t i = 0; i < archive->CountEntries(); ++i) {
      if (!StaysInside(archive->EntryAt(i)->EntryPath())) return false;
    }
    for (std::size_t i = 0; i < archive->CountEntries(); ++i) {
      auto entry = archive->EntryAt(i);
      const fs::path dest = folder / fs::path(entry->EntryPath());
      if (entry->IsDirectory()) {
        // Folder errors are ignored here; a folder that is missing shows up when a file inside it
        // cannot be written.
        fs::create_directories(dest, ec);
        continue;
      }
      fs::create_directories(dest.parent_path(), ec);
      std::istream* data = entry->OpenDataStream();
      if (data == nullptr) return false;
      // The whole entry is held in memory before the target file is opened.
      const std::string bytes{std::istreambuf_iterator<char>(*data), std::istreambuf_iterator<char>()};
      entry->DropStreams();
      std::ofstream out(dest, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();
      // A failed write, or a stream that gave a different byte count than the entry's uncompressed
      // size, ends the install with false; files written before it stay in place.
      if (!out || bytes.size() != entry->UncompressedSize()) return false;
    }
    return true;
  } catch (const std::exception& e) {
    RAVO_LOG(kLogError, "Could not unpack {}: {}", package.string(), e.what());
    return false;
  }
}

// This takes no install lock and uses the default options.
bool InstallPackageDirectly(const fs::path& package, const fs::path& folder, const InstallProgress& progress) {
  return InstallZipPackage(package, folder, progress);
}

}  // namespace ravo
