#include "LibWin32/Image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Helpers/Jpeg.h"
#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon {
namespace {

using ::testing::HasSubstr;
using Testing::ReadFile;
using ::testing::StartsWith;
using Testing::TempFolder;
using Testing::WriteFile;

constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

struct VipsUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using VipsPtr = std::unique_ptr<VipsImage, VipsUnref>;

// An 8-bit sRGB image made from interleaved pixels.
VipsPtr FromPixels(const std::vector<std::uint8_t>& pixels, int width, int height, int bands) {
  VipsPtr raw(vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, bands,
                                              VIPS_FORMAT_UCHAR));
  VipsImage* typed = nullptr;
  EXPECT_EQ(vips_copy(raw.get(), &typed, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
  return VipsPtr(typed);
}

VipsPtr Solid(int width, int height, std::uint32_t rgb) {
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < width * height; ++i)
    pixels.insert(pixels.end(),
                  {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                   static_cast<std::uint8_t>(rgb)});
  return FromPixels(pixels, width, height, 3);
}

VipsPtr Black(int width, int height) {
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, width, height, "bands", 3, nullptr), 0);
  return VipsPtr(black);
}

// The upright picture: red, green / blue, white quadrants.
std::uint32_t QuadrantColour(int x, int y, int width, int height) {
  const bool right = x >= width / 2, bottom = y >= height / 2;
  return bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
}

// The pixels a camera stores for the upright quadrant picture (width x height) when it writes
// the given EXIF orientation: stored(sx, sy) = upright(x, y), with the mapping of each
// orientation written out independently of the code under test.
VipsPtr StoredQuadrants(int width, int height, int orientation) {
  const bool transposed = orientation >= 5;
  const int sw = transposed ? height : width, sh = transposed ? width : height;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(sw) * sh * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = width - 1 - x;
          break;
        case 3:
          sx = width - 1 - x;
          sy = height - 1 - y;
          break;
        case 4:
          sy = height - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = width - 1 - x;
          break;
        case 7:
          sx = height - 1 - y;
          sy = width - 1 - x;
          break;
        case 8:
          sx = height - 1 - y;
          sy = x;
          break;
      }
      const std::uint32_t rgb = QuadrantColour(x, y, width, height);
      std::uint8_t* at = &pixels[(static_cast<std::size_t>(sy) * sw + sx) * 3];
      at[0] = static_cast<std::uint8_t>(rgb >> 16);
      at[1] = static_cast<std::uint8_t>(rgb >> 8);
      at[2] = static_cast<std::uint8_t>(rgb);
    }
  }
  return FromPixels(pixels, sw, sh, 3);
}

void SaveJpeg(VipsImage* image, const std::filesystem::path& path, int orientation = 0) {
  VipsImage* tagged = nullptr;
  ASSERT_EQ(vips_copy(image, &tagged, nullptr), 0);
  VipsPtr owned(tagged);
  if (orientation != 0)
    vips_image_set_int(tagged, VIPS_META_ORIENTATION, orientation);
  ASSERT_EQ(vips_jpegsave(tagged, path.c_str(), "Q", 95, nullptr), 0) << vips_error_buffer();
}

// Rewrites the orientation entry of a JPEG written by SaveJpeg: its type, count and value (a
// LONG takes all four bytes of the value field, a SHORT the first two).
std::string PatchOrientation(std::string jpeg, std::uint16_t type, std::uint32_t value,
                             std::uint32_t count = 1) {
  const std::string motorola("\x01\x12\x00\x03\x00\x00\x00\x01", 8);
  const std::string intel("\x12\x01\x03\x00\x01\x00\x00\x00", 8);
  const bool big_endian = jpeg.find(motorola) != std::string::npos;
  const auto at = jpeg.find(big_endian ? motorola : intel);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no orientation entry";
    return jpeg;
  }
  auto put = [&](std::size_t offset, std::uint32_t field, int bytes) {
    for (int i = 0; i < bytes; ++i)
      jpeg[at + offset + i] =
          static_cast<char>(field >> (big_endian ? 8 * (bytes - 1 - i) : 8 * i));
  };
  put(2, type, 2);
  put(4, count, 4);
  if (type == 4)
    put(8, value, 4);
  else
    put(8, value, 2);
  return jpeg;
}

// Replaces the JPEG's EXIF segment by one that holds this block.
std::string WithExifBlock(const std::string& jpeg, const std::string& block) {
  const auto at = jpeg.find(std::string("\xFF\xE1", 2));
  if (at == std::string::npos || jpeg.compare(at + 4, 6, std::string("Exif\0\0", 6)) != 0) {
    ADD_FAILURE() << "no EXIF segment";
    return jpeg;
  }
  const std::size_t old_length =
      static_cast<unsigned char>(jpeg[at + 2]) << 8 | static_cast<unsigned char>(jpeg[at + 3]);
  const std::size_t length = block.size() + 2;
  std::string segment("\xFF\xE1", 2);
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  return jpeg.substr(0, at) + segment + block + jpeg.substr(at + 2 + old_length);
}

// The orientation libvips, and so most viewers, take from an encoded photo; 1 without one.
int OrientationAsLibvipsReadsIt(const std::string& bytes) {
  VipsPtr image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
  EXPECT_TRUE(image) << vips_error_buffer();
  int orientation = 1;
  if (image && vips_image_get_typeof(image.get(), VIPS_META_ORIENTATION))
    vips_image_get_int(image.get(), VIPS_META_ORIENTATION, &orientation);
  return orientation;
}

std::string Saved(Image& image, const std::wstring& mime_type,
                  const Gdiplus::EncoderParameters& parameters = {}) {
  std::ostringstream out;
  image.Save(mime_type, parameters, out);
  return out.str();
}

std::string Scaled(const std::filesystem::path& path, int width, int height,
                   const std::wstring& mime_type = L"image/jpeg") {
  std::ostringstream out;
  SaveScaledImage(FromPath(path), width, height, mime_type, out);
  return out.str();
}

std::unique_ptr<Image> Decoded(const std::string& bytes) {
  std::istringstream in(bytes);
  return LoadImageW(in);
}

std::uint32_t Pixel(Image& image, std::uint32_t x, std::uint32_t y) {
  std::uint32_t argb = 0;
  EXPECT_EQ(image.GetPixel(x, y, argb), Gdiplus::Ok);
  return argb;
}

// Colours survive JPEG only roughly.
MATCHER_P(NearRgb, rgb, "") {
  const std::uint32_t got = arg;
  for (int shift : {16, 8, 0}) {
    const int a = static_cast<int>(got >> shift & 0xFF), b = static_cast<int>(rgb >> shift & 0xFF);
    if (std::abs(a - b) > 48)
      return false;
  }
  return true;
}

void ExpectUprightQuadrants(Image& image, std::uint32_t width, std::uint32_t height) {
  ASSERT_EQ(image.GetWidth(), width);
  ASSERT_EQ(image.GetHeight(), height);
  for (std::uint32_t y : {height / 4, height * 3 / 4})
    for (std::uint32_t x : {width / 4, width * 3 / 4})
      EXPECT_THAT(Pixel(image, x, y), NearRgb(QuadrantColour(x, y, width, height)))
          << "at " << x << "," << y;
}

// Runs the call and answers the error it raised.
template <typename Call>
GdiplusError RaisedGdiplus(Call call) {
  try {
    call();
  } catch (const GdiplusError& error) {
    return error;
  }
  ADD_FAILURE() << "no GdiplusError";
  return GdiplusError(0, L"");
}

class ImageTest : public ::testing::Test {
 protected:
  // A fixed number of worker threads keeps runs under the sanitizers alike.
  ImageTest() { vips_concurrency_set(2); }

  GdiplusLibrary library_;
  TempFolder folder_;
};

// ---------------------------------------------------------------------------------------------
// Orientation

class OrientationTest : public ImageTest, public ::testing::WithParamInterface<int> {};

TEST_P(OrientationTest, EndsUprightWithTheTagReset) {
  const int orientation = GetParam();
  const auto path = folder_ / "photo.jpg";
  SaveJpeg(StoredQuadrants(64, 32, orientation).get(), path, orientation);

  Image image(FromPath(path));
  EXPECT_EQ(image.GetOrientation(), orientation);
  image.FixOrientation();
  EXPECT_EQ(image.GetOrientation(), 1);
  ExpectUprightQuadrants(image, 64, 32);

  // Saved without scaling, the properties stay, with the tag saying upright.
  const auto saved = folder_ / "saved.jpg";
  WriteFile(saved, Saved(image, L"image/jpeg"));
  Image reloaded(FromPath(saved));
  EXPECT_EQ(reloaded.GetOrientation(), 1);
  reloaded.FixOrientation();
  ExpectUprightQuadrants(reloaded, 64, 32);
}

TEST_P(OrientationTest, ScaledPhotoComesOutUpright) {
  const int orientation = GetParam();
  const auto path = folder_ / "photo.jpg";
  SaveJpeg(StoredQuadrants(640, 320, orientation).get(), path, orientation);

  // Shrunk on load, scaled, then turned.
  auto small = Decoded(Scaled(path, 64, 64));
  ExpectUprightQuadrants(*small, 64, 32);

  // A photo that already fits the box is not redrawn; it must not be turned twice by a viewer.
  const auto fitting = folder_ / "fitting.jpg";
  WriteFile(fitting, Scaled(path, 640, 320));
  Image reloaded(FromPath(fitting));
  EXPECT_EQ(reloaded.GetOrientation(), 1);
  reloaded.FixOrientation();
  ExpectUprightQuadrants(reloaded, 640, 320);
}

INSTANTIATE_TEST_SUITE_P(AllEight, OrientationTest, ::testing::Range(1, 9));

TEST_F(ImageTest, OrientationsOutsideTheTableOrOfAnotherTypeTurnNothing) {
  const auto stored = folder_ / "stored.jpg";
  SaveJpeg(StoredQuadrants(64, 32, 6).get(), stored, 1);
  struct Case {
    std::uint16_t type, value, reads;
  };
  for (const Case& c : {Case{3, 0, 0}, Case{3, 9, 9}, Case{4, 6, 1}, Case{9, 6, 1}}) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " value " << c.value);
    const auto path = folder_ / "patched.jpg";
    WriteFile(path, PatchOrientation(ReadFile(stored), c.type, c.value));
    Image image(FromPath(path));
    EXPECT_EQ(image.GetOrientation(), c.reads);
    image.FixOrientation();
    EXPECT_EQ(image.GetWidth(), 32u);
    EXPECT_EQ(image.GetHeight(), 64u);
  }
}

// GDI+ reads a tag of another form as 1 and turns nothing; the photo that leaves must then not
// carry a tag that others read as a turn.
TEST_F(ImageTest, OrientationOfAnotherFormLeavesAsUpright) {
  const auto stored = folder_ / "stored.jpg";
  SaveJpeg(StoredQuadrants(64, 32, 6).get(), stored, 1);
  struct Case {
    std::uint16_t type;
    std::uint32_t value, count;
  };
  for (const Case& c : {Case{4, 6, 1}, Case{3, 6, 2}, Case{3, 9, 1}, Case{3, 0, 1}}) {
    SCOPED_TRACE(testing::Message()
                 << "type " << c.type << " value " << c.value << " count " << c.count);
    const auto path = folder_ / "patched.jpg";
    WriteFile(path, PatchOrientation(ReadFile(stored), c.type, c.value, c.count));
    // Fits the box, so it is not redrawn and keeps its properties.
    const std::string out = Scaled(path, 32, 64);
    EXPECT_EQ(OrientationAsLibvipsReadsIt(out), 1);
    const auto saved = folder_ / "saved.jpg";
    WriteFile(saved, out);
    Image reloaded(FromPath(saved));
    EXPECT_EQ(reloaded.GetOrientation(), 1);
    EXPECT_EQ(reloaded.GetWidth(), 32u);
    EXPECT_EQ(reloaded.GetHeight(), 64u);
  }
}

TEST_F(ImageTest, TruncatedExifBlockReadsAsNoOrientation) {
  const auto stored = folder_ / "stored.jpg";
  SaveJpeg(StoredQuadrants(64, 32, 6).get(), stored, 6);
  // A TIFF header and an entry count of one, but no room for the entry.
  const std::string block("Exif\0\0MM\0*\0\0\0\x08\0\x01", 16);
  const auto path = folder_ / "short.jpg";
  WriteFile(path, WithExifBlock(ReadFile(stored), block));
  Image image(FromPath(path));
  EXPECT_EQ(image.GetOrientation(), 1);
  image.FixOrientation();
  EXPECT_EQ(image.GetWidth(), 32u);
  const std::string out = Scaled(path, 32, 64);
  EXPECT_EQ(Decoded(out)->GetWidth(), 32u);
}

TEST_F(ImageTest, PhotoWithoutExifReadsOrientationOne) {
  const auto path = folder_ / "plain.png";
  ASSERT_EQ(vips_pngsave(StoredQuadrants(64, 32, 6).get(), path.c_str(), nullptr), 0);
  Image image(FromPath(path));
  EXPECT_EQ(image.GetOrientation(), 1);
  EXPECT_EQ(image.GetLastStatus(), Gdiplus::PropertyNotFound);
  EXPECT_EQ(image.GetLastStatus(), Gdiplus::Ok);
  image.FixOrientation();
  EXPECT_EQ(image.GetWidth(), 32u);
}

// ---------------------------------------------------------------------------------------------
// Fitting into a box

struct Fit {
  int width, height, box_width, box_height, expected_width, expected_height;
};

class FitTest : public ImageTest, public ::testing::WithParamInterface<Fit> {};

TEST_P(FitTest, PhotoFile) {
  const Fit fit = GetParam();
  const auto path = folder_ / "photo.jpg";
  SaveJpeg(Black(fit.width, fit.height).get(), path, 1);
  Image image(FromPath(path));
  image.ResizeTo(fit.box_width, fit.box_height);
  EXPECT_EQ(image.GetWidth(), static_cast<std::uint32_t>(fit.expected_width));
  EXPECT_EQ(image.GetHeight(), static_cast<std::uint32_t>(fit.expected_height));

  const std::string jpeg = Saved(image, L"image/jpeg");
  auto decoded = Decoded(jpeg);
  EXPECT_EQ(decoded->GetWidth(), static_cast<std::uint32_t>(fit.expected_width));
  EXPECT_EQ(decoded->GetHeight(), static_cast<std::uint32_t>(fit.expected_height));
  // Only an image left as it was keeps its properties; a redrawn one is a new bitmap.
  const bool same = fit.width == fit.expected_width && fit.height == fit.expected_height;
  EXPECT_EQ(jpeg.find("Exif") != std::string::npos, same);
}

TEST_P(FitTest, Bitmap) {
  const Fit fit = GetParam();
  auto bitmap = CreateBitmap(fit.width, fit.height);
  bitmap->ResizeTo(fit.box_width, fit.box_height);
  EXPECT_EQ(bitmap->GetWidth(), static_cast<std::uint32_t>(fit.expected_width));
  EXPECT_EQ(bitmap->GetHeight(), static_cast<std::uint32_t>(fit.expected_height));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FitTest,
    ::testing::Values(Fit{4000, 3000, 1024, 768, 1024, 768}, Fit{3000, 4000, 1024, 768, 576, 768},
                      Fit{1025, 768, 1024, 768, 1024, 767}, Fit{100, 50, 200, 130, 200, 100},
                      Fit{200, 130, 200, 130, 200, 130}, Fit{2592, 1944, 200, 130, 173, 130},
                      Fit{1944, 2592, 200, 130, 97, 130}, Fit{805, 452, 200, 130, 199, 112}));

TEST_F(ImageTest, ScaledPhotoStaysUsableAfterSaving) {
  // Scaling streams from the file into the first encoding; later uses must still see pixels.
  const auto path = folder_ / "photo.jpg";
  SaveJpeg(StoredQuadrants(640, 320, 1).get(), path, 1);
  Image image(FromPath(path));
  image.ResizeTo(64, 64);
  const std::string first = Saved(image, L"image/png");
  EXPECT_EQ(Saved(image, L"image/png"), first);
  ExpectUprightQuadrants(image, 64, 32);
  ExpectUprightQuadrants(*Decoded(first), 64, 32);
}

TEST_F(ImageTest, SensorImageTurnedBeforeFitting) {
  const auto path = folder_ / "portrait.jpg";
  SaveJpeg(Black(4000, 3000).get(), path, 6);
  auto scaled = Decoded(Scaled(path, 1024, 768));
  EXPECT_EQ(scaled->GetWidth(), 576u);
  EXPECT_EQ(scaled->GetHeight(), 768u);
}

TEST_F(ImageTest, BoxWithoutAreaIsRefused) {
  auto bitmap = CreateBitmap(10, 10);
  const GdiplusError error = RaisedGdiplus([&] { bitmap->ResizeTo(0, 10); });
  EXPECT_STREQ(error.what(), "Couldn't Create Bitmap");
  EXPECT_EQ(error.status(), Gdiplus::InvalidParameter);
}

// ---------------------------------------------------------------------------------------------
// Encoders

TEST_F(ImageTest, EncodersByMimeType) {
  auto bitmap = CreateBitmap(8, 8);
  struct Case {
    const wchar_t* mime_type;
    std::string magic;
  };
  for (const Case& c :
       {Case{L"image/jpeg", "\xFF\xD8\xFF"}, Case{L"image/png", "\x89PNG"},
        Case{L"image/gif", "GIF8"}, Case{L"image/tiff", ""}, Case{L"image/bmp", "BM"}}) {
    SCOPED_TRACE(ToUtf8(c.mime_type));
    const std::string bytes = Saved(*bitmap, c.mime_type);
    EXPECT_THAT(bytes, StartsWith(c.magic));
    auto decoded = Decoded(bytes);
    EXPECT_EQ(decoded->GetWidth(), 8u);
  }
  const Gdiplus::CLSID jpeg = {
      0x557cf401, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
  EXPECT_EQ(GetGdiplusEncoderClass(L"image/jpeg"), jpeg);
}

TEST_F(ImageTest, UnknownMimeTypeIsCodecNotFound) {
  auto bitmap = CreateBitmap(8, 8);
  for (const wchar_t* mime_type : {L"image/JPEG", L"image/x-icon", L"image/jpg", L""}) {
    SCOPED_TRACE(ToUtf8(mime_type));
    std::ostringstream out;
    try {
      bitmap->Save(mime_type, {}, out);
      ADD_FAILURE() << "saved";
    } catch (const GdiplusError&) {
      ADD_FAILURE() << "a plain Exception is expected";
    } catch (const Exception& error) {
      EXPECT_STREQ(error.what(), "Codec not found.");
    }
    EXPECT_TRUE(out.str().empty());
  }
}

TEST_F(ImageTest, JpegQualityParameter) {
  std::vector<std::uint8_t> noise(256 * 256 * 3);
  std::uint32_t seed = 1;
  for (auto& value : noise)
    value = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  const auto path = folder_ / "noise.png";
  ASSERT_EQ(vips_pngsave(FromPixels(noise, 256, 256, 3).get(), path.c_str(), nullptr), 0);
  Image image(FromPath(path));
  auto quality = [](std::uint32_t value) {
    return Gdiplus::EncoderParameters{
        {Gdiplus::EncoderQuality, Gdiplus::EncoderParameterValueTypeLong, {value}}};
  };
  EXPECT_LT(Saved(image, L"image/jpeg", quality(10)).size(),
            Saved(image, L"image/jpeg", quality(90)).size());

  const GdiplusError error = RaisedGdiplus([&] { Saved(image, L"image/jpeg", quality(101)); });
  EXPECT_STREQ(error.what(), "Couldn't save Image.");
  EXPECT_EQ(error.status(), Gdiplus::InvalidParameter);
  EXPECT_EQ(image.GetLastStatus(), Gdiplus::InvalidParameter);
}

// ---------------------------------------------------------------------------------------------
// Transparency

TEST_F(ImageTest, TransparencyBecomesWhiteInJpeg) {
  // Transparent black, with an opaque red band on the left.
  std::vector<std::uint8_t> pixels(16 * 16 * 4, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 4; ++x)
      pixels[(y * 16 + x) * 4 + 0] = 255, pixels[(y * 16 + x) * 4 + 3] = 255;
  const auto path = folder_ / "clear.png";
  ASSERT_EQ(vips_pngsave(FromPixels(pixels, 16, 16, 4).get(), path.c_str(), nullptr), 0);

  for (int box : {16, 32}) {  // as it is, and redrawn larger
    SCOPED_TRACE(box);
    auto jpeg = Decoded(Scaled(path, box, box, L"image/jpeg"));
    EXPECT_THAT(Pixel(*jpeg, box - 2, box / 2), NearRgb(kWhite));
    EXPECT_THAT(Pixel(*jpeg, box / 16, box / 2), NearRgb(kRed));
    // Formats with alpha keep it.
    auto png = Decoded(Scaled(path, box, box, L"image/png"));
    EXPECT_EQ(Pixel(*png, box - 2, box / 2) >> 24, 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// Formats and refused input

// A placeable metafile of 200 x 100 units at 1440 units an inch, filled red.
std::string RedMetafile() {
  std::string bytes;
  auto u16 = [&](unsigned v) {
    bytes += static_cast<char>(v & 0xFF), bytes += static_cast<char>(v >> 8);
  };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  u32(0x9AC6CDD7), u16(0), u16(0), u16(0), u16(200), u16(100), u16(1440), u32(0);
  std::uint16_t checksum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2)
    checksum ^= static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                           static_cast<std::uint8_t>(bytes[i + 1]) << 8);
  u16(checksum);
  const std::size_t header = bytes.size();
  u16(1), u16(9), u16(0x0300), u32(0), u16(1), u32(7), u16(0);
  u32(5), u16(0x020B), u16(0), u16(0);                      // window origin
  u32(5), u16(0x020C), u16(100), u16(200);                  // window extent
  u32(7), u16(0x02FC), u16(0), u32(0xFF), u16(0);           // solid red brush
  u32(4), u16(0x012D), u16(0);                              // select it
  u32(7), u16(0x041B), u16(100), u16(200), u16(0), u16(0);  // rectangle
  u32(3), u16(0);                                           // end
  // The metafile's size in 16-bit words, little-endian, in its header.
  const std::size_t words = (bytes.size() - header) / 2;
  for (int i = 0; i < 4; ++i)
    bytes[header + 6 + i] = static_cast<char>(words >> (8 * i) & 0xFF);
  return bytes;
}

TEST_F(ImageTest, FormatsLoadAndScale) {
  const VipsPtr red = Solid(40, 20, kRed);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  auto save = [&](auto saver) {
    return [&, saver](const std::filesystem::path& path) {
      ASSERT_EQ(saver(red.get(), path.c_str()), 0) << vips_error_buffer();
    };
  };
  auto magick = [&](const char* format) {
    return [&, format](const std::filesystem::path& path) {
      ASSERT_EQ(vips_magicksave(red.get(), path.c_str(), "format", format, nullptr), 0)
          << vips_error_buffer();
    };
  };
  const std::vector<Case> cases = {
      {"jpg", [&](const std::filesystem::path& p) { SaveJpeg(red.get(), p); }},
      {"png", save([](VipsImage* i, const char* p) { return vips_pngsave(i, p, nullptr); })},
      {"gif", save([](VipsImage* i, const char* p) { return vips_gifsave(i, p, nullptr); })},
      {"tif", save([](VipsImage* i, const char* p) { return vips_tiffsave(i, p, nullptr); })},
      {"bmp", magick("bmp")},
      {"ico", magick("ico")},
      {"wmf", [](const std::filesystem::path& p) { WriteFile(p, RedMetafile()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Named without an extension: the content decides.
    const auto path = folder_ / (std::string("photo-") + c.name);
    c.make(path);
    auto scaled = Decoded(Scaled(path, 20, 20, L"image/png"));
    EXPECT_EQ(scaled->GetWidth(), 20u);
    EXPECT_EQ(scaled->GetHeight(), 10u);
    EXPECT_THAT(Pixel(*scaled, 10, 5), NearRgb(kRed));
  }
}

std::uint32_t Crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
      crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  return ~crc;
}

// A PNG that declares a canvas of 20000 x 20000 and holds almost no pixel data.
std::string HugePng() {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(Crc32(body));
  };
  return std::string("\x89PNG\r\n\x1A\n", 8) +
         chunk("IHDR", be32(20000) + be32(20000) + std::string("\x08\x02\0\0\0", 5)) +
         chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

// Smooth colour with detail, so that two scalings of it can be told apart by their difference.
VipsPtr Detailed(int width, int height) {
  VipsImage* noise = nullptr;
  EXPECT_EQ(vips_perlin(&noise, width, height, "cell_size", 64, nullptr), 0);
  VipsImage* spread = nullptr;
  EXPECT_EQ(vips_linear1(noise, &spread, 200.0, 128.0, "uchar", TRUE, nullptr), 0);
  g_object_unref(noise);
  VipsImage* bands[3] = {spread, nullptr, nullptr};
  EXPECT_EQ(vips_rot90(spread, &bands[1], nullptr), 0);
  EXPECT_EQ(vips_invert(spread, &bands[2], nullptr), 0);
  VipsPtr square[3] = {VipsPtr(bands[0]), VipsPtr(nullptr), VipsPtr(bands[2])};
  VipsImage* cropped = nullptr;
  // The turned band is as tall as the others are wide: a square keeps all three the same size.
  EXPECT_EQ(vips_crop(bands[1], &cropped, 0, 0, width, height, nullptr), 0) << vips_error_buffer();
  g_object_unref(bands[1]);
  square[1].reset(cropped);
  VipsImage* joined = nullptr;
  VipsImage* in[3] = {square[0].get(), square[1].get(), square[2].get()};
  EXPECT_EQ(vips_bandjoin(in, &joined, 3, nullptr), 0);
  VipsImage* typed = nullptr;
  EXPECT_EQ(vips_copy(joined, &typed, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
  g_object_unref(joined);
  return VipsPtr(typed);
}

// The mean absolute difference of two encoded pictures of one size, per band and pixel.
double MeanDifference(const std::string& a, const std::string& b) {
  VipsPtr first(vips_image_new_from_buffer(a.data(), a.size(), "", nullptr));
  VipsPtr second(vips_image_new_from_buffer(b.data(), b.size(), "", nullptr));
  if (!first || !second)
    return 255;
  VipsImage* difference = nullptr;
  VipsImage* absolute = nullptr;
  double mean = 255;
  if (vips_subtract(first.get(), second.get(), &difference, nullptr) == 0 &&
      vips_abs(difference, &absolute, nullptr) == 0)
    vips_avg(absolute, &mean, nullptr);
  for (VipsImage* image : {difference, absolute})
    if (image)
      g_object_unref(image);
  return mean;
}

TEST_F(ImageTest, ScaledJpegMatchesTheGeneralWay) {
  const VipsPtr picture = Detailed(1200, 1200);
  struct Case {
    const char* name;
    bool progressive;
    int quality;  // 90 and above keep full colour resolution, below halve it
  };
  const Case cases[] = {
      {"baseline", false, 85}, {"progressive", true, 85}, {"full colour", false, 95}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder_ / "photo.jpg";
    ASSERT_EQ(vips_jpegsave(picture.get(), path.c_str(), "Q", c.quality, "interlace", c.progressive,
                            nullptr),
              0);
    const std::string scaled = Scaled(path, 1024, 768);
    Image general(FromPath(path));
    general.ResizeTo(1024, 768);
    const std::string expected =
        Saved(general, L"image/jpeg",
              {{Gdiplus::EncoderQuality, Gdiplus::EncoderParameterValueTypeLong, {50}}});
    const auto image = Decoded(scaled);
    EXPECT_EQ(image->GetWidth(), 768u);
    EXPECT_EQ(image->GetHeight(), 768u);
    // The same picture (JPEG at quality 50 alone moves a pixel by more than this), though not
    // the same bytes: the photo took the short way.
    const double difference = MeanDifference(scaled, expected);
    EXPECT_LT(difference, 3.0);
    EXPECT_GT(difference, 0.0);
  }
}

// A JPEG cut off inside its data decodes with grey filled in; the short way leaves it to the
// general one, so the result is the general way's to the byte.
TEST_F(ImageTest, DamagedJpegIsScaledTheGeneralWay) {
  const auto whole = folder_ / "whole.jpg";
  SaveJpeg(Detailed(800, 800).get(), whole);
  const std::string bytes = ReadFile(whole);
  const auto path = folder_ / "cut.jpg";
  WriteFile(path, bytes.substr(0, bytes.size() / 2));
  std::string expected;
  bool general_raised = false;
  try {
    Image general(FromPath(path));
    general.ResizeTo(200, 130);
    expected = Saved(general, L"image/jpeg",
                     {{Gdiplus::EncoderQuality, Gdiplus::EncoderParameterValueTypeLong, {50}}});
  } catch (const GdiplusError&) {
    general_raised = true;
  }
  if (general_raised) {
    EXPECT_THROW(Scaled(path, 200, 130), GdiplusError);
  } else {
    EXPECT_EQ(Scaled(path, 200, 130), expected);
  }
}

// The numbers of a photo with a colour profile mean other colours than sRGB's: the short way
// leaves it to the general one, so the result is the general way's to the byte.
TEST_F(ImageTest, JpegWithAColourProfileIsScaledTheGeneralWay) {
  VipsImage* wide = nullptr;
  ASSERT_EQ(
      vips_icc_transform(Detailed(800, 800).get(), &wide, "p3", "input_profile", "srgb", nullptr),
      0)
      << vips_error_buffer();
  const VipsPtr owned(wide);
  const auto path = folder_ / "wide gamut \u5199\u771f.jpg";
  SaveJpeg(wide, path);
  ASSERT_NE(ReadFile(path).find("ICC_PROFILE"), std::string::npos);

  Image general(FromPath(path));
  general.ResizeTo(200, 130);
  const std::string expected =
      Saved(general, L"image/jpeg",
            {{Gdiplus::EncoderQuality, Gdiplus::EncoderParameterValueTypeLong, {50}}});
  EXPECT_TRUE(Scaled(path, 200, 130) == expected) << "not the general way's copy";
}

// A real 16 x 16 JPEG whose frame header is rewritten to 20000 x 20000.
std::string HugeJpeg(const std::filesystem::path& scratch) {
  SaveJpeg(Solid(16, 16, kRed).get(), scratch);
  std::string jpeg = ReadFile(scratch);
  const auto sof = jpeg.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  const char size[] = {0x4E, 0x20, 0x4E, 0x20};
  jpeg.replace(sof + 5, 4, size, 4);
  return jpeg;
}

// A whole grey JPEG of the size, every block of it coded: the blocks of a grey picture are
// alike, so the coded data is the one block row of a 16 x 16 picture said again and again.
std::string WholeGreyJpeg(int width, int height) {
  const std::string small = Testing::MakeJpeg(16, 16);
  const auto sof = small.find("\xFF\xC0");
  const auto sos = small.find("\xFF\xDA");
  const auto end = small.rfind("\xFF\xD9");
  if (sof == std::string::npos || sos == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "not a baseline JPEG";
    return small;
  }
  const auto data = sos + 2 +
                    ((static_cast<unsigned char>(small[sos + 2]) << 8) |
                     static_cast<unsigned char>(small[sos + 3]));
  // Four luminance and two colour blocks of nothing but a zero difference and their end:
  // 32 bits, so the blocks can be repeated byte by byte.
  EXPECT_EQ(small.substr(data, end - data), std::string("\x28\xA2\x8A\x00", 4));
  std::string jpeg = small.substr(0, data);
  const char size[] = {static_cast<char>(height >> 8), static_cast<char>(height),
                       static_cast<char>(width >> 8), static_cast<char>(width)};
  jpeg.replace(sof + 5, 4, size, 4);
  const std::size_t blocks = static_cast<std::size_t>((width + 15) / 16) * ((height + 15) / 16);
  jpeg.reserve(jpeg.size() + 4 * blocks + 2);
  for (std::size_t i = 0; i < blocks; ++i)
    jpeg.append("\x28\xA2\x8A\x00", 4);
  return jpeg + "\xFF\xD9";
}

// Whether libjpeg reads the whole picture without a warning (at an eighth, which is quick).
bool ReadsWhole(const std::string& jpeg) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()),
               static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  info.scale_denom = 8;
  jpeg_start_decompress(&info);
  std::vector<unsigned char> row(static_cast<std::size_t>(info.output_width) * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
  }
  jpeg_finish_decompress(&info);
  const bool whole = errors.num_warnings == 0 && row[0] == 0x80;
  jpeg_destroy_decompress(&info);
  return whole;
}

TEST_F(ImageTest, CorruptAndOversizedInputIsRefused) {
  Testing::LogCapture log;
  std::string truncated_jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10);
  truncated_jpeg += std::string(64, '\x55');
  struct Case {
    const char* name;
    std::string bytes;
    Gdiplus::Status status;
  };
  const std::vector<Case> cases = {
      {"text", "this is not a picture", Gdiplus::UnknownImageFormat},
      {"empty", "", Gdiplus::UnknownImageFormat},
      {"broken jpeg", truncated_jpeg, Gdiplus::UnknownImageFormat},
      {"huge png", HugePng(), Gdiplus::OutOfMemory},
      {"huge jpeg", HugeJpeg(folder_ / "small.jpg"), Gdiplus::OutOfMemory},
      // Whole and readable, just over the bound: no way of scaling takes it.
      {"whole jpeg over the bound", WholeGreyJpeg(10'016, 10'000), Gdiplus::OutOfMemory},
  };
  EXPECT_TRUE(ReadsWhole(WholeGreyJpeg(48, 32)));
  EXPECT_TRUE(ReadsWhole(cases.back().bytes));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder_ / "input";
    WriteFile(path, c.bytes);
    std::ostringstream out;
    GdiplusError error =
        RaisedGdiplus([&] { SaveScaledImage(FromPath(path), 200, 130, L"image/jpeg", out); });
    EXPECT_STREQ(error.what(), "Couldn't Create Image");
    EXPECT_EQ(error.status(), c.status);
    EXPECT_TRUE(out.str().empty());

    error = RaisedGdiplus([&] { Decoded(c.bytes); });
    EXPECT_STREQ(error.what(), "Couldn't load Image");
    EXPECT_EQ(error.status(), c.status);
  }
  const GdiplusError missing = RaisedGdiplus([&] { Image(FromPath(folder_ / "missing.jpg")); });
  EXPECT_EQ(missing.status(), Gdiplus::FileNotFound);
  EXPECT_TRUE(log.Contains("Exception raised - GdiplusError - 'Couldn't Create Image' (0)"));
}

// ---------------------------------------------------------------------------------------------
// Bitmaps

TEST_F(ImageTest, CreateBitmapIsTransparentBlackAndBounded) {
  auto bitmap = CreateBitmap(3, 2);
  EXPECT_EQ(bitmap->GetWidth(), 3u);
  EXPECT_EQ(bitmap->GetHeight(), 2u);
  EXPECT_EQ(Pixel(*bitmap, 2, 1), 0u);
  std::uint32_t argb = 0;
  EXPECT_EQ(bitmap->GetPixel(3, 0, argb), Gdiplus::InvalidParameter);

  for (auto [width, height] : {std::pair{0, 5}, std::pair{5, -1}}) {
    const GdiplusError error = RaisedGdiplus([&] { CreateBitmap(width, height); });
    EXPECT_STREQ(error.what(), "Couldn't Create Bitmap");
    EXPECT_EQ(error.status(), Gdiplus::InvalidParameter);
  }
  try {
    CreateBitmap(20000, 20000);
    ADD_FAILURE() << "created";
  } catch (const GdiplusError&) {
    ADD_FAILURE() << "a plain Exception is expected";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "Couldn't create Gdiplus::Bitmap");
  }
}

TEST_F(ImageTest, CopyAndLoadGiveIndependentBitmaps) {
  const auto path = folder_ / "quadrants.png";
  ASSERT_EQ(vips_pngsave(StoredQuadrants(64, 32, 1).get(), path.c_str(), nullptr), 0);
  Image image(FromPath(path));
  auto copy = CopyImage(image);
  ExpectUprightQuadrants(*copy, 64, 32);
  EXPECT_EQ(Pixel(*copy, 0, 0), 0xFFFF0000u);
  copy->ResizeTo(32, 32);
  ExpectUprightQuadrants(image, 64, 32);

  std::unique_ptr<Image> loaded;
  {
    auto stream = std::make_unique<std::istringstream>(ReadFile(path));
    loaded = LoadImageW(*stream);
  }
  ExpectUprightQuadrants(*loaded, 64, 32);
}

TEST(ImageWithoutLibraryTest, RaisesNotInitialized) {
  ASSERT_FALSE(GdiplusLibrary::IsRunning());
  const GdiplusError error = RaisedGdiplus([] { Image(L"/nonexistent.jpg"); });
  EXPECT_STREQ(error.what(), "Couldn't Create Image");
  EXPECT_EQ(error.status(), Gdiplus::GdiplusNotInitialized);
  EXPECT_EQ(RaisedGdiplus([] { GetGdiplusEncoderClass(L"image/png"); }).status(),
            Gdiplus::GdiplusNotInitialized);
}

}  // namespace
}  // namespace Quillbeacon
