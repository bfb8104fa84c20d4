#pragma once
// One icon in the notification area: the record of the icon and the changes not yet sent.

#include <string>

#include "LibCommon/Exceptions.h"
#include "Platform/Shell/NotifyArea.h"

namespace Quillbeacon {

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
