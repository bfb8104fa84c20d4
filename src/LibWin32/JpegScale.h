#pragma once
// The screen-size copy of a JPEG photo straight through libjpeg-turbo: decoded at the smallest
// DCT scale that still covers the target, averaged down to the exact size and encoded, one row
// at a time, so neither the full-size nor the reduced image is ever held whole. Used by
// SaveScaledImage; everything this path does not take goes the general way.

#include <cstdint>
#include <string>

namespace Quillbeacon {

// Encodes the file scaled to fit the box (aspect kept, sizes truncated as Image::ResizeTo does)
// as a JPEG of that quality into `encoded` and answers true. Answers false for what
// it leaves to the general path: not a JPEG, not three-component YCbCr, an EXIF turn or an
// embedded colour profile, a canvas over kMaxImagePixels, no size change, or any error.
bool ScaleJpegFile(const std::string& path, std::int32_t box_width, std::int32_t box_height,
                   int quality, std::string& encoded);

}  // namespace Quillbeacon
