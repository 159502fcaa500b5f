// Time limits of the tests. Every limit a test waits under (a wait for a
// state, the run limit of a program a test starts) comes from here, stretched
// by one setting, RAVO_TEST_TIME_SCALE (a factor of at least 1, default 1),
// so a slow or busy machine can stretch them all together without loosening
// what any test checks. A limit is never the thing a test checks: tests wait
// for the state they expect and fail only when it does not come in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace ravo::test {

// The factor from RAVO_TEST_TIME_SCALE; 1 when unset or not a number >= 1.
double TimeScale();

// `base` stretched by TimeScale().
std::chrono::milliseconds Limit(std::chrono::milliseconds base);
// The same in whole seconds, rounded up (for limits given in seconds).
int LimitSeconds(int baseSeconds);
// The same as a count of milliseconds, for the waits that take one
// (WaitForSingleObject, SendMessageTimeoutW, the programs' *_MS settings);
// never INFINITE.
std::uint32_t LimitMilliseconds(std::chrono::milliseconds base);

// Polls `done` every `step` until it returns true or Limit(`limit`) has
// passed. True when `done` became true (it is asked once more at the end).
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds step = std::chrono::milliseconds(5));

}  // namespace ravo::test
