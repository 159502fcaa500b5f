// Entry point of Tidewell.exe. The program starts as the platform layer's
// programs do (the command line recorded for GetCommandLineW, a write past
// the file size limit failing as a write instead of ending it), the main sequence runs, and the program ends through the
// platform layer so that its full 32-bit exit code reaches the process that
// started it.
#include <vector>

#include "foundation/text.h"
#include "patcher/tidewell.h"
#include "platform/command_line.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  ravo::platform::StartProgram(argc, argv);
  // A Windows program receives its arguments (without its path) as one text.
  std::vector<ravo::platform::WString> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(ravo::Utf8ToUtf16(argv[i]));
  const int code = ravo::RunPatcher(nullptr, ravo::platform::ArgsToParameters(arguments));
  ravo::platform::ExitProcess(static_cast<ravo::platform::UINT>(code));
}
