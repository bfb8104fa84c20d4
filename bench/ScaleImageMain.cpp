// One SaveScaledImage run as a process of its own, for ImageBench to time and weigh:
//
//   ScaleImage IN OUT
//
// It links only what the program links for this work, so that its start-up and peak are the
// program's path and not those of libvips, which ImageBench itself links to make its photo.

#include <cstdio>
#include <fstream>

#include "LibCommon/Unicode.h"
#include "LibWin32/Gdiplus.h"
#include "LibWin32/Image.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: ScaleImage IN OUT\n", stderr);
    return 2;
  }
  try {
    Quillbeacon::GdiplusLibrary library;
    std::ofstream output(argv[2], std::ios::binary);
    Quillbeacon::SaveScaledImage(Quillbeacon::FromUtf8(argv[1]), 1024, 768, L"image/jpeg", output);
    return output ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "SaveScaledImage failed: %s\n", error.what());
    return 1;
  }
}
