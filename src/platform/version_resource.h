// Version resources (GetFileVersionInfoSizeW/GetFileVersionInfoW/VerQueryValueW).
//
// A program carries a real VS_VERSIONINFO block (UTF-16LE, 32-bit aligned
// nodes: StringFileInfo with its string tables, VarFileInfo "Translation") in
// an ELF section named ".rsrc_version". MakeVersionInfoBlock builds such a
// block; tools/stamp_version puts one into a copy of a program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/types.h"

namespace ravo::platform {

// The ELF section that holds the block.
inline constexpr const char* kVersionSectionName = ".rsrc_version";

// Size in bytes of the file's version block, 0 when it has none (or is not ELF).
DWORD GetFileVersionInfoSizeW(const std::filesystem::path& path);

// Copies at most `size` bytes of the block into `data`; false when the file
// has no block.
BOOL GetFileVersionInfoW(const std::filesystem::path& path, DWORD size, void* data);

// Looks up a node of a block: "\" (the fixed info), "\VarFileInfo\Translation"
// (`length` in bytes) or "\StringFileInfo\<lang><cp>\<name>" (`length` in
// characters including the NUL). Keys match without case. False when absent.
BOOL VerQueryValueW(const void* block, WStringView subBlock, const void** value, UINT* length);

// One string table of a block: its "LLLLCCCC" key and its (name, value) pairs.
struct VersionStringTable {
  std::string key;
  std::vector<std::pair<std::string, std::string>> strings;
};

// A VS_VERSIONINFO block with the given tables and translation pairs
// (language, code page) in that order; the fixed info carries `fileVersion`
// when it parses as four numbers.
std::vector<std::uint8_t> MakeVersionInfoBlock(const std::vector<VersionStringTable>& tables,
                                               const std::vector<std::pair<std::uint16_t, std::uint16_t>>& translations,
                                               const std::string& fileVersion);

}  // namespace ravo::platform
