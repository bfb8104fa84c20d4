#pragma once
// The orientation tag (0x0112) of IFD0 in an EXIF block, as a photo's metadata carries it:
// "Exif\0\0" and a TIFF header, or the TIFF header alone. The block comes from the photo, so
// every offset and count in it is checked against its size before anything is read or written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quillbeacon {

// The orientation as GDI+ reads the property: the value when the tag is one SHORT, 1 when it
// has another type or count. Nothing when the block is not EXIF or holds no such tag.
std::optional<std::uint16_t> ReadExifOrientation(std::string_view block);

// Rewrites the tag in place as one SHORT of value 1 (upright), whatever its type and count were;
// the block keeps its size. False, and the block unchanged, when there is no such tag.
bool ResetExifOrientation(std::string& block);

}  // namespace Quillbeacon
