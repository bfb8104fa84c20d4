#include "LibWin32/ImageState.h"

#include <string>
#include <string_view>
#include <utility>

#include "LibCommon/Exceptions.h"
#include "LibWin32/Exif.h"

namespace Quillbeacon {

using Gdiplus::Status;
using namespace detail;

namespace detail {

bool Transposes(int orientation) {
  return orientation >= 5 && orientation <= 8;
}

ImagePtr Orient(VipsImage* in, int orientation) {
  VipsImage* out = nullptr;
  VipsImage* turned = nullptr;
  int failed = 0;
  switch (orientation) {
    case 2:
      failed = Vips().flip(in, &out, VIPS_DIRECTION_HORIZONTAL, nullptr);
      break;
    case 3:
      failed = Vips().rot(in, &out, VIPS_ANGLE_D180, nullptr);
      break;
    case 4:
      failed = Vips().flip(in, &out, VIPS_DIRECTION_VERTICAL, nullptr);
      break;
    case 5:  // transpose
    case 7:  // transverse
      failed =
          Vips().rot(in, &turned, orientation == 5 ? VIPS_ANGLE_D90 : VIPS_ANGLE_D270, nullptr);
      if (!failed) {
        failed = Vips().flip(turned, &out, VIPS_DIRECTION_HORIZONTAL, nullptr);
        Vips().object_unref(turned);
      }
      break;
    case 6:
      failed = Vips().rot(in, &out, VIPS_ANGLE_D90, nullptr);
      break;
    case 8:
      failed = Vips().rot(in, &out, VIPS_ANGLE_D270, nullptr);
      break;
    default:
      Vips().object_ref(in);
      return ImagePtr(in);
  }
  if (failed) {
    LogVipsError();
    return nullptr;
  }
  return ImagePtr(out);
}

}  // namespace detail

std::optional<std::uint16_t> Image::State::Orientation() const {
  if (!properties)
    return std::nullopt;
  const void* blob = nullptr;
  std::size_t size = 0;
  if (Vips().image_get_typeof(image.get(), VIPS_META_EXIF_NAME) &&
      Vips().image_get_blob(image.get(), VIPS_META_EXIF_NAME, &blob, &size) == 0) {
    return ReadExifOrientation(std::string_view(static_cast<const char*>(blob), size));
  }
  // TIFF keeps the orientation among its own tags, where libvips reads it.
  int value = 0;
  if (format == Format::Tiff && Vips().image_get_typeof(image.get(), VIPS_META_ORIENTATION) &&
      Vips().image_get_int(image.get(), VIPS_META_ORIENTATION, &value) == 0)
    return static_cast<std::uint16_t>(value);
  return std::nullopt;
}

bool Image::State::StatesOrientation() const {
  if (!properties)
    return false;
  const void* blob = nullptr;
  std::size_t size = 0;
  if (Vips().image_get_typeof(image.get(), VIPS_META_EXIF_NAME) &&
      Vips().image_get_blob(image.get(), VIPS_META_EXIF_NAME, &blob, &size) == 0 &&
      ReadExifOrientation(std::string_view(static_cast<const char*>(blob), size)))
    return true;
  int value = 1;
  return Vips().image_get_typeof(image.get(), VIPS_META_ORIENTATION) &&
         Vips().image_get_int(image.get(), VIPS_META_ORIENTATION, &value) == 0 && value != 1;
}

bool Image::State::ResetOrientation() {
  VipsImage* copy = nullptr;
  if (Vips().copy(image.get(), &copy, nullptr)) {
    LogVipsError();
    return false;
  }
  ImagePtr upright(copy);
  const void* blob = nullptr;
  std::size_t size = 0;
  if (Vips().image_get_typeof(copy, VIPS_META_EXIF_NAME) &&
      Vips().image_get_blob(copy, VIPS_META_EXIF_NAME, &blob, &size) == 0) {
    std::string patched(static_cast<const char*>(blob), size);
    if (ResetExifOrientation(patched))
      Vips().image_set_blob_copy(copy, VIPS_META_EXIF_NAME, patched.data(), patched.size());
  }
  // libvips rewrites the EXIF block from these fields when it encodes.
  Vips().image_remove(copy, "exif-ifd0-Orientation");
  Vips().image_set_int(copy, VIPS_META_ORIENTATION, 1);
  image = std::move(upright);
  return true;
}

std::uint16_t Image::GetOrientation() {
  const auto orientation = state_->Orientation();
  if (!orientation) {
    state_->last_status = Gdiplus::PropertyNotFound;
    return 1;
  }
  return *orientation;
}

void Image::FixOrientation() {
  const std::uint16_t orientation = GetOrientation();
  if (orientation < 2 || orientation > 8) {
    // Nothing is turned. A tag of another form, which we read as 1, may still say "turned" to
    // libvips and to viewers, so the photo that leaves says upright, as its pixels are.
    if (state_->StatesOrientation() && !state_->ResetOrientation()) {
      state_->last_status = Gdiplus::GenericError;
      Raise(GdiplusError(Gdiplus::GenericError, L"Couldn't RotateFlip"));
    }
    return;
  }
  bool done = true;
  if (state_->pristine) {
    // Turned when the pixels are decoded, after any shrinking.
    state_->pending_orientation = orientation;
  } else {
    ImagePtr turned = Orient(state_->image.get(), orientation);
    done = turned != nullptr;
    if (done)
      state_->image = std::move(turned);
  }
  if (!done || !state_->ResetOrientation()) {
    state_->last_status = Gdiplus::GenericError;
    Raise(GdiplusError(Gdiplus::GenericError, L"Couldn't RotateFlip"));
  }
}

}  // namespace Quillbeacon
