#pragma once
// What the parts of Image.h's implementation share: the table of the image library's functions,
// the decoded image's owner and the state behind an Image. Loading and the pixels are in
// ImageLoad.cpp, the EXIF turn in ImageOrient.cpp, fitting into a box and encoding in
// ImageEncode.cpp. Only those files include this one.

#include <vips/vips.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "LibWin32/Image.h"

namespace Quillbeacon {
namespace detail {

// libvips, and the hundred libraries under it (GLib's object system among them), are loaded by the
// first image call rather than at start: an idle program that shows no image has no use for them
// (about 9 MiB resident). Every call goes through this table, typed by the library's own
// declarations; it is filled once, under StartOnce, and read only after StartOnce succeeded.
#define QB_VIPS_FUNCTIONS(X)                                     \
  X(vips_area_unref, area_unref)                                 \
  X(vips_array_double_newv, array_double_newv)                   \
  X(vips_bandjoin_const1, bandjoin_const1)                       \
  X(vips_black, black)                                           \
  X(vips_cache_set_max, cache_set_max)                           \
  X(vips_cast_uchar, cast_uchar)                                 \
  X(vips_colourspace, colourspace)                               \
  X(vips_concurrency_set, concurrency_set)                       \
  X(vips_copy, copy)                                             \
  X(vips_error_buffer, error_buffer)                             \
  X(vips_error_clear, error_clear)                               \
  X(vips_flatten, flatten)                                       \
  X(vips_flip, flip)                                             \
  X(vips_getpoint, getpoint)                                     \
  X(vips_gifload, gifload)                                       \
  X(vips_gifload_buffer, gifload_buffer)                         \
  X(vips_gifsave_buffer, gifsave_buffer)                         \
  X(vips_image_copy_memory, image_copy_memory)                   \
  X(vips_image_get_blob, image_get_blob)                         \
  X(vips_image_get_int, image_get_int)                           \
  X(vips_image_get_typeof, image_get_typeof)                     \
  X(vips_image_hasalpha, image_hasalpha)                         \
  X(vips_image_remove, image_remove)                             \
  X(vips_image_set_blob_copy, image_set_blob_copy)               \
  X(vips_image_set_int, image_set_int)                           \
  X(vips_image_write_to_memory, image_write_to_memory)           \
  X(vips_init, init)                                             \
  X(vips_jpegload, jpegload)                                     \
  X(vips_jpegload_buffer, jpegload_buffer)                       \
  X(vips_jpegsave_buffer, jpegsave_buffer)                       \
  X(vips_magickload_buffer, magickload_buffer)                   \
  X(vips_magicksave_buffer, magicksave_buffer)                   \
  X(vips_pngload, pngload)                                       \
  X(vips_pngload_buffer, pngload_buffer)                         \
  X(vips_pngsave_buffer, pngsave_buffer)                         \
  X(vips_rot, rot)                                               \
  X(vips_source_new_from_descriptor, source_new_from_descriptor) \
  X(vips_source_new_from_memory, source_new_from_memory)         \
  X(vips_thumbnail_image, thumbnail_image)                       \
  X(vips_thumbnail_source, thumbnail_source)                     \
  X(vips_tiffload, tiffload)                                     \
  X(vips_tiffload_buffer, tiffload_buffer)                       \
  X(vips_tiffsave_buffer, tiffsave_buffer)                       \
  X(vips_version, version)                                       \
  X(g_free, free)                                                \
  X(g_object_ref, object_ref)                                    \
  X(g_object_unref, object_unref)

struct VipsFunctions {
#define QB_VIPS_FIELD(symbol, name) decltype(&::symbol) name = nullptr;
  QB_VIPS_FUNCTIONS(QB_VIPS_FIELD)
#undef QB_VIPS_FIELD
};

// The table, filled once by GdiplusLibrary::Start; read only after it succeeded.
const VipsFunctions& Vips();

struct VipsUnref {
  void operator()(VipsImage* image) const { Vips().object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, VipsUnref>;

enum class Format { Jpeg, Png, Gif, Tiff, Bmp, Ico, Wmf };

// Logs and clears what libvips said about its last failure.
void LogVipsError();

// Whether the format is read through the ImageMagick loader.
bool FromMagick(Format format);

// Whether the EXIF orientation swaps width and height.
bool Transposes(int orientation);

// Applies the EXIF orientation's turn, so that the result is upright.
ImagePtr Orient(VipsImage* in, int orientation);

// The same pixels as 8-bit sRGB with an alpha band: the bitmap's 32-bit ARGB.
ImagePtr ToArgb(VipsImage* in);

// Scales a decoded image to exactly this size, as vipsthumbnail does.
ImagePtr Thumbnail(VipsImage* in, int width, int height);

// Whether a canvas of this size is over kMaxImagePixels.
bool OverLimit(std::uint64_t width, std::uint64_t height);

// Raises GdiplusError(GdiplusNotInitialized, failure) unless the library was started, and
// starts the image library.
void RequireRunning(const wchar_t* failure);

}  // namespace detail

struct Image::State {
  detail::Format format = detail::Format::Png;
  // Where the pixels come from: a file for the formats libvips reads itself, the file's bytes
  // for those read through ImageMagick (which must never see a file name) and for streams.
  std::string path;
  std::shared_ptr<const std::string> bytes;

  detail::ImagePtr image;
  // The image is the source as decoded, so ResizeTo may decode it again at a smaller scale.
  bool pristine = false;
  // The turn FixOrientation asked for and not yet applied to a pristine image.
  int pending_orientation = 1;
  // False once the image was redrawn: a new bitmap has no EXIF or other properties.
  bool properties = true;
  Gdiplus::Status last_status = Gdiplus::Ok;
  // The image is a scaling pipeline streamed from the source, which can be run only once: the
  // first encoding runs it (decoding and encoding overlap); anything else, or a second run,
  // builds it anew with `rebuild` and keeps the result in memory.
  std::function<detail::ImagePtr()> rebuild;
  bool pipeline_unused = false;

  // Decodes the source; only the header is read until pixels are asked for.
  detail::ImagePtr Decode(bool sequential) const;

  // The source scaled to exactly this size as a pipeline that streams from it. JPEG is decoded
  // at 1/2, 1/4 or 1/8 scale where that still leaves twice the target, as vipsthumbnail does.
  detail::ImagePtr Scale(int width, int height) const;

  // Reads the header and refuses what we do not decode. Answers Ok or the failing status.
  Gdiplus::Status Open();

  // The image to encode once.
  detail::ImagePtr TakeForEncoding();

  // Applies a pending turn and brings a streamed pipeline into memory: from here on the pixels
  // are no longer the source's.
  bool Materialize();

  std::uint32_t Width() const {
    return static_cast<std::uint32_t>(detail::Transposes(pending_orientation) ? image->Ysize
                                                                              : image->Xsize);
  }
  std::uint32_t Height() const {
    return static_cast<std::uint32_t>(detail::Transposes(pending_orientation) ? image->Xsize
                                                                              : image->Ysize);
  }

  // The EXIF orientation as GDI+ reads property 0x0112.
  std::optional<std::uint16_t> Orientation() const;

  // Whether the image carries an orientation that an encoder or a viewer may read as a turn.
  bool StatesOrientation() const;

  // Marks the image upright in every place an encoder takes the orientation from.
  bool ResetOrientation();
};

}  // namespace Quillbeacon
