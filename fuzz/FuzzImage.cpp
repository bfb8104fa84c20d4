// Photos and pictures from outside, decoded from bytes (LoadImageW) and, for what decodes, the
// whole thumbnail path from a file: header, orientation, scaling and encoding.
#include <sys/mman.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/Image.h"

using namespace Quillbeacon;

namespace {

// The photo file: an anonymous one in memory, rewritten for every input.
int photo = -1;
std::wstring photo_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static GdiplusLibrary library;
  vips_concurrency_set(1);
  photo = memfd_create("photo", MFD_CLOEXEC);
  if (photo < 0)
    __builtin_trap();
  photo_path = FromUtf8("/proc/self/fd/" + std::to_string(photo));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    std::istringstream in(bytes);
    const std::unique_ptr<Image> bitmap = LoadImageW(in);
    std::uint32_t argb = 0;
    bitmap->GetPixel(0, 0, argb);
  } catch (const Exception&) {
    return 0;
  }
  if (ftruncate(photo, 0) != 0 || pwrite(photo, data, size, 0) != static_cast<ssize_t>(size))
    __builtin_trap();
  try {
    std::ostringstream out;
    SaveScaledImage(photo_path, 64, 48, L"image/jpeg", out);
  } catch (const Exception&) {
  }
  return 0;
}
