#pragma once
// Small JPEGs for tests, made and read with libjpeg on the calling thread: the image library's
// own threads would hand buffers around in ways ThreadSanitizer cannot follow.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

namespace Quillbeacon::Testing {

// A grey JPEG of the size in pixels, padded after its end marker to exactly `bytes` when that
// is more than the image takes.
inline std::string MakeJpeg(int width, int height, std::size_t bytes = 0) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  jpeg_mem_dest(&info, &buffer, &length);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3, 0x80);
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  std::string jpeg(reinterpret_cast<const char*>(buffer), length);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  EXPECT_LE(jpeg.size(), bytes == 0 ? jpeg.size() : bytes) << "the image takes more than asked";
  if (bytes > jpeg.size())
    jpeg.resize(bytes, '\0');
  return jpeg;
}

// Width and height of a JPEG; zeros when it is not one.
inline std::pair<int, int> JpegSize(const std::string& jpeg) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()),
               static_cast<unsigned long>(jpeg.size()));
  std::pair<int, int> size{0, 0};
  if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK)
    size = {static_cast<int>(info.image_width), static_cast<int>(info.image_height)};
  jpeg_destroy_decompress(&info);
  return size;
}

}  // namespace Quillbeacon::Testing
