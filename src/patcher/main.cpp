// Entry point of Tidewell.exe. The command line is recorded once for
// GetCommandLineW, and the program ends through the platform layer so that
// its full 32-bit exit code reaches the process that started it.
#include "platform/command_line.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  ravo::platform::RecordCommandLine(argc, argv);
  ravo::platform::ExitProcess(0);
}
