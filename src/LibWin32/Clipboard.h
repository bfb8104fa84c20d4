#pragma once
// The clipboard and the window facts the program reads through Windows.

#include <string>

#include "Platform/Windowing/Windowing.h"

namespace Quillbeacon::Win32 {

using HWND = Platform::HWND;

// The clipboard, open for the lifetime of the object. Another program may hold it for a moment,
// so opening is tried five times, with pauses of 10, 20, 40, 80 and 160 ms after the failures
// (on the process clock), each failure logging the window that holds it. Raises WindowsError
// "OpenClipboard" with the last error of the fifth attempt.
class Clipboard {
 public:
  explicit Clipboard(HWND owner);
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // Raises WindowsError "EmptyClipboard".
  void Empty();
};

// The window's class name. Raises WindowsError "GetClassName" for a window that is gone.
std::wstring GetClassNameW(HWND window);

// Raises WindowsError "Couldn't AddClipboardFormatListener" when the window cannot listen.
void AddClipboardFormatListener(HWND window);
// False when the window was not listening; never raises.
bool RemoveClipboardFormatListener(HWND window);

}  // namespace Quillbeacon::Win32
