#include "patcher/restart_mode.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/event_reporting.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "platform/command_line.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "updater/launcher_notifications.h"

namespace ravo {

using namespace platform;
namespace fs = std::filesystem;

namespace {

// The app id as it may stand in a URI path: unreserved characters kept, every
// other byte of its UTF-8 form percent-encoded, so that an argument cannot
// change the link's path or query.
WString PercentEncode(WStringView text) {
  static const char* hex = "0123456789ABCDEF";
  WString out;
  for (unsigned char c : Utf16ToUtf8(text)) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(u'%');
      out.push_back(static_cast<char16_t>(hex[c >> 4]));
      out.push_back(static_cast<char16_t>(hex[c & 15]));
    }
  }
  return out;
}

// The standard string-to-unsigned-long reading of a process id; 0 when the
// text is no number or out of range (Windows' unsigned long has 32 bits).
DWORD ParseProcessId(WStringView text) {
  std::string narrow = Utf16ToUtf8(text);
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(narrow.c_str(), &end, 10);
  if (end == narrow.c_str() || errno == ERANGE || value > 0xFFFFFFFFull) return 0;
  return static_cast<DWORD>(value);
}

// Where the program name of a raw command line ends, by the rule that
// CommandLineToArgvW applies to it: at the closing quote of a quoted name,
// else at the first blank or tab.
std::size_t ProgramNameEnd(WStringView line) {
  if (!line.empty() && line[0] == u'"') {
    auto close = line.find(u'"', 1);
    return close == WStringView::npos ? line.size() : close + 1;
  }
  auto blank = line.find_first_of(u" \t");
  return blank == WStringView::npos ? line.size() : blank;
}

}  // namespace

bool HandleRestartCommand() { return HandleRestartCommandLine(GetCommandLineW()); }

bool HandleRestartCommandLine(WStringView commandLine) {
  const auto args = CommandLineToArgvW(commandLine);
  if (args.size() <= 3 || args[1] != u"restart") return false;
  if (args[3] != u"--") return false;
  // From here on this process is a restart-mode copy and ends with 0.
  const DWORD pid = ParseProcessId(args[2]);
  if (pid == 0) return true;
  UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, 0, pid));
  if (!process) return true;
  fs::path image;
  if (!QueryFullProcessImageNameW(process.get(), 0, image)) return true;
  if (WaitForSingleObject(process.get(), LauncherWaitSettings().restartModeWaitMs) != WAIT_OBJECT_0) return true;
  // The first "--" after the program name: a folder named with "--" must not
  // cut the arguments short.
  const auto dashes = commandLine.find(u"--", ProgramNameEnd(commandLine));
  if (dashes == WStringView::npos) return true;
  const WStringView rest = commandLine.substr(dashes + 2);
  if (rest.find(u"Epic --") == WStringView::npos) {
    const fs::path folder = image.parent_path();
    UniqueHandle started(ShellRun(folder, image.filename(), folder, rest, u"open", SW_SHOW));
    return true;
  }
  WString appId;
  for (std::size_t i = 4; i < args.size(); ++i) {
    auto at = args[i].find(u"epicapp=");
    if (at != WString::npos) appId = args[i].substr(at + 8);
  }
  const WString link = WString(kEpicLaunchUriPrefix) + u"apps/" + PercentEncode(appId) + u"?action=launch&silent=true";
  UniqueHandle started(ShellRun(fs::path(), fs::path(link), fs::path(), WStringView(), u"open", SW_SHOW));
  return true;
}

WString RestartParameters(DWORD pid, WStringView commandLine, WStringView exePath) {
  WString arguments = u"restart " + Utf8ToUtf16(std::to_string(pid)) + u" -- " + WString(commandLine);
  if (exePath.empty()) return arguments;
  const auto at = arguments.find(exePath);
  if (at == WString::npos) return arguments;
  // Only the quotes that surrounded the path go with it; a quoted empty
  // argument elsewhere in the line is an argument and stays.
  const bool quoted = at > 0 && arguments[at - 1] == u'"' && at + exePath.size() < arguments.size() &&
                      arguments[at + exePath.size()] == u'"';
  if (quoted) {
    arguments.erase(at - 1, exePath.size() + 2);
  } else {
    arguments.erase(at, exePath.size());
  }
  return arguments;
}

bool RestartLauncherViaHelper() {
  const fs::path exe = ExecutablePath();
  std::error_code ec;
  fs::path folder = fs::canonical(exe.parent_path(), ec);
  if (ec) folder = exe.parent_path();
  const fs::path file = exe.filename();
  const WString arguments = RestartParameters(GetCurrentProcessId(), GetCommandLineW(), exe.u16string());
  UniqueHandle started(ShellRun(folder, file, folder, arguments, u"open", SW_SHOW));
  if (started) return true;
  RAVO_LOG(kLogError, "Could not start \"{}\"", (folder / file).string());
  ReportEvent(kEventError, "Could not restart Tidewell", "updater",
              {{"current_path", exe.string()}, {"args", Utf16ToUtf8(arguments)}});
  return false;
}

}  // namespace ravo
