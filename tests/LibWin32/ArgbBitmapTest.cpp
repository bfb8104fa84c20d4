/*
 * Checks straight-alpha ARGB compositing: the SourceOver formula on single packed pixels, bitmap
 * fills and clipped draws in copy or blend mode, conversion to premultiplied device pixels over an
 * optional background, and reading a decoded PNG into a bitmap. The bitmap tests lean on the
 * SourceOver cases: the blended and background results they expect are the same numbers the
 * formula table yields.
 */
#include "LibWin32/ArgbBitmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "Helpers/Png.h"
#include "LibCommon/Exceptions.h"
#include "LibWin32/Image.h"

namespace Quillbeacon::Gdiplus {
namespace {

using ::testing::ElementsAre;

TEST(SourceOverTest, PorterAndDuffOverRounded) {
  struct Case {
    std::uint32_t source, destination, result;
  };
  const Case cases[] = {
      // Opaque source: the source; transparent source: the destination.
      {0xFF102030, 0x80FFFFFF, 0xFF102030},
      {0x00102030, 0x80FFFFFF, 0x80FFFFFF},
      // Half red over opaque blue: 255·128/255 red, 255·127/255 blue.
      {0x80FF0000, 0xFF0000FF, 0xFF80007F},
      // Half red over half blue: alpha (128·255 + 128·127)/255 = 191.7, red 255·128·255 over
      // that alpha's 48896 = 170.2, blue 255·128·127 / 48896 = 84.8.
      {0x80FF0000, 0x800000FF, 0xC0AA0055},
      // The viewer's fallback overlay over the classic face colour and over nothing.
      {0x42DAE5EE, 0xFFF0F0F0, 0xFFEAEDEF},
      {0x42DAE5EE, 0x00000000, 0x42DAE5EE},
      {0x00000000, 0x00000000, 0x00000000},
  };
  // The hex source in the failure message tells which case of the table failed.
  for (const Case& c : cases)
    EXPECT_EQ(SourceOver(c.source, c.destination), c.result) << std::hex << c.source;
}

TEST(ArgbBitmapTest, FillsCopyOrBlend) {
  // A new bitmap starts with every pixel zero, that is fully transparent black.
  ArgbBitmap bitmap(2, 1);
  EXPECT_THAT(bitmap.pixels(), ElementsAre(0u, 0u));
  bitmap.Fill(0xFF0000FF, CompositingMode::SourceCopy);
  // Blending half red over the opaque blue just filled gives the half-red-over-opaque-blue case of
  // the SourceOver table, 0xFF80007F, in both pixels.
  bitmap.Fill(0x80FF0000, CompositingMode::SourceOver);
  EXPECT_THAT(bitmap.pixels(), ElementsAre(0xFF80007Fu, 0xFF80007Fu));
  // A copy fill replaces the pixels even with a transparent colour, where a blend would leave them
  // as they were.
  bitmap.Fill(0x00000000, CompositingMode::SourceCopy);
  EXPECT_THAT(bitmap.pixels(), ElementsAre(0u, 0u));
}

TEST(ArgbBitmapTest, DrawsARectangleOfTheSourceCutToIt) {
  // A 3 × 2 source; the target is 2 × 2, drawn from (2, 1): only (2, 1) of the source lands.
  ArgbBitmap source(3, 2);
  source.Fill(0xFF112233, CompositingMode::SourceCopy);
  ArgbBitmap target(2, 2);
  target.Fill(0xFF000000, CompositingMode::SourceCopy);
  // The offset is subtracted from source coordinates: source pixel (x, y) lands on target (x − 2,
  // y − 1), so only source (2, 1) maps inside the 2 × 2 target, onto its pixel (0, 0).
  target.Draw(source, 2, 1, CompositingMode::SourceOver);
  EXPECT_THAT(target.pixels(), ElementsAre(0xFF112233u, 0xFF000000u, 0xFF000000u, 0xFF000000u));
  // With offset (−1, 0), source column x lands on target column x + 1, so source columns 0 to 2 go
  // to target columns 1 to 3, cut to column 1; rows 0 and 1 both land, filling pixels 1 and 3
  // while pixel 0 keeps the earlier draw.
  target.Draw(source, -1, 0, CompositingMode::SourceCopy);
  EXPECT_THAT(target.pixels(), ElementsAre(0xFF112233u, 0xFF112233u, 0xFF000000u, 0xFF112233u));
}

TEST(ArgbBitmapTest, DevicePixelsArePremultipliedOverTheBackground) {
  ArgbBitmap bitmap(3, 1);
  bitmap.Fill(0x42DAE5EE, CompositingMode::SourceCopy);
  ArgbBitmap opaque(1, 1);
  opaque.Fill(0xFF102030, CompositingMode::SourceCopy);
  // Copying the opaque 1 × 1 source replaces only pixel 0, leaving the semi-transparent fill in
  // the other two.
  bitmap.Draw(opaque, 0, 0, CompositingMode::SourceCopy);
  // 0x42 = 66: each colour × 66 / 255, rounded.
  EXPECT_THAT(bitmap.ToDevicePixels(0), ElementsAre(0xFF102030u, 0x42383B3Eu, 0x42383B3Eu));
  // With an opaque background each pixel is first blended over it, giving the same 0xFFEAEDEF as
  // the SourceOver case of the overlay over the face colour; the opaque pixel is unchanged either
  // way.
  EXPECT_THAT(bitmap.ToDevicePixels(0xFFF0F0F0),
              ElementsAre(0xFF102030u, 0xFFEAEDEFu, 0xFFEAEDEFu));
}

TEST(ArgbBitmapTest, ReadsADecodedPicture) {
  GdiplusLibrary library;
  // Alpha values 0x01 and 0xFE are included so that any premultiplying on the way would change the
  // colour bytes and the comparison would fail.
  const std::vector<std::uint32_t> pixels = {0xFF102030, 0x80FF0000, 0x00000000,
                                             0xFFFFFFFF, 0x01020304, 0xFE0A0B0C};
  std::istringstream png(Testing::MakePng(3, 2, pixels));
  const std::unique_ptr<Image> image = LoadImageW(png);
  std::vector<std::uint32_t> read;
  ASSERT_EQ(image->ReadPixels(read), Ok);
  EXPECT_EQ(read, pixels);
  // The bitmap keeps the pixels exactly as read, row by row, so pixel (1, 1) is the fifth value.
  const ArgbBitmap bitmap = ArgbBitmap::FromImage(*image);
  EXPECT_EQ(bitmap.width(), 3);
  EXPECT_EQ(bitmap.height(), 2);
  EXPECT_EQ(bitmap.GetPixel(1, 1), 0x01020304u);
  EXPECT_EQ(bitmap.pixels(), pixels);
}

}  // namespace
}  // namespace Quillbeacon::Gdiplus
