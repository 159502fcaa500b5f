// A full disk for one step of a test: the step runs in a forked child whose
// files cannot grow past a limit, so its writes fail with EFBIG midway.
#pragma once

#include <cstdint>
#include <functional>

namespace ravo::test {

// Runs `body` in a child process limited to files of `limitBytes`; the
// child's exit code is body's result. -1 when the child did not exit normally.
int RunWithFileSizeLimit(std::uint64_t limitBytes, const std::function<int()>& body);

}  // namespace ravo::test
