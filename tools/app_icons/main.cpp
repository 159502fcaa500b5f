// Paints the program's window-class icons (our own artwork: the night sea of
// the splash background on a rounded square) and writes them as a Windows
// resource script would store an icon: each image an RT_ICON resource (a
// 32-bit BGRA device-independent bitmap with its AND mask, rows bottom-up)
// and each icon an RT_GROUP_ICON directory naming its images by id.
// Deterministic: the same command gives the same bytes.
//   app_icons <folder>
// writes into <folder>:
//   icon_1.dib ... icon_5.dib    the images (ids 1 to 5)
//   group_107.bin                the large icon: images 1 (16), 2 (32), 3 (48)
//   group_101.bin                the small icon: images 4 (16), 5 (32), without the moon
// Exit code 0 on success, 1 on a write failure, 2 on bad arguments.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tool_support/icon_resources.h"

namespace {

struct Rgba {
  double r, g, b, a;
};

Rgba Mix(Rgba a, Rgba b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// The colour at (u, v) in the unit square, transparent outside the rounded square.
Rgba Paint(double u, double v, bool moon) {
  const double radius = 0.22;
  const double cx = std::clamp(u, radius, 1.0 - radius);
  const double cy = std::clamp(v, radius, 1.0 - radius);
  if (std::hypot(u - cx, v - cy) > radius) return {0, 0, 0, 0};
  Rgba c = Mix({10, 18, 36, 255}, {24, 52, 78, 255}, v * 1.3);
  if (moon && std::hypot(u - 0.70, v - 0.30) < 0.13) c = {226, 232, 220, 255};
  const double crest = 0.60 + 0.08 * std::sin(u * 6.2831853 * 1.2 + 0.6);
  if (v >= crest) c = Mix({38, 96, 112, 255}, {6, 14, 24, 255}, (v - crest) / (1.0 - crest));
  if (std::abs(v - crest) < 0.045) c = {235, 242, 245, 255};
  return c;
}

// One image of size x size, 4 x 4 samples per pixel; ARGB rows top first.
std::vector<std::uint32_t> PaintIcon(int size, bool moon) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(size) * size);
  constexpr int kSamples = 4;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Rgba c = Paint((x + (sx + 0.5) / kSamples) / size, (y + (sy + 0.5) / kSamples) / size, moon);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      const double alpha = a / (kSamples * kSamples);
      auto channel = [&](double sum) { return a > 0 ? static_cast<std::uint32_t>(std::lround(sum / a)) : 0u; };
      pixels[static_cast<std::size_t>(y) * size + x] = (static_cast<std::uint32_t>(std::lround(alpha)) << 24) |
                                                        (channel(r) << 16) | (channel(g) << 8) | channel(b);
    }
  }
  return pixels;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: app_icons <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  struct Group {
    int id;
    bool moon;
    std::vector<int> sizes;
  };
  const Group groups[] = {{107, true, {16, 32, 48}}, {101, false, {16, 32}}};
  unsigned nextId = 1;
  for (const Group& group : groups) {
    std::vector<ravo::tools::IconDirectoryEntry> entries;
    for (int size : group.sizes) {
      const unsigned id = nextId++;
      const std::string image = ravo::tools::IconImageBytes(size, PaintIcon(size, group.moon));
      if (!WriteFile(folder + "/icon_" + std::to_string(id) + ".dib", image)) return 1;
      entries.push_back({size, static_cast<std::uint32_t>(image.size()), id});
    }
    if (!WriteFile(folder + "/group_" + std::to_string(group.id) + ".bin", ravo::tools::IconDirectoryBytes(entries))) {
      return 1;
    }
  }
  return 0;
}
