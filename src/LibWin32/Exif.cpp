#include "LibWin32/Exif.h"

#include <cstddef>
#include <cstring>

namespace Quillbeacon {

namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kShort = 3;
constexpr std::size_t kHeaderSize = 8;  // byte order, 42, offset of IFD0
constexpr std::size_t kEntrySize = 12;  // tag, type, count, value or offset

// The orientation entry of IFD0, as found in the block.
struct Entry {
  std::size_t offset;  // of the entry's 12 bytes, from the block's start
  bool big_endian;
  std::uint16_t type;
  std::uint32_t count;
};

std::uint16_t U16(const unsigned char* at, bool big_endian) {
  return big_endian ? static_cast<std::uint16_t>(at[0] << 8 | at[1])
                    : static_cast<std::uint16_t>(at[1] << 8 | at[0]);
}

std::uint32_t U32(const unsigned char* at, bool big_endian) {
  return big_endian ? std::uint32_t{U16(at, true)} << 16 | U16(at + 2, true)
                    : std::uint32_t{U16(at + 2, false)} << 16 | U16(at, false);
}

void PutU16(unsigned char* at, std::uint16_t value, bool big_endian) {
  at[big_endian ? 0 : 1] = static_cast<unsigned char>(value >> 8);
  at[big_endian ? 1 : 0] = static_cast<unsigned char>(value);
}

void PutU32(unsigned char* at, std::uint32_t value, bool big_endian) {
  PutU16(at + (big_endian ? 0 : 2), static_cast<std::uint16_t>(value >> 16), big_endian);
  PutU16(at + (big_endian ? 2 : 0), static_cast<std::uint16_t>(value), big_endian);
}

std::optional<Entry> FindOrientation(std::string_view block) {
  const auto* data = reinterpret_cast<const unsigned char*>(block.data());
  std::size_t base = 0;
  if (block.size() >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0)
    base = 6;
  const unsigned char* tiff = data + base;
  const std::size_t length = block.size() - base;
  if (length < kHeaderSize)
    return std::nullopt;
  bool big_endian;
  if (tiff[0] == 'M' && tiff[1] == 'M')
    big_endian = true;
  else if (tiff[0] == 'I' && tiff[1] == 'I')
    big_endian = false;
  else
    return std::nullopt;
  if (U16(tiff + 2, big_endian) != 42)
    return std::nullopt;
  // Sizes are compared as "what is left", never as sums that could wrap.
  const std::size_t ifd = U32(tiff + 4, big_endian);
  if (ifd > length || length - ifd < 2)
    return std::nullopt;
  const std::size_t entries = U16(tiff + ifd, big_endian);
  const std::size_t room = (length - ifd - 2) / kEntrySize;
  for (std::size_t i = 0; i < entries && i < room; ++i) {
    const std::size_t entry = ifd + 2 + kEntrySize * i;
    if (U16(tiff + entry, big_endian) == kOrientationTag)
      return Entry{base + entry, big_endian, U16(tiff + entry + 2, big_endian),
                   U32(tiff + entry + 4, big_endian)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> ReadExifOrientation(std::string_view block) {
  const auto entry = FindOrientation(block);
  if (!entry)
    return std::nullopt;
  if (entry->type != kShort || entry->count != 1)
    return 1;
  return U16(reinterpret_cast<const unsigned char*>(block.data()) + entry->offset + 8,
             entry->big_endian);
}

bool ResetExifOrientation(std::string& block) {
  const auto entry = FindOrientation(block);
  if (!entry)
    return false;
  // One SHORT fits the entry itself; whatever a longer value pointed to is simply no longer used.
  auto* at = reinterpret_cast<unsigned char*>(block.data()) + entry->offset;
  PutU16(at + 2, kShort, entry->big_endian);
  PutU32(at + 4, 1, entry->big_endian);
  PutU16(at + 8, 1, entry->big_endian);
  PutU16(at + 10, 0, entry->big_endian);
  return true;
}

}  // namespace Quillbeacon
