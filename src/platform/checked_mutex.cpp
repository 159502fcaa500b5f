#include "platform/checked_mutex.h"

#ifdef RAVO_LOCK_CHECKS

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace ravo::platform {

namespace {

constexpr int kFrames = 32;  // of the stack a failed check prints
constexpr int kMaxHeld = 32;
constexpr std::size_t kDetailBytes = 120;

// One lock this thread holds, and the code that took it: only the address
// the taking call returns to, as a whole stack at every lock would cost the
// tests more than their locks do (a thread that waits on itself is still on
// the stack that took the lock first, which the report prints whole). Plain
// data: the list outlives the thread's other thread-locals and the
// program's exit handlers, which may still take locks.
struct Held {
  const void* mutex;  // the CheckedMutex; null for a marked lock
  const char* name;
  std::size_t detailHash;  // of the whole detail; the text below may be cut
  char detail[kDetailBytes];
  void* takenAt;
};

struct HeldList {
  Held items[kMaxHeld];
  int count;
  int untracked;  // taken beyond kMaxHeld: not checked, but kept in balance
};

thread_local HeldList t_held;

std::size_t HashOf(const std::string& detail) { return detail.empty() ? 0 : std::hash<std::string>()(detail); }

bool Same(const Held& held, const void* mutex, const char* name, std::size_t detailHash) {
  if (mutex != nullptr) return held.mutex == mutex;
  return held.mutex == nullptr && std::strcmp(held.name, name) == 0 && held.detailHash == detailHash;
}

void Print(const std::string& text) {
  // Straight to the descriptor: stdio's lock may be what this thread holds.
  const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

std::string Label(const Held& held) {
  std::string label = "\"" + std::string(held.name) + "\"";
  if (held.detail[0] != '\0') label += " (" + std::string(held.detail) + ")";
  return label;
}

void PrintStack(void* const* frames, int depth) { ::backtrace_symbols_fd(frames, depth, STDERR_FILENO); }

[[noreturn]] void Fail(const std::string& headline, const Held* culprit) {
  Print("Lock check failed: " + headline + "\n");
  for (int i = 0; i < t_held.count; ++i) {
    const Held& held = t_held.items[i];
    if (culprit != nullptr && &held != culprit) continue;
    Print("This thread took " + Label(held) + " at:\n");
    PrintStack(&held.takenAt, 1);
  }
  Print("It is now at:\n");
  void* now[kFrames];
  PrintStack(now, ::backtrace(now, kFrames));
  std::abort();
}

void CheckNotHeld(const void* mutex, const char* name, std::size_t detailHash) {
  for (int i = 0; i < t_held.count; ++i) {
    const Held& held = t_held.items[i];
    if (Same(held, mutex, name, detailHash)) {
      Fail("this thread takes " + Label(held) + ", which it holds already: it would wait on itself for ever",
           &held);
    }
  }
}

void Push(const void* mutex, const char* name, const std::string& detail, void* takenAt) {
  if (t_held.count == kMaxHeld) {
    ++t_held.untracked;
    return;
  }
  Held& held = t_held.items[t_held.count++];
  held.mutex = mutex;
  held.name = name;
  held.detailHash = HashOf(detail);
  const std::size_t kept = std::min(detail.size(), kDetailBytes - 1);
  std::memcpy(held.detail, detail.data(), kept);
  held.detail[kept] = '\0';
  held.takenAt = takenAt;
}

void Pop(const void* mutex, const char* name, std::size_t detailHash) {
  // Locks may be released in any order (unique_lock, condition waits).
  for (int i = t_held.count - 1; i >= 0; --i) {
    if (Same(t_held.items[i], mutex, name, detailHash)) {
      std::memmove(&t_held.items[i], &t_held.items[i + 1], sizeof(Held) * static_cast<std::size_t>(t_held.count - i - 1));
      --t_held.count;
      return;
    }
  }
  if (t_held.untracked > 0) --t_held.untracked;
}

}  // namespace

// Not inlined, so that the address they return to is in the code that
// takes the lock.
[[gnu::noinline]] void CheckedMutex::lock() {
  CheckNotHeld(this, name_, 0);
  mutex_.lock();
  Push(this, name_, {}, __builtin_return_address(0));
}

[[gnu::noinline]] bool CheckedMutex::try_lock() {
  CheckNotHeld(this, name_, 0);
  if (!mutex_.try_lock()) return false;
  Push(this, name_, {}, __builtin_return_address(0));
  return true;
}

void CheckedMutex::unlock() {
  Pop(this, name_, 0);
  mutex_.unlock();
}

void CheckLockNotHeld(const char* name, const std::string& detail) { CheckNotHeld(nullptr, name, HashOf(detail)); }

[[gnu::noinline]] void MarkLockHeld(const char* name, const std::string& detail) {
  Push(nullptr, name, detail, __builtin_return_address(0));
}

void MarkLockReleased(const char* name, const std::string& detail) { Pop(nullptr, name, HashOf(detail)); }

void CheckNoLockHeld(const char* what) {
  if (t_held.count == 0) return;
  std::string names;
  for (int i = 0; i < t_held.count; ++i) names += (names.empty() ? "" : ", ") + Label(t_held.items[i]);
  Fail(std::string(what) + " while this thread holds " + names, nullptr);
}

}  // namespace ravo::platform

#endif  // RAVO_LOCK_CHECKS
