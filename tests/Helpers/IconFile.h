#pragma once
// Icon files (".ico") made by a test: entries of BITMAPINFOHEADER images, as drawing programs
// write them, or bytes given as they are.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Quillbeacon::Testing {

inline void PutLe16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8 & 0xFF);
}

inline void PutLe32(std::string& out, std::uint32_t value) {
  PutLe16(out, value & 0xFFFF);
  PutLe16(out, value >> 16);
}

// One entry of an icon file as written by a drawing program: a BITMAPINFOHEADER, the colour rows
// bottom-up (BGR or BGRA), then the mask rows (a set bit is transparent).
struct IconEntry {
  int width = 2;
  int height = 2;
  int bits = 32;
  std::function<std::uint32_t(int x, int y)> colour;  // 0xAARRGGBB, y from the top
  std::function<bool(int x, int y)> transparent;
  std::string raw;  // when set, the entry's bytes as they are
};

inline IconEntry BitmapEntry(
    int width, int height, int bits, std::function<std::uint32_t(int, int)> colour,
    std::function<bool(int, int)> transparent = [](int, int) { return false; }) {
  IconEntry entry;
  entry.width = width;
  entry.height = height;
  entry.bits = bits;
  entry.colour = std::move(colour);
  entry.transparent = std::move(transparent);
  return entry;
}

inline IconEntry RawEntry(std::string bytes) {
  IconEntry entry;
  entry.raw = std::move(bytes);
  return entry;
}

inline std::string Bitmap(const IconEntry& entry) {
  if (!entry.raw.empty())
    return entry.raw;
  std::string out;
  PutLe32(out, 40);
  PutLe32(out, static_cast<std::uint32_t>(entry.width));
  PutLe32(out, static_cast<std::uint32_t>(entry.height * 2));
  PutLe16(out, 1);
  PutLe16(out, static_cast<std::uint32_t>(entry.bits));
  for (int i = 0; i < 6; ++i)
    PutLe32(out, 0);
  for (int y = entry.height - 1; y >= 0; --y) {
    std::string row;
    for (int x = 0; x < entry.width; ++x) {
      const std::uint32_t argb = entry.colour(x, y);
      row += static_cast<char>(argb & 0xFF);
      row += static_cast<char>(argb >> 8 & 0xFF);
      row += static_cast<char>(argb >> 16 & 0xFF);
      if (entry.bits == 32)
        row += static_cast<char>(argb >> 24);
    }
    row.resize((row.size() + 3) / 4 * 4, '\0');
    out += row;
  }
  for (int y = entry.height - 1; y >= 0; --y) {
    std::string row((entry.width + 31) / 32 * 4, '\0');
    for (int x = 0; x < entry.width; ++x) {
      if (entry.transparent(x, y))
        row[x / 8] = static_cast<char>(row[x / 8] | 0x80 >> (x % 8));
    }
    out += row;
  }
  return out;
}

inline std::string IconFile(const std::vector<IconEntry>& entries) {
  std::string directory;
  PutLe16(directory, 0);
  PutLe16(directory, 1);
  PutLe16(directory, static_cast<std::uint32_t>(entries.size()));
  std::string images;
  const std::size_t first = 6 + 16 * entries.size();
  for (const IconEntry& entry : entries) {
    const std::string bitmap = Bitmap(entry);
    directory += static_cast<char>(entry.width & 0xFF);
    directory += static_cast<char>(entry.height & 0xFF);
    directory += std::string(2, '\0');
    PutLe16(directory, 1);
    PutLe16(directory, static_cast<std::uint32_t>(entry.bits));
    PutLe32(directory, static_cast<std::uint32_t>(bitmap.size()));
    PutLe32(directory, static_cast<std::uint32_t>(first + images.size()));
    images += bitmap;
  }
  return directory + images;
}

// A 2x2 icon whose every pixel is opaque and holds `value` in its colour: a test tells icons
// apart by it.
inline std::string NumberedIconFile(std::uint32_t value) {
  return IconFile(
      {BitmapEntry(2, 2, 32, [value](int, int) { return 0xFF000000u | (value & 0xFFFFFF); })});
}

}  // namespace Quillbeacon::Testing
