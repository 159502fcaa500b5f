// Calls that must not wait on a FIFO, tested without ever hanging the test:
// the call runs on a thread of its own, and when it has not ended within its
// limit the FIFO is given the peer it waits for, until the call returns.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace ravo::test {

// Runs `call`, which may read the FIFO at `fifo`; true when it ended by
// itself within Limit(`limit`), false when it had to be released: the FIFO
// is opened for writing and closed again, which ends a reader waiting in its
// open (it then reads an empty file). Returns only after `call` has.
bool EndsWithoutAWriter(const std::filesystem::path& fifo, const std::function<void()>& call,
                        std::chrono::milliseconds limit = std::chrono::seconds(30));

// The same for a call that may write the FIFO: it is released by a reader
// that takes in whatever it writes, kept open until the call has returned.
bool EndsWithoutAReader(const std::filesystem::path& fifo, const std::function<void()>& call,
                        std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace ravo::test
