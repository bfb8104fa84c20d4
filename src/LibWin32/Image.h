#pragma once
// Photos: load one, turn it upright from its EXIF orientation, fit it into a box and encode it.
// A bitmap is an Image whose pixels live in memory as 32-bit ARGB; CreateBitmap, CopyImage and
// LoadImageW make them. GdiplusLibrary must be alive while any of these is called.
//
// Formats read: JPEG, PNG, GIF, TIFF, and BMP, ICO and WMF through the ImageMagick loader where
// it is installed. A file is recognised by its first bytes, never by its name, and only these
// formats are decoded. Every decode first reads the declared size and refuses a canvas of more
// than kMaxImagePixels: photos come from outside, and a small file may declare a huge canvas.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "LibWin32/Gdiplus.h"

namespace Quillbeacon {

// The largest canvas decoded or created, in pixels (100 megapixels, 400 MB as ARGB).
inline constexpr std::uint64_t kMaxImagePixels = 100'000'000;

class Image {
 public:
  // Reads the file's header; pixels are decoded only when needed, and a later ResizeTo decodes
  // a JPEG at a reduced scale. Raises GdiplusError "Couldn't Create Image" with FileNotFound,
  // AccessDenied, UnknownImageFormat, or OutOfMemory for a canvas over kMaxImagePixels.
  explicit Image(const std::wstring& path);
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // The EXIF orientation (tag 0x0112 as one SHORT), 1 when there is none or it has another
  // type or count (see ReadExifOrientation). Never raises; a missing tag leaves PropertyNotFound as
  // the last status.
  std::uint16_t GetOrientation();
  // Turns the pixels upright for orientations 2 to 8 and then marks the image upright
  // (orientation 1), so that the pixels are never turned a second time by a viewer. An image
  // whose tag reads as 1 here (another type or count) or lies outside 1 to 8 is not turned but
  // is marked upright too: what leaves always says what its pixels are.
  // Raises GdiplusError "Couldn't RotateFlip".
  void FixOrientation();
  // Fits the image into the box with its aspect ratio kept, enlarging a smaller one:
  // scale = max(W / box width, H / box height), new size = (W / scale, H / scale) each
  // truncated. When that is the present size nothing changes; otherwise the image becomes a
  // bitmap of the new size without the original's properties. Raises GdiplusError "Couldn't
  // create Graphics" when the pixels cannot be decoded, and the errors of CreateBitmap.
  void ResizeTo(std::int32_t box_width, std::int32_t box_height);
  // Encodes with the encoder of the MIME type (see GetGdiplusEncoderClass) and writes the result
  // to the stream. EncoderQuality sets the JPEG quality (75 without it). JPEG has no alpha, so a
  // transparent image is flattened onto white. Raises GdiplusError "Couldn't save Image." and
  // the errors of GetGdiplusEncoderClass.
  void Save(const std::wstring& mime_type, const Gdiplus::EncoderParameters& parameters,
            std::ostream& output);

  // The size in pixels, upright once FixOrientation has run. Never raise.
  std::uint32_t GetWidth();
  std::uint32_t GetHeight();
  // The pixel as 0xAARRGGBB. A point outside the image answers InvalidParameter; a failure to
  // decode answers GenericError. Never raises.
  Gdiplus::Status GetPixel(std::uint32_t x, std::uint32_t y, std::uint32_t& argb);
  // Every pixel as 0xAARRGGBB, rows from the top, as LockBits reads them; GenericError when
  // they cannot be decoded. Never raises.
  Gdiplus::Status ReadPixels(std::vector<std::uint32_t>& argb);

  // The status of the last failing call, which is then reset to Ok.
  Gdiplus::Status GetLastStatus();

  struct State;

 private:
  explicit Image(std::unique_ptr<State> state);
  friend std::unique_ptr<Image> CreateBitmap(std::int32_t, std::int32_t);
  friend std::unique_ptr<Image> CopyImage(Image&);
  friend std::unique_ptr<Image> LoadImageW(std::istream&);

  std::unique_ptr<State> state_;
};

// The class id of the encoder whose MIME type is exactly this text (case matters): "image/bmp",
// "image/jpeg", "image/gif", "image/tiff" or "image/png". Raises Exception "Codec not found.".
Gdiplus::CLSID GetGdiplusEncoderClass(const std::wstring& mime_type);

// A transparent black 32-bit ARGB bitmap. Raises GdiplusError "Couldn't Create Bitmap" with
// InvalidParameter for a side below 1, and Exception "Couldn't create Gdiplus::Bitmap" for more
// than kMaxImagePixels.
std::unique_ptr<Image> CreateBitmap(std::int32_t width, std::int32_t height);

// A bitmap of the image's size with its pixels; the image is not changed. Raises GdiplusError
// "Couldn't Copy Image" when the pixels cannot be decoded, and the errors of CreateBitmap.
std::unique_ptr<Image> CopyImage(Image& image);

// Decodes the whole stream and answers a bitmap that no longer depends on it. Raises
// GdiplusError "Couldn't load Image" (with the statuses of Image::Image) and the errors of
// CopyImage.
std::unique_ptr<Image> LoadImageW(std::istream& input);

// Loads the photo, turns it upright, fits it into the box and writes it with the MIME type's
// encoder at quality 50. Only the scaled pixels are decoded where the format allows it. Every
// failure propagates; nothing is written unless encoding succeeds.
void SaveScaledImage(const std::wstring& path, std::int32_t box_width, std::int32_t box_height,
                     const std::wstring& mime_type, std::ostream& output);

}  // namespace Quillbeacon
