/*
 * Emulates Windows handle waits with poll: each handle's object gives a descriptor that polls
 * readable while the object is signalled, and WaitForMultipleObjects polls those descriptors until
 * one or all are ready or the deadline passes. WaitForSingleObject is that wait with one handle.
 * The last error is per thread: the failing paths set it and GetLastError reads it. CloseHandle
 * deletes the object, so the handle is dangling afterwards.
 */
#include "platform/handle.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace ravo::platform {

namespace {

// Each thread has its own copy, so one thread's failure never changes the error another thread
// reads; it starts at ERROR_SUCCESS.
thread_local DWORD g_lastError = ERROR_SUCCESS;

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, or -1 for an infinite wait.
int RemainingMs(DWORD milliseconds, Clock::time_point deadline) {
  if (milliseconds == INFINITE) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A deadline 30 ms ahead gives 30; a past deadline gives 0, so the next poll returns at once.
  return left > 0 ? static_cast<int>(left) : 0;
}

bool IsSignalled(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero timeout makes this a check that never blocks. POLLHUP counts as signalled too.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

}  // namespace

DWORD GetLastError() { return g_lastError; }
void SetLastError(DWORD error) { g_lastError = error; }

BOOL CloseHandle(HANDLE handle) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  delete handle;
  return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, 0, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<pollfd> fds(count);
  for (DWORD i = 0; i < count; ++i) {
    // A null handle or one whose WaitFd is -1 fails the whole wait before anything is polled.
    int fd = handles[i] ? handles[i]->WaitFd() : -1;
    if (fd < 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    fds[i] = pollfd{fd, POLLIN, 0};
  }
  // With INFINITE the deadline is never read, because RemainingMs returns -1 before looking at it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds == INFINITE ? 0 : milliseconds);
  for (;;) {
    if (waitAll) {
      bool all = true;
      for (const auto& p : fds) all = all && IsSignalled(p.fd);
      if (all) return WAIT_OBJECT_0;
      // Sleep until something changes; with several objects a short poll on
      // the first unsignalled one keeps the check simple and bounded.
      int timeout = RemainingMs(milliseconds, deadline);
      // With milliseconds 0 the wait answers after a single check.
      if (timeout == 0) return WAIT_TIMEOUT;
      for (auto& p : fds) {
        if (!IsSignalled(p.fd)) {
          p.revents = 0;
          // Each sleep is capped at 50 ms, so a change on another handle is seen within 50 ms: a
          // timeout of 20 gives 20, and infinite (-1) or 300 gives 50.
          int step = timeout < 0 || timeout > 50 ? 50 : timeout;
          ::poll(&p, 1, step);
          break;
        }
      }
      continue;
    }
    for (auto& p : fds) p.revents = 0;
    int timeout = RemainingMs(milliseconds, deadline);
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      // An interrupted poll is retried with the remaining time computed again.
      if (errno == EINTR) continue;
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (n == 0) {
      // Poll can return with no ready descriptor while time is left; the loop then polls again.
      if (timeout == 0 || RemainingMs(milliseconds, deadline) == 0) return WAIT_TIMEOUT;
      continue;
    }
    for (DWORD i = 0; i < count; ++i) {
      // The lowest index wins: with handles 0 and 2 both ready, the result is WAIT_OBJECT_0.
      if (fds[i].revents & (POLLIN | POLLHUP)) return WAIT_OBJECT_0 + i;
      if (fds[i].revents & (POLLERR | POLLNVAL)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
    }
  }
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ravo::platform
