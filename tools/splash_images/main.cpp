// Writes JPEG pictures with libjpeg-turbo, deterministically (the same
// command gives the same bytes):
//   splash_images splash <file>     the splash background: progressive, 1280x720
//   splash_images minimal <file>    the minimal window's background: baseline, 950x500
//   splash_images quadrants <file> <width> <height> <progressive 0|1>
//       a test picture of four flat quadrants: red, green / blue, white
// Exit code 0 on success, 1 on a write failure, 2 on bad arguments.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace {

struct Rgb {
  double r, g, b;
};

Rgb Mix(Rgb a, Rgb b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// A night sea: a sky gradient, a soft moon glow and layered wave bands that
// darken towards the bottom, where the white status line sits.
std::vector<unsigned char> PaintSea(int width, int height, int waveCount) {
  const Rgb skyTop{10, 18, 36};
  const Rgb skyLow{24, 52, 78};
  const Rgb glow{120, 170, 190};
  const Rgb waveLight{38, 96, 112};
  const Rgb deep{6, 14, 24};
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  const double moonX = width * 0.72;
  const double moonY = height * 0.26;
  const double moonRadius = height * 0.07;
  for (int y = 0; y < height; ++y) {
    const double v = static_cast<double>(y) / (height - 1);
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / (width - 1);
      Rgb c = Mix(skyTop, skyLow, v * 1.4 + 0.1 * u);
      const double dx = x - moonX;
      const double dy = y - moonY;
      const double distance = std::sqrt(dx * dx + dy * dy);
      c = Mix(c, glow, 0.35 * std::exp(-std::max(0.0, distance - moonRadius) / (height * 0.12)));
      // The moon's rim is smoothed over about a pixel.
      c = Mix(c, Rgb{226, 232, 220}, std::clamp(moonRadius - distance + 0.5, 0.0, 1.0));
      // Waves: each band starts lower, is darker and is shifted in phase.
      for (int k = 0; k < waveCount; ++k) {
        const double base = 0.50 + 0.11 * k;
        const double crest = base + 0.025 * std::sin(u * 6.2831853 * (1.5 + 0.4 * k) + k * 1.7) +
                             0.012 * std::sin(u * 6.2831853 * (5.0 + k) + k);
        if (v >= crest) {
          const double depth = (v - crest) / (1.0 - crest);
          Rgb band = Mix(waveLight, deep, 0.25 + 0.2 * k + 0.5 * depth);
          c = Mix(c, band, 0.85);
        }
      }
      auto* px = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      px[0] = static_cast<unsigned char>(std::lround(std::clamp(c.r, 0.0, 255.0)));
      px[1] = static_cast<unsigned char>(std::lround(std::clamp(c.g, 0.0, 255.0)));
      px[2] = static_cast<unsigned char>(std::lround(std::clamp(c.b, 0.0, 255.0)));
    }
  }
  return rgb;
}

std::vector<unsigned char> PaintQuadrants(int width, int height) {
  const unsigned char colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int q = (y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1);
      std::memcpy(&rgb[(static_cast<std::size_t>(y) * width + x) * 3], colours[q], 3);
    }
  }
  return rgb;
}

bool WriteJpeg(const char* path, const std::vector<unsigned char>& rgb, int width, int height, bool progressive) {
  FILE* out = std::fopen(path, "wb");
  if (!out) return false;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, out);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  // Full-resolution colour keeps the flat test quadrants exact at their edges.
  for (int i = 0; i < cinfo.num_components; ++i) {
    cinfo.comp_info[i].h_samp_factor = cinfo.comp_info[i].v_samp_factor = 1;
  }
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[static_cast<std::size_t>(cinfo.next_scanline) * width * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  const bool ok = std::ferror(out) == 0;
  return std::fclose(out) == 0 && ok;
}

int Usage() {
  std::fprintf(stderr, "usage: splash_images splash|minimal <file> | quadrants <file> <width> <height> <0|1>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string kind = argv[1];
  const char* path = argv[2];
  bool ok = false;
  if (kind == "splash" && argc == 3) {
    ok = WriteJpeg(path, PaintSea(1280, 720, 3), 1280, 720, true);
  } else if (kind == "minimal" && argc == 3) {
    ok = WriteJpeg(path, PaintSea(950, 500, 2), 950, 500, false);
  } else if (kind == "quadrants" && argc == 6) {
    const int width = std::atoi(argv[3]);
    const int height = std::atoi(argv[4]);
    if (width < 2 || height < 2 || width > 8192 || height > 8192) return Usage();
    ok = WriteJpeg(path, PaintQuadrants(width, height), width, height, std::atoi(argv[5]) != 0);
  } else {
    return Usage();
  }
  if (!ok) std::fprintf(stderr, "splash_images: cannot write %s\n", path);
  return ok ? 0 : 1;
}
