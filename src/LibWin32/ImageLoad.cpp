#include "LibWin32/ImageState.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <vips/vips.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "Platform/Posix/FileDescriptor.h"

namespace Quillbeacon {

using Gdiplus::Status;
using namespace detail;

namespace {

VipsFunctions vips_functions;

// Fills the table from the library of the ABI the headers describe; false when it cannot be.
bool LoadVips() {
  const std::string name = "libvips.so." + std::to_string(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE);
  // Never closed: libvips cannot be started again once shut down.
  void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = ::dlerror();
    QB_LOG(1) << L"Image library: " << FromUtf8(error != nullptr ? error : name.c_str());
    return false;
  }
  bool complete = true;
#define QB_VIPS_LOAD(symbol, name)                                                        \
  vips_functions.name = reinterpret_cast<decltype(&::symbol)>(::dlsym(library, #symbol)); \
  complete = complete && vips_functions.name != nullptr;
  QB_VIPS_FUNCTIONS(QB_VIPS_LOAD)
#undef QB_VIPS_LOAD
  if (!complete)
    QB_LOG(1) << L"Image library: " << FromUtf8(name) << L" lacks a function.";
  return complete;
}

// Recognises the formats we decode by their first bytes.
std::optional<Format> Sniff(std::string_view head) {
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  using namespace std::string_view_literals;
  if (starts("\xFF\xD8\xFF"sv))
    return Format::Jpeg;
  if (starts("\x89PNG\r\n\x1A\n"sv))
    return Format::Png;
  if (starts("GIF87a"sv) || starts("GIF89a"sv))
    return Format::Gif;
  if (starts("II*\0"sv) || starts("MM\0*"sv))
    return Format::Tiff;
  if (starts("BM"sv))
    return Format::Bmp;
  if (starts("\0\0\1\0"sv))
    return Format::Ico;
  // A placeable metafile, or a bare one kept in memory or on disk.
  if (starts("\xD7\xCD\xC6\x9A"sv) || starts("\1\0\x09\0"sv) || starts("\2\0\x09\0"sv))
    return Format::Wmf;
  return std::nullopt;
}

bool StartOnce() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    if (!LoadVips())
      return;
    if (Vips().version(3) - Vips().version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE ||
        Vips().init("Quillbeacon") != 0) {
      QB_LOG(1) << L"Image library: " << Vips().error_buffer();
      Vips().error_clear();
      return;
    }
    Vips().cache_set_max(0);
    // The program scales one photo at a time on a worker thread: more threads made it no
    // faster and each held buffers of its own (a fifth to a third more peak memory).
    Vips().concurrency_set(1);
    started = true;
  });
  return started;
}

}  // namespace

namespace detail {

const VipsFunctions& Vips() {
  return vips_functions;
}

void LogVipsError() {
  QB_LOG(2) << L"Image library: " << Vips().error_buffer();
  Vips().error_clear();
}

bool FromMagick(Format format) {
  return format == Format::Bmp || format == Format::Ico || format == Format::Wmf;
}

ImagePtr ToArgb(VipsImage* in) {
  VipsImage* rgb = nullptr;
  if (Vips().colourspace(in, &rgb, VIPS_INTERPRETATION_sRGB, nullptr)) {
    LogVipsError();
    return nullptr;
  }
  ImagePtr current(rgb);
  if (current->BandFmt != VIPS_FORMAT_UCHAR) {
    VipsImage* cast = nullptr;
    if (Vips().cast_uchar(current.get(), &cast, nullptr)) {
      LogVipsError();
      return nullptr;
    }
    current.reset(cast);
  }
  if (current->Bands == 3) {
    VipsImage* joined = nullptr;
    if (Vips().bandjoin_const1(current.get(), &joined, 255.0, nullptr)) {
      LogVipsError();
      return nullptr;
    }
    current.reset(joined);
  }
  return current;
}

ImagePtr Thumbnail(VipsImage* in, int width, int height) {
  VipsImage* out = nullptr;
  if (Vips().thumbnail_image(in, &out, width, "height", height, "size", VIPS_SIZE_FORCE,
                             "no_rotate", TRUE, nullptr)) {
    LogVipsError();
    return nullptr;
  }
  return ImagePtr(out);
}

bool OverLimit(std::uint64_t width, std::uint64_t height) {
  return width * height > kMaxImagePixels;
}

void RequireRunning(const wchar_t* failure) {
  if (!GdiplusLibrary::IsRunning())
    Raise(GdiplusError(Gdiplus::GdiplusNotInitialized, failure));
  GdiplusLibrary::Start();
}

}  // namespace detail

ImagePtr Image::State::Decode(bool sequential) const {
  const VipsAccess access = sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
  VipsImage* out = nullptr;
  int failed = 0;
  void* data = bytes ? const_cast<char*>(bytes->data()) : nullptr;
  const std::size_t size = bytes ? bytes->size() : 0;
  const char* file = path.c_str();
  switch (format) {
    case Format::Jpeg:
      failed = data ? Vips().jpegload_buffer(data, size, &out, "access", access, nullptr)
                    : Vips().jpegload(file, &out, "access", access, nullptr);
      break;
    case Format::Png:
      failed = data ? Vips().pngload_buffer(data, size, &out, "access", access, nullptr)
                    : Vips().pngload(file, &out, "access", access, nullptr);
      break;
    case Format::Gif:
      failed = data ? Vips().gifload_buffer(data, size, &out, "access", access, nullptr)
                    : Vips().gifload(file, &out, "access", access, nullptr);
      break;
    case Format::Tiff:
      failed = data ? Vips().tiffload_buffer(data, size, &out, "access", access, nullptr)
                    : Vips().tiffload(file, &out, "access", access, nullptr);
      break;
    case Format::Bmp:
    case Format::Ico:
      failed = Vips().magickload_buffer(data, size, &out, "access", access, nullptr);
      break;
    case Format::Wmf:
      // Metafiles have no pixel size; render them at screen resolution.
      failed =
          Vips().magickload_buffer(data, size, &out, "density", "96", "access", access, nullptr);
      break;
  }
  if (failed) {
    LogVipsError();
    return nullptr;
  }
  return ImagePtr(out);
}

ImagePtr Image::State::Scale(int width, int height) const {
  if (FromMagick(format)) {
    ImagePtr decoded = Decode(true);
    return decoded ? Thumbnail(decoded.get(), width, height) : nullptr;
  }
  // A source without a name, so that libvips picks the loader by content (already known to be
  // one of ours) and no loader that wants a file name can claim it.
  VipsSource* source = nullptr;
  if (bytes) {
    source = Vips().source_new_from_memory(bytes->data(), bytes->size());
  } else {
    // The source reads a duplicate of the descriptor, which is ours to close.
    const Platform::FileDescriptor descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (descriptor)
      source = Vips().source_new_from_descriptor(descriptor.get());
  }
  VipsImage* out = nullptr;
  const bool failed =
      !source || Vips().thumbnail_source(source, &out, width, "height", height, "size",
                                         VIPS_SIZE_FORCE, "no_rotate", TRUE, nullptr);
  if (source)
    Vips().object_unref(source);
  if (failed) {
    LogVipsError();
    return nullptr;
  }
  return ImagePtr(out);
}

Status Image::State::Open() {
  image = Decode(false);
  if (!image)
    return Gdiplus::UnknownImageFormat;
  if (OverLimit(image->Xsize, image->Ysize)) {
    QB_LOG(2) << L"Image too large: " << image->Xsize << L"x" << image->Ysize;
    image.reset();
    return Gdiplus::OutOfMemory;
  }
  pristine = true;
  return Gdiplus::Ok;
}

ImagePtr Image::State::TakeForEncoding() {
  if (rebuild && !std::exchange(pipeline_unused, false))
    return rebuild();
  Vips().object_ref(image.get());
  return ImagePtr(image.get());
}

bool Image::State::Materialize() {
  if (rebuild) {
    ImagePtr pipeline = TakeForEncoding();
    ImagePtr pixels(pipeline ? Vips().image_copy_memory(pipeline.get()) : nullptr);
    if (!pixels) {
      LogVipsError();
      return false;
    }
    image = std::move(pixels);
    rebuild = nullptr;
  }
  if (pending_orientation != 1) {
    ImagePtr turned = Orient(image.get(), pending_orientation);
    if (!turned)
      return false;
    image = std::move(turned);
    pending_orientation = 1;
  }
  pristine = false;
  return true;
}

Image::Image(std::unique_ptr<State> state) : state_(std::move(state)) {}

Image::Image(const std::wstring& path) : state_(std::make_unique<State>()) {
  constexpr const wchar_t* kFailure = L"Couldn't Create Image";
  RequireRunning(kFailure);
  const std::filesystem::path file = ToPath(path);
  auto fail = [&](Status status) {
    state_->last_status = status;
    Raise(GdiplusError(status, kFailure));
  };

  std::ifstream stream(file, std::ios::binary);
  if (!stream)
    fail(errno == EACCES ? Gdiplus::AccessDenied : Gdiplus::FileNotFound);
  std::string head(16, '\0');
  stream.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(stream.gcount()));
  const auto format = Sniff(head);
  if (!format)
    fail(Gdiplus::UnknownImageFormat);
  state_->format = *format;
  if (FromMagick(*format)) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // No such file can hold a canvas within the limit.
    if (error || size > kMaxImagePixels * 4 + (1 << 20))
      fail(Gdiplus::OutOfMemory);
    stream.seekg(0);
    state_->bytes = std::make_shared<const std::string>(std::istreambuf_iterator<char>(stream),
                                                        std::istreambuf_iterator<char>());
  } else {
    state_->path = file.native();
  }
  if (const Status status = state_->Open(); status != Gdiplus::Ok)
    fail(status);
}

Image::~Image() = default;

std::uint32_t Image::GetWidth() {
  return state_->Width();
}
std::uint32_t Image::GetHeight() {
  return state_->Height();
}

Status Image::GetLastStatus() {
  return std::exchange(state_->last_status, Gdiplus::Ok);
}

Status Image::GetPixel(std::uint32_t x, std::uint32_t y, std::uint32_t& argb) {
  auto answer = [&](Status status) {
    if (status != Gdiplus::Ok)
      state_->last_status = status;
    return status;
  };
  if (x >= GetWidth() || y >= GetHeight())
    return answer(Gdiplus::InvalidParameter);
  if (!state_->Materialize())
    return answer(Gdiplus::GenericError);
  ImagePtr pixels = ToArgb(state_->image.get());
  double* values = nullptr;
  int count = 0;
  if (!pixels || Vips().getpoint(pixels.get(), &values, &count, static_cast<int>(x),
                                 static_cast<int>(y), nullptr)) {
    LogVipsError();
    return answer(Gdiplus::GenericError);
  }
  if (count < 4) {
    Vips().free(values);
    return answer(Gdiplus::GenericError);
  }
  auto channel = [&](int i) { return static_cast<std::uint32_t>(values[i]) & 0xFF; };
  argb = channel(3) << 24 | channel(0) << 16 | channel(1) << 8 | channel(2);
  Vips().free(values);
  return Gdiplus::Ok;
}

Status Image::ReadPixels(std::vector<std::uint32_t>& argb) {
  if (!state_->Materialize()) {
    state_->last_status = Gdiplus::GenericError;
    return Gdiplus::GenericError;
  }
  ImagePtr pixels = ToArgb(state_->image.get());
  std::size_t size = 0;
  void* memory = pixels ? Vips().image_write_to_memory(pixels.get(), &size) : nullptr;
  if (memory == nullptr || pixels->Bands != 4) {
    LogVipsError();
    Vips().free(memory);
    state_->last_status = Gdiplus::GenericError;
    return Gdiplus::GenericError;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(memory);
  argb.resize(size / 4);
  for (std::size_t i = 0; i < argb.size(); ++i) {
    const std::uint8_t* rgba = bytes + 4 * i;
    argb[i] = std::uint32_t{rgba[3]} << 24 | std::uint32_t{rgba[0]} << 16 |
              std::uint32_t{rgba[1]} << 8 | rgba[2];
  }
  Vips().free(memory);
  return Gdiplus::Ok;
}

void GdiplusLibrary::Start() {
  if (!StartOnce())
    Raise(GdiplusError(Gdiplus::GenericError, L"Couldn't start Gdiplus"));
}

namespace {

std::unique_ptr<Image::State> BitmapState(ImagePtr pixels) {
  auto state = std::make_unique<Image::State>();
  state->image = std::move(pixels);
  state->properties = false;
  return state;
}

}  // namespace

std::unique_ptr<Image> CreateBitmap(std::int32_t width, std::int32_t height) {
  constexpr const wchar_t* kFailure = L"Couldn't Create Bitmap";
  RequireRunning(kFailure);
  if (width < 1 || height < 1)
    Raise(GdiplusError(Gdiplus::InvalidParameter, kFailure));
  if (OverLimit(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
    Raise(Exception(L"Couldn't create Gdiplus::Bitmap"));
  VipsImage* black = nullptr;
  VipsImage* typed = nullptr;
  if (Vips().black(&black, width, height, "bands", 4, nullptr)) {
    LogVipsError();
    Raise(GdiplusError(Gdiplus::OutOfMemory, kFailure));
  }
  ImagePtr owned_black(black);
  if (Vips().copy(black, &typed, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr)) {
    LogVipsError();
    Raise(GdiplusError(Gdiplus::OutOfMemory, kFailure));
  }
  ImagePtr owned_typed(typed);
  ImagePtr pixels(Vips().image_copy_memory(typed));
  if (!pixels) {
    LogVipsError();
    Raise(Exception(L"Couldn't create Gdiplus::Bitmap"));
  }
  return std::unique_ptr<Image>(new Image(BitmapState(std::move(pixels))));
}

std::unique_ptr<Image> CopyImage(Image& image) {
  constexpr const wchar_t* kFailure = L"Couldn't Copy Image";
  const std::uint32_t width = image.GetWidth();
  const std::uint32_t height = image.GetHeight();
  if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX)
    Raise(GdiplusError(Gdiplus::InvalidParameter, L"Couldn't Create Bitmap"));
  if (OverLimit(width, height))
    Raise(Exception(L"Couldn't create Gdiplus::Bitmap"));
  auto fail = [&] {
    image.state_->last_status = Gdiplus::GenericError;
    Raise(GdiplusError(Gdiplus::GenericError, kFailure));
  };
  if (!image.state_->Materialize())
    fail();
  ImagePtr argb = ToArgb(image.state_->image.get());
  if (!argb)
    fail();
  ImagePtr pixels(Vips().image_copy_memory(argb.get()));
  if (!pixels) {
    LogVipsError();
    fail();
  }
  return std::unique_ptr<Image>(new Image(BitmapState(std::move(pixels))));
}

std::unique_ptr<Image> LoadImageW(std::istream& input) {
  constexpr const wchar_t* kFailure = L"Couldn't load Image";
  RequireRunning(kFailure);
  auto state = std::make_unique<Image::State>();
  auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(input),
                                             std::istreambuf_iterator<char>());
  const auto format = Sniff(*bytes);
  if (!format)
    Raise(GdiplusError(Gdiplus::UnknownImageFormat, kFailure));
  state->format = *format;
  state->bytes = std::move(bytes);
  if (const Status status = state->Open(); status != Gdiplus::Ok)
    Raise(GdiplusError(status, kFailure));
  // The copy is decoded into memory of its own, so the stream's bytes can go.
  Image loaded(std::move(state));
  return CopyImage(loaded);
}

}  // namespace Quillbeacon
