#include "LibWin32/ShellNotifyIcon.h"

#include <algorithm>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"

namespace Quillbeacon {

using namespace Platform;

namespace {

bool IsHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

}  // namespace

void CopyNotifyIconText(std::wstring_view text, char16_t* field, std::size_t size) {
  if (size == 0)
    return;
  const std::size_t room = size - 1;
  std::u16string units;
  for (const wchar_t c : text) {
    const char32_t point = static_cast<char32_t>(c);
    if (point >= 0x10000 && point <= 0x10FFFF) {
      units += static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
    } else if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      units += u'\uFFFD';
    } else {
      units += static_cast<char16_t>(point);
    }
    if (units.size() > room)
      break;
  }
  std::size_t length = std::min(units.size(), room);
  if (length < units.size() && length > 0 && IsHighSurrogate(units[length - 1]))
    --length;
  std::copy_n(units.data(), length, field);
  field[length] = u'\0';
}

ShellNotifyIcon::ShellNotifyIcon(HWND window, UINT id) {
  data_.cbSize = kNotifyIconDataSize;
  data_.hWnd = window;
  data_.uID = id;
}

void ShellNotifyIcon::SetCallbackMessage(UINT message) {
  if (message == data_.uCallbackMessage)
    return;
  data_.uCallbackMessage = message;
  data_.uFlags |= NIF_MESSAGE;
}

void ShellNotifyIcon::SetIcon(HICON icon) {
  if (icon == data_.hIcon)
    return;
  data_.hIcon = icon;
  data_.uFlags |= NIF_ICON;
}

void ShellNotifyIcon::SetTip(const std::wstring& text) {
  CopyNotifyIconText(text, data_.szTip, std::size(data_.szTip));
  data_.uFlags |= NIF_TIP;
}

void ShellNotifyIcon::Notify(DWORD message) {
  const bool sent = Shell_NotifyIconW(message, &data_);
  const DWORD error = GetLastError();
  data_.uFlags = 0;
  if (!sent)
    Raise(WindowsError(error, L"Shell_NotifyIcon"));
}

void ShellNotifyIcon::SetVersion(UINT version) {
  NOTIFYICONDATAW copy = data_;
  copy.uVersion = version;
  if (!Shell_NotifyIconW(NIM_SETVERSION, &copy))
    Raise(WindowsError::FromLastError(L"Shell_NotifyIcon"));
}

void ShellNotifyIcon::Delete() {
  if (!Shell_NotifyIconW(NIM_DELETE, &data_)) {
    const DWORD error = GetLastError();
    QB_LOG(2) << L"Couldn't delete the notification icon because '"
              << GetErrorMessage(static_cast<std::int32_t>(error)) << L"'";
  }
}

}  // namespace Quillbeacon
