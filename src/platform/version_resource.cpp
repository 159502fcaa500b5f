#include "platform/version_resource.h"

namespace ravo::platform {

DWORD GetFileVersionInfoSizeW(const std::filesystem::path&) { return 0; }

BOOL GetFileVersionInfoW(const std::filesystem::path&, DWORD, void*) { return 0; }

BOOL VerQueryValueW(const void*, WStringView, const void**, UINT*) { return 0; }

std::vector<std::uint8_t> MakeVersionInfoBlock(const std::vector<VersionStringTable>&,
                                               const std::vector<std::pair<std::uint16_t, std::uint16_t>>&,
                                               const std::string&) {
  return {};
}

}  // namespace ravo::platform
