// Kernel handles and waits (CreateEvent/WaitForSingleObject/... on Windows).
//
// A HANDLE points to a KernelObject. Waitable objects expose a file descriptor
// that polls readable while the object is signalled (an eventfd for events and
// thread ends, a pidfd for processes), so one poll serves every kind of wait.
// CloseHandle deletes the object; as on Windows a handle must be closed once.
#pragma once

#include <memory>

#include "platform/types.h"

namespace ravo::platform {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  // A descriptor that polls readable while the object is signalled, or -1
  // when the object cannot be waited for (a wait on it fails).
  virtual int WaitFd() const = 0;

 protected:
  KernelObject() = default;
};

using HANDLE = KernelObject*;

// Frees the object. False (ERROR_INVALID_HANDLE) for a null handle.
BOOL CloseHandle(HANDLE handle);

// Owns a handle and closes it when it goes out of scope.
struct HandleCloser {
  void operator()(KernelObject* h) const { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<KernelObject, HandleCloser>;

// Owns a file descriptor (a socket, a pipe end) and closes it when it goes
// out of scope; -1 holds nothing. Not copyable, so the descriptor is closed
// exactly once. On Windows a HANDLE or SOCKET with its close call would do.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  // The descriptor, still owned; -1 when none.
  int get() const { return fd_; }

 private:
  int fd_;
};

// WAIT_OBJECT_0 when signalled within `milliseconds` (INFINITE waits forever),
// WAIT_TIMEOUT otherwise, WAIT_FAILED for a null or unwaitable handle.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Any (`waitAll` false): WAIT_OBJECT_0 + index of the first signalled handle
// in list order. All (`waitAll` true): WAIT_OBJECT_0 once every handle is
// signalled at the same check. WAIT_TIMEOUT or WAIT_FAILED as above.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

}  // namespace ravo::platform
