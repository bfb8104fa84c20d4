#include "Platform/Windowing/Desktop.h"

#include <array>
#include <mutex>
#include <utility>

namespace Quillbeacon::Platform {
namespace {

struct Settings {
  std::array<COLORREF, kSystemColourCount> colours{};
  DWORD high_contrast_flags = 0;

  Settings() {
    colours[COLOR_BTNFACE] = RGB(240, 240, 240);
    colours[COLOR_GRADIENTACTIVECAPTION] = RGB(185, 209, 234);
    colours[COLOR_GRADIENTINACTIVECAPTION] = RGB(215, 228, 242);
  }
};

struct Desktop {
  std::mutex lock;
  Settings settings;
};

Desktop& GetDesktop() {
  static auto* desktop = new Desktop;  // never destroyed: threads may use it during exit
  return *desktop;
}

bool ColourIndex(int index) {
  return index >= 0 && index < kSystemColourCount;
}

}  // namespace

COLORREF GetSysColor(int index) {
  if (!ColourIndex(index))
    return 0;
  Desktop& desktop = GetDesktop();
  std::lock_guard lock(desktop.lock);
  return desktop.settings.colours[index];
}

bool SetSysColors(int count, const int* indexes, const COLORREF* colours) {
  for (int i = 0; i < count; ++i) {
    if (!ColourIndex(indexes[i])) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
  }
  Desktop& desktop = GetDesktop();
  std::lock_guard lock(desktop.lock);
  for (int i = 0; i < count; ++i)
    desktop.settings.colours[indexes[i]] = colours[i];
  return true;
}

bool SystemParametersInfoW(UINT action, UINT parameter, void* value, UINT /*win_ini*/) {
  auto* high_contrast = static_cast<HIGHCONTRASTW*>(value);
  if ((action != SPI_GETHIGHCONTRAST && action != SPI_SETHIGHCONTRAST) ||
      parameter != sizeof(HIGHCONTRASTW) || high_contrast == nullptr ||
      high_contrast->cbSize != sizeof(HIGHCONTRASTW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Desktop& desktop = GetDesktop();
  std::lock_guard lock(desktop.lock);
  if (action == SPI_SETHIGHCONTRAST) {
    desktop.settings.high_contrast_flags = high_contrast->dwFlags;
  } else {
    high_contrast->dwFlags = desktop.settings.high_contrast_flags;
    high_contrast->lpszDefaultScheme = nullptr;
  }
  return true;
}

struct DefaultDesktopSettings::Saved {
  Settings settings;
};

DefaultDesktopSettings::DefaultDesktopSettings() : saved_(std::make_unique<Saved>()) {
  Desktop& desktop = GetDesktop();
  std::lock_guard lock(desktop.lock);
  saved_->settings = std::exchange(desktop.settings, Settings());
}

DefaultDesktopSettings::~DefaultDesktopSettings() {
  Desktop& desktop = GetDesktop();
  std::lock_guard lock(desktop.lock);
  desktop.settings = saved_->settings;
}

}  // namespace Quillbeacon::Platform
