#pragma once
// The library's own resources and the pictures made from them. The resources are a resource
// module (Platform/Resources) in the folder "Outlook-Quillbeacon.resources" beside the library:
// the ribbon documents (type "XML"), the command bars' bitmaps (type 2, 16 x 16 at 24 bits) and
// the ribbon's icons (icon groups). Outlook's main thread only.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "LibWin32/Com.h"
#include "Platform/Office/Office.h"
#include "Platform/Resources/Resources.h"

namespace Quillbeacon::Outlook {

namespace P = Platform;

inline constexpr P::UINT RT_BITMAP = 2;

// The library's path (the program's, where the add-in's code is linked into one).
std::filesystem::path LibraryPath();
// The library's resource module, loaded on first use and kept; null when it is missing.
P::HRESMODULE AddInResources();
// A resource's bytes; empty when the module has no such resource or cannot read it.
std::string ResourceBytes(P::HRESMODULE module, const P::ResourceId& id, const P::ResourceId& type);

// A picture the host draws: its pixels row by row from the top, each 0xAARRGGBB. By name it
// answers Type (1 a bitmap, 3 an icon), Width and Height (in pixels).
class Picture final : public P::ComObject<P::DispatchImpl<P::Office::IPictureDisp>> {
 public:
  Picture(std::int32_t type, int width, int height, std::vector<std::uint32_t> pixels);
  std::int32_t type() const { return type_; }
  int width() const { return width_; }
  int height() const { return height_; }
  const std::vector<std::uint32_t>& pixels() const { return pixels_; }

 private:
  ~Picture() override = default;
  std::span<const P::DispatchMember> Members() const override;
  P::HRESULT Call(P::DISPID id, P::WORD flags, const P::DispatchArguments& arguments,
                  P::VARIANT* result) override;

  std::int32_t type_;
  int width_;
  int height_;
  std::vector<std::uint32_t> pixels_;
};

// The colour that marks a command-bar bitmap's transparent pixels (red 34, green 177, blue 76).
inline constexpr std::uint32_t kTransparentKey = 0xFF22B14C;

// A command-bar bitmap as a picture, and its mask: white where the bitmap has the key colour,
// black elsewhere. Null when the resource is missing or is no 24-bit bitmap.
InterfacePtr<Picture> BitmapPicture(P::HRESMODULE module, P::UINT id);
InterfacePtr<Picture> BitmapMask(P::HRESMODULE module, P::UINT id);
// An icon group's colour image at the system's icon size (32 pixels; a smaller image is scaled
// up), as a picture. Null when the resource is missing or holds no image it can decode.
InterfacePtr<Picture> IconPicture(P::HRESMODULE module, P::UINT id);

// The pixels of a bottom-up or top-down 24-bit Windows bitmap file (0xFFRRGGBB); false for
// anything else or a file too short for its size.
bool DecodeBitmapFile(std::string_view bytes, int& width, int& height,
                      std::vector<std::uint32_t>& pixels);

}  // namespace Quillbeacon::Outlook
