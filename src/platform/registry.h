// The registry, read only (RegGetValueW/RegGetValueA on HKEY_LOCAL_MACHINE).
//
// Values live in a JSON file, one object per key path, each value typed:
//   { "HKLM\\Software\\KX\\RAVO Launcher":
//       { "InstallPath": { "type": "REG_SZ", "data": "/opt/ravo" },
//         "Installed":   { "type": "REG_DWORD", "data": 1 } } }
// Key paths ("HKLM\..." or "HKEY_LOCAL_MACHINE\...", '\' or '/') and value
// names are matched without case. A REG_SZ without "data" has no data (size 0).
// There is one view (the 64-bit one); WOW6432Node is just a key path.
//
// File: $RAVO_REGISTRY_FILE; else registry.json in the stand-in machine folder
// when RAVO_PLATFORM_ROOT is set (tests); else RoamingAppData/ravo-platform/
// registry.json. It is read at every call, only when it is a regular file of
// at most kMaxDocumentBytes (file_io.h) whose text passes the JSON check
// (json_text.h) and holds an object; anything else there counts as an empty
// file and is noted (NoteDamagedFile). Built-in keys stand for a current
// machine (the x64 VC runtime 14.40, Windows NT 6.3 build 19045); a key that
// the file names, even empty, replaces the built-in key of that path.
#pragma once

#include <filesystem>

#include "platform/types.h"

namespace ravo::platform {

using HKEY = std::uintptr_t;
using LONG = std::int32_t;

inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_DWORD = 4;

inline constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
inline constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
inline constexpr DWORD RRF_SUBKEY_WOW6464KEY = 0x00010000;
inline constexpr DWORD RRF_SUBKEY_WOW6432KEY = 0x00020000;

inline constexpr LONG ERROR_MORE_DATA = 234;
inline constexpr LONG ERROR_UNSUPPORTED_TYPE = 1630;

// The registry file in use now.
std::filesystem::path RegistryFilePath();

// Reads one value. `flags` restricts the accepted types (RRF_RT_*; a value of
// another type gives ERROR_UNSUPPORTED_TYPE); view flags are accepted and
// ignored. `type` and `bytes` may be null. With `data` null, only the type and
// size are reported. REG_SZ data is UTF-16LE with its terminating NUL (size in
// bytes includes it); REG_DWORD is 4 little-endian bytes. A buffer too small
// gives ERROR_MORE_DATA with the needed size. Missing key or value, an
// unreadable file or a non-HKLM root: ERROR_FILE_NOT_FOUND.
LONG RegGetValueW(HKEY root, WStringView subKey, WStringView valueName, DWORD flags, DWORD* type, void* data,
                  DWORD* bytes);

// The same with narrow (UTF-8) names; REG_SZ data is UTF-8 with a NUL.
LONG RegGetValueA(HKEY root, std::string_view subKey, std::string_view valueName, DWORD flags, DWORD* type,
                  void* data, DWORD* bytes);

}  // namespace ravo::platform
