// The EXIF orientation reader and its rewrite, on blocks as photos carry them. libFuzzer hands
// each input in a buffer of exactly its size, so a read or write past the block is caught.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "LibWin32/Exif.h"

using namespace Quillbeacon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  const auto orientation = ReadExifOrientation(block);

  std::string patched(block);
  const bool reset = ResetExifOrientation(patched);
  if (reset != orientation.has_value() || patched.size() != size)
    __builtin_trap();
  if (reset && ReadExifOrientation(patched) != 1)
    __builtin_trap();
  return 0;
}
