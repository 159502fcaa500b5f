// Icons from the program's resources (LoadIconW with an integer id).
//
// As on Windows, an icon is an RT_GROUP_ICON directory of images, each an
// RT_ICON resource, and LoadIconW takes the image that suits the large icon
// size (SM_CXICON, 32 pixels). The stand-in reads 32-bit images (BGRA device-
// independent bitmaps with their AND mask, as a resource compiler stores
// them); PNG images are not read. Windows here have no frame to show icons
// in, so a window class keeps its icons for whoever asks for them.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/resources.h"
#include "platform/types.h"

namespace ravo::platform {

// The pixels of a loaded icon.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // 0xAARRGGBB, top row first
};
using HICON = const IconImage*;

// The large icon size, in pixels (GetSystemMetrics(SM_CXICON) at 96 DPI).
inline constexpr int kLargeIconSize = 32;

// The icon `id` of the program's resources: of its images the one of the
// large icon size, else the smallest larger one, else the largest. Loaded
// once per id and shared, like LoadIcon's icons: never destroyed, so later
// resource overrides of that id are not seen. Null with
// ERROR_RESOURCE_NAME_NOT_FOUND (or _TYPE_) when the directory or an image is
// missing, ERROR_RESOURCE_DATA_NOT_FOUND when they cannot be read.
// Thread-safe.
HICON LoadIconW(HMODULE module, DWORD id);

}  // namespace ravo::platform
