#pragma once
// The program's icon in the notification area. Its icon and tip show whether the user is signed
// out, signing in, signed in, offline, uploading photos or backing up full-size originals, the
// busy states animated; a click and its context menu reach the user interface's commands; and
// it shows the balloons the user experience asks for. The icons (1000-1017), the tips
// (5002-5006) and the menu (2000) come from the resource module.
//
// The icon is added when the object is built, or by one retry 30 s later, or when the
// notification area announces a new taskbar ("TaskbarCreated"), which has none of the old one's
// icons. Failures are logged and never leave the object.
//
// UI thread only: its owner calls it there, and its message handlers and timers run on
// Dispatch's window.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "LibWin32/ShellNotifyIcon.h"
#include "Platform/Windowing/Icons.h"
#include "Platform/Windowing/Windowing.h"

namespace Quillbeacon {

class Dispatch;

class TaskbarIcon {
 public:
  // What the icon asks of the user interface; the user experience controller answers.
  class Commands {
   public:
    virtual ~Commands() = default;
    virtual void OnTrayClick() = 0;
    // An immediate connectivity check, asked for before a click or the menu while offline.
    virtual void CheckInternetNow() = 0;
    virtual void ShowLogin() = 0;
    virtual void ShowSendWindow() = 0;
    virtual void ShowHistory() = 0;
    virtual void ShowStatus() = 0;
    virtual void ShowSentPhotos() = 0;
    virtual void ShowAbout() = 0;
    virtual void ShowSettings() = 0;
    virtual void ShowSupport() = 0;
    virtual void Exit() = 0;
  };

  // The icon's callback message, its id with Dispatch's window, and the commands of its menu.
  static constexpr Platform::UINT kCallbackMessage = Platform::WM_USER + 4;
  static constexpr Platform::UINT kIconId = 1;
  enum Command : Platform::UINT {
    kSignIn = 3000,
    kSendPhotos = 3001,
    kHistory = 3002,
    kStatus = 3003,
    kSentPhotos = 3004,
    kAbout = 3005,
    kSettings = 3006,
    kSupport = 3007,
    kExit = 3008,
  };

  TaskbarIcon(Dispatch& dispatch, Commands& commands);
  // Takes the icon out of the notification area (a failure is only logged).
  ~TaskbarIcon();
  TaskbarIcon(const TaskbarIcon&) = delete;
  TaskbarIcon& operator=(const TaskbarIcon&) = delete;

  // The state the icon shows; each is followed by Update.
  void SetSigningIn();
  void SetSignedIn();
  void SetSignedOut();
  void SetOffline();
  void SetOnline();
  // Uploading and backing up exclude each other, and read the status text afresh.
  void SetUploading();
  void SetBackingUp();
  void SetIdle();

  // What gives the tip while uploading or backing up; empty: none.
  void SetStatusTextSource(std::function<std::wstring()> source);

  // Shows a balloon when the icon is added: the text is cut to 255 UTF-16 units, the title to
  // 63; `flags` are the NIIF_ flags (NIIF_USER shows icon 1000). `click` runs when the user
  // clicks the balloon, until another balloon replaces it or the balloon times out.
  void ShowBalloon(const std::wstring& text, const std::wstring& title, Platform::UINT timeout,
                   Platform::DWORD flags, std::function<void()> click);

  // Shows the state: the icon and tip of the first rule that applies, sent when added; the
  // animation timer runs exactly while a busy state is set.
  void Update();
  // Every 200 ms while animating: the next frame of the busy state's animation.
  void NextFrame();
  // Adds the icon unless it is added; kills the retry timer.
  void OnTaskbarCreated();
  // The icon's callback message: clicks, the context menu and the balloon's events. Always 0.
  Platform::LRESULT OnTaskbarMessage(Platform::LPARAM lParam);
  // Shows the menu for the state and runs the command chosen.
  void OnContextMenu();

 private:
  void OnNewTaskbar();
  void ForgetAdd();
  void Show(Platform::UINT icon, Platform::UINT tip);
  void ShowFrame(Platform::UINT first_icon, std::uint32_t frames);
  Platform::HICON Icon(Platform::UINT icon);
  void ShowStatusText();
  void SetFocus();

  Dispatch& dispatch_;
  Commands& commands_;
  ShellNotifyIcon notify_icon_;
  bool added_ = false;
  std::array<Platform::HICON, 18> icons_{};  // from kFirstIcon on, each once it is shown
  std::uint32_t frame_ = 0;
  bool signed_in_ = false;
  bool signing_in_ = false;
  bool offline_ = false;
  bool uploading_ = false;
  bool backing_up_ = false;
  bool status_text_pending_ = true;
  std::function<std::wstring()> status_text_source_;
  std::function<void()> balloon_click_;
  Platform::UINT_PTR retry_timer_ = 0;
  Platform::UINT_PTR animation_timer_ = 0;
};

}  // namespace Quillbeacon
