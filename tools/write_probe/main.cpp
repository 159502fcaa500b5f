// Test helper: writes files through the platform layer, so that the fault
// rules of the stand-in machine (RAVO_PLATFORM_ROOT) apply to its calls.
//
//   write_probe replace FILE TEXT        replaces FILE atomically with TEXT
//   write_probe append FILE TEXT...      appends each TEXT with one write
//
// Exit code 0 when every call succeeded, 1 when one failed, 2 on bad usage.
#include <string>

#include "platform/file_io.h"

using ravo::platform::OutputFile;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string command = argv[1];
  if (command == "replace" && argc == 4) return ravo::platform::WriteFileAtomically(argv[2], argv[3]) ? 0 : 1;
  if (command == "append") {
    OutputFile file;
    if (!file.Open(argv[2], OutputFile::Mode::kAppend)) return 1;
    for (int i = 3; i < argc; ++i) file.Write(argv[i]);
    return file.Close() ? 0 : 1;
  }
  return 2;
}
