// Command lines (CommandLineToArgvW, GetCommandLineW) and their exact inverse.
//
// A Windows program receives one text and splits it itself; on Linux a
// program receives an argv. These functions translate between the two with
// the Windows rules, so that a parameter text built by ArgvToCommandLine /
// ArgsToParameters reaches the child as exactly those arguments. Every caller
// that builds parameters for another program uses these, never its own quoting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace ravo::platform {

// CommandLineToArgvW: the first item (program name) ends at the next quote
// when it starts with one, else at the first blank or tab, with no escapes.
// The arguments after it are split at blanks and tabs outside quotes;
// 2n backslashes before a quote give n backslashes and the quote toggles
// quoting; 2n+1 give n backslashes and a literal quote; other backslashes are
// literal; inside quotes, "" gives a literal quote and ends the quoting
// (as does """ outside). An empty command line gives the program's own path.
std::vector<WString> CommandLineToArgvW(WStringView commandLine);

// The arguments that a parameter text (a command line without the program
// name, as ShellRun takes it) gives to the program.
std::vector<WString> SplitParameters(WStringView parameters);

// One argument quoted so that the split above gives it back unchanged:
// unquoted when it is not empty and holds no blank, tab, newline, vertical
// tab or quote; otherwise in quotes, with quotes and the backslashes before a
// quote or the closing quote escaped.
WString QuoteArgument(WStringView argument);

// Arguments (no program name) joined by blanks, each quoted by QuoteArgument.
WString ArgsToParameters(const std::vector<WString>& arguments);
std::string ArgsToParameters(const std::vector<std::string>& arguments);  // UTF-8 in and out

// A full command line: the program name in quotes when it holds a blank or tab
// (it cannot hold a quote: the program-name rule has no escape), then the
// arguments as ArgsToParameters writes them.
WString ArgvToCommandLine(const std::vector<WString>& argv);

// Records the running program's argv once, at the start of main(), so that
// GetCommandLineW can give the program's command line. Later calls are ignored.
void RecordCommandLine(int argc, const char* const* argv);

// ArgvToCommandLine of the recorded argv (UTF-8 -> UTF-16); before
// RecordCommandLine, of /proc/self/cmdline.
WString GetCommandLineW();

}  // namespace ravo::platform
