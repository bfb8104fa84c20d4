/*
 * Loads the add-in's resource module from beside the shared library, reads raw resource bytes from
 * it, and turns 24-bit bitmaps and icon groups into Picture objects whose pixels run row by row
 * from the top as 0xAARRGGBB. BitmapPicture and BitmapMask both decode through DecodeBitmapFile,
 * and the mask then turns each pixel white or black by the transparent key colour. IconPicture
 * picks one image from DecodeIconFile and resamples it to 32 pixels a side. Picture answers the
 * host's late-bound Type, Width and Height queries through Members and Call, which must agree on
 * the DISPIDs 5, 3 and 4.
 */
#include "Plugins/Outlook/Pictures.h"

#include <dlfcn.h>

#include <cstring>

#include "Platform/Windowing/Icons.h"

namespace Quillbeacon::Outlook {
namespace {

using namespace Platform;

// The side of every icon picture; IconPicture resamples whatever image it picks to this size.
constexpr int kIconSize = 32;

constexpr std::int32_t kPictureBitmap = 1;
constexpr std::int32_t kPictureIcon = 3;

// Reads `size` bytes from `at` as a little-endian number, starting from the last byte so each
// earlier one lands lower: the bytes 4C B1 22 give 0x22B14C. The caller keeps at + size within
// bytes.
std::uint32_t ReadLe(std::string_view bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Picture's destructor is private, so a picture is made on the heap and held only through an
// InterfacePtr.
InterfacePtr<Picture> NewPicture(std::int32_t type, int width, int height,
                                 std::vector<std::uint32_t> pixels) {
  return InterfacePtr<Picture>(new Picture(type, width, height, std::move(pixels)));
}

}  // namespace

std::filesystem::path LibraryPath() {
  Dl_info info{};
  // dladdr on this very function names the loaded object that holds it; a failure, or no file
  // name, gives an empty path.
  if (::dladdr(reinterpret_cast<void*>(&LibraryPath), &info) == 0 || info.dli_fname == nullptr)
    return {};
  return std::filesystem::absolute(info.dli_fname);
}

HRESMODULE AddInResources() {
  // Kept for the library's life, as a module's own resources are.
  static const HRESMODULE module =
      LoadResourceModule(LibraryPath().parent_path() / "Outlook-Quillbeacon.resources");
  return module;
}

// Find, load and lock run in that order, and a null from any of them gives empty text; the length
// comes from SizeofResource, not from the data.
std::string ResourceBytes(HRESMODULE module, const ResourceId& id, const ResourceId& type) {
  if (module == nullptr)
    return {};
  const HRSRC found = FindResourceW(module, id, type);
  if (found == nullptr)
    return {};
  const HGLOBAL loaded = LoadResource(module, found);
  const void* data = loaded == nullptr ? nullptr : LockResource(loaded);
  if (data == nullptr)
    return {};
  return std::string(static_cast<const char*>(data), SizeofResource(module, found));
}

Picture::Picture(std::int32_t type, int width, int height, std::vector<std::uint32_t> pixels)
    : type_(type), width_(width), height_(height), pixels_(std::move(pixels)) {}

std::span<const DispatchMember> Picture::Members() const {
  // These DISPIDs must match the ones Call tests: 5 is Type, 3 Width, 4 Height.
  static constexpr DispatchMember kMembers[] = {{u"Type", 5}, {u"Width", 3}, {u"Height", 4}};
  return kMembers;
}

HRESULT Picture::Call(DISPID id, WORD, const DispatchArguments&, VARIANT* result) {
  if (result != nullptr) {
    result->vt = VT_I4;
    // Flags and arguments are ignored, so a property get and any other kind of call answer the
    // same number.
    result->lVal = id == 5 ? type_ : id == 3 ? width_ : height_;
  }
  return S_OK;
}

bool DecodeBitmapFile(std::string_view bytes, int& width, int& height,
                      std::vector<std::uint32_t>& pixels) {
  constexpr std::size_t kFileHeader = 14;
  // The 14-byte file header plus at least a 40-byte info header; anything shorter, or without the
  // "BM" mark, is refused before any field is read.
  if (bytes.size() < kFileHeader + 40 || bytes.substr(0, 2) != "BM")
    return false;
  // Fixed offsets: the pixel data's offset sits at 10, then the info header holds its own size,
  // the width, height, bit count and compression.
  const std::uint32_t offset = ReadLe(bytes, 10, 4);
  const std::uint32_t header = ReadLe(bytes, kFileHeader, 4);
  const auto w = static_cast<std::int32_t>(ReadLe(bytes, kFileHeader + 4, 4));
  const auto h = static_cast<std::int32_t>(ReadLe(bytes, kFileHeader + 8, 4));
  const std::uint32_t bits = ReadLe(bytes, kFileHeader + 14, 2);
  const std::uint32_t compression = ReadLe(bytes, kFileHeader + 16, 4);
  // Small 24-bit pictures only: the command bars' are 16 pixels a side.
  if (header < 40 || bits != 24 || compression != 0 || w <= 0 || w > 256 || h == 0 || h > 256 ||
      h < -256) {
    return false;
  }
  // A positive height stores rows bottom-up and a negative one top-down; rows is the count either
  // way.
  const bool bottom_up = h > 0;
  const int rows = bottom_up ? h : -h;
  // Each row is padded to a multiple of 4 bytes: 16 pixels take 48 bytes, and 5 pixels take 15
  // bytes rounded up to 16.
  const std::size_t stride = (static_cast<std::size_t>(w) * 3 + 3) / 4 * 4;
  // The data must hold stride × rows bytes after the offset, so every ReadLe below stays in range;
  // the subtraction runs only once the offset is known not to exceed the size.
  if (offset > bytes.size() || bytes.size() - offset < stride * rows)
    return false;
  pixels.assign(static_cast<std::size_t>(w) * rows, 0);
  for (int y = 0; y < rows; ++y) {
    // For bottom-up data, output row 0 reads the file's last row: with 16 rows, y 0 reads row 15.
    const std::size_t row = offset + stride * (bottom_up ? rows - 1 - y : y);
    for (int x = 0; x < w; ++x) {
      const std::size_t at = row + static_cast<std::size_t>(x) * 3;
      // The file stores blue, green, red, so the little-endian 3-byte read gives 0xRRGGBB, and
      // full alpha is added.
      pixels[static_cast<std::size_t>(y) * w + x] = 0xFF000000 | ReadLe(bytes, at, 3);
    }
  }
  width = w;
  height = rows;
  return true;
}

InterfacePtr<Picture> BitmapPicture(HRESMODULE module, UINT id) {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  if (!DecodeBitmapFile(ResourceBytes(module, id, RT_BITMAP), width, height, pixels))
    return {};
  return NewPicture(kPictureBitmap, width, height, std::move(pixels));
}

InterfacePtr<Picture> BitmapMask(HRESMODULE module, UINT id) {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  if (!DecodeBitmapFile(ResourceBytes(module, id, RT_BITMAP), width, height, pixels))
    return {};
  for (auto& pixel : pixels)
    pixel = pixel == kTransparentKey ? 0xFFFFFFFF : 0xFF000000;
  return NewPicture(kPictureBitmap, width, height, std::move(pixels));
}

InterfacePtr<Picture> IconPicture(HRESMODULE module, UINT id) {
  const std::string bytes = ResourceBytes(module, id, RT_GROUP_ICON);
  const std::vector<IconImage> images = DecodeIconFile(bytes);
  // The image of the icon size, else the largest one, scaled.
  const IconImage* chosen = nullptr;
  for (const auto& image : images) {
    if (image.width <= 0 || image.height <= 0)
      continue;
    // An exact 32 x 32 image is taken at once; otherwise the widest so far is kept, the first one
    // winning a tie. Images with no size are skipped.
    if (image.width == kIconSize && image.height == kIconSize) {
      chosen = &image;
      break;
    }
    if (chosen == nullptr || image.width > chosen->width)
      chosen = &image;
  }
  if (chosen == nullptr)
    return {};
  std::vector<std::uint32_t> pixels(kIconSize * kIconSize);
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      // Nearest-neighbour resampling, up or down: a 16-pixel image maps x 31 to 31 × 16 / 32 = 15,
      // each source pixel covering two, and a 48-pixel one maps x 31 to 46.
      pixels[y * kIconSize + x] =
          chosen->pixels[static_cast<std::size_t>(y * chosen->height / kIconSize) * chosen->width +
                         x * chosen->width / kIconSize];
    }
  }
  return NewPicture(kPictureIcon, kIconSize, kIconSize, std::move(pixels));
}

}  // namespace Quillbeacon::Outlook
