/*
 * Reads raw bytes from the module's resources and turns them into GDI+ objects. A bitmap is
 * decoded through a memory stream. The icon font goes into a private collection whose first family
 * makes one font per pixel size. LoadResourceBytes fills a byte vector owned by the caller, which
 * then goes to BitmapFromMemory or FontCache.
 */
#include "patcher/splash_fonts.h"

#include "patcher/patcher_state.h"
#include "platform/resources.h"

namespace ravo {

using namespace platform;

// A resource that is found but locks to null, or holds just one byte, still returns its size while
// `out` stays as it was, so a nonzero result does not prove `out` was filled.
std::int32_t LoadResourceBytes(std::vector<std::uint8_t>& out, DWORD id, DWORD type) {
  HMODULE module = static_cast<HMODULE>(ModuleInstance);
  HRSRC found = FindResourceW(module, id, type);
  if (!found) return 0;
  HGLOBAL loaded = LoadResource(module, found);
  if (!loaded) return 0;
  const auto* data = static_cast<const std::uint8_t*>(LockResource(loaded));
  const DWORD size = SizeofResource(module, found);
  if (data && size > 1) out.assign(data, data + size);
  return static_cast<std::int32_t>(size);
}

std::shared_ptr<gdiplus::Bitmap> BitmapFromMemory(const std::uint8_t* data, std::size_t size) {
  IStream* stream = SHCreateMemStream(data, static_cast<UINT>(size));
  if (!stream) return nullptr;
  auto bitmap = std::shared_ptr<gdiplus::Bitmap>(gdiplus::Bitmap::FromStream(stream));
  stream->Release();  // the bitmap holds the stream as long as it lives
  return bitmap;
}

FontCache::FontCache(HWND window, const std::uint8_t* data, std::size_t size)
    : collection_(std::make_unique<gdiplus::PrivateFontCollection>()) {
  // Each early return leaves family_ and window_ unset, and HasFamily then reports false; a font
  // that was added but lists no family ends the same way.
  if (collection_->AddMemoryFont(data, static_cast<gdiplus::INT>(size)) != gdiplus::Ok) return;
  if (collection_->GetFamilyCount() == 0) return;
  gdiplus::FontFamily first;
  gdiplus::INT found = 0;
  // Only one family is asked for, so a font resource with several faces gives the first.
  if (collection_->GetFamilies(1, &first, &found) != gdiplus::Ok || found == 0) return;
  family_ = std::make_unique<gdiplus::FontFamily>(first);
  window_ = window;
}

gdiplus::Font* FontCache::GetFont(float pixelSize) {
  auto it = fonts_.find(pixelSize);
  if (it == fonts_.end()) {
    // Made without a family too: such a font draws nothing.
    fonts_.emplace(pixelSize, std::make_unique<gdiplus::Font>(family_.get(), pixelSize, gdiplus::FontStyleRegular,
                                                              gdiplus::UnitPixel));
    // The map keys on the exact float, so 20.0f and 20.5f each get their own font.
    it = fonts_.find(pixelSize);
  }
  return it == fonts_.end() ? nullptr : it->second.get();
}

}  // namespace ravo
