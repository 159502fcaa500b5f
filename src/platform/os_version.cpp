/*
 * Answers Windows version queries from the machine facts. MachineVersion reads major, minor and
 * build under a fact base, and Fill copies them into an OSVERSIONINFOEXW. Each exported call first
 * checks its own failure fact through Failing. GetVersionExW may read a separate version_ex base,
 * while VerifyVersionInfoW and IsOS read single facts.
 */
#include "platform/os_version.h"

#include <string>

#include "platform/machine.h"

namespace ravo::platform {

namespace {

inline constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;

struct Version {
  DWORD major;
  DWORD minor;
  DWORD build;
};

Version MachineVersion(const std::string& base = "/windows") {
  return Version{MachineFact<DWORD>(base + "/major", 10), MachineFact<DWORD>(base + "/minor", 0),
                 MachineFact<DWORD>(base + "/build", 19045)};
}

bool Failing(const char* call) { return MachineFact<bool>(std::string("/failures/") + call, false); }

void Fill(OSVERSIONINFOEXW* info, const Version& v) {
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwBuildNumber = v.build;
  info->dwPlatformId = 2;  // VER_PLATFORM_WIN32_NT
  info->szCSDVersion[0] = u'\0';
}

}  // namespace

bool RtlGetNtVersionNumbers(DWORD* major, DWORD* minor, DWORD* build) {
  if (Failing("RtlGetNtVersionNumbers")) return false;
  Version v = MachineVersion();
  if (major) *major = v.major;
  if (minor) *minor = v.minor;
  // The OR sets the top four bits, so build 19045 (0x4A65) is returned as 0xF0004A65.
  if (build) *build = v.build | 0xF0000000u;
  return true;
}

long RtlGetVersion(OSVERSIONINFOEXW* info) {
  if (Failing("RtlGetVersion")) return static_cast<long>(0xC0000139L);  // STATUS_ENTRYPOINT_NOT_FOUND
  if (info == nullptr) return static_cast<long>(0xC000000DL);           // STATUS_INVALID_PARAMETER
  Fill(info, MachineVersion());
  return 0;
}

BOOL GetVersionExW(OSVERSIONINFOEXW* info) {
  // 276 is the older layout without the service-pack and product fields: five DWORDs (20 bytes)
  // plus 128 char16_t (256 bytes).
  if (info == nullptr || (info->dwOSVersionInfoSize != 276 && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (Failing("GetVersionExW")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  // Only the presence of the version_ex object chooses that base; it is read with the same
  // per-field defaults as the main version.
  bool ownAnswer = MachineFacts().contains(nlohmann::json::json_pointer("/windows/version_ex"));
  Fill(info, ownAnswer ? MachineVersion("/windows/version_ex") : MachineVersion());
  // Only the 284-byte layout has wProductType, so a 276-byte buffer is never written past its end.
  if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
    info->wProductType = MachineFact<std::uint8_t>("/windows/product_type", VER_NT_WORKSTATION);
  }
  return 1;
}

std::uint64_t VerSetConditionMask(std::uint64_t conditionMask, DWORD typeBit, std::uint8_t condition) {
  // The condition's low three bits go to bit 21, where VerifyVersionInfoW reads them back:
  // VER_EQUAL (1) gives 0x200000. Other type bits leave the mask unchanged.
  if (typeBit == VER_PRODUCT_TYPE) conditionMask |= static_cast<std::uint64_t>(condition & 7) << 21;
  return conditionMask;
}

BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, std::uint64_t conditionMask) {
  // Accepts only the product-type test on its own, with the equal condition.
  if (info == nullptr || typeMask != VER_PRODUCT_TYPE || ((conditionMask >> 21) & 7) != VER_EQUAL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto type = MachineFact<std::uint8_t>("/windows/product_type", VER_NT_WORKSTATION);
  if (type == info->wProductType) return 1;
  SetLastError(ERROR_OLD_WIN_VERSION);
  return 0;
}

// && binds tighter than ?:, so the result is 1 only for OS_WOW6432 with the wow64 fact true. For
// any other value the fact is not read.
BOOL IsOS(DWORD os) { return os == OS_WOW6432 && MachineFact<bool>("/windows/wow64", true) ? 1 : 0; }

}  // namespace ravo::platform
