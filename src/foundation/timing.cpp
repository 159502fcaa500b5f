/*
 * Measures elapsed time against an injectable nanosecond clock. The clock is sampled once at
 * construction and again when asked or at destruction.
 */
#include "foundation/timing.h"

#include <chrono>

namespace ravo {

std::int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// clock_ is declared before start_, so it is already set when start_ calls it. Reordering the
// fields would call an empty function.
Stopwatch::Stopwatch(NanosecondClock clock) : clock_(std::move(clock)), start_(clock_()) {}

double Stopwatch::ElapsedMilliseconds() const { return static_cast<double>((clock_() - start_) / 1000000); }

ScopedTimer::ScopedTimer(std::string label, Callback callback, NanosecondClock clock)
    : clock_(std::move(clock)), start_(clock_()), label_(std::move(label)), callback_(std::move(callback)) {}

ScopedTimer::~ScopedTimer() {
  try {
    // Example: 1,234,567 ns becomes 1234 microseconds, then 1.234 ms.
    double elapsed = static_cast<double>((clock_() - start_) / 1000) / 1000.0;
    if (callback_) callback_(label_, elapsed);
    callback_ = nullptr;
    label_.clear();
  } catch (...) {
    // A timer reports; it never ends the scope it measures with an exception.
  }
}

}  // namespace ravo
