// Windows scalar types, wide text and the few constants that the rest of the
// program passes through the platform layer. Wide text is UTF-16, as on Windows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ravo::platform {

using DWORD = std::uint32_t;
using BOOL = int;
using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

using WString = std::u16string;
using WStringView = std::u16string_view;

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD STILL_ACTIVE = 259;

// Access right shared by waitable objects (mutexes, processes).
inline constexpr DWORD SYNCHRONIZE = 0x00100000;

// Show commands, shared by windows and ShellExecuteExW.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWNA = 8;  // shown without being activated
inline constexpr int SW_RESTORE = 9;

// The calling thread's last error, as GetLastError/SetLastError keep it.
DWORD GetLastError();
void SetLastError(DWORD error);

}  // namespace ravo::platform
