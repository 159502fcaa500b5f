// The check of installed files against the folder's ".crcmap".
//
// ".crcmap" lists every installed file of a version folder with its CRC-32
// and carries a CRC stamp. Everything here logs to the main log and never
// throws unless a function says so; no shared state of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/handle.h"
#include "platform/types.h"

namespace ravo {

inline constexpr std::string_view kCrcMapFile = ".crcmap";  // installed files and their CRC-32

// A path (from a package or a CRC map) that names a place inside a folder:
// not "", "." or absolute, no drive or colon prefix, no NUL, no ".."
// component, with '\' read as a separator as well as '/'.
bool IsContainedRelativePath(std::string_view path);

// One line of ".crcmap": path TAB crc-in-hex. `valid` is false for a line
// without TAB, an empty path, a CRC text without hex digits or above 32 bits,
// and a path that could leave the folder (absolute, drive, "..", NUL). A CRC
// text that parses to 0 is valid: it is the CRC of an empty file.
struct CrcMapEntry {
  std::uint32_t crc = 0;
  std::string path;
  bool valid = false;
};
CrcMapEntry ParseCrcMapLine(const std::string& line);

// One job of the full check: sets `failed` when the file's CRC-32 differs from
// `expected` or the file cannot be read whole. Does nothing when the flag is
// gone or already set. Never throws.
void FileCrcMatches(const std::filesystem::path& file, std::uint32_t expected,
                    const std::weak_ptr<std::atomic<bool>>& failed);

// Seams of the full check (tests shorten or script them).
struct InstalledFilesCheckOptions {
  platform::DWORD idleWaitMilliseconds = 3000;  // bound of the wait for the pool's idle event
  unsigned workerCount = 0;                     // 0: min(hardware threads, 4)
  // The wait for the idle event; WaitForSingleObject when empty.
  std::function<platform::DWORD(platform::HANDLE, platform::DWORD)> waitForIdle;
  // Called on the worker before each file is read, and on the verifying
  // thread before each entry line (index from 0) is examined.
  std::function<void(const std::filesystem::path&)> beforeFileJob;
  std::function<void(std::size_t)> beforeEntry;
};

// Checks `folder` against its ".crcmap": the map's stamp, every line's form and
// every listed file's presence; unless `presenceOnly`, also each file's CRC-32
// on a small worker pool, waiting at most the idle wait. True when the folder
// passed or has no map.
bool VerifyInstalledFiles(const std::filesystem::path& folder, bool presenceOnly,
                          const InstalledFilesCheckOptions& options = {});

}  // namespace ravo
