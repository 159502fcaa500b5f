// What Windows answers about its own version (RtlGetNtVersionNumbers,
// RtlGetVersion, GetVersionExW, VerifyVersionInfoW on the product type).
//
// On Linux the answers come from the stand-in machine's facts (platform.json):
//   "windows": {"major": 10, "minor": 0, "build": 19045, "product_type": 1}
// (defaults: Windows 10.0.19045, a workstation, i.e. a supported version).
// "/windows/wow64" (default true) says whether this 32-bit program runs on a
// 64-bit Windows, as nearly every supported machine is.
// "/windows/version_ex" (an object with major, minor, build) is what
// GetVersionExW reports instead, as an unmanifested program sees an older
// version. Failures: "/failures/RtlGetNtVersionNumbers" true makes that export
// missing, "/failures/RtlGetVersion" true the same for RtlGetVersion, and
// "/failures/GetVersionExW" true makes that call fail.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace ravo::platform {

inline constexpr std::uint8_t VER_NT_WORKSTATION = 1;
inline constexpr std::uint8_t VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr std::uint8_t VER_NT_SERVER = 3;
inline constexpr DWORD VER_PRODUCT_TYPE = 0x80;
inline constexpr std::uint8_t VER_EQUAL = 1;

// OSVERSIONINFOEXW: 284 bytes, as Windows lays it out.
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char16_t szCSDVersion[128];
  std::uint16_t wServicePackMajor;
  std::uint16_t wServicePackMinor;
  std::uint16_t wSuiteMask;
  std::uint8_t wProductType;
  std::uint8_t wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXW) == 284);

// False when the export is missing. Otherwise fills the numbers; the build
// carries 0xF0000000 in its top bits, as Windows returns it.
bool RtlGetNtVersionNumbers(DWORD* major, DWORD* minor, DWORD* build);

// 0 (STATUS_SUCCESS) with the version filled (plain build number); a
// non-zero status when the export is missing.
long RtlGetVersion(OSVERSIONINFOEXW* info);

// TRUE with the version filled when dwOSVersionInfoSize is 276 or 284.
BOOL GetVersionExW(OSVERSIONINFOEXW* info);

// Supports the test of the product type (VER_PRODUCT_TYPE with VER_EQUAL):
// TRUE when the machine's product type equals info->wProductType; FALSE with
// ERROR_OLD_WIN_VERSION (1150) otherwise. Other tests fail with
// ERROR_INVALID_PARAMETER.
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, std::uint64_t conditionMask);

// IsOS (shlwapi) for OS_WOW6432: TRUE when this 32-bit program runs on a
// 64-bit Windows ("/windows/wow64"). Every other test gives FALSE.
inline constexpr DWORD OS_WOW6432 = 30;
BOOL IsOS(DWORD os);

// VerSetConditionMask for one type bit: the condition recorded for it.
std::uint64_t VerSetConditionMask(std::uint64_t conditionMask, DWORD typeBit, std::uint8_t condition);

}  // namespace ravo::platform
