#pragma once
// Drawing on small bitmaps in memory the way GDI+ draws on a 32-bit ARGB bitmap (colours not
// premultiplied by alpha): filling with a solid colour and drawing part of another bitmap, each
// in the source-copy or the source-over compositing mode, and handing the result on as the
// pixels of a device bitmap (GetHBITMAP). The program draws only a few small pictures, so this
// is plain arithmetic on the pixels rather than the image library's.
//
// Source-over is Porter and Duff's "over": with alphas a (source) and b (destination) scaled
// to 0..1, the result's alpha is a + b(1 - a) and each colour (source c, destination d) is
// (c·a + d·b(1 - a)) / that alpha, rounded to the nearest step; a result of alpha 0 is 0.

#include <cstdint>
#include <vector>

namespace Quillbeacon {

class Image;

namespace Gdiplus {

enum class CompositingMode { SourceOver, SourceCopy };

class ArgbBitmap {
 public:
  // Transparent black.
  ArgbBitmap(int width, int height);
  // The image's pixels. Raises GdiplusError "Couldn't read Image" when they cannot be decoded.
  static ArgbBitmap FromImage(Image& image);

  int width() const { return width_; }
  int height() const { return height_; }
  // 0xAARRGGBB of a pixel inside the bitmap.
  std::uint32_t GetPixel(int x, int y) const;
  const std::vector<std::uint32_t>& pixels() const { return pixels_; }

  // Every pixel with the colour.
  void Fill(std::uint32_t argb, CompositingMode mode);
  // The source's rectangle at (x, y) of this bitmap's size onto the whole bitmap, pixel for
  // pixel; where the rectangle leaves the source, nothing is drawn.
  void Draw(const ArgbBitmap& source, int x, int y, CompositingMode mode);
  // The pixels drawn over the background colour, premultiplied by their alpha as a 32-bit
  // device bitmap holds them, rows from the top.
  std::vector<std::uint32_t> ToDevicePixels(std::uint32_t background) const;

 private:
  int width_;
  int height_;
  std::vector<std::uint32_t> pixels_;
};

// Porter and Duff's "over" of two 0xAARRGGBB colours.
std::uint32_t SourceOver(std::uint32_t source, std::uint32_t destination);

}  // namespace Gdiplus
}  // namespace Quillbeacon
