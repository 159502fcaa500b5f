#include "patcher/launch_args.h"

#include <cstring>

#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/text.h"
#include "foundation/text_mode_file.h"
#include "patcher/steam_identity.h"
#include "patcher/unit_log.h"
#include "platform/command_line.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "updater/update_manifest.h"

namespace ravo {

using namespace platform;

namespace {

constexpr WStringView kUpdateUrlOption = u"--update-url=";

// White space as the command-line patterns see it.
bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r'; }

// Characters that '.' does not match in those patterns.
bool IsLineTerminator(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }

std::filesystem::path ArgsFile() {
  auto folder = UserDataFolder(std::string(ProductFolderName));
  return folder.empty() ? std::filesystem::path() : folder / ".args";
}

}  // namespace

void ExportUpdateUrl() { ExportUpdateUrl(GetCommandLineW()); }

void ExportUpdateUrl(WStringView commandLine) {
  auto at = commandLine.find(kUpdateUrlOption);
  if (at == WStringView::npos) return;
  auto begin = at + kUpdateUrlOption.size();
  auto end = begin;
  while (end < commandLine.size() && !IsSpace(commandLine[end])) ++end;
  WStringView value = commandLine.substr(begin, end - begin);
  if (IsAllowedUpdateUrl(value)) SetEnvironmentVariable("tarvilauncherupdateurl", Utf16ToUtf8(value));
}

WString WithoutProgramPath(WStringView text) {
  // Removes the first match of  "([^"]*)"|([^\s]*.)  then the leading blanks.
  WString out(text);
  for (std::size_t p = 0; p < text.size(); ++p) {
    std::size_t end = WStringView::npos;
    auto close = text[p] == u'"' ? text.find(u'"', p + 1) : WStringView::npos;
    if (close != WStringView::npos) {
      end = close + 1;  // a quoted token
    } else {
      std::size_t run = p;
      while (run < text.size() && !IsSpace(text[run])) ++run;
      if (run < text.size() && !IsLineTerminator(text[run])) {
        end = run + 1;  // the run and the character after it
      } else if (run > p) {
        end = run;  // the run ends the text or a line: its last character closes the match
      }
    }
    if (end == WStringView::npos) continue;  // a line terminator alone matches nothing
    out = WString(text.substr(0, p)) + WString(text.substr(end));
    break;
  }
  std::size_t lead = 0;
  while (lead < out.size() && out[lead] == u' ') ++lead;
  return out.substr(lead);
}

void WriteLaunchArgs(WStringView text) {
  auto path = ArgsFile();
  if (path.empty()) return;
  // A Steam start puts the command line Steam was launched with (a game's
  // own options) in front of the arguments.
  std::string steamCommandLine;
  if (PatcherPlatform() == "Steam" && FindSteamApiDll()) {
    SteamApiSession session;
    if (session.Init()) steamCommandLine = SteamLaunchCommandLine(session);
  }
  WString source = text.empty() ? GetCommandLineW() : WString(text);
  if (source.empty()) return;
  std::string utf8 = Utf16ToUtf8(WithoutProgramPath(source));
  if (!steamCommandLine.empty()) utf8 = steamCommandLine + " " + utf8;
  // Written as a text-mode stream writes it: each line break as CR LF. The
  // arguments can hold a storefront's login code, so the file is private, and
  // it is replaced whole so that a failed write keeps the last good one.
  // Every start writes it again, so a crash that loses it loses nothing: the
  // start does not wait for the disk.
  int error = 0;
  if (!platform::WriteFileAtomically(path, EncodeTextMode(utf8), 0600, &error, platform::FileSync::kReplaceOnly)) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "Could not save the launcher arguments to {}: {}", path.string(),
                std::strerror(error));
  }
}

WString ReadLaunchArgs(bool stripUpdateUrl) {
  auto path = ArgsFile();
  if (path.empty()) return {};
  // Only the file this program wrote: never through a link, never waiting on
  // a FIFO. Anything else there counts as no arguments.
  platform::ReadFileResult read = platform::ReadOwnFile(path);
  if (!read.oddEntry.empty()) {
    RAVO_LOG_ONCE_AS(kTidewellUnit, kLogError, "Ignoring launcher arguments file \"{}\": it is {}", path.string(), read.oddEntry);
  }
  if (read.status != platform::ReadFileStatus::kOk) return {};
  WString text = Utf8ToUtf16(read.bytes);
  if (stripUpdateUrl) StripUpdateUrlArgument(text);
  return text;
}

void StripUpdateUrlArgument(WString& text) {
  for (auto at = text.find(kUpdateUrlOption); at != WString::npos; at = text.find(kUpdateUrlOption, at)) {
    auto end = at + kUpdateUrlOption.size();
    while (end < text.size() && !IsSpace(text[end])) ++end;
    text.erase(at, end - at);
  }
}

}  // namespace ravo
