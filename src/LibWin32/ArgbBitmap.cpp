#include "LibWin32/ArgbBitmap.h"

#include <algorithm>

#include "LibCommon/Exceptions.h"
#include "LibWin32/Image.h"

namespace Quillbeacon::Gdiplus {
namespace {

std::uint32_t Channel(std::uint32_t argb, int shift) {
  return (argb >> shift) & 0xFF;
}

// The nearest whole number to numerator / denominator (both positive).
std::uint32_t Rounded(std::uint64_t numerator, std::uint64_t denominator) {
  return static_cast<std::uint32_t>((2 * numerator + denominator) / (2 * denominator));
}

}  // namespace

std::uint32_t SourceOver(std::uint32_t source, std::uint32_t destination) {
  const std::uint32_t a = Channel(source, 24);
  if (a == 255)
    return source;
  // Everything scaled by 255 × 255: the source's alpha weight and the destination's.
  const std::uint64_t source_weight = std::uint64_t{a} * 255;
  const std::uint64_t destination_weight = std::uint64_t{Channel(destination, 24)} * (255 - a);
  const std::uint64_t alpha = source_weight + destination_weight;
  if (alpha == 0)
    return 0;
  std::uint32_t result = Rounded(alpha, 255) << 24;
  for (const int shift : {16, 8, 0}) {
    const std::uint64_t sum =
        Channel(source, shift) * source_weight + Channel(destination, shift) * destination_weight;
    result |= Rounded(sum, alpha) << shift;
  }
  return result;
}

ArgbBitmap::ArgbBitmap(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      pixels_(static_cast<std::size_t>(width_) * height_) {}

ArgbBitmap ArgbBitmap::FromImage(Image& image) {
  ArgbBitmap bitmap(static_cast<int>(image.GetWidth()), static_cast<int>(image.GetHeight()));
  const Status status = image.ReadPixels(bitmap.pixels_);
  if (status != Ok || bitmap.pixels_.size() != static_cast<std::size_t>(bitmap.width_) *
                                                   static_cast<std::size_t>(bitmap.height_)) {
    Raise(GdiplusError(status != Ok ? status : GenericError, L"Couldn't read Image"));
  }
  return bitmap;
}

std::uint32_t ArgbBitmap::GetPixel(int x, int y) const {
  return pixels_[static_cast<std::size_t>(y) * width_ + x];
}

void ArgbBitmap::Fill(std::uint32_t argb, CompositingMode mode) {
  for (std::uint32_t& pixel : pixels_)
    pixel = mode == CompositingMode::SourceCopy ? argb : SourceOver(argb, pixel);
}

void ArgbBitmap::Draw(const ArgbBitmap& source, int x, int y, CompositingMode mode) {
  for (int row = std::max(0, -y); row < height_ && y + row < source.height_; ++row) {
    for (int column = std::max(0, -x); column < width_ && x + column < source.width_; ++column) {
      const std::uint32_t drawn = source.GetPixel(x + column, y + row);
      std::uint32_t& pixel = pixels_[static_cast<std::size_t>(row) * width_ + column];
      pixel = mode == CompositingMode::SourceCopy ? drawn : SourceOver(drawn, pixel);
    }
  }
}

std::vector<std::uint32_t> ArgbBitmap::ToDevicePixels(std::uint32_t background) const {
  std::vector<std::uint32_t> device(pixels_.size());
  std::transform(pixels_.begin(), pixels_.end(), device.begin(), [&](std::uint32_t pixel) {
    const std::uint32_t over = SourceOver(pixel, background);
    const std::uint32_t alpha = Channel(over, 24);
    std::uint32_t premultiplied = alpha << 24;
    for (const int shift : {16, 8, 0})
      premultiplied |= Rounded(std::uint64_t{Channel(over, shift)} * alpha, 255) << shift;
    return premultiplied;
  });
  return device;
}

}  // namespace Quillbeacon::Gdiplus
