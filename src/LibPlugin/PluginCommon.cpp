/*
 * The sending side of the companion channel. It makes sure the main program runs, waits briefly
 * for its ready event, finds its window by class and hands it one JSON text in one WM_COPYDATA. It
 * also builds the photo bundle that travels that way. SendDataToQuillbeacon calls StartQuillbeacon
 * and then WaitUntilQuillbeaconCanShare before it looks for the window, so a sender works whether
 * or not the main program was already running.
 */
#include "LibPlugin/PluginCommon.h"

#include <cwctype>
#include <filesystem>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "LibWin32/Folders.h"
#include "LibWin32/Process.h"
#include "LibWin32/Uuid.h"
#include "Platform/Kernel/Kernel.h"
#include "Platform/Windowing/CrossProcess.h"

namespace Quillbeacon {

namespace {

// Each call gives a fresh UUID's text, so every photo and every bundle gets an id of its own.
std::wstring NewGuidText() {
  return Win32::UuidToStringW(Win32::UuidCreate());
}

bool IsAsciiLetter(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// A scheme of two or more characters followed by ":".
bool IsUrl(const std::wstring& text) {
  const std::size_t colon = text.find(L':');
  if (colon == std::wstring::npos || colon < 2 || !IsAsciiLetter(text[0]))
    return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const wchar_t c = text[i];
    if (!IsAsciiLetter(c) && !(c >= L'0' && c <= L'9') && c != L'+' && c != L'-' && c != L'.')
      return false;
  }
  return true;
}

}  // namespace

void StartQuillbeacon() {
  // A window of this class means the main program already runs, so no second copy is started.
  if (Platform::FindWindowW(kCompanionClassName, nullptr) != nullptr)
    return;
  const std::filesystem::path folder = Config::install_folder();
  const std::wstring program = FromPath(folder / ToPath(kProgramFileName));
  // By its absolute path, not waited for, in its own folder, and detached from the sender: a
  // sender whose output is captured must not be held up until the main program ends.
  if (!Win32::CreateProcessW(program, {}, false, FromPath(folder), false))
    Raise(WindowsError::FromLastError(L"CreateProcess"));
}

void WaitUntilQuillbeaconCanShare() {
  // Manual-reset and created unsignalled, this opens the event when the main program has already
  // made it. The wait's answer is ignored, even a timeout after 5000 ms: the window lookup after
  // it decides.
  Platform::HANDLE ready = Platform::CreateEventW(nullptr, true, false, kReadyEventName);
  if (ready == nullptr)
    Raise(WindowsError::FromLastError(L"CreateEvent"));
  Platform::WaitForSingleObject(ready, kReadyWaitMilliseconds);
  Platform::CloseHandle(ready);
}

Platform::LRESULT SendDataToQuillbeacon(const json::Object& object, std::uintptr_t kind) {
  StartQuillbeacon();
  WaitUntilQuillbeaconCanShare();
  Platform::HWND window = Platform::FindWindowW(kCompanionClassName, nullptr);
  if (window == nullptr)
    Raise(Exception(L"Couldn't find the Quillbeacon task."));

  // These are the bytes of the UTF-16LE text, so cbData counts bytes, not characters: "{}" becomes
  // 4 bytes.
  const std::string text = ToUtf16Le(json::ToString(object));
  Platform::COPYDATASTRUCT copy;
  copy.dwData = kind;
  copy.cbData = static_cast<Platform::DWORD>(text.size());
  copy.lpData = text.data();
  // Bounded, so a main program that hangs cannot hang its senders; the text stays valid until
  // the receiver has answered. A failure means the text never arrives, so a retry sends no
  // second copy.
  Platform::LRESULT result = 0;
  // The error is cleared first, so the code read after a successful send comes from this send and
  // not from an earlier call.
  Platform::SetLastError(0);
  if (!Platform::SendMessageTimeoutW(
          window, Platform::WM_COPYDATA, 0, reinterpret_cast<Platform::LPARAM>(&copy),
          Platform::SMTO_ABORTIFHUNG,
          static_cast<Platform::UINT>(Platform::kCrossProcessSendTimeout.count()), &result)) {
    Raise(WindowsError::FromLastError(L"SendMessageTimeout"));
  }
  const Platform::DWORD error = Platform::GetLastError();
  // A send that succeeded with one of these codes counts as reached but unanswered, not as a
  // failure.
  if (error == Platform::ERROR_TIMEOUT || error == Platform::ERROR_BROKEN_PIPE) {
    QB_LOG(2) << L"The Quillbeacon task took the data but did not answer in time.";
    return kDataUnanswered;
  }
  return result;
}

Platform::LRESULT SendBundleToQuillbeacon(const json::Object& bundle) {
  return SendDataToQuillbeacon(bundle, kBundleKind);
}

std::wstring PathToUrl(const std::wstring& path_or_url) {
  if (IsUrl(path_or_url))
    return path_or_url;
  if (!path_or_url.empty() && path_or_url.front() == L'/')
    return L"file://" + path_or_url;
  return L"file://" + Win32::GetCurrentDirectoryW() + L"/" + path_or_url;
}

json::Object CreateBundleForPhotos(const std::vector<std::wstring>& paths,
                                   const std::wstring& plugin) {
  json::Array photos;
  for (const std::wstring& path : paths) {
    QB_LOG(3) << L"Adding \"" << path << L"\" to the bundle.";
    json::Object photo;
    photo[kKeyNames[kPhotoGuidKey]] = NewGuidText();
    photo[kKeyNames[kUrlKey]] = PathToUrl(path);
    photos.Insert(photo);
  }
  // An empty path list still gives a bundle, with an empty photos array.
  QB_LOG(3) << static_cast<unsigned long long>(photos.Size()) << L" photos to share.";
  json::Object bundle;
  bundle[kKeyNames[kBundleGuidKey]] = NewGuidText();
  bundle[kKeyNames[kPhotosKey]] = photos;
  bundle[kKeyNames[kBundlePluginKey]] = plugin;
  return bundle;
}

std::filesystem::path HandedOverPhotosFolder() {
  const std::filesystem::path runtime = Platform::GetRuntimeFolderPath();
  // Without a runtime folder the answer stays empty, instead of a relative "Photos from mail" that
  // would resolve against the current folder.
  return runtime.empty() ? runtime : runtime / "Photos from mail";
}

}  // namespace Quillbeacon
