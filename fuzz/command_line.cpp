// Command lines as anyone who starts the program can write them: the Windows
// split, the saved-arguments edits and the update-URL option. Every two input
// bytes are one UTF-16 unit (little-endian), lone surrogates included.
// Checked besides "no crash": quoting what the split gave and splitting again
// gives the same arguments.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/text.h"
#include "patcher/launch_args.h"
#include "platform/command_line.h"
#include "support/fuzz_support.h"

namespace p = ravo::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  p::WString text;
  for (std::size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));

  const std::vector<p::WString> arguments = p::SplitParameters(text);
  if (p::SplitParameters(p::ArgsToParameters(arguments)) != arguments) std::abort();

  std::vector<p::WString> argv = p::CommandLineToArgvW(text);
  // A program name cannot hold a quote and an empty one means "this program":
  // the round trip holds for every other name.
  if (!argv.empty() && !argv[0].empty() && argv[0].find(u'"') == p::WString::npos &&
      p::CommandLineToArgvW(p::ArgvToCommandLine(argv)) != argv) {
    std::abort();
  }

  std::vector<std::string> narrow;
  for (const auto& argument : arguments) narrow.push_back(ravo::Utf16ToUtf8(argument));
  (void)p::ArgsToParameters(narrow);

  p::WString saved = ravo::WithoutProgramPath(text);
  ravo::StripUpdateUrlArgument(saved);
  ravo::ExportUpdateUrl(text);
  return 0;
}
