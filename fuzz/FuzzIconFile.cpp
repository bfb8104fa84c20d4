// The icon-file decoder, on files as the resource module holds them. libFuzzer hands each input
// in a buffer of exactly its size, so a read past an entry or the file is caught.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Platform/Windowing/Icons.h"

using namespace Quillbeacon::Platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  for (const IconImage& image : DecodeIconFile(file)) {
    if (image.width <= 0 || image.width > 256 || image.height <= 0 || image.height > 256 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height) {
      __builtin_trap();
    }
  }
  return 0;
}
