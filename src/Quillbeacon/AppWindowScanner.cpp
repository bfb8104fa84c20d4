#include "Quillbeacon/AppWindowScanner.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibWin32/Clipboard.h"

namespace Quillbeacon {
namespace {

bool Contains(const std::vector<Platform::HWND>& windows, Platform::HWND window) {
  return std::find(windows.begin(), windows.end(), window) != windows.end();
}

}  // namespace

AppWindowList::AppWindowList(std::wstring class_name) : class_name_(std::move(class_name)) {}

void AppWindowList::Set(std::vector<Platform::HWND> windows) {
  std::sort(windows.begin(), windows.end(), std::less<Platform::HWND>());
  for (Platform::HWND window : windows) {
    if (Contains(windows_, window))
      continue;
    QB_LOG(3) << L"A new '" << class_name_ << L"' window was opened: "
              << static_cast<const void*>(window);
    if (on_open)
      on_open(window);
  }
  for (Platform::HWND window : windows_) {
    if (Contains(windows, window))
      continue;
    QB_LOG(3) << L"An existing '" << class_name_ << L"' window was closed: "
              << static_cast<const void*>(window);
    if (on_close)
      on_close(window);
  }
  windows_ = std::move(windows);
}

AppWindowScanner::AppWindowScanner(Dispatch& dispatch)
    : dispatch_(dispatch), lists_{&photo_viewer_, &photo_gallery_}, found_(lists_.size()) {
  list_watch_ =
      Platform::WatchWindowList([weak = weak_factory_.GetWeakRef()](Platform::HWND, bool) {
        weak.Run([](AppWindowScanner& self) { self.ScanSoon(); });
      });
  // The windows open already.
  ScanSoon();
}

AppWindowScanner::~AppWindowScanner() {
  Platform::UnwatchWindowList(list_watch_);
  weak_factory_.Invalidate();
}

void AppWindowScanner::ScanSoon() {
  if (scan_posted_.exchange(true))
    return;
  dispatch_.Post(weak_factory_.GetWeakRef(), [](AppWindowScanner& self) {
    self.scan_posted_ = false;
    self.Scan();
  });
}

void AppWindowScanner::Scan() {
  for (auto& found : found_)
    found.clear();
  Platform::EnumWindows(&AppWindowScanner::EnumProc, reinterpret_cast<Platform::LPARAM>(this));
  for (std::size_t i = 0; i < lists_.size(); ++i)
    lists_[i]->Set(std::exchange(found_[i], {}));
}

Platform::BOOL AppWindowScanner::EnumProc(Platform::HWND window, Platform::LPARAM scanner) {
  auto* self = reinterpret_cast<AppWindowScanner*>(scanner);
  try {
    const std::wstring class_name = Win32::GetClassNameW(window);
    for (std::size_t i = 0; i < self->lists_.size(); ++i) {
      if (self->lists_[i]->class_name() == class_name)
        self->found_[i].push_back(window);
    }
  } catch (const std::exception& error) {
    QB_LOG(2) << L"Exception caught while enumerating windows: " << error;
  } catch (...) {
    QB_LOG(2) << L"Exception caught while enumerating windows!";
  }
  return 1;
}

}  // namespace Quillbeacon
