#include "platform/command_line.h"

#include <cstdint>
#include <mutex>

#include "platform/checked_mutex.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace ravo::platform {

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

CheckedMutex g_commandLineMutex{"command line"};
bool g_recorded = false;
std::vector<std::string> g_argv;

// Splits the arguments after the program name; `s` starts at the first one.
void SplitArguments(WStringView s, std::vector<WString>& out) {
  std::size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  if (i == s.size()) return;
  WString current;
  int quoted = 0;          // 1 while inside quotes
  std::size_t backslashes = 0;
  while (i < s.size()) {
    char16_t c = s[i];
    if (IsBlank(c) && quoted == 0) {
      out.push_back(std::move(current));
      current.clear();
      backslashes = 0;
      while (i < s.size() && IsBlank(s[i])) ++i;
      if (i == s.size()) return;
    } else if (c == u'\\') {
      current.push_back(c);
      ++backslashes;
      ++i;
    } else if (c == u'"') {
      // Half of the backslashes before a quote stay; an odd one escapes it.
      current.resize(current.size() - backslashes / 2);
      if (backslashes % 2 == 0) {
        ++quoted;
      } else {
        current.back() = u'"';
      }
      ++i;
      backslashes = 0;
      // A run of quotes: every third one is a literal quote.
      while (i < s.size() && s[i] == u'"') {
        if (++quoted == 3) {
          current.push_back(u'"');
          quoted = 0;
        }
        ++i;
      }
      if (quoted == 2) quoted = 0;
    } else {
      current.push_back(c);
      backslashes = 0;
      ++i;
    }
  }
  out.push_back(std::move(current));
}

bool NeedsQuotes(WStringView argument) {
  if (argument.empty()) return true;
  for (char16_t c : argument) {
    if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'"') return true;
  }
  return false;
}

// Linux caps a program's arguments and environment together at 3/4 of the
// default 8 MiB stack limit.
constexpr std::uint64_t kMaxCommandLineBytes = 8u * 1024 * 1024;

std::vector<std::string> ReadOwnCmdline() {
  // Read as every other file is: the kernel's file reports no size, so the
  // bound holds for what is read.
  const std::string raw = ReadRegularFile("/proc/self/cmdline", kMaxCommandLineBytes).bytes;
  std::vector<std::string> argv;
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      argv.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return argv;
}

}  // namespace

std::vector<WString> CommandLineToArgvW(WStringView commandLine) {
  std::vector<WString> argv;
  if (commandLine.empty()) {
    std::filesystem::path self;
    GetModuleFileNameW(self);
    argv.push_back(ToUtf16(self.string()));
    return argv;
  }
  std::size_t i = 0;
  WString program;
  if (commandLine[0] == u'"') {
    ++i;
    while (i < commandLine.size() && commandLine[i] != u'"') program.push_back(commandLine[i++]);
    if (i < commandLine.size()) ++i;  // the closing quote
  } else {
    while (i < commandLine.size() && !IsBlank(commandLine[i])) program.push_back(commandLine[i++]);
  }
  argv.push_back(std::move(program));
  SplitArguments(commandLine.substr(i), argv);
  return argv;
}

std::vector<WString> SplitParameters(WStringView parameters) {
  std::vector<WString> args;
  SplitArguments(parameters, args);
  return args;
}

WString QuoteArgument(WStringView argument) {
  if (!NeedsQuotes(argument)) return WString(argument);
  WString out = u"\"";
  std::size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; others stay.
    out.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, u'\\');  // they precede the closing quote
  out.push_back(u'"');
  return out;
}

WString ArgsToParameters(const std::vector<WString>& arguments) {
  WString out;
  for (const auto& a : arguments) {
    if (!out.empty() || &a != &arguments.front()) out.push_back(u' ');
    out += QuoteArgument(a);
  }
  return out;
}

std::string ArgsToParameters(const std::vector<std::string>& arguments) {
  std::vector<WString> wide;
  wide.reserve(arguments.size());
  for (const auto& a : arguments) wide.push_back(ToUtf16(a));
  return ToUtf8(ArgsToParameters(wide));
}

WString ArgvToCommandLine(const std::vector<WString>& argv) {
  if (argv.empty()) return {};
  WString line;
  const WString& program = argv.front();
  bool quote = program.empty() || program.find_first_of(u" \t") != WString::npos;
  line = quote ? u"\"" + program + u"\"" : program;
  std::vector<WString> rest(argv.begin() + 1, argv.end());
  if (!rest.empty()) line += u" " + ArgsToParameters(rest);
  return line;
}

void RecordCommandLine(int argc, const char* const* argv) {
  std::lock_guard lock(g_commandLineMutex);
  if (g_recorded) return;
  g_recorded = true;
  for (int i = 0; i < argc && argv && argv[i]; ++i) g_argv.emplace_back(argv[i]);
}

WString GetCommandLineW() {
  std::vector<std::string> narrow;
  {
    std::lock_guard lock(g_commandLineMutex);
    narrow = g_recorded ? g_argv : ReadOwnCmdline();
  }
  std::vector<WString> argv;
  for (const auto& a : narrow) argv.push_back(ToUtf16(a));
  return ArgvToCommandLine(argv);
}

}  // namespace ravo::platform
