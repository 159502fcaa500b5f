/*
 * Derives every test wait from one factor read once from RAVO_TEST_TIME_SCALE, rounding stretched
 * limits up.
 */
#include "support/test_time.h"

#include <cmath>
#include <cstdlib>
#include <thread>

namespace ravo::test {

double TimeScale() {
  // Computed on first call and kept for the process; later changes to the variable are not seen.
  static const double scale = [] {
    const char* text = std::getenv("RAVO_TEST_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Trailing text, infinity, NaN or a value below 1 give 1; for example "2.5" gives 2.5 and
    // "0.5" gives 1.
    if (end == text || *end != '\0' || !std::isfinite(value) || value < 1.0) return 1.0;
    return value;
  }();
  return scale;
}

std::chrono::milliseconds Limit(std::chrono::milliseconds base) {
  // Rounded up, for example 7 ms at scale 1.5 is 10.5, which becomes 11 ms.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(static_cast<double>(base.count()) * TimeScale())));
}

int LimitSeconds(int baseSeconds) { return static_cast<int>(std::ceil(baseSeconds * TimeScale())); }

std::uint32_t LimitMilliseconds(std::chrono::milliseconds base) {
  constexpr long long kLongest = 0xFFFFFFFELL;  // one below INFINITE
  const long long count = Limit(base).count();
  return static_cast<std::uint32_t>(count < 0 ? 0 : count > kLongest ? kLongest : count);
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + Limit(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  // One last check after the deadline, so a state reached during the final sleep still counts.
  return done();
}

}  // namespace ravo::test
