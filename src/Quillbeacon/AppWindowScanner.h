#pragma once
// The photo-viewer watch: whenever a top-level window comes or goes, the top-level windows are
// looked at, and for each watched window class a list keeps the windows of that class that exist
// now and reports each one that opens and each one that vanishes. The window layer announces
// those changes, so the watch sleeps while no window comes or goes. The application creates
// the watch; the user experience sets the lists' functions and then replays the windows already
// listed. On a Linux desktop no window has these classes, so the lists stay empty.
//
// UI thread only (the announcements may come from any thread; the look is posted to the UI
// thread).

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "LibThread/WeakRef.h"
#include "Platform/Windowing/WindowTree.h"
#include "Quillbeacon/Dispatch/Dispatch.h"

namespace Quillbeacon {

class AppWindowList {
 public:
  using Function = std::function<void(Platform::HWND)>;

  explicit AppWindowList(std::wstring class_name);
  AppWindowList(const AppWindowList&) = delete;
  AppWindowList& operator=(const AppWindowList&) = delete;

  // The windows of the class found now, in any order: each one not listed yet is logged and
  // reported to on_open, in ascending order of handle, then each listed one not found any more
  // is logged and reported to on_close; then they are the list.
  void Set(std::vector<Platform::HWND> windows);

  const std::wstring& class_name() const { return class_name_; }
  // In ascending order of handle.
  const std::vector<Platform::HWND>& windows() const { return windows_; }

  // Either may be empty: the change is then only logged.
  Function on_open;
  Function on_close;

 private:
  std::wstring class_name_;
  std::vector<Platform::HWND> windows_;
};

class AppWindowScanner {
 public:
  // Compared exactly, case and all.
  static constexpr const wchar_t* kPhotoViewerClass = L"Photo_Lightweight_Viewer";
  static constexpr const wchar_t* kPhotoGalleryClass = L"Windows_Photo_Library_MainWnd";
  // Looks once, then whenever the window list changes.
  explicit AppWindowScanner(Dispatch& dispatch);
  ~AppWindowScanner();
  AppWindowScanner(const AppWindowScanner&) = delete;
  AppWindowScanner& operator=(const AppWindowScanner&) = delete;

  AppWindowList& photo_viewer() { return photo_viewer_; }
  AppWindowList& photo_gallery() { return photo_gallery_; }
  // Both, in the order they are scanned.
  const std::vector<AppWindowList*>& lists() const { return lists_; }

  // One look at the top-level windows; the work of each change of the window list.
  void Scan();

 private:
  // EnumWindows' function: adds the window to every list of its class. A window whose class
  // cannot be read (gone meanwhile) is logged and skipped. Always 1: the enumeration goes on.
  static Platform::BOOL EnumProc(Platform::HWND window, Platform::LPARAM scanner);

  // A change of the window list: one look, posted to the UI thread, for all the changes that
  // arrive before it runs.
  void ScanSoon();

  Dispatch& dispatch_;
  Platform::UINT_PTR list_watch_ = 0;
  std::atomic<bool> scan_posted_{false};
  AppWindowList photo_viewer_{kPhotoViewerClass};
  AppWindowList photo_gallery_{kPhotoGalleryClass};
  std::vector<AppWindowList*> lists_;
  // Per list, the windows of its class found by the scan under way.
  std::vector<std::vector<Platform::HWND>> found_;
  WeakRefFactory<AppWindowScanner> weak_factory_{this};
};

}  // namespace Quillbeacon
