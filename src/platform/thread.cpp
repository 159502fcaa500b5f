#include "platform/thread.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/window.h"

namespace ravo::platform {

namespace {

// What the thread and its handle share: the handle may be closed while the
// thread still runs, so the thread never touches the handle object itself.
struct ThreadState {
  explicit ThreadState(int fd) : endFd(fd) {}
  ~ThreadState() { ::close(endFd); }
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  int endFd;  // readable once the routine has returned
  std::atomic<DWORD> exitCode{STILL_ACTIVE};
  std::atomic<bool> ended{false};
};

class ThreadObject : public KernelObject {
 public:
  ThreadObject(std::shared_ptr<ThreadState> state, std::thread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}
  ~ThreadObject() override {
    // An ended thread is joined (it is at most returning from its last
    // statement); a running one goes on without its handle, as on Windows.
    if (state_->ended.load()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  int WaitFd() const override { return state_->endFd; }
  const ThreadState& state() const { return *state_; }

 private:
  std::shared_ptr<ThreadState> state_;
  std::thread thread_;
};

// The ids the kernel gave, asked once per process and per thread: every
// main-log entry prints both. 0 until asked; a forked child asks again.
std::atomic<DWORD> g_processId{0};
thread_local DWORD t_threadId = 0;

void ForgetIdsInChild() {
  g_processId.store(0, std::memory_order_relaxed);
  t_threadId = 0;  // the forking thread is the child's only one
}

// Before the first id is kept, so no fork can copy one into a child unseen.
void ForgetIdsAtFork() {
  static const int registered = ::pthread_atfork(nullptr, nullptr, ForgetIdsInChild);
  static_cast<void>(registered);
}

}  // namespace

DWORD GetCurrentProcessId() {
  DWORD id = g_processId.load(std::memory_order_relaxed);
  if (id == 0) {
    ForgetIdsAtFork();
    id = static_cast<DWORD>(::getpid());
    g_processId.store(id, std::memory_order_relaxed);
  }
  return id;
}

DWORD GetCurrentThreadId() {
  if (t_threadId == 0) {
    ForgetIdsAtFork();
    t_threadId = static_cast<DWORD>(::syscall(SYS_gettid));
  }
  return t_threadId;
}

HANDLE CreateThread(const void* /*security*/, std::size_t /*stackSize*/, LPTHREAD_START_ROUTINE start, void* parameter,
                    DWORD flags, DWORD* threadId) {
  if (start == nullptr || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto state = std::make_shared<ThreadState>(fd);
  std::promise<DWORD> id;
  std::future<DWORD> startedId = id.get_future();
  std::thread thread;
  try {
    thread = std::thread([state, start, parameter, id = std::move(id)]() mutable {
      id.set_value(GetCurrentThreadId());
      const DWORD code = start(parameter);
      state->exitCode = code;
      state->ended = true;
      std::uint64_t one = 1;
      while (::write(state->endFd, &one, sizeof one) < 0 && errno == EINTR) {
      }
    });
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const DWORD newId = startedId.get();
  if (threadId != nullptr) *threadId = newId;
  SetLastError(ERROR_SUCCESS);
  return new ThreadObject(std::move(state), std::move(thread));
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
  auto* t = dynamic_cast<ThreadObject*>(thread);
  if (t == nullptr || exitCode == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  *exitCode = t->state().exitCode.load();
  return 1;
}

}  // namespace ravo::platform
