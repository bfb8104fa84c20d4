#include "LibWin32/Gdiplus.h"

#include <vips/vips.h>

#include <mutex>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"

namespace Quillbeacon {

std::atomic<int> GdiplusLibrary::running_{0};

namespace {

bool StartOnce() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    if (VIPS_INIT("Quillbeacon") != 0) {
      QB_LOG(1) << L"Image library: " << vips_error_buffer();
      vips_error_clear();
      return;
    }
    vips_cache_set_max(0);
    started = true;
  });
  return started;
}

}  // namespace

GdiplusLibrary::GdiplusLibrary() {
  if (!StartOnce())
    Raise(GdiplusError(Gdiplus::GenericError, L"Couldn't start Gdiplus"));
  ++running_;
}

GdiplusLibrary::~GdiplusLibrary() {
  --running_;
}

bool GdiplusLibrary::IsRunning() noexcept {
  return running_.load() > 0;
}

}  // namespace Quillbeacon
