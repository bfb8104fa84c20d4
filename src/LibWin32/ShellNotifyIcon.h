#pragma once
// One icon in the notification area: the record of the icon and the changes not yet sent.

#include <cstddef>
#include <string>
#include <string_view>

#include "LibCommon/Exceptions.h"
#include "Platform/Shell/NotifyArea.h"

namespace Quillbeacon {

// Copies the text into a UTF-16 field of a notify-icon record: at most `size` - 1 units and a
// terminator, never half of a surrogate pair. Lenient: a field is shown, never parsed, so a code
// point UTF-16 cannot hold becomes U+FFFD.
void CopyNotifyIconText(std::wstring_view text, char16_t* field, std::size_t size);

class ShellNotifyIcon {
 public:
  ShellNotifyIcon(Platform::HWND window, Platform::UINT id);

  // Each setter records a change for the next notification.
  void SetCallbackMessage(Platform::UINT message);
  void SetIcon(Platform::HICON icon);
  // Keeps at most 127 UTF-16 units of the text (126 when the 127th would split a pair).
  void SetTip(const std::wstring& text);

  // Sends the record; the pending changes are cleared whatever the result. Raises
  // WindowsError "Shell_NotifyIcon" with the last error.
  void Notify(Platform::DWORD message);
  void Add() { Notify(Platform::NIM_ADD); }
  void Modify() { Notify(Platform::NIM_MODIFY); }
  void SetFocus() { Notify(Platform::NIM_SETFOCUS); }
  // Sends a copy of the record with this version; the record itself is left as it is. Raises
  // as Notify does.
  void SetVersion(Platform::UINT version);
  // Never raises: a failure is logged.
  void Delete();

 private:
  Platform::NOTIFYICONDATAW data_;
};

}  // namespace Quillbeacon
