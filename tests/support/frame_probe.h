// Probes of the frames that windows paint: colours within a tolerance, the
// bright or dark pixels of a rectangle with their bounds, and running what
// is waiting on the calling thread.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/surface.h"
#include "platform/window.h"

namespace ravo::test {

// Every channel of `p` within `tolerance` of `want` (0xRRGGBB).
inline bool Near(std::uint32_t p, std::uint32_t want, int tolerance) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(static_cast<int>((p >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF)) > tolerance) {
      return false;
    }
  }
  return true;
}

inline std::string Hex(std::uint32_t p) {
  char text[16];
  std::snprintf(text, sizeof text, "%06X", p & 0xFFFFFF);
  return text;
}

// The pixels of `frame` inside `r` that `keep` takes: how many, and their bounds.
struct Pixels {
  int count = 0;
  platform::RECT box{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
};
template <typename Keep>
Pixels PixelsIn(const platform::Surface& frame, const platform::RECT& r, Keep keep) {
  Pixels found;
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      if (!keep(frame.At(x, y) & 0xFFFFFF)) continue;
      ++found.count;
      found.box = platform::RECT{std::min(found.box.left, x), std::min(found.box.top, y),
                                 std::max(found.box.right, x + 1), std::max(found.box.bottom, y + 1)};
    }
  }
  return found;
}
// The lowest and highest of the three channels.
inline int MinChannel(std::uint32_t p) { return std::min({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF}); }
inline int MaxChannel(std::uint32_t p) { return std::max({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF}); }
// All three channels at least 200 (white text, a white mark).
inline Pixels BrightIn(const platform::Surface& frame, const platform::RECT& r) {
  return PixelsIn(frame, r, [](std::uint32_t p) { return MinChannel(p) >= 200; });
}
// All three channels below 0x60 (dark text, a dark ring).
inline Pixels DarkIn(const platform::Surface& frame, const platform::RECT& r) {
  return PixelsIn(frame, r, [](std::uint32_t p) { return MaxChannel(p) < 0x60; });
}

// Runs every message and paint that is waiting on the calling thread.
inline void Pump() {
  platform::MSG msg;
  while (platform::PeekMessageW(&msg, nullptr, 0, 0, platform::PM_REMOVE)) platform::DispatchMessageW(&msg);
}

}  // namespace ravo::test
