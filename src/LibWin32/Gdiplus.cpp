#include "LibWin32/Gdiplus.h"

namespace Quillbeacon {

std::atomic<int> GdiplusLibrary::running_{0};

GdiplusLibrary::GdiplusLibrary() {
  ++running_;
}

GdiplusLibrary::~GdiplusLibrary() {
  --running_;
}

bool GdiplusLibrary::IsRunning() noexcept {
  return running_.load() > 0;
}

}  // namespace Quillbeacon
