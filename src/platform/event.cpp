#include "platform/event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ravo::platform {

namespace {

// An eventfd whose counter is non-zero while the event is set. Setting twice
// only raises the counter; a reset drains it in one read.
class EventObject : public KernelObject {
 public:
  explicit EventObject(int fd) : fd_(fd) {}
  ~EventObject() override { ::close(fd_); }
  int WaitFd() const override { return fd_; }

  bool Set() {
    std::uint64_t one = 1;
    for (;;) {
      if (::write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
      if (errno == EINTR) continue;
      // EAGAIN: the counter is at its maximum, so the event is set already.
      return errno == EAGAIN;
    }
  }

  bool Reset() {
    std::uint64_t value = 0;
    for (;;) {
      if (::read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return true;
      if (errno == EINTR) continue;
      return errno == EAGAIN;  // not set: nothing to clear
    }
  }

 private:
  int fd_;
};

}  // namespace

HANDLE CreateEventW(const void* /*securityAttributes*/, BOOL manualReset, BOOL initialState, const char16_t* name) {
  if (!manualReset || (name != nullptr && *name != u'\0')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = ::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return new EventObject(fd);
}

BOOL SetEvent(HANDLE event) {
  auto* e = dynamic_cast<EventObject*>(event);
  if (e == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return e->Set() ? 1 : 0;
}

BOOL ResetEvent(HANDLE event) {
  auto* e = dynamic_cast<EventObject*>(event);
  if (e == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return e->Reset() ? 1 : 0;
}

}  // namespace ravo::platform
