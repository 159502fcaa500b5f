// Timers over the steady clock: Stopwatch in whole milliseconds, ScopedTimer
// reporting a scope's duration (microsecond resolution) to a callback.
// The clock is a parameter so tests can drive time; no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ravo {

// Nanoseconds of a monotonic clock.
using NanosecondClock = std::function<std::int64_t()>;

// The steady clock in nanoseconds (the performance counter on Windows).
std::int64_t SteadyNanoseconds();

class Stopwatch {
 public:
  explicit Stopwatch(NanosecondClock clock = SteadyNanoseconds);
  // Whole milliseconds since construction (integer division of nanoseconds).
  double ElapsedMilliseconds() const;

 private:
  NanosecondClock clock_;
  std::int64_t start_;
};

class ScopedTimer {
 public:
  using Callback = std::function<void(const std::string& label, double milliseconds)>;

  ScopedTimer(std::string label, Callback callback, NanosecondClock clock = SteadyNanoseconds);
  // Calls the callback once (when set) with the label and the elapsed
  // milliseconds truncated to whole microseconds; lets nothing escape.
  ~ScopedTimer();
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  NanosecondClock clock_;
  std::int64_t start_;
  std::string label_;
  Callback callback_;
};

}  // namespace ravo
