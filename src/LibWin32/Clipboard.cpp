#include "LibWin32/Clipboard.h"

#include <chrono>

#include "LibCommon/Clock.h"
#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "Platform/Windowing/Clipboard.h"

namespace Quillbeacon::Win32 {

Clipboard::Clipboard(HWND owner) {
  Platform::DWORD error = Platform::ERROR_SUCCESS;
  for (const int pause : {10, 20, 40, 80, 160}) {
    if (Platform::OpenClipboard(owner))
      return;
    error = Platform::GetLastError();
    QB_LOG(2) << L"Current clipboard owner: '"
              << static_cast<const void*>(Platform::GetOpenClipboardWindow()) << L"'";
    GetClock().Sleep(std::chrono::milliseconds(pause));
  }
  Raise(WindowsError(error, L"OpenClipboard"));
}

Clipboard::~Clipboard() {
  Platform::CloseClipboard();
}

void Clipboard::Empty() {
  if (!Platform::EmptyClipboard())
    Raise(WindowsError::FromLastError(L"EmptyClipboard"));
}

std::wstring GetClassNameW(HWND window) {
  std::wstring name = Platform::GetClassName(window);
  if (name.empty())
    Raise(WindowsError::FromLastError(L"GetClassName"));
  return name;
}

void AddClipboardFormatListener(HWND window) {
  if (!Platform::AddClipboardFormatListener(window))
    Raise(WindowsError::FromLastError(L"Couldn't AddClipboardFormatListener"));
}

bool RemoveClipboardFormatListener(HWND window) {
  return Platform::RemoveClipboardFormatListener(window);
}

}  // namespace Quillbeacon::Win32
