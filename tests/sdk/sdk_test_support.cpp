/*
 * Implements the test doubles declared in the header. Log lines, allocation sizes, live blocks and
 * the failure threshold live in file-level globals guarded by two mutexes, since the library
 * reaches them through plain function pointers; the two clocks are atomics. ScopedSdkHooks wires
 * the recorder into whatever hooks it is given and restores the previous set on destruction. The
 * pump helpers drive the job system's main queue until a condition holds or a scaled deadline
 * passes.
 */
#include "sdk_test_support.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <thread>

#include "support/test_time.h"
#include "vorda_sdk/core/jobs.h"

namespace vorda::test {

namespace {

std::mutex g_logMutex;
std::vector<LogLine> g_lines;

std::mutex g_allocMutex;
std::vector<std::size_t> g_sizes;
std::map<void*, std::size_t> g_live;
// 0 means no threshold; any request at or above a nonzero value throws.
std::size_t g_failFrom = 0;

std::atomic<std::int64_t> g_clock{1'000'000'000};
std::atomic<std::int64_t> g_wallClock{1'700'000'000};

}  // namespace

void LogRecorder::Clear() {
  std::lock_guard lock(g_logMutex);
  g_lines.clear();
}

std::vector<LogLine> LogRecorder::Lines() {
  std::lock_guard lock(g_logMutex);
  return g_lines;
}

std::vector<std::string> LogRecorder::Texts(int level) {
  std::vector<std::string> texts;
  // Filters a copy taken from Lines, so the lock is not held while filtering.
  for (const auto& line : Lines()) {
    if (line.level == level) texts.push_back(line.text);
  }
  return texts;
}

std::size_t LogRecorder::Count(const std::string& text) {
  std::size_t count = 0;
  for (const auto& line : Lines()) count += line.text == text ? 1 : 0;
  return count;
}

void LogRecorder::Printf(int level, const char* format, ...) {
  // vsnprintf cuts the formatted text to 4095 characters plus the NUL; the result is then recorded
  // through Adapter like a direct line.
  char text[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Adapter(level, text);
}

void LogRecorder::Adapter(int level, const char* text) {
  std::lock_guard lock(g_logMutex);
  // The text is copied into a std::string, so the caller's buffer may be reused right after.
  g_lines.push_back({level, text});
}

void CountingAllocator::Reset() {
  std::lock_guard lock(g_allocMutex);
  g_sizes.clear();
  g_live.clear();
  g_failFrom = 0;
}

std::vector<std::size_t> CountingAllocator::Sizes() {
  std::lock_guard lock(g_allocMutex);
  return g_sizes;
}

std::size_t CountingAllocator::Live() {
  std::lock_guard lock(g_allocMutex);
  return g_live.size();
}

void CountingAllocator::FailFrom(std::size_t bytes) {
  std::lock_guard lock(g_allocMutex);
  g_failFrom = bytes;
}

void* CountingAllocator::Alloc(std::size_t size) {
  std::lock_guard lock(g_allocMutex);
  // The threshold check comes before anything is recorded, so a refused request leaves Sizes and
  // Live unchanged.
  if (g_failFrom != 0 && size >= g_failFrom) throw std::bad_alloc();
  void* memory = ::operator new(size);
  g_sizes.push_back(size);
  g_live[memory] = size;
  return memory;
}

void CountingAllocator::Free(void* memory) {
  {
    std::lock_guard lock(g_allocMutex);
    // erase on an address not in the map does nothing, so the free still reaches operator delete
    // without touching the counts.
    g_live.erase(memory);
  }
  ::operator delete(memory);
}

void FakeClock::Set(std::int64_t nanoseconds) { g_clock = nanoseconds; }
void FakeClock::Advance(std::int64_t nanoseconds) { g_clock += nanoseconds; }
std::int64_t FakeClock::Now() { return g_clock; }

void FakeWallClock::Set(std::int64_t seconds) { g_wallClock = seconds; }
std::int64_t FakeWallClock::Now() { return g_wallClock; }

// previous_ is captured in the initialiser, before the new set is installed, so the destructor can
// put it back.
ScopedSdkHooks::ScopedSdkHooks(SdkHooks hooks) : previous_(InstalledSdkHooks()) {
  // Clearing first keeps lines left by an earlier test out of this one's assertions.
  LogRecorder::Clear();
  hooks.logPrintf = &LogRecorder::Printf;
  hooks.logAdapter = &LogRecorder::Adapter;
  InstallSdkHooks(hooks);
}

ScopedSdkHooks::~ScopedSdkHooks() { InstallSdkHooks(previous_); }

SdkHooks CountingHooks() {
  // Each call starts the counts from zero, so a test building counting hooks sees only its own
  // allocations.
  CountingAllocator::Reset();
  SdkHooks hooks;
  hooks.alloc = &CountingAllocator::Alloc;
  hooks.free = &CountingAllocator::Free;
  return hooks;
}

bool PumpMainQueue(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return PumpAndTick(done, [] {}, limit);
}

bool PumpAndTick(const std::function<bool()>& done, const std::function<void()>& tick, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + ravo::test::Limit(limit);
  // done is checked before each pass, so a condition that already holds returns true without
  // running the queue.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    jobs::RunQueue(-1);
    tick();
    // The short pause keeps the loop from spinning flat out between passes.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace vorda::test
