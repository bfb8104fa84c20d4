/*
 * Turns 0xAARRGGBB pixels into a PNG in memory. It reorders each pixel to RGBA bytes, wraps them
 * in a 4-band sRGB image and saves that image to a buffer, returning an empty string when any step
 * fails.
 */
#pragma once
// Small PNGs for tests, made with the image library from 0xAARRGGBB pixels, rows from the top.
// The test program links the image library itself (through LibWin32).

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Quillbeacon::Testing {

inline std::string MakePng(int width, int height, const std::vector<std::uint32_t>& argb) {
  // The static runs vips_init once per process; later calls reuse its result.
  static const bool started = vips_init("QuillbeaconTests") == 0;
  EXPECT_TRUE(started);
  EXPECT_EQ(argb.size(), static_cast<std::size_t>(width) * height);
  std::vector<std::uint8_t> rgba;
  for (const std::uint32_t pixel : argb) {
    // Reorders to R, G, B, A; 0x80FF0000 becomes FF 00 00 80.
    rgba.insert(rgba.end(),
                {static_cast<std::uint8_t>(pixel >> 16), static_cast<std::uint8_t>(pixel >> 8),
                 static_cast<std::uint8_t>(pixel), static_cast<std::uint8_t>(pixel >> 24)});
  }
  VipsImage* raw = vips_image_new_from_memory_copy(rgba.data(), rgba.size(), width, height, 4,
                                                   VIPS_FORMAT_UCHAR);
  VipsImage* typed = nullptr;
  void* buffer = nullptr;
  std::size_t size = 0;
  // Each step runs only if the ones before it succeeded.
  const bool made =
      raw != nullptr &&
      vips_copy(raw, &typed, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) == 0 &&
      vips_pngsave_buffer(typed, &buffer, &size, nullptr) == 0;
  EXPECT_TRUE(made) << vips_error_buffer();
  std::string png = made ? std::string(static_cast<const char*>(buffer), size) : std::string();
  // g_free on a null pointer does nothing, so this also holds when saving failed.
  g_free(buffer);
  if (typed != nullptr)
    g_object_unref(typed);
  if (raw != nullptr)
    g_object_unref(raw);
  return png;
}

}  // namespace Quillbeacon::Testing
