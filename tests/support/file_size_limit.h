// A full disk for one step of a test: the step runs in a forked child whose
// files cannot grow past a limit, so its writes fail with EFBIG midway.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ravo::test {

// Runs `body` in a child process limited to files of `limitBytes`; the
// child's exit code is body's result. -1 when the child did not exit normally.
int RunWithFileSizeLimit(std::uint64_t limitBytes, const std::function<int()>& body);

// Runs the program `program` with `args` (argv[0] first) in `workingDir` as
// a shell's "ulimit -f" would start it: no file of it can grow past
// `limitBytes`, and SIGXFSZ has its default action (a write past the limit
// ends a program that does not ignore it). Its exit code, or 128 + the
// signal that ended it; a program still running after Limit(`limit`) is
// killed (137).
int RunProgramWithFileSizeLimit(std::uint64_t limitBytes, const std::filesystem::path& program,
                                const std::vector<std::string>& args, const std::filesystem::path& workingDir = {},
                                std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace ravo::test
