// Processes (the kernel32 process functions and ShellExecuteExW).
//
// A process handle holds a pidfd: WaitForSingleObject on it is a timed wait
// for the end of the process. Linux keeps only 8 bits of an exit code, so a
// program that ends through ExitProcess also leaves its full 32-bit code in a
// side channel (a file named by its pid and start time in the machine's
// "exitcodes" folder) that GetExitCodeProcess reads: 999, 1638 and 3010 arrive
// intact. Programs are started with posix_spawn, never through a shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/types.h"

namespace ravo::platform {

inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD ERROR_NO_ASSOCIATION = 1155;
inline constexpr DWORD ERROR_DIRECTORY = 267;
inline constexpr DWORD ERROR_CANCELLED = 1223;

// The running program's image path (GetModuleFileNameW of the main module):
// /proc/self/exe. Returns its length in characters, 0 on failure.
DWORD GetModuleFileNameW(std::filesystem::path& out);

// A handle to a running (or ended, not yet reaped) process by id; null with
// ERROR_INVALID_PARAMETER when there is none. The access mask is not checked.
HANDLE OpenProcess(DWORD access, BOOL inheritHandle, DWORD processId);

// The process id of a process handle; 0 for any other handle.
DWORD GetProcessId(HANDLE process);

// STILL_ACTIVE (259) while the process runs; then its 32-bit exit code from
// the side channel, else its 8-bit exit status (a process ended by a signal:
// 3 for SIGABRT, 0xC0000005 for SIGSEGV/SIGBUS, 0xC000013A otherwise). A
// process that is not our child and left no side-channel code: FALSE.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);

// Ends the process with `exitCode` (recorded in the side channel, then
// SIGKILL). FALSE when it has already ended.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

// The full image path of the process (/proc/<pid>/exe; after the process
// has ended, the path seen when the handle was made). FALSE when unknown,
// e.g. for a process that had already ended when it was opened: Linux shows
// no image for an ended process.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, std::filesystem::path& out);

// What a program does first in main(): records its command line
// (RecordCommandLine), and lets a write past the file size limit fail with
// EFBIG, as a write beyond what a volume takes fails on Windows, instead of
// ending the process with SIGXFSZ in the middle of a file. The programs it
// starts get the signal's default action back.
void StartProgram(int argc, const char* const* argv);

// Ends the calling process with a 32-bit code: records it in the side channel,
// flushes the C streams and leaves with the low 8 bits as the Linux status.
// Like Windows' ExitProcess it does not run static destructors; it runs the
// exit steps (AddExitStep) first.
[[noreturn]] void ExitProcess(UINT exitCode);

// Adds a step that ExitProcess runs before the process ends, as Windows tells
// its libraries; steps run in the order they were added and must not block.
void AddExitStep(void (*step)());

// Elevation stand-in: a process is elevated when it was started with "runas"
// (or by an elevated process, or by a highest-level start task), marked by the
// environment variable RAVO_ELEVATED=1. Never the effective uid.
inline constexpr const char* kElevationVariable = "RAVO_ELEVATED";
BOOL IsElevated();

// ShellExecuteExW.
inline constexpr DWORD SEE_MASK_NOCLOSEPROCESS = 0x00000040;

struct SHELLEXECUTEINFOW {
  DWORD cbSize = 60;
  DWORD fMask = 0;
  void* hwnd = nullptr;
  WString lpVerb;                   // "open" (or empty) or "runas"
  std::filesystem::path lpFile;     // a program, a document or folder, or a URI
  WString lpParameters;             // split by the Windows command-line rules
  std::filesystem::path lpDirectory;  // empty: the caller's current folder
  int nShow = SW_SHOW;
  HANDLE hProcess = nullptr;        // set with SEE_MASK_NOCLOSEPROCESS; the caller closes it
};

// Starts `lpFile`:
// - a program (a regular file that is executable, or an ELF or "#!" file,
//   which gets its owner execute bit as a Windows program needs none): spawned
//   with argv = [lpFile, parameters split by the Windows rules], in
//   lpDirectory, with this process's environment plus RAVO_SHOW_COMMAND=nShow
//   and, for "runas", the elevation marker;
// - "open" on a URI ("scheme:...") or on a document or folder: the configured
//   handler with the URI or path as its one argument. The handler is
//   platform.json "/uriHandlers/<scheme>" (for a URI), else RAVO_URI_HANDLER,
//   else "xdg-open" (looked up in PATH).
// - "runas" on a program from a process that is not elevated first shows the
//   consent prompt, headless: it is appended as one JSON line ({"pid",
//   "file"}) to "consent_prompts.jsonl" in the machine folder and answered
//   from platform.json "/elevation/consent", a list of "accept" or "refuse"
//   taken in turn (the n-th prompt recorded on the machine takes the n-th
//   answer); past the list's end, or without one, the user accepts.
// FALSE with GetLastError (2 not found, 5 access denied, 267 bad directory,
// 1155 no association for a verb on a non-program, 1223 consent refused)
// when nothing was started.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);

// Starts `program` the way a service starts a program for the user: not as a
// child of this process and in a session of its own (setsid), with exactly
// `environment` ("NAME=value" entries), argv = [program, parameters split by
// the Windows rules], in `directory`. It shares no standard stream with this
// process: input is /dev/null, output and errors are appended to
// `outputFile` (/dev/null when empty, and when anything but a regular file of
// the user stands there: a FIFO or a link is never written, but noted). The program is prepared as
// ShellExecuteExW prepares one (the execute bit) and counts as a spawn for the
// fault seam. TRUE with `*processId` (when given) set once the program runs;
// FALSE with GetLastError (2 not found or not a program, 5 access denied,
// 267 bad directory, or the error of the injected fault) when nothing runs.
BOOL StartDetachedProcess(const std::filesystem::path& program, WStringView parameters,
                          const std::filesystem::path& directory, const std::vector<std::string>& environment,
                          const std::filesystem::path& outputFile, DWORD* processId = nullptr);

// How many programs ShellExecuteExW and StartDetachedProcess have started in
// this process so far. Windows has no such count: it lets a test tell that a
// call started nothing without waiting for a start that may yet come.
std::uint64_t ProgramsStarted();

// Toolhelp snapshot of the processes (CreateToolhelp32Snapshot with
// TH32CS_SNAPPROCESS), read from /proc at the call.
inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;

struct PROCESSENTRY32W {
  DWORD th32ProcessID = 0;
  DWORD th32ParentProcessID = 0;
  DWORD cntThreads = 0;
  WString szExeFile;  // the image's file name, without folder
};

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);

}  // namespace ravo::platform
