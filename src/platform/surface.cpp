/*
 * Converts Surfaces to and from PNG files through libpng's simplified API and resamples them with
 * a separable bicubic filter. ScaleBicubic builds one tap table per axis with MakeTaps, which
 * holds the first source index, the tap count and the normalised Cubic weights for each output
 * position. It then unpacks the source into floats once. For each output row it sums the weighted
 * source rows into one row and filters that row horizontally, and Clamp8 rounds the sums back into
 * packed pixels.
 */
#include "platform/surface.h"

#include <png.h>

#include <algorithm>
#include <cmath>

namespace ravo::platform {

// Negative sizes become 0, so such a surface holds no pixels; pixels default to opaque black.
Surface::Surface(int w, int h, std::uint32_t fill)
    : width(std::max(w, 0)), height(std::max(h, 0)), pixels(static_cast<std::size_t>(width) * height, fill) {}

std::uint32_t Surface::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  return pixels[static_cast<std::size_t>(y) * width + x];
}

// Row stride 0 lets libpng use width * 4 bytes, matching the packed pixel vector, and BGRA takes
// the bytes in their memory order.
bool WritePng(const Surface& surface, const std::filesystem::path& file) {
  if (surface.empty()) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(surface.width);
  image.height = static_cast<png_uint_32>(surface.height);
  image.format = PNG_FORMAT_BGRA;
  const bool ok = png_image_write_to_file(&image, file.c_str(), 0, surface.pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

std::optional<Surface> ReadPng(const std::filesystem::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_BGRA;
  // Sizes above 16384 on either side are refused before allocating. This caps a read at 16384 x
  // 16384 pixels, which is 1 GiB, and keeps the int casts below in range.
  if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384) {
    png_image_free(&image);
    return std::nullopt;
  }
  Surface out(static_cast<int>(image.width), static_cast<int>(image.height));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

namespace {

// Catmull-Rom style cubic (a = -0.5), the usual "bicubic".
float Cubic(float x) {
  // The weight is 1 at 0, 0 at every other integer and 0 beyond 2. At distances 0.5 and 1.5 it is
  // 0.5625 and -0.0625, so the four taps sum to 1.
  x = std::fabs(x);
  if (x < 1.0f) return (1.5f * x - 2.5f) * x * x + 1.0f;
  if (x < 2.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
  return 0.0f;
}

// For each output position along one axis: the first source index and the
// normalised weights of the source pixels it takes.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // `stride` per output position
  int stride = 0;
};

Taps MakeTaps(int sourceSize, int targetSize) {
  Taps taps;
  const float scale = static_cast<float>(sourceSize) / static_cast<float>(targetSize);
  // When shrinking by 2, widen is 2, so the kernel spans 4 source pixels on each side.
  const float widen = std::max(1.0f, scale);  // shrinking: stretch the kernel
  const float support = 2.0f * widen;
  // stride is the most taps one window can hold; support 2 gives 5.
  taps.stride = static_cast<int>(std::ceil(support * 2.0f)) + 1;
  taps.first.resize(targetSize);
  taps.count.resize(targetSize);
  taps.weights.assign(static_cast<std::size_t>(targetSize) * taps.stride, 0.0f);
  for (int i = 0; i < targetSize; ++i) {
    // Maps pixel centres onto pixel centres: enlarging 2 pixels to 4 puts output 0 at source
    // -0.25.
    const float centre = (static_cast<float>(i) + 0.5f) * scale - 0.5f;
    // lo is the first index strictly inside the support, since the kernel is zero at its edge;
    // both ends are then clamped to the source.
    int lo = static_cast<int>(std::floor(centre - support)) + 1;
    int hi = static_cast<int>(std::floor(centre + support));
    lo = std::max(lo, 0);
    hi = std::min(hi, sourceSize - 1);
    const int n = std::min(hi - lo + 1, taps.stride);
    float sum = 0.0f;
    float* w = &taps.weights[static_cast<std::size_t>(i) * taps.stride];
    for (int k = 0; k < n; ++k) {
      w[k] = Cubic((static_cast<float>(lo + k) - centre) / widen);
      sum += w[k];
    }
    // Normalising keeps the sum at 1 after edge clamping has dropped taps. For output 0 above,
    // only sources 0 and 1 remain, weighted about 1.088 and -0.088.
    if (sum != 0.0f) {
      for (int k = 0; k < n; ++k) w[k] /= sum;
    }
    taps.first[i] = lo;
    taps.count[i] = std::max(n, 0);
  }
  return taps;
}

// Rounds to nearest and clamps, because the negative lobes can push a sum below 0 or above 255.
std::uint8_t Clamp8(float v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

}  // namespace

Surface ScaleBicubic(const Surface& source, int width, int height) {
  if (source.empty() || width <= 0 || height <= 0) return {};
  const Taps horizontal = MakeTaps(source.width, width);
  const Taps vertical = MakeTaps(source.height, height);
  // The source unpacked to floats once; the vertical pass then runs over
  // whole rows (which vectorises), and the horizontal pass over the fewer
  // rows of the result.
  const std::size_t sourceRow = static_cast<std::size_t>(source.width) * 4;
  std::vector<float> unpacked(sourceRow * source.height);
  // Each pixel becomes four floats in A, R, G, B order.
  for (std::size_t i = 0; i < source.pixels.size(); ++i) {
    const std::uint32_t p = source.pixels[i];
    unpacked[i * 4 + 0] = static_cast<float>(p >> 24);
    unpacked[i * 4 + 1] = static_cast<float>((p >> 16) & 0xFF);
    unpacked[i * 4 + 2] = static_cast<float>((p >> 8) & 0xFF);
    unpacked[i * 4 + 3] = static_cast<float>(p & 0xFF);
  }
  Surface result(width, height);
  std::vector<float> column(sourceRow);  // one result row at the source's width
  for (int y = 0; y < height; ++y) {
    // Cleared for each row because the vertical pass accumulates into it.
    std::fill(column.begin(), column.end(), 0.0f);
    const float* w = &vertical.weights[static_cast<std::size_t>(y) * vertical.stride];
    for (int k = 0; k < vertical.count[y]; ++k) {
      const float* in = &unpacked[static_cast<std::size_t>(vertical.first[y] + k) * sourceRow];
      const float wk = w[k];
      for (std::size_t i = 0; i < sourceRow; ++i) column[i] += wk * in[i];
    }
    std::uint32_t* out = &result.pixels[static_cast<std::size_t>(y) * width];
    for (int x = 0; x < width; ++x) {
      const float* wx = &horizontal.weights[static_cast<std::size_t>(x) * horizontal.stride];
      // px starts at the first tap's pixel, so each tap steps one pixel, which is 4 floats.
      const float* px = &column[static_cast<std::size_t>(horizontal.first[x]) * 4];
      float sum[4] = {0, 0, 0, 0};
      for (int k = 0; k < horizontal.count[x]; ++k) {
        for (int c = 0; c < 4; ++c) sum[c] += wx[k] * px[k * 4 + c];
      }
      out[x] = (static_cast<std::uint32_t>(Clamp8(sum[0])) << 24) | (static_cast<std::uint32_t>(Clamp8(sum[1])) << 16) |
               (static_cast<std::uint32_t>(Clamp8(sum[2])) << 8) | Clamp8(sum[3]);
    }
  }
  return result;
}

}  // namespace ravo::platform
