// Clipped drawing onto surfaces, and the FreeType faces that draw text.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include "platform/file_io.h"
#include "platform/checked_mutex.h"
#include "platform/paint_internal.h"

namespace ravo::platform::paint_detail {

namespace {

// An empty intersection collapses to a zero-size rectangle instead of a negative one, so the pixel
// loops run zero times: {0,0,5,5} with {10,10,20,20} gives {10,10,10,10}.
RECT Intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

// The canvas clip limited to the surface.
RECT Bounds(const Canvas& canvas) {
  return Intersect(canvas.clip, RECT{0, 0, canvas.surface->width, canvas.surface->height});
}

// The result is opaque except at alpha 0, which returns `under` unchanged. Each channel mixes with
// rounding, e.g. 255 over 0 at alpha 128 gives (32640+127)/255 = 128.
std::uint32_t Blend(std::uint32_t under, std::uint32_t colour, unsigned alpha) {
  if (alpha >= 255) return 0xFF000000u | (colour & 0xFFFFFF);
  if (alpha == 0) return under;
  const unsigned inverse = 255 - alpha;
  auto channel = [&](int shift) {
    const unsigned a = (colour >> shift) & 0xFF;
    const unsigned b = (under >> shift) & 0xFF;
    return ((a * alpha + b * inverse + 127) / 255) << shift;
  };
  return 0xFF000000u | channel(16) | channel(8) | channel(0);
}

}  // namespace

void FillRect(const Canvas& canvas, const RECT& local, std::uint32_t argb) {
  if (!canvas.surface) return;
  const unsigned alpha = argb >> 24;
  // A fully transparent fill touches nothing.
  if (alpha == 0) return;
  // `local` is shifted by the canvas origin into surface coordinates and then clipped, so the row
  // index below stays inside the surface.
  RECT r = Intersect(RECT{local.left + canvas.originX, local.top + canvas.originY, local.right + canvas.originX,
                          local.bottom + canvas.originY},
                     Bounds(canvas));
  for (int y = r.top; y < r.bottom; ++y) {
    std::uint32_t* row = &canvas.surface->pixels[static_cast<std::size_t>(y) * canvas.surface->width];
    if (alpha == 255) {
      std::fill(row + r.left, row + r.right, argb);
    } else {
      for (int x = r.left; x < r.right; ++x) row[x] = Blend(row[x], argb, alpha);
    }
  }
}

void FrameRect(const Canvas& canvas, const RECT& local, int thickness, std::uint32_t argb) {
  // No wider than half the rectangle, so opposite edges never cross.
  const int half = std::min(local.right - local.left + 1, local.bottom - local.top + 1) / 2;
  const int t = std::clamp(thickness, 0, std::max(0, half));
  if (t == 0) return;
  // The top and bottom bands span the full width, while the side bands lie between them. Each
  // corner pixel is thus filled once, and a translucent colour never blends twice.
  FillRect(canvas, RECT{local.left, local.top, local.right, local.top + t}, argb);
  FillRect(canvas, RECT{local.left, local.bottom - t, local.right, local.bottom}, argb);
  FillRect(canvas, RECT{local.left, local.top + t, local.left + t, local.bottom - t}, argb);
  FillRect(canvas, RECT{local.right - t, local.top + t, local.right, local.bottom - t}, argb);
}

void FillEllipse(const Canvas& canvas, const RECT& local, std::uint32_t argb) {
  const int width = local.right - local.left;
  const int height = local.bottom - local.top;
  if (width <= 0 || height <= 0) return;
  // Coverage from each pixel centre's distance to the edge, measured along
  // the smaller radius: about one pixel of soft edge at any size.
  const double rx = width / 2.0;
  const double ry = height / 2.0;
  const double radius = std::min(rx, ry);
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double dx = (x + 0.5 - rx) / rx;
      const double dy = (y + 0.5 - ry) / ry;
      // At a pixel centre exactly on the edge the normalised distance is 1, giving 0.5 and a mask
      // byte of 128. One pixel further in gives full coverage.
      const double inside = (1.0 - std::sqrt(dx * dx + dy * dy)) * radius + 0.5;
      mask[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>(std::lround(std::clamp(inside, 0.0, 1.0) * 255.0));
    }
  }
  // The mask has one byte per pixel of `local` with a pitch of `width`. The clip is applied by
  // BlendCoverage.
  BlendCoverage(canvas, local.left, local.top, mask.data(), width, height, width, argb);
}

void DrawSurface(const Canvas& canvas, int x, int y, const Surface& picture) {
  if (!canvas.surface || picture.empty()) return;
  const int left = x + canvas.originX;
  const int top = y + canvas.originY;
  RECT r = Intersect(RECT{left, top, left + picture.width, top + picture.height}, Bounds(canvas));
  for (int sy = r.top; sy < r.bottom; ++sy) {
    // The source offset subtracts the unclipped top-left, so when the left or top is clipped the
    // picture is read from the matching inner pixel.
    const std::uint32_t* in = &picture.pixels[static_cast<std::size_t>(sy - top) * picture.width + (r.left - left)];
    std::uint32_t* out = &canvas.surface->pixels[static_cast<std::size_t>(sy) * canvas.surface->width + r.left];
    // Each picture pixel blends by its own alpha byte, and the written pixel is opaque.
    for (int i = 0; i < r.right - r.left; ++i) out[i] = Blend(out[i], in[i], in[i] >> 24);
  }
}

void BlendCoverage(const Canvas& canvas, int x, int y, const std::uint8_t* mask, int width, int height, int pitch,
                   std::uint32_t argb) {
  if (!canvas.surface || !mask) return;
  const int left = x + canvas.originX;
  const int top = y + canvas.originY;
  const unsigned alpha = argb >> 24;
  RECT r = Intersect(RECT{left, top, left + width, top + height}, Bounds(canvas));
  for (int sy = r.top; sy < r.bottom; ++sy) {
    // `pitch` separates mask rows and may exceed `width`.
    const std::uint8_t* m = mask + static_cast<std::ptrdiff_t>(sy - top) * pitch;
    std::uint32_t* out = &canvas.surface->pixels[static_cast<std::size_t>(sy) * canvas.surface->width];
    for (int sx = r.left; sx < r.right; ++sx) {
      // Coverage scales the colour's alpha: mask 255 at alpha 128 gives 128, and mask 128 at alpha
      // 255 gives 128.
      const unsigned coverage = m[sx - left] * alpha / 255;
      out[sx] = Blend(out[sx], argb, coverage);
    }
  }
}

std::u32string CodePoints(std::u16string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---- FreeType faces ---------------------------------------------------------

namespace {

// FreeType's library object: creating and freeing faces needs a lock around
// it; kept for the whole process.
CheckedMutex g_libraryLock{"FreeType library"};
FT_Library Library() {
  // Initialised once, on first use. A failed init leaves null for the rest of the process, and
  // FromBytes then returns null for every font.
  static FT_Library library = [] {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
    return lib;
  }();
  return library;
}

// The size in 26.6 fixed point, as FT_Set_Char_Size takes it (at 72 dpi, points equal pixels):
// 12.5 px gives 800. It is also the glyph cache's size key.
long SizeKey(float pixelSize) { return std::lround(static_cast<double>(pixelSize) * 64.0); }

// Far above any font the program draws with (DejaVu Sans is under 1 MiB).
constexpr std::uint64_t kMaxFontFileBytes = 64u * 1024 * 1024;

}  // namespace

std::shared_ptr<FontFace> FontFace::FromBytes(std::string bytes) {
  if (bytes.empty()) return nullptr;
  std::shared_ptr<FontFace> font(new FontFace);
  // The bytes are moved into the object before the face is made, so FreeType is handed the buffer
  // the object keeps, not the argument's.
  font->bytes_ = std::move(bytes);
  std::lock_guard lock(g_libraryLock);
  FT_Library lib = Library();
  FT_Face face = nullptr;
  if (!lib || FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(font->bytes_.data()),
                                 static_cast<FT_Long>(font->bytes_.size()), 0, &face) != 0) {
    // Returning drops the partly built font; its destructor sees a null face_ and skips
    // FT_Done_Face.
    return nullptr;
  }
  // Only scalable faces are kept, since glyphs are set at any pixel size; a bitmap-only face is
  // freed and refused.
  if (!FT_IS_SCALABLE(face)) {
    FT_Done_Face(face);
    return nullptr;
  }
  font->face_ = face;
  font->family_ = face->family_name ? face->family_name : "";
  return font;
}

std::shared_ptr<FontFace> FontFace::FromFile(const std::filesystem::path& file) {
  // The fonts folder is a machine fact: whatever is at the path is read only
  // when it is a regular file of a font's size, never waited on.
  ReadFileResult read = ReadRegularFile(file, kMaxFontFileBytes);
  NoteDamagedFile(file, read);
  if (read.status != ReadFileStatus::kOk) return nullptr;
  return FromBytes(std::move(read.bytes));
}

FontFace::~FontFace() {
  if (!face_) return;
  // Faces are freed under the same library lock that guards their creation.
  std::lock_guard lock(g_libraryLock);
  FT_Done_Face(static_cast<FT_Face>(face_));
}

// Must be called with mu_ held. Each (size, code point) pair is rendered once. A glyph FreeType
// fails to load is cached too, with zero advance and no bits, so it is not retried. Returned
// pointers stay valid because std::map nodes never move.
const FontFace::Glyph* FontFace::GlyphLocked(float pixelSize, char32_t c) {
  const auto key = std::make_pair(SizeKey(pixelSize), c);
  auto it = glyphs_.find(key);
  if (it != glyphs_.end()) return &it->second;
  auto face = static_cast<FT_Face>(face_);
  Glyph glyph;
  // The size is set on every miss because one FT_Face serves every size in the cache.
  if (FT_Set_Char_Size(face, 0, key.first, 72, 72) == 0 &&
      FT_Load_Char(face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) == 0) {
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    glyph.left = slot->bitmap_left;
    glyph.top = slot->bitmap_top;
    glyph.advance = slot->advance.x;
    // Only 8-bit grey bitmaps are copied; other modes keep the metrics and advance but draw
    // nothing.
    if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY && bitmap.buffer) {
      glyph.width = static_cast<int>(bitmap.width);
      glyph.height = static_cast<int>(bitmap.rows);
      glyph.bits.resize(static_cast<std::size_t>(glyph.width) * glyph.height);
      for (int row = 0; row < glyph.height; ++row) {
        // Rows are copied one at a time because bitmap.pitch may include padding beyond the width.
        const unsigned char* src = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
        std::copy(src, src + glyph.width, &glyph.bits[static_cast<std::size_t>(row) * glyph.width]);
      }
    }
  }
  return &glyphs_.emplace(key, std::move(glyph)).first->second;
}

FontFace::LineMetrics FontFace::Metrics(float pixelSize) {
  std::lock_guard lock(mu_);
  auto face = static_cast<FT_Face>(face_);
  LineMetrics m;
  if (FT_Set_Char_Size(face, 0, SizeKey(pixelSize), 72, 72) != 0) return m;
  // The 26.6 values are rounded up to whole pixels: an ascender of 700 gives 763 >> 6 = 11.
  // FreeType's descender is negative, hence the sign change.
  m.ascent = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
  m.descent = static_cast<int>((-face->size->metrics.descender + 63) >> 6);
  return m;
}

int FontFace::Measure(float pixelSize, std::u16string_view text) {
  std::lock_guard lock(mu_);
  long width = 0;
  for (char32_t c : CodePoints(text)) width += GlyphLocked(pixelSize, c)->advance;
  // The advances are summed in 26.6 and rounded once, so per-glyph fractions do not accumulate
  // error: 1000 gives 1032 >> 6 = 16.
  return static_cast<int>((width + 32) >> 6);
}

void FontFace::Draw(const Canvas& canvas, int x, int baseline, float pixelSize, std::u16string_view text,
                    std::uint32_t argb) {
  std::lock_guard lock(mu_);
  // The pen keeps 26.6 precision. Each glyph's left edge rounds it to the nearest pixel and then
  // adds the glyph's bearing.
  long pen = static_cast<long>(x) << 6;
  for (char32_t c : CodePoints(text)) {
    const Glyph* g = GlyphLocked(pixelSize, c);
    if (!g->bits.empty()) {
      // bitmap_top is measured upward from the baseline, so the bitmap's top row lies at baseline
      // minus top.
      BlendCoverage(canvas, static_cast<int>((pen + 32) >> 6) + g->left, baseline - g->top, g->bits.data(), g->width,
                    g->height, g->width, argb);
    }
    pen += g->advance;
  }
}

}  // namespace ravo::platform::paint_detail
