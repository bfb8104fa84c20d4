#include "LibWin32/JpegScale.h"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "LibWin32/Exif.h"
#include "LibWin32/Image.h"

namespace Quillbeacon {

namespace {

// libjpeg reports errors through error_exit, which must not return: it jumps back to the
// call's one setjmp, so nothing between holds an object with a destructor.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

[[noreturn]] void OnError(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Corrupt data is only warned about by libjpeg, which then fills in grey; the general path
// decides what such a photo becomes.
void OnMessage(j_common_ptr info, int level) {
  if (level < 0)
    OnError(info);
}

void Silent(j_common_ptr) {}

// Everything the call owns, outside the frame that setjmp returns to twice.
struct Context {
  ErrorManager error{};
  jpeg_decompress_struct in{};
  jpeg_compress_struct out{};
  bool in_made = false;
  bool out_made = false;
  std::FILE* file = nullptr;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;

  ~Context() {
    if (out_made)
      jpeg_destroy_compress(&out);
    if (in_made)
      jpeg_destroy_decompress(&in);
    if (file != nullptr)
      std::fclose(file);
    std::free(buffer);
  }
};

// What the general path must do itself: a turn to apply or a colour profile to honour.
bool NeedsGeneralPath(const jpeg_decompress_struct& in) {
  for (jpeg_saved_marker_ptr marker = in.marker_list; marker != nullptr; marker = marker->next) {
    const std::string_view data(reinterpret_cast<const char*>(marker->data), marker->data_length);
    if (marker->marker == JPEG_APP0 + 2 &&
        data.substr(0, 12) == std::string_view("ICC_PROFILE\0", 12))
      return true;
    if (marker->marker == JPEG_APP0 + 1 && data.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
      const auto orientation = ReadExifOrientation(data);
      if (orientation && *orientation != 1)
        return true;
    }
  }
  return in.num_components != 3 || in.jpeg_color_space != JCS_YCbCr;
}

// For each output column, the input columns it covers and how much of each: an area average.
struct Span {
  int first;
  int count;
  std::size_t weights;  // index of the first weight
};

void MakeSpans(int input, int output, std::vector<Span>& spans, std::vector<float>& weights) {
  const double step = static_cast<double>(input) / output;
  spans.resize(static_cast<std::size_t>(output));
  weights.clear();
  for (int x = 0; x < output; ++x) {
    const double start = x * step;
    const double end = std::min<double>(input, (x + 1) * step);
    const int first = static_cast<int>(start);
    const int last = std::min(input - 1, static_cast<int>(std::ceil(end)) - 1);
    spans[static_cast<std::size_t>(x)] = {first, last - first + 1, weights.size()};
    double total = 0;
    for (int j = first; j <= last; ++j)
      total += std::min<double>(end, j + 1) - std::max<double>(start, j);
    for (int j = first; j <= last; ++j) {
      const double part = std::min<double>(end, j + 1) - std::max<double>(start, j);
      weights.push_back(static_cast<float>(part / total));
    }
  }
}

}  // namespace

bool ScaleJpegFile(const std::string& path, std::int32_t box_width, std::int32_t box_height,
                   int quality, std::string& encoded) {
  if (box_width < 1 || box_height < 1)
    return false;
  Context context;
  // Sized once the header is known; declared here so that a jump leaves nothing to unwind.
  std::vector<unsigned char> row;
  std::vector<unsigned char> result;
  std::vector<float> across, sum, weights;
  std::vector<Span> spans;

  if (setjmp(context.error.jump) != 0)
    return false;

  context.file = std::fopen(path.c_str(), "rbe");
  if (context.file == nullptr)
    return false;
  jpeg_decompress_struct& in = context.in;
  in.err = jpeg_std_error(&context.error.base);
  context.error.base.error_exit = OnError;
  context.error.base.emit_message = OnMessage;
  context.error.base.output_message = Silent;
  jpeg_create_decompress(&in);
  context.in_made = true;
  jpeg_stdio_src(&in, context.file);
  jpeg_save_markers(&in, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&in, JPEG_APP0 + 2, 0xFFFF);
  if (jpeg_read_header(&in, TRUE) != JPEG_HEADER_OK || NeedsGeneralPath(in))
    return false;

  const std::uint64_t width = in.image_width;
  const std::uint64_t height = in.image_height;
  if (width == 0 || height == 0 || width * height > kMaxImagePixels)
    return false;
  // The target exactly as Image::ResizeTo computes it.
  const double rw = static_cast<double>(width) / box_width;
  const double rh = static_cast<double>(height) / box_height;
  const double scale = rh > rw ? rh : rw;
  const auto target_width = static_cast<std::int64_t>(static_cast<double>(width) / scale);
  const auto target_height = static_cast<std::int64_t>(static_cast<double>(height) / scale);
  if (target_width < 1 || target_height < 1 ||
      (static_cast<std::uint64_t>(target_width) == width &&
       static_cast<std::uint64_t>(target_height) == height))
    return false;

  // The DCT scale does most of the shrinking, and well (it drops the high frequencies); the
  // average takes the rest.
  in.out_color_space = JCS_RGB;
  in.scale_num = 1;
  for (unsigned denominator : {8u, 4u, 2u, 1u}) {
    in.scale_denom = denominator;
    jpeg_calc_output_dimensions(&in);
    if (in.output_width >= target_width && in.output_height >= target_height)
      break;
  }
  in.dct_method = JDCT_ISLOW;
  in.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&in);
  const int decoded_width = static_cast<int>(in.output_width);
  const int decoded_height = static_cast<int>(in.output_height);
  const int out_width = static_cast<int>(target_width);
  const int out_height = static_cast<int>(target_height);

  jpeg_compress_struct& out = context.out;
  out.err = &context.error.base;
  jpeg_create_compress(&out);
  context.out_made = true;
  jpeg_mem_dest(&out, &context.buffer, &context.size);
  out.image_width = static_cast<JDIMENSION>(out_width);
  out.image_height = static_cast<JDIMENSION>(out_height);
  out.input_components = 3;
  out.in_color_space = JCS_RGB;
  jpeg_set_defaults(&out);
  jpeg_set_quality(&out, quality, TRUE);
  jpeg_start_compress(&out, TRUE);

  MakeSpans(decoded_width, out_width, spans, weights);
  row.resize(static_cast<std::size_t>(decoded_width) * 3);
  across.resize(static_cast<std::size_t>(out_width) * 3);
  sum.assign(static_cast<std::size_t>(out_width) * 3, 0.0f);
  result.resize(static_cast<std::size_t>(out_width) * 3);
  const double step = static_cast<double>(decoded_height) / out_height;
  int y = 0;
  double covered = 0;  // how much of output row y the rows so far have filled
  for (int i = 0; i < decoded_height && y < out_height; ++i) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&in, rows, 1);
    for (int x = 0; x < out_width; ++x) {
      const Span& span = spans[static_cast<std::size_t>(x)];
      float r = 0, g = 0, b = 0;
      const unsigned char* pixel = row.data() + static_cast<std::size_t>(span.first) * 3;
      const float* weight = weights.data() + span.weights;
      for (int k = 0; k < span.count; ++k, pixel += 3) {
        r += weight[k] * pixel[0];
        g += weight[k] * pixel[1];
        b += weight[k] * pixel[2];
      }
      float* target = across.data() + static_cast<std::size_t>(x) * 3;
      target[0] = r;
      target[1] = g;
      target[2] = b;
    }
    // This input row spans [i, i + 1); output row y spans [y * step, (y + 1) * step).
    double top = i;
    while (y < out_height) {
      const double end = std::min<double>(i + 1, (y + 1) * step);
      const double part = end - std::max<double>(top, y * step);
      if (part > 0) {
        const auto w = static_cast<float>(part);
        for (std::size_t c = 0; c < sum.size(); ++c)
          sum[c] += w * across[c];
        covered += part;
      }
      const bool finished = (y + 1) * step <= i + 1 + 1e-9 || i + 1 == decoded_height;
      if (!finished)
        break;
      const float inverse = covered > 0 ? static_cast<float>(1.0 / covered) : 0.0f;
      for (std::size_t c = 0; c < sum.size(); ++c)
        result[c] = static_cast<unsigned char>(std::clamp(sum[c] * inverse + 0.5f, 0.0f, 255.0f));
      JSAMPROW encoded[1] = {result.data()};
      jpeg_write_scanlines(&out, encoded, 1);
      std::fill(sum.begin(), sum.end(), 0.0f);
      covered = 0;
      top = end;
      ++y;
    }
  }
  if (y != out_height)
    return false;
  jpeg_finish_compress(&out);
  jpeg_abort_decompress(&in);
  encoded.assign(reinterpret_cast<const char*>(context.buffer), context.size);
  return true;
}

}  // namespace Quillbeacon
