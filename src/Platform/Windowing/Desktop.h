#pragma once
// The desktop's display settings, in-process: the system colours and the high-contrast mode.
// They start as a Windows 7 desktop has them; SetSysColors and SPI_SETHIGHCONTRAST change them
// for the process, as the user changing the settings would.

#include <memory>

#include "Platform/Windowing/Windowing.h"

namespace Quillbeacon::Platform {

// 0x00BBGGRR.
using COLORREF = DWORD;
constexpr COLORREF RGB(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  return red | (green << 8) | (static_cast<COLORREF>(blue) << 16);
}
constexpr std::uint8_t GetRValue(COLORREF colour) {
  return colour & 0xFF;
}
constexpr std::uint8_t GetGValue(COLORREF colour) {
  return (colour >> 8) & 0xFF;
}
constexpr std::uint8_t GetBValue(COLORREF colour) {
  return (colour >> 16) & 0xFF;
}

inline constexpr int COLOR_BTNFACE = 15;
inline constexpr int COLOR_GRADIENTACTIVECAPTION = 27;
inline constexpr int COLOR_GRADIENTINACTIVECAPTION = 28;
inline constexpr int kSystemColourCount = 31;

// The colours of the three elements above start as Windows 7 shows them (240, 240, 240;
// 185, 209, 234; 215, 228, 242); the others are not modelled and start black. 0 for an index
// outside 0 to 30.
COLORREF GetSysColor(int index);
// False with ERROR_INVALID_PARAMETER (and nothing changed) when an index is outside 0 to 30.
bool SetSysColors(int count, const int* indexes, const COLORREF* colours);

inline constexpr UINT SPI_GETHIGHCONTRAST = 0x0042;
inline constexpr UINT SPI_SETHIGHCONTRAST = 0x0043;
inline constexpr DWORD HCF_HIGHCONTRASTON = 0x00000001;
struct HIGHCONTRASTW {
  UINT cbSize = sizeof(HIGHCONTRASTW);
  DWORD dwFlags = 0;
  const wchar_t* lpszDefaultScheme = nullptr;
};
// Only the two high-contrast actions, with `parameter` sizeof(HIGHCONTRASTW) and `value` a
// HIGHCONTRASTW (only its flags are kept; the scheme read back is null); false with
// ERROR_INVALID_PARAMETER otherwise.
bool SystemParametersInfoW(UINT action, UINT parameter, void* value, UINT win_ini);

// While one exists, the settings are as they start; when it goes, those of before are back.
class DefaultDesktopSettings {
 public:
  DefaultDesktopSettings();
  ~DefaultDesktopSettings();
  DefaultDesktopSettings(const DefaultDesktopSettings&) = delete;
  DefaultDesktopSettings& operator=(const DefaultDesktopSettings&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace Quillbeacon::Platform
