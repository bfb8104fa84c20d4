#include "LibWin32/Image.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>
#include <system_error>
#include <utility>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/Exif.h"
#include "LibWin32/JpegScale.h"

namespace Quillbeacon {

using Gdiplus::Status;

namespace {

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

VipsFunctions vips_functions;

const VipsFunctions& Vips() {
  return vips_functions;
}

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

struct VipsUnref {
  void operator()(VipsImage* image) const { Vips().object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, VipsUnref>;

enum class Format { Jpeg, Png, Gif, Tiff, Bmp, Ico, Wmf };

constexpr int kDefaultJpegQuality = 75;

// Logs and clears what libvips said about its last failure.
void LogVipsError() {
  QB_LOG(2) << L"Image library: " << Vips().error_buffer();
  Vips().error_clear();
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

bool FromMagick(Format format) {
  return format == Format::Bmp || format == Format::Ico || format == Format::Wmf;
}

bool Transposes(int orientation) {
  return orientation >= 5 && orientation <= 8;
}

// Applies the EXIF orientation's turn, so that the result is upright.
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

// The same pixels as 8-bit sRGB with an alpha band: the bitmap's 32-bit ARGB.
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

// Scales a decoded image to exactly this size, as vipsthumbnail does.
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

void RequireRunning(const wchar_t* failure) {
  if (!GdiplusLibrary::IsRunning())
    Raise(GdiplusError(Gdiplus::GdiplusNotInitialized, failure));
  GdiplusLibrary::Start();
}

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

struct Image::State {
  Format format = Format::Png;
  // Where the pixels come from: a file for the formats libvips reads itself, the file's bytes
  // for those read through ImageMagick (which must never see a file name) and for streams.
  std::string path;
  std::shared_ptr<const std::string> bytes;

  ImagePtr image;
  // The image is the source as decoded, so ResizeTo may decode it again at a smaller scale.
  bool pristine = false;
  // The turn FixOrientation asked for and not yet applied to a pristine image.
  int pending_orientation = 1;
  // False once the image was redrawn: a new bitmap has no EXIF or other properties.
  bool properties = true;
  Status last_status = Gdiplus::Ok;
  // The image is a scaling pipeline streamed from the source, which can be run only once: the
  // first encoding runs it (decoding and encoding overlap); anything else, or a second run,
  // builds it anew with `rebuild` and keeps the result in memory.
  std::function<ImagePtr()> rebuild;
  bool pipeline_unused = false;

  // Decodes the source; only the header is read until pixels are asked for.
  ImagePtr Decode(bool sequential) const {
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

  // The source scaled to exactly this size as a pipeline that streams from it. JPEG is decoded
  // at 1/2, 1/4 or 1/8 scale where that still leaves twice the target, as vipsthumbnail does.
  ImagePtr Scale(int width, int height) const {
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
      const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (descriptor >= 0) {
        source = Vips().source_new_from_descriptor(descriptor);
        ::close(descriptor);
      }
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

  // Reads the header and refuses what we do not decode. Answers Ok or the failing status.
  Status Open() {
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

  // The image to encode once.
  ImagePtr TakeForEncoding() {
    if (rebuild && !std::exchange(pipeline_unused, false))
      return rebuild();
    Vips().object_ref(image.get());
    return ImagePtr(image.get());
  }

  // Applies a pending turn and brings a streamed pipeline into memory: from here on the pixels
  // are no longer the source's.
  bool Materialize() {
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

  std::uint32_t Width() const {
    return static_cast<std::uint32_t>(Transposes(pending_orientation) ? image->Ysize
                                                                      : image->Xsize);
  }
  std::uint32_t Height() const {
    return static_cast<std::uint32_t>(Transposes(pending_orientation) ? image->Xsize
                                                                      : image->Ysize);
  }

  // The EXIF orientation as GDI+ reads property 0x0112.
  std::optional<std::uint16_t> Orientation() const {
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

  // Whether the image carries an orientation that an encoder or a viewer may read as a turn.
  bool StatesOrientation() const {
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

  // Marks the image upright in every place an encoder takes the orientation from.
  bool ResetOrientation() {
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
};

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

Gdiplus::CLSID GetGdiplusEncoderClass(const std::wstring& mime_type) {
  if (!GdiplusLibrary::IsRunning())
    Raise(GdiplusError(Gdiplus::GdiplusNotInitialized, L"Couldn't GetImageEncodersSize"));
  for (const auto& encoder : kEncoders)
    if (mime_type == encoder.mime_type)
      return encoder.clsid;
  Raise(Exception(L"Codec not found."));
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
