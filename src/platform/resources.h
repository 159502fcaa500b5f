// Resources built into the program (FindResourceW, LoadResource, LockResource,
// SizeofResource over integer ids, MAKEINTRESOURCE style).
//
// On Linux the build turns resources/ into a table of (type, id) -> bytes
// linked into the program; the only module is the program itself, so the
// module handle is ignored. The bytes live for the whole process. Tests can
// replace or hide one resource with ScopedResourceOverride.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace ravo::platform {

inline constexpr DWORD RT_ICON = 3;
inline constexpr DWORD RT_FONT = 8;
inline constexpr DWORD RT_RCDATA = 10;
inline constexpr DWORD RT_GROUP_ICON = 14;
// RCDATA: the PEM root certificates of the build machine's ca-certificates,
// the only roots the online-services client trusts besides the extra CA file.
inline constexpr DWORD IDR_ROOT_CERTIFICATES = 10100;
inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

using HMODULE = const void*;
struct ResourceInfo;
using HRSRC = const ResourceInfo*;
using HGLOBAL = const void*;

inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;

// The program's own module for a null name. Any named module (a DLL such as
// Wine's "winex11.drv") is never loaded here: null with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(const char16_t* moduleName);

// The resource `id` of `type`, or null with ERROR_RESOURCE_TYPE_NOT_FOUND /
// ERROR_RESOURCE_NAME_NOT_FOUND as the last error.
HRSRC FindResourceW(HMODULE module, DWORD id, DWORD type);

// The loaded resource (null for a null `resource`); its bytes through
// LockResource, its length through SizeofResource (0 for null).
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
const void* LockResource(HGLOBAL loaded);
DWORD SizeofResource(HMODULE module, HRSRC resource);

// The bytes of (type, id), or nullopt when the program has no such resource.
std::optional<std::string_view> ResourceBytes(DWORD type, DWORD id);

// For tests: while alive, (type, id) has `bytes` instead of its built-in
// content, or is missing when `bytes` is nullopt. Not thread-safe against
// concurrent lookups; nest them in reverse order.
class ScopedResourceOverride {
 public:
  ScopedResourceOverride(DWORD type, DWORD id, std::optional<std::string> bytes);
  ~ScopedResourceOverride();
  ScopedResourceOverride(const ScopedResourceOverride&) = delete;
  ScopedResourceOverride& operator=(const ScopedResourceOverride&) = delete;

 private:
  DWORD type_;
  DWORD id_;
};

}  // namespace ravo::platform
