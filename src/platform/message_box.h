// Message boxes (MessageBoxW), headless.
//
// There is no desktop to show a box on: every box is appended as one JSON line
// to "message_boxes.jsonl" in the machine folder ({"pid", "owner", "caption",
// "text", "type", "answer"}) and printed to standard error, and it is answered
// at once. The answer comes from platform.json: "messageBoxAnswers" is a list
// of {"text"?, "caption"?, "answer"}; the first entry whose given texts equal
// the box's decides. Without a matching entry a box is answered IDOK, a
// yes/no box IDNO, a retry/cancel box IDCANCEL and an abort/retry/ignore box
// IDABORT.
#pragma once

#include "platform/types.h"

namespace ravo::platform {

struct HWND__;
using HWND = HWND__*;

inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
inline constexpr UINT MB_YESNOCANCEL = 0x3;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_RETRYCANCEL = 0x5;
inline constexpr UINT MB_TYPEMASK = 0xF;
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONWARNING = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Records the box and returns the scripted or default answer. The owner is
// only recorded. Never fails: a record that cannot be written is skipped.
int MessageBoxW(HWND owner, WStringView text, WStringView caption, UINT type);

}  // namespace ravo::platform
