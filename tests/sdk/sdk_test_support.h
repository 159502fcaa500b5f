// Test doubles for the library's hooks: a log recorder, a counting
// allocator (which can also refuse allocations), and a clock the test moves.
// Hooks are plain function pointers, so each double keeps process-wide state;
// ScopedSdkHooks installs them for one test and puts the previous hooks back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vorda_sdk/core/sdk_hooks.h"

namespace vorda::test {

struct LogLine {
  int level = 0;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// Every line the library writes, through either log hook.
class LogRecorder {
 public:
  static void Clear();
  static std::vector<LogLine> Lines();
  // The texts of the lines at `level`, in order.
  static std::vector<std::string> Texts(int level);
  static std::size_t Count(const std::string& text);

  static void Printf(int level, const char* format, ...);
  static void Adapter(int level, const char* text);
};

// Counts allocations and frees through the allocation hooks and can make an
// allocation of a chosen size fail. Frees of memory it did not hand out
// (made before it was installed) are passed on and not counted.
class CountingAllocator {
 public:
  static void Reset();
  // Sizes of the allocations since Reset, in order.
  static std::vector<std::size_t> Sizes();
  // Blocks allocated since Reset and not yet freed.
  static std::size_t Live();
  // From now on, allocations of at least `bytes` throw std::bad_alloc (0: none).
  static void FailFrom(std::size_t bytes);

  static void* Alloc(std::size_t size);
  static void Free(void* memory);
};

// A monotonic clock that only moves when told to.
class FakeClock {
 public:
  static void Set(std::int64_t nanoseconds);
  static void Advance(std::int64_t nanoseconds);
  static std::int64_t Now();
};

// A wall clock (whole seconds since 1970) that only moves when told to.
class FakeWallClock {
 public:
  static void Set(std::int64_t seconds);
  static std::int64_t Now();
};

// While alive: the recorder for both log hooks, plus whatever else `hooks`
// sets (its log members are overwritten). Clears the recorder.
class ScopedSdkHooks {
 public:
  explicit ScopedSdkHooks(SdkHooks hooks = {});
  ~ScopedSdkHooks();
  ScopedSdkHooks(const ScopedSdkHooks&) = delete;
  ScopedSdkHooks& operator=(const ScopedSdkHooks&) = delete;

 private:
  SdkHooks previous_;
};

// Hooks with the counting allocator installed.
SdkHooks CountingHooks();

// Runs passes of the job system's main-thread queue until `done` holds;
// false when `limit` (stretched by RAVO_TEST_TIME_SCALE) passes first.
bool PumpMainQueue(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
// As the program's ticker does: a pass of the main-thread queue, then
// `tick`, again and again until `done` holds; false when `limit` (stretched
// by RAVO_TEST_TIME_SCALE) passes first.
bool PumpAndTick(const std::function<bool()>& done, const std::function<void()>& tick,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace vorda::test
