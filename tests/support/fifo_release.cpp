#include "support/fifo_release.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/test_time.h"

namespace ravo::test {

namespace {

// Runs `call` on a thread; once the limit has passed without its end,
// `release` runs now and then until it ends.
bool EndsByItself(const std::function<void()>& call, std::chrono::milliseconds limit,
                  const std::function<void(const std::atomic<bool>&)>& release) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    call();
    done = true;
  });
  const bool byItself = WaitUntil([&] { return done.load(); }, limit);
  if (!byItself) release(done);
  runner.join();
  return byItself;
}

}  // namespace

bool EndsWithoutAWriter(const std::filesystem::path& fifo, const std::function<void()>& call,
                        std::chrono::milliseconds limit) {
  return EndsByItself(call, limit, [&](const std::atomic<bool>& done) {
    while (!done) {
      // A writer that comes and goes ends the wait of a reader blocked in its open.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      WaitUntil([&] { return done.load(); }, std::chrono::milliseconds(100));
    }
  });
}

bool EndsWithoutAReader(const std::filesystem::path& fifo, const std::function<void()>& call,
                        std::chrono::milliseconds limit) {
  return EndsByItself(call, limit, [&](const std::atomic<bool>& done) {
    // A reader ends the wait of a writer blocked in its open; what it then
    // writes is drained, so no write waits on a full pipe either.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char sink[4096];
    while (!done) {
      if (fd >= 0) {
        while (::read(fd, sink, sizeof sink) > 0) {
        }
      }
      WaitUntil([&] { return done.load(); }, std::chrono::milliseconds(20));
    }
    if (fd >= 0) ::close(fd);
  });
}

}  // namespace ravo::test
