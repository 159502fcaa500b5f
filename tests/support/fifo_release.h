// Calls that must not wait on a FIFO, tested without ever hanging the test:
// the call runs on a thread of its own, and when it has not ended within its
// limit the FIFO is opened for writing and closed again, which ends a reader
// waiting in its open (it then reads an empty file), until the call returns.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace ravo::test {

// Runs `call`; true when it ended by itself within Limit(`limit`), false
// when the FIFO at `fifo` had to release it. Returns only after `call` has.
bool EndsWithoutAWriter(const std::filesystem::path& fifo, const std::function<void()>& call,
                        std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace ravo::test
