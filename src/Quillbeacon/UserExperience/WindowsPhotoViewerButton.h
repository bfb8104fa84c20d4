#pragma once
// The share button inside a photo viewer's window: 25 × 25 pixels on the viewer's navigation
// bar, in front of the viewer's own two buttons, which it moves aside to make room. A click, or
// the space bar while it has the focus, shares the photo the viewer shows: the button saves the
// clipboard, sends the viewer Ctrl+C, takes the file names the viewer copies, hands them to the
// send window as a bundle labelled "Windows Photo Viewer" and puts the clipboard back.
//
// The viewer's windows are reached through the window tree of Platform/Windowing. On a Linux
// desktop the photo-viewer watch finds no viewer, so no button is ever made; tests drive model
// viewers.
//
// UI thread only. A button lives as long as its window: it deletes itself when the window is
// destroyed, by DestroyWindowsPhotoViewerButton or with the viewer.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "LibCommon/JSON.h"
#include "LibWin32/ArgbBitmap.h"
#include "Platform/Windowing/Clipboard.h"
#include "Platform/Windowing/WindowTree.h"
#include "Quillbeacon/PageInterface/Resources.h"

namespace Quillbeacon {

// The send window's side of a share: takes the bundle on the UI thread, called directly while
// the button handles the copy (never through the companion window's socket, which would wait on
// the thread that has to answer it). The user-experience controller provides it; it must stay
// callable while any button lives.
using HandOverBundle = std::function<void(const json::Object& bundle)>;

// Puts a button on the viewer's navigation bar, or does nothing when the viewer has none. A
// failure (such as "windowsphotoviewer.png missing.") is logged at level 2 as "Exception caught
// while creating button: ..." and leaves no button; nothing reaches the caller. The button's
// picture comes from `content`, the program's own unless a test hands its own.
void CreateWindowsPhotoViewerButton(Platform::HWND viewer, HandOverBundle hand_over,
                                    ProgramContent& content = Resources::Content());
// Destroys the button on the viewer's navigation bar, when there is one.
void DestroyWindowsPhotoViewerButton(Platform::HWND viewer);
// The first "Photos_NavigationBar" of the viewer's first "Photos_NavigationPane". Null when
// either is missing, logged at level 2 as "Photos_NavigationPane not found" or
// "Photos_NavigationBar not found".
Platform::HWND GetNavigationBar(Platform::HWND viewer);

class WindowsPhotoViewerButton {
 public:
  static constexpr const wchar_t* kClassName = L"WindowsPhotoViewerButton";
  static constexpr const wchar_t* kPlugin = L"Windows Photo Viewer";
  static constexpr int kSize = 25;
  // The first of the viewer's buttons stands here until it is moved aside.
  static constexpr int kViewerButtonX = 27;
  // Placement is tried again at this interval until it succeeds.
  static constexpr Platform::UINT kPlacementMilliseconds = 100;
  // How long a copy may take the viewer before the button stops waiting for it.
  static constexpr Platform::UINT kCopyMilliseconds = 5000;
  static constexpr Platform::UINT kRedrawMessage = Platform::WM_APP + 0x78;
  // The overlay colour the viewer's own picture would give, drawn without it.
  static constexpr std::uint32_t kFallbackOverlay = 0x42DAE5EE;

  // How the desktop draws the viewer's frame, in the order the tests run.
  enum DisplayStyle { kComposed = 0, kThemed = 1, kClassic = 2, kHighContrast = 3 };
  // Composition first (raises as Win32::DwmIsCompositionEnabled does), then high contrast, then
  // a visual style; classic when none applies or the visual style cannot be read.
  static DisplayStyle GetDisplayStyle();
  // 0xAARRGGBB: transparent when composed, opaque black in high contrast, otherwise the system
  // colour of the viewer's caption (active when `viewer` is the foreground window) or of button
  // faces.
  static std::uint32_t GetBackgroundColor(DisplayStyle style, Platform::HWND viewer);
  static std::uint32_t GetOverlayColor();

  WindowsPhotoViewerButton(Platform::HWND viewer, Platform::HWND bar, HandOverBundle hand_over,
                           ProgramContent& content);
  // Puts the viewer's buttons back where they were.
  ~WindowsPhotoViewerButton();
  WindowsPhotoViewerButton(const WindowsPhotoViewerButton&) = delete;
  WindowsPhotoViewerButton& operator=(const WindowsPhotoViewerButton&) = delete;

 private:
  Platform::LRESULT ProcessWindowMessage(Platform::HWND window, Platform::UINT message,
                                         Platform::WPARAM wParam, Platform::LPARAM lParam);
  void OnFinalMessage();
  void LoadButtons(ProgramContent& content);
  void Redraw();
  void OnTimer(Platform::UINT_PTR id);
  void OnPaint();
  void OnMouseMove();
  void OnLButtonUp();
  void OnKeyDown(Platform::WPARAM key);
  void OnKeyUp(Platform::WPARAM key);
  void Share();
  void SendCopyCommand();
  void SaveClipboard();
  void OnClipboardUpdate();
  void RestoreClipboard();
  // Stops waiting for the viewer's copy and forgets the saved clipboard.
  void EndCopy();

  bool created_ = false;
  Platform::HWND viewer_;
  Platform::HWND window_ = nullptr;
  bool hovered_ = false;
  bool pressed_ = false;
  bool double_clicked_ = false;
  // From the copy command until the viewer's copy arrives or the wait ends.
  bool copying_ = false;
  std::map<Platform::UINT, Platform::ClipboardData> saved_clipboard_;
  std::unique_ptr<Gdiplus::ArgbBitmap> picture_;
  HandOverBundle hand_over_;
};

}  // namespace Quillbeacon
