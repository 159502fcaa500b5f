// What the fuzz targets share: a private scratch folder for the process and a
// whole-file write into it. Each target runs on one thread of its own
// process, so none of this is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ravo::fuzz {

// A fresh folder made at the first call and removed with its content when the
// process exits normally.
const std::filesystem::path& ScratchFolder();

// Replaces `path` with exactly `bytes`; aborts when that fails, since a target
// that cannot lay out its input would test nothing.
void WriteWholeFile(const std::filesystem::path& path, std::string_view bytes);

// Points HOME and XDG_CONFIG_HOME at a home folder inside the scratch folder,
// so the program's data folders land there.
void UseScratchHome();

// Points RAVO_PLATFORM_ROOT at a private stand-in machine folder inside the
// scratch folder, and returns it.
std::filesystem::path UseScratchMachine();

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ravo::fuzz
