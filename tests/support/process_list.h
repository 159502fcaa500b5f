// The processes of the machine that run a given program, read from /proc:
// for tests that must wait until every run of a program has ended, also runs
// that the program started detached (a relaunched copy).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace ravo::test {

// The processes whose program is `image` (also after it was replaced).
std::vector<pid_t> ProcessesOf(const std::filesystem::path& image);

}  // namespace ravo::test
