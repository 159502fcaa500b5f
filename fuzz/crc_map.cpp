// A launcher folder's ".crcmap" as a damaged or hostile install leaves it.
// The first input byte chooses the road: bit 0 stamps the rest with a valid
// CRC stamp (else the bytes are taken as they are, stamp and all), bit 1 asks
// for the full CRC check instead of the presence check.
#include <cstdint>
#include <sstream>
#include <string>

#include "foundation/crc32.h"
#include "foundation/text_mode_file.h"
#include "support/fuzz_support.h"
#include "updater/installed_files.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A small installed folder for the lines to name.
  const fs::path folder = ravo::fuzz::ScratchFolder() / "app";
  fs::create_directories(folder / "bin");
  ravo::fuzz::WriteWholeFile(folder / "launcher.exe", "MZ launcher");
  ravo::fuzz::WriteWholeFile(folder / "bin" / "data.pak", "");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view map = ravo::fuzz::AsText(data + 1, size - 1);

  std::istringstream lines(ravo::DecodeTextMode(map));
  for (std::string line; std::getline(lines, line);) {
    const ravo::CrcMapEntry entry = ravo::ParseCrcMapLine(line);
    if (entry.valid && (entry.path.empty() || fs::path(entry.path).is_absolute())) __builtin_trap();
  }

  const fs::path folder = ravo::fuzz::ScratchFolder() / "app";
  const fs::path file = folder / ".crcmap";
  ravo::fuzz::WriteWholeFile(file, map);
  if ((mode & 1) && !ravo::AppendCrcStamp(file)) __builtin_trap();
  ravo::InstalledFilesCheckOptions options;
  options.workerCount = 1;
  (void)ravo::VerifyInstalledFiles(folder, (mode & 2) == 0, options);
  return 0;
}
