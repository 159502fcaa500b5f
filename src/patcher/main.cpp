// Entry point of Tidewell.exe. The command line is recorded once for
// GetCommandLineW, the main sequence runs, and the program ends through the
// platform layer so that its full 32-bit exit code reaches the process that
// started it.
#include <vector>

#include "foundation/text.h"
#include "patcher/tidewell.h"
#include "platform/command_line.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  ravo::platform::RecordCommandLine(argc, argv);
  // A Windows program receives its arguments (without its path) as one text.
  std::vector<ravo::platform::WString> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(ravo::Utf8ToUtf16(argv[i]));
  const int code = ravo::RunPatcher(nullptr, ravo::platform::ArgsToParameters(arguments));
  ravo::platform::ExitProcess(static_cast<ravo::platform::UINT>(code));
}
