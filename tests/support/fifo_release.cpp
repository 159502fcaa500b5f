#include "support/fifo_release.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/test_time.h"

namespace ravo::test {

bool EndsWithoutAWriter(const std::filesystem::path& fifo, const std::function<void()>& call,
                        std::chrono::milliseconds limit) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    call();
    done = true;
  });
  const bool byItself = WaitUntil([&] { return done.load(); }, limit);
  while (!done) {
    // A writer that comes and goes ends the wait of a reader blocked in its open.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    WaitUntil([&] { return done.load(); }, std::chrono::milliseconds(100));
  }
  runner.join();
  return byItself;
}

}  // namespace ravo::test
