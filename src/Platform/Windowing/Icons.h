#pragma once
// Icons of the resource module, as LoadIconW gives them: an icon is the ".ico" file of an
// RT_GROUP_ICON resource (Resources.h), read at load time and decoded into images the first time
// something draws it. Only 32-bit images (with their alpha) and 24-bit ones (with their mask) are
// decoded; other entries of the file, PNG ones included, are left out, so no image library is
// loaded for an icon.

#include <cstdint>
#include <string_view>
#include <vector>

#include "Platform/Resources/Resources.h"

namespace Quillbeacon::Platform {

struct IconObject;
using HICON = IconObject*;

// One image of an icon: pixels row by row from the top, each 0xAARRGGBB (not premultiplied).
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// Null with the last error when the module has no such icon (FindResourceW's errors) or it
// cannot be read.
HICON LoadIconW(HRESMODULE module, const ResourceId& id);
// False with ERROR_INVALID_HANDLE for a handle that is not a live icon.
bool DestroyIcon(HICON icon);

// The icon's images in the order of its file, decoded on first use and kept with the icon; none
// for a handle that is not a live icon.
std::vector<IconImage> GetIconImages(HICON icon);

// The images of an ".ico" file. Entries that are malformed, too large (over 256 pixels a side)
// or of another kind are skipped; a file that is not an icon file gives none.
std::vector<IconImage> DecodeIconFile(std::string_view bytes);

}  // namespace Quillbeacon::Platform
