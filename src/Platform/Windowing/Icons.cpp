#include "Platform/Windowing/Icons.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace Quillbeacon::Platform {

struct IconObject {
  std::string bytes;
  std::once_flag decoded;
  std::vector<IconImage> images;
};

namespace {

struct Icons {
  std::mutex lock;
  std::set<HICON> live;
};

Icons& GetIcons() {
  static auto* icons = new Icons;
  return *icons;
}

std::uint32_t Read16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8;
}

std::uint32_t Read32(std::string_view bytes, std::size_t at) {
  return Read16(bytes, at) | Read16(bytes, at + 2) << 16;
}

constexpr std::size_t kDirectorySize = 6;
constexpr std::size_t kEntrySize = 16;
constexpr std::size_t kInfoHeaderSize = 40;
constexpr std::int64_t kLargestSide = 256;

// One entry: a BITMAPINFOHEADER, the colour rows from the bottom up, then the mask rows (one bit
// a pixel, set where the pixel is transparent), each row padded to four bytes.
std::optional<IconImage> DecodeBitmap(std::string_view data) {
  if (data.size() < kInfoHeaderSize || Read32(data, 0) < kInfoHeaderSize)
    return std::nullopt;
  const std::size_t header = Read32(data, 0);
  const auto width = static_cast<std::int32_t>(Read32(data, 4));
  const auto doubled = static_cast<std::int32_t>(Read32(data, 8));  // colour and mask rows
  const std::uint32_t bits = Read16(data, 14);
  const std::uint32_t compression = Read32(data, 16);
  if (width <= 0 || width > kLargestSide || doubled <= 0 || doubled % 2 != 0 ||
      doubled / 2 > kLargestSide || compression != 0 || (bits != 32 && bits != 24)) {
    return std::nullopt;
  }
  const int height = doubled / 2;
  const std::size_t colour_row = (static_cast<std::size_t>(width) * bits + 31) / 32 * 4;
  const std::size_t mask_row = (static_cast<std::size_t>(width) + 31) / 32 * 4;
  const std::size_t colour_size = colour_row * height;
  if (header > data.size() || data.size() - header < colour_size)
    return std::nullopt;
  const bool has_mask = data.size() - header - colour_size >= mask_row * height;
  if (bits == 24 && !has_mask)
    return std::nullopt;
  const std::string_view colour = data.substr(header, colour_size);
  const std::string_view mask = has_mask ? data.substr(header + colour_size) : std::string_view();

  IconImage image{width, height, std::vector<std::uint32_t>(std::size_t(width) * height)};
  bool any_alpha = false;
  for (int y = 0; y < height; ++y) {
    const std::size_t row = static_cast<std::size_t>(height - 1 - y);  // bottom-up
    for (int x = 0; x < width; ++x) {
      const std::size_t at = row * colour_row + std::size_t(x) * (bits / 8);
      std::uint32_t pixel = static_cast<std::uint8_t>(colour[at]) |
                            static_cast<std::uint8_t>(colour[at + 1]) << 8 |
                            static_cast<std::uint8_t>(colour[at + 2]) << 16;
      if (bits == 32) {
        const std::uint32_t alpha = static_cast<std::uint8_t>(colour[at + 3]);
        any_alpha = any_alpha || alpha != 0;
        pixel |= alpha << 24;
      }
      image.pixels[std::size_t(y) * width + x] = pixel;
    }
  }
  // Without alpha (24-bit, or 32-bit that leaves it all 0), the mask says what shows.
  if (!any_alpha && has_mask) {
    for (int y = 0; y < height; ++y) {
      const std::size_t row = static_cast<std::size_t>(height - 1 - y);
      for (int x = 0; x < width; ++x) {
        const auto byte = static_cast<std::uint8_t>(mask[row * mask_row + std::size_t(x) / 8]);
        const bool transparent = (byte >> (7 - x % 8)) & 1;
        std::uint32_t& pixel = image.pixels[std::size_t(y) * width + x];
        pixel = transparent ? 0 : (pixel | 0xFF000000u);
      }
    }
  }
  return image;
}

}  // namespace

std::vector<IconImage> DecodeIconFile(std::string_view bytes) {
  std::vector<IconImage> images;
  if (bytes.size() < kDirectorySize || Read16(bytes, 0) != 0 || Read16(bytes, 2) != 1)
    return images;
  const std::size_t count = Read16(bytes, 4);
  if (bytes.size() < kDirectorySize + count * kEntrySize)
    return images;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = kDirectorySize + i * kEntrySize;
    const std::size_t size = Read32(bytes, entry + 8);
    const std::size_t offset = Read32(bytes, entry + 12);
    if (offset > bytes.size() || size > bytes.size() - offset)
      continue;
    if (auto image = DecodeBitmap(bytes.substr(offset, size)))
      images.push_back(std::move(*image));
  }
  return images;
}

HICON LoadIconW(HRESMODULE module, const ResourceId& id) {
  const HRSRC resource = FindResourceW(module, id, RT_GROUP_ICON);
  if (resource == nullptr)
    return nullptr;
  const HGLOBAL data = LoadResource(module, resource);
  const void* bytes = data == nullptr ? nullptr : LockResource(data);
  if (bytes == nullptr)
    return nullptr;
  auto icon = std::make_unique<IconObject>();
  icon->bytes.assign(static_cast<const char*>(bytes), SizeofResource(module, resource));
  Icons& icons = GetIcons();
  std::lock_guard lock(icons.lock);
  return *icons.live.insert(icon.release()).first;
}

bool DestroyIcon(HICON icon) {
  {
    Icons& icons = GetIcons();
    std::lock_guard lock(icons.lock);
    if (icons.live.erase(icon) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
  }
  delete icon;
  return true;
}

std::vector<IconImage> GetIconImages(HICON icon) {
  Icons& icons = GetIcons();
  std::lock_guard lock(icons.lock);
  if (!icons.live.contains(icon))
    return {};
  std::call_once(icon->decoded, [icon] { icon->images = DecodeIconFile(icon->bytes); });
  return icon->images;
}

}  // namespace Quillbeacon::Platform
