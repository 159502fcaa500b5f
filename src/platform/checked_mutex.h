// Named locks: those of the platform layer, the notes and the logs, and the
// program's own that nothing may log, note or call out under.
//
// A thread that takes a std::mutex it holds already waits on itself for ever,
// and ThreadSanitizer does not report it. In builds with lock checks
// (RAVO_LOCK_CHECKS: every build but Release, so the tests' and the
// sanitizers') every such lock knows the threads that hold it: taking it
// twice on one thread ends the process at once, naming the lock and where the
// thread took it before. The same builds end the process when code makes a
// call that must never run under one of these locks (a note's delivery to its
// sink, a log line) while the thread holds one (CheckNoLockHeld). Without lock
// checks a CheckedMutex is a plain std::mutex and the checks cost nothing.
#pragma once

#include <mutex>
#include <string>

namespace ravo::platform {

// A named mutex for std::lock_guard, std::unique_lock and
// std::condition_variable_any. Not recursive; thread-safe as a mutex is.
class CheckedMutex {
 public:
  // `name` says what the lock guards; it must outlive the mutex (a literal).
  // Constant-initialised as a std::mutex is, so a global one is ready before
  // any code of the program runs.
  explicit constexpr CheckedMutex(const char* name) : name_(name) {}
  CheckedMutex(const CheckedMutex&) = delete;
  CheckedMutex& operator=(const CheckedMutex&) = delete;

#ifdef RAVO_LOCK_CHECKS
  void lock();
  bool try_lock();
  void unlock();
#else
  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }
#endif
  const char* name() const { return name_; }

 private:
  std::mutex mutex_;
  const char* name_;
};

// For locks that are not mutexes (a lock file held with flock, which one
// thread cannot take twice either): with lock checks, CheckLockNotHeld ends
// the process when this thread holds the lock `name` + `detail` already, and
// MarkLockHeld / MarkLockReleased keep the thread's list. No-ops without.
#ifdef RAVO_LOCK_CHECKS
void CheckLockNotHeld(const char* name, const std::string& detail);
void MarkLockHeld(const char* name, const std::string& detail);
void MarkLockReleased(const char* name, const std::string& detail);
// Ends the process when this thread holds a checked lock, naming `what` it
// was about to do, the locks and where it took them.
void CheckNoLockHeld(const char* what);
#else
inline void CheckLockNotHeld(const char*, const std::string&) {}
inline void MarkLockHeld(const char*, const std::string&) {}
inline void MarkLockReleased(const char*, const std::string&) {}
inline void CheckNoLockHeld(const char*) {}
#endif

}  // namespace ravo::platform
