#include "platform/checked_mutex.h"

#ifdef RAVO_LOCK_CHECKS

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace ravo::platform {

namespace {

constexpr int kFrames = 24;

// One lock this thread holds, and the stack that took it.
struct Held {
  const void* mutex = nullptr;  // the CheckedMutex; null for a marked lock
  const char* name = "";
  std::string detail;
  void* frames[kFrames] = {};
  int depth = 0;
};

// The locks this thread holds, through a plain pointer: the list exists only
// while the thread holds one, and nothing destroys it at the thread's end. A
// lock taken after the thread's thread_local objects are gone (an exit-time
// destructor on the main thread, the destructor of another thread_local) must
// not meet a list destroyed already.
thread_local std::vector<Held>* t_held = nullptr;

std::vector<Held>& HeldLocks() {
  if (t_held == nullptr) t_held = new std::vector<Held>;
  return *t_held;
}

bool HoldsAny() { return t_held != nullptr && !t_held->empty(); }

bool Same(const Held& held, const void* mutex, const char* name, const std::string& detail) {
  if (mutex != nullptr) return held.mutex == mutex;
  return held.mutex == nullptr && std::strcmp(held.name, name) == 0 && held.detail == detail;
}

void Print(const char* text) {
  // Straight to the descriptor: stdio's lock may be what this thread holds.
  const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

std::string Label(const Held& held) {
  std::string label = "\"" + std::string(held.name) + "\"";
  if (!held.detail.empty()) label += " (" + held.detail + ")";
  return label;
}

void PrintStack(void* const* frames, int depth) { ::backtrace_symbols_fd(frames, depth, STDERR_FILENO); }

[[noreturn]] void Fail(const std::string& headline, const Held* culprit) {
  Print(("Lock check failed: " + headline + "\n").c_str());
  if (HoldsAny()) {
    for (const Held& held : HeldLocks()) {
      if (culprit != nullptr && &held != culprit) continue;
      Print(("This thread took " + Label(held) + " at:\n").c_str());
      PrintStack(held.frames, held.depth);
    }
  }
  Print("It is now at:\n");
  void* now[kFrames];
  PrintStack(now, ::backtrace(now, kFrames));
  std::abort();
}

void CheckNotHeld(const void* mutex, const char* name, const std::string& detail) {
  if (!HoldsAny()) return;
  for (const Held& held : HeldLocks()) {
    if (Same(held, mutex, name, detail)) {
      Fail("this thread takes " + Label(held) + ", which it holds already: it would wait on itself for ever",
           &held);
    }
  }
}

void Push(const void* mutex, const char* name, const std::string& detail) {
  Held held;
  held.mutex = mutex;
  held.name = name;
  held.detail = detail;
  held.depth = ::backtrace(held.frames, kFrames);
  HeldLocks().push_back(std::move(held));
}

void Pop(const void* mutex, const char* name, const std::string& detail) {
  if (t_held == nullptr) return;
  auto& list = *t_held;
  // Locks may be released in any order (unique_lock, condition waits).
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (Same(*it, mutex, name, detail)) {
      list.erase(std::next(it).base());
      break;
    }
  }
  if (list.empty()) delete std::exchange(t_held, nullptr);
}

}  // namespace

void CheckedMutex::lock() {
  CheckNotHeld(this, name_, {});
  mutex_.lock();
  Push(this, name_, {});
}

bool CheckedMutex::try_lock() {
  CheckNotHeld(this, name_, {});
  if (!mutex_.try_lock()) return false;
  Push(this, name_, {});
  return true;
}

void CheckedMutex::unlock() {
  Pop(this, name_, {});
  mutex_.unlock();
}

void CheckLockNotHeld(const char* name, const std::string& detail) { CheckNotHeld(nullptr, name, detail); }

void MarkLockHeld(const char* name, const std::string& detail) { Push(nullptr, name, detail); }

void MarkLockReleased(const char* name, const std::string& detail) { Pop(nullptr, name, detail); }

void CheckNoLockHeld(const char* what) {
  if (!HoldsAny()) return;
  std::string names;
  for (const Held& held : HeldLocks()) names += (names.empty() ? "" : ", ") + Label(held);
  Fail(std::string(what) + " while this thread holds " + names, nullptr);
}

}  // namespace ravo::platform

#endif  // RAVO_LOCK_CHECKS
