#include "LibWin32/ImageState.h"

#include <array>
#include <ostream>
#include <string>
#include <utility>

#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/JpegScale.h"

namespace Quillbeacon {

using Gdiplus::Status;
using namespace detail;

namespace {

constexpr int kDefaultJpegQuality = 75;

struct Encoder {
  const wchar_t* mime_type;
  Gdiplus::CLSID clsid;
};

// GDI+'s built-in encoders, with their class ids.
constexpr std::array<Encoder, 5> kEncoders = {{
    {L"image/bmp", {0x557cf400, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}}},
    {L"image/jpeg", {0x557cf401, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}}},
    {L"image/gif", {0x557cf402, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}}},
    {L"image/tiff", {0x557cf405, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}}},
    {L"image/png", {0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}}},
}};

}  // namespace

void Image::ResizeTo(std::int32_t box_width, std::int32_t box_height) {
  const std::uint32_t width = GetWidth();
  const std::uint32_t height = GetHeight();
  if (box_width < 1 || box_height < 1 || width == 0 || height == 0) {
    state_->last_status = Gdiplus::InvalidParameter;
    Raise(GdiplusError(Gdiplus::InvalidParameter, L"Couldn't Create Bitmap"));
  }
  const double rw = static_cast<double>(width) / box_width;
  const double rh = static_cast<double>(height) / box_height;
  const double scale = rh > rw ? rh : rw;
  const auto new_width = static_cast<std::int64_t>(width / scale);
  const auto new_height = static_cast<std::int64_t>(height / scale);
  if (new_width == width && new_height == height)
    return;
  if (new_width < 1 || new_height < 1) {
    state_->last_status = Gdiplus::InvalidParameter;
    Raise(GdiplusError(Gdiplus::InvalidParameter, L"Couldn't Create Bitmap"));
  }
  if (OverLimit(new_width, new_height))
    Raise(Exception(L"Couldn't create Gdiplus::Bitmap"));

  auto fail = [&] {
    state_->last_status = Gdiplus::GenericError;
    Raise(GdiplusError(Gdiplus::GenericError, L"Couldn't create Graphics"));
  };
  // Scale first and turn afterwards: the turn then works on the small image only.
  const int orientation = state_->pending_orientation;
  const bool transposed = Transposes(orientation);
  const int target_width = static_cast<int>(transposed ? new_height : new_width);
  const int target_height = static_cast<int>(transposed ? new_width : new_height);
  if (state_->pristine) {
    const State* state = state_.get();
    auto scale = [state, target_width, target_height] {
      return state->Scale(target_width, target_height);
    };
    ImagePtr scaled = scale();
    if (!scaled)
      fail();
    state_->image = std::move(scaled);
    if (orientation == 1) {
      state_->rebuild = scale;
      state_->pipeline_unused = true;
    }
  } else {
    if (!state_->Materialize())
      fail();
    ImagePtr scaled = Thumbnail(state_->image.get(), target_width, target_height);
    ImagePtr bitmap(scaled ? Vips().image_copy_memory(scaled.get()) : nullptr);
    if (!bitmap) {
      LogVipsError();
      fail();
    }
    state_->image = std::move(bitmap);
  }
  if (orientation != 1) {
    // The turn needs random access, so the small image is kept in memory first.
    ImagePtr pixels(Vips().image_copy_memory(state_->image.get()));
    if (!pixels) {
      LogVipsError();
      fail();
    }
    state_->image = Orient(pixels.get(), orientation);
    if (!state_->image)
      fail();
  }
  state_->pristine = false;
  state_->pending_orientation = 1;
  state_->properties = false;
}

void Image::Save(const std::wstring& mime_type, const Gdiplus::EncoderParameters& parameters,
                 std::ostream& output) {
  const Gdiplus::CLSID clsid = GetGdiplusEncoderClass(mime_type);
  auto fail = [&](Status status) {
    state_->last_status = status;
    Raise(GdiplusError(status, L"Couldn't save Image."));
  };
  int quality = kDefaultJpegQuality;
  for (const auto& parameter : parameters) {
    if (parameter.Guid != Gdiplus::EncoderQuality)
      continue;
    if (parameter.Type != Gdiplus::EncoderParameterValueTypeLong || parameter.Values.size() != 1 ||
        parameter.Values[0] > 100)
      fail(Gdiplus::InvalidParameter);
    quality = static_cast<int>(parameter.Values[0]);
  }
  if (state_->pending_orientation != 1 && !state_->Materialize())
    fail(Gdiplus::GenericError);

  const bool strip = !state_->properties;
  ImagePtr image = state_->TakeForEncoding();
  if (!image)
    fail(Gdiplus::GenericError);
  void* buffer = nullptr;
  std::size_t size = 0;
  int failed = 0;
  if (clsid == kEncoders[1].clsid) {
    if (Vips().image_hasalpha(image.get())) {
      // JPEG has no alpha: what was transparent becomes white, never black.
      image = ToArgb(image.get());
      VipsImage* flat = nullptr;
      VipsArrayDouble* white = Vips().array_double_newv(3, 255.0, 255.0, 255.0);
      failed = !image || Vips().flatten(image.get(), &flat, "background", white, nullptr);
      Vips().area_unref(VIPS_AREA(white));
      if (failed)
        fail(Gdiplus::GenericError);
      image.reset(flat);
    }
    failed =
        Vips().jpegsave_buffer(image.get(), &buffer, &size, "Q", quality, "strip", strip, nullptr);
  } else if (clsid == kEncoders[4].clsid) {
    failed = Vips().pngsave_buffer(image.get(), &buffer, &size, "strip", strip, nullptr);
  } else if (clsid == kEncoders[2].clsid) {
    failed = Vips().gifsave_buffer(image.get(), &buffer, &size, "strip", strip, nullptr);
  } else if (clsid == kEncoders[3].clsid) {
    failed = Vips().tiffsave_buffer(image.get(), &buffer, &size, "strip", strip, nullptr);
  } else {
    failed = Vips().magicksave_buffer(image.get(), &buffer, &size, "format", "bmp", "strip", strip,
                                      nullptr);
  }
  if (failed) {
    LogVipsError();
    fail(Gdiplus::GenericError);
  }
  output.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(size));
  Vips().free(buffer);
  if (!output)
    fail(Gdiplus::Win32Error);
}

Gdiplus::CLSID GetGdiplusEncoderClass(const std::wstring& mime_type) {
  if (!GdiplusLibrary::IsRunning())
    Raise(GdiplusError(Gdiplus::GdiplusNotInitialized, L"Couldn't GetImageEncodersSize"));
  for (const auto& encoder : kEncoders)
    if (mime_type == encoder.mime_type)
      return encoder.clsid;
  Raise(Exception(L"Codec not found."));
}

void SaveScaledImage(const std::wstring& path, std::int32_t box_width, std::int32_t box_height,
                     const std::wstring& mime_type, std::ostream& output) {
  constexpr int kQuality = 50;
  if (mime_type == L"image/jpeg") {
    if (!GdiplusLibrary::IsRunning())
      Raise(GdiplusError(Gdiplus::GdiplusNotInitialized, L"Couldn't Create Image"));
    // Most photos are JPEGs: they take the short way, which never holds the photo whole.
    std::string encoded;
    if (ScaleJpegFile(ToPath(path).string(), box_width, box_height, kQuality, encoded)) {
      output.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
      if (!output)
        Raise(GdiplusError(Gdiplus::Win32Error, L"Couldn't save Image."));
      return;
    }
  }
  Image image(path);
  image.FixOrientation();
  image.ResizeTo(box_width, box_height);
  const Gdiplus::EncoderParameters quality = {
      {Gdiplus::EncoderQuality, Gdiplus::EncoderParameterValueTypeLong, {kQuality}}};
  image.Save(mime_type, quality, output);
}

}  // namespace Quillbeacon
