/*
 * Implements a small GDI+ layer: a reference-counted memory stream, JPEG decoding through libjpeg,
 * and brushes, images, fonts and a Graphics that draws onto a device context's canvas. Every
 * GdiplusBase-derived object checks at construction whether a start-up token is outstanding; if so
 * it counts itself live, and otherwise it carries GdiplusNotInitialized. Shut-down and destruction
 * compare that live count with the running flag to count lifetime faults. A Bitmap decodes its
 * stream once, and Image caches one scaled copy per requested size. Graphics looks up the DC's
 * canvas again on every draw call, so a released DC makes later calls fail.
 */
#include "platform/gdiplus.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <set>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "platform/checked_mutex.h"
#include "platform/paint_internal.h"

namespace ravo::platform {

// The count is atomic, so AddRef and Release may race across threads without losing a reference.
unsigned long IStream::AddRef() { return ++references_; }

// The stream deletes itself when the count reaches zero; the returned value is read before the
// delete, so nothing touches freed memory.
unsigned long IStream::Release() {
  const unsigned long left = --references_;
  if (left == 0) delete this;
  return left;
}

// A size of 0 gives an empty stream even when data is null; only null data with a non-zero size is
// refused.
IStream* SHCreateMemStream(const std::uint8_t* data, UINT size) {
  if (!data && size != 0) return nullptr;
  auto* stream = new IStream;
  if (size != 0) stream->bytes_.assign(reinterpret_cast<const char*>(data), size);
  return stream;
}

namespace gdiplus {

namespace {

CheckedMutex g_runLock{"GDI+ start-up tokens"};
// Tokens are never reused because g_nextToken only grows, so a stale token cannot shut down a
// later start-up.
std::set<std::uintptr_t> g_tokens;  // guarded by g_runLock
std::uintptr_t g_nextToken = 1;
// Atomic because object constructors and destructors read it without taking g_runLock.
std::atomic<bool> g_running{false};
std::atomic<int> g_live{0};
std::atomic<int> g_faults{0};

// Decodes a JPEG into 0xAARRGGBB pixels; false for anything damaged.
struct JpegError {
  // The manager must stay the first member: libjpeg hands back a pointer to it, and OnJpegError
  // casts that pointer to the whole JpegError to reach the jump buffer.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// Jumps back to the setjmp in DecodeJpeg, so libjpeg never continues past a fatal error.
void OnJpegError(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
// Messages are not printed; warnings (level -1) are counted, as the library's own handler does.
void OnJpegMessage(j_common_ptr info, int level) {
  if (level < 0) ++info->err->num_warnings;
}
void SilentOutput(j_common_ptr) {}

// Data shorter than four bytes, or not starting with the two marker bytes, is rejected before
// libjpeg is set up.
bool DecodeJpeg(const std::string& bytes, Surface* out) {
  if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
      static_cast<unsigned char>(bytes[1]) != 0xD8) {
    return false;
  }
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = OnJpegError;
  error.manager.emit_message = OnJpegMessage;
  error.manager.output_message = SilentOutput;
  // Locals changed after setjmp are not touched after a longjmp back here.
  Surface decoded;
  // setjmp returns non-zero only when OnJpegError fires; that path destroys the decompressor and
  // leaves *out untouched.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  // The size check is done in 64 bits so it cannot overflow, and it caps the image at 64 << 20 =
  // 67,108,864 pixels: 8192 x 8192 passes exactly, while 8193 x 8192 is refused.
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || info.image_width == 0 || info.image_height == 0 ||
      static_cast<std::uint64_t>(info.image_width) * info.image_height > (64u << 20)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_EXT_BGRA;  // 0xAARRGGBB in memory order, alpha 0xFF
  jpeg_start_decompress(&info);
  decoded = Surface(static_cast<int>(info.output_width), static_cast<int>(info.output_height));
  while (info.output_scanline < info.output_height) {
    // Each row is decoded straight into the surface at offset scanline * width; for example, row 3
    // of a 100-pixel-wide image starts at pixel 300.
    JSAMPROW row = reinterpret_cast<JSAMPROW>(&decoded.pixels[static_cast<std::size_t>(info.output_scanline) *
                                                               info.output_width]);
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  // A warning means damaged data (a truncated file is filled in grey).
  const bool clean = error.manager.num_warnings == 0;
  jpeg_destroy_decompress(&info);
  if (!clean) return false;
  *out = std::move(decoded);
  return true;
}

}  // namespace

// Each call adds its own token, so two start-ups need two shut-downs before g_running goes false.
Status GdiplusStartup(std::uintptr_t* token, const GdiplusStartupInput* input, void*) {
  if (!token || !input) return InvalidParameter;
  if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
  std::lock_guard lock(g_runLock);
  *token = g_nextToken++;
  g_tokens.insert(*token);
  g_running = true;
  return Ok;
}

void GdiplusShutdown(std::uintptr_t token) {
  std::lock_guard lock(g_runLock);
  // An unknown or repeated token is ignored, and so is any shut-down while other tokens remain.
  if (!g_tokens.erase(token) || !g_tokens.empty()) return;
  g_running = false;
  if (const int live = g_live.load(); live > 0) {
    // Each object still live at the final shut-down adds one fault; when each of these is
    // destroyed later, its destructor adds one more.
    g_faults += live;
    std::fprintf(stderr, "GDI+ shut down with %d live object(s)\n", live);
  }
}

int LiveObjectCount() { return g_live.load(); }
int LifetimeFaults() { return g_faults.load(); }

// The running flag is read once here, so an object made before start-up stays uncounted and keeps
// GdiplusNotInitialized for its whole life.
GdiplusBase::GdiplusBase() {
  if (g_running) {
    counted_ = true;
    ++g_live;
  } else {
    status_ = GdiplusNotInitialized;
  }
}

// Delegating to the default constructor makes a copy count as a separate live object. The source's
// status is taken only when GDI+ is running now.
GdiplusBase::GdiplusBase(const GdiplusBase& other) : GdiplusBase() {
  if (status_ == Ok) status_ = other.status_;
}

GdiplusBase& GdiplusBase::operator=(const GdiplusBase& other) {
  // Assignment keeps the target's own counting; a target made before start-up stays
  // GdiplusNotInitialized.
  if (status_ != GdiplusNotInitialized) status_ = other.status_;
  return *this;
}

// Only counted objects change the live count, so objects made before start-up never cause faults.
GdiplusBase::~GdiplusBase() {
  if (!counted_) return;
  --g_live;
  if (!g_running) {
    ++g_faults;
    std::fprintf(stderr, "GDI+ object destroyed after shut-down\n");
  }
}

// The map keeps its nodes in place, so the returned reference stays valid for the Image's
// lifetime. A later size that has not been seen yet is scaled from the original pixels.
const Surface& Image::ScaledTo(int width, int height) {
  const auto key = std::make_pair(width, height);
  auto it = scaled_.find(key);
  if (it == scaled_.end()) it = scaled_.emplace(key, ScaleBicubic(pixels_, width, height)).first;
  return it->second;
}

Bitmap::Bitmap(IStream* stream) : stream_(stream) {
  // The reference is taken before the status check, so the destructor's Release balances it even
  // for a bitmap made before start-up.
  if (stream_) stream_->AddRef();
  if (status_ != Ok) return;
  if (!stream_) {
    status_ = InvalidParameter;
  } else if (!DecodeJpeg(stream_->Bytes(), &pixels_)) {
    status_ = UnknownImageFormat;
  }
}

Bitmap::~Bitmap() {
  if (stream_) stream_->Release();
}

FontFamily::FontFamily() {
  // A status of GdiplusNotInitialized is kept; otherwise the family is empty until
  // PrivateFontCollection::GetFamilies fills it.
  if (status_ == Ok) status_ = FontFamilyNotFound;
}

WString FontFamily::GetFamilyName() const {
  if (!face_) return {};
  const std::string& name = face_->Family();
  // Each byte of the family name becomes one code unit.
  return WString(name.begin(), name.end());
}

Status PrivateFontCollection::AddMemoryFont(const void* memory, INT length) {
  if (status_ == GdiplusNotInitialized) return status_;
  if (!memory || length <= 0) return InvalidParameter;
  // FreeType gets its own copy of the bytes, so the caller's memory may be freed after the call; a
  // null face is reported as FileNotFound.
  auto face = paint_detail::FontFace::FromBytes(std::string(static_cast<const char*>(memory), length));
  if (!face) return FileNotFound;
  faces_.push_back(std::move(face));
  return Ok;
}

Status PrivateFontCollection::GetFamilies(INT wanted, FontFamily* families, INT* found) const {
  if (status_ == GdiplusNotInitialized) return status_;
  if (!families || !found || wanted < 0) return InvalidParameter;
  *found = 0;
  // Family i gets face i and shares that face with the collection; an uninitialized family gets
  // the face but keeps its GdiplusNotInitialized status.
  for (INT i = 0; i < wanted && i < GetFamilyCount(); ++i) {
    families[i].face_ = faces_[i];
    if (families[i].status_ == FontFamilyNotFound) families[i].status_ = Ok;
    ++*found;
  }
  return Ok;
}

Font::Font(const FontFamily* family, REAL emSize, INT, Unit unit) {
  if (status_ != Ok) return;
  if (!family || !family->Face() || emSize <= 0) {
    status_ = FontFamilyNotFound;
    return;
  }
  face_ = family->Face();
  // Points are converted through the vertical DPI: 12 pt at 96 DPI gives 12 * 96 / 72 = 16 pixels.
  // Every other unit is taken as pixels.
  pixelSize_ = unit == UnitPoint ? emSize * static_cast<REAL>(paint_detail::ScreenDpiY()) / 72.0f : emSize;
}

Graphics::Graphics(HDC dc) : dc_(dc) {
  paint_detail::Canvas canvas;
  // The canvas is fetched only to check the DC; each draw call fetches it again.
  if (status_ == Ok && !paint_detail::CanvasOf(dc_, &canvas)) status_ = InvalidParameter;
}

// The four modes are stored but not used by any drawing call; each setter returns the object's
// status.
Status Graphics::SetInterpolationMode(InterpolationMode mode) {
  interpolation_ = mode;
  return status_;
}
Status Graphics::SetPixelOffsetMode(PixelOffsetMode mode) {
  pixelOffset_ = mode;
  return status_;
}
Status Graphics::SetSmoothingMode(SmoothingMode mode) {
  smoothing_ = mode;
  return status_;
}
Status Graphics::SetTextRenderingHint(TextRenderingHint hint) {
  textHint_ = hint;
  return status_;
}

Status Graphics::FillRectangle(const Brush* brush, const Rect& rect) {
  paint_detail::Canvas canvas;
  if (status_ != Ok) return status_;
  if (!brush || brush->GetLastStatus() != Ok || !paint_detail::CanvasOf(dc_, &canvas)) return InvalidParameter;
  // The Rect's width and height are turned into edges: X 10, Width 5 gives left 10 and right 15.
  paint_detail::FillRect(canvas, RECT{rect.X, rect.Y, rect.X + rect.Width, rect.Y + rect.Height}, brush->ColorValue());
  return Ok;
}

Status Graphics::DrawImage(Image* image, const Rect& rect) {
  paint_detail::Canvas canvas;
  if (status_ != Ok) return status_;
  if (!image || !paint_detail::CanvasOf(dc_, &canvas)) return InvalidParameter;
  if (image->GetLastStatus() != Ok) return image->GetLastStatus();
  // An empty or negative size is a successful no-op, so ScaledTo is never asked for a zero size.
  if (rect.Width <= 0 || rect.Height <= 0) return Ok;
  paint_detail::DrawSurface(canvas, rect.X, rect.Y, image->ScaledTo(rect.Width, rect.Height));
  return Ok;
}

Status Graphics::DrawString(const char16_t* text, INT length, const Font* font, const PointF& origin,
                            const Brush* brush) {
  paint_detail::Canvas canvas;
  if (status_ != Ok) return status_;
  if (!text || !font || !brush || !paint_detail::CanvasOf(dc_, &canvas)) return InvalidParameter;
  if (font->GetLastStatus() != Ok) return font->GetLastStatus();
  const std::u16string_view line = length < 0 ? std::u16string_view(text) : std::u16string_view(text, length);
  const auto metrics = font->Face()->Metrics(font->PixelSize());
  // The origin is truncated to whole pixels; the baseline is placed one ascent below it.
  font->Face()->Draw(canvas, static_cast<int>(origin.X), static_cast<int>(origin.Y) + metrics.ascent,
                     font->PixelSize(), line, brush->ColorValue());
  return Ok;
}

}  // namespace gdiplus
}  // namespace ravo::platform
