/*
 * Keeps the program's notification-area icon in step with sign-in, connection and upload state,
 * and turns the icon's clicks and menu into calls on Commands. Each Set method changes flags and
 * calls Update, which picks one icon and tip by a fixed priority. While a busy state is on, Update
 * also keeps a frame timer whose NextFrame calls Update again. The icon is added by
 * OnTaskbarCreated at construction, on one timed retry, or when the shell announces a new taskbar,
 * and added_ records whether the shell holds it. Loaded icon handles are kept in icons_ until
 * destruction.
 */
#include "Quillbeacon/UserExperience/TaskbarIcon.h"

#include <memory>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "Platform/Resources/Resources.h"
#include "Platform/Shell/NotifyArea.h"
#include "Platform/System/MachineFacts.h"
#include "Platform/Windowing/Input.h"
#include "Platform/Windowing/Menus.h"
#include "Platform/Windowing/WindowTree.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/PageInterface/Resources.h"

namespace Quillbeacon {

using namespace Platform;

namespace {

constexpr UINT kFirstIcon = 1000;  // the balloon's; then the states' icons up to 1017
constexpr UINT kSignedOutIcon = 1001;
constexpr UINT kSignedInIcon = 1002;
constexpr UINT kOfflineIcon = 1003;
constexpr UINT kSignedInOfflineIcon = 1004;
constexpr UINT kSigningInFrames = 1005;  // 2 frames
// The frames are consecutive ids: the 8 upload frames span 1007 to 1014, so the backup frames
// start at 1015.
constexpr UINT kUploadingFrames = 1007;  // 8 frames
constexpr UINT kBackingUpFrames = 1015;  // 3 frames
constexpr UINT kOfflineTip = 5002;
constexpr UINT kSignedOutTip = 5003;
constexpr UINT kSignedInTip = 5004;
constexpr UINT kSignedInOfflineTip = 5005;
constexpr UINT kSigningInTip = 5006;
constexpr UINT kMenu = 2000;
constexpr UINT kRetryMilliseconds = 30000;
constexpr UINT kFrameMilliseconds = 200;
// The items a signed-out user has no use for, and that a signed-in user gets enabled.
constexpr UINT kSignedInCommands[] = {TaskbarIcon::kSendPhotos, TaskbarIcon::kHistory,
                                      TaskbarIcon::kStatus, TaskbarIcon::kSentPhotos,
                                      TaskbarIcon::kSettings};

}  // namespace

TaskbarIcon::TaskbarIcon(Dispatch& dispatch, Commands& commands)
    : dispatch_(dispatch), commands_(commands), notify_icon_(dispatch.window(), kIconId) {
  // The shell broadcasts this named message when a taskbar starts, and the icon has to be added to
  // it anew.
  dispatch_.Register(L"TaskbarCreated", [this](UINT, WPARAM, LPARAM) -> LRESULT {
    OnNewTaskbar();
    return 0;
  });
  dispatch_.Register(kCallbackMessage,
                     [this](UINT, WPARAM, LPARAM lParam) { return OnTaskbarMessage(lParam); });
  // This is the first attempt. The timer set next gives one more attempt 30 seconds later, which
  // does nothing if this one worked.
  OnTaskbarCreated();
  retry_timer_ = dispatch_.SetTimer(kRetryMilliseconds, [this](UINT_PTR) { OnTaskbarCreated(); });
}

TaskbarIcon::~TaskbarIcon() {
  dispatch_.Unregister(kCallbackMessage);
  // RegisterWindowMessageW gives the same number for the same name each time, which is the number
  // unregistered here.
  dispatch_.Unregister(RegisterWindowMessageW(L"TaskbarCreated"));
  if (retry_timer_ != 0)
    dispatch_.KillTimer(retry_timer_);
  if (animation_timer_ != 0)
    dispatch_.KillTimer(animation_timer_);
  // The icon is taken out of the shell before the handles it shows are destroyed.
  notify_icon_.Delete();
  for (HICON icon : icons_) {
    if (icon != nullptr)
      DestroyIcon(icon);
  }
}

void TaskbarIcon::SetSigningIn() {
  signing_in_ = true;
  Update();
}

void TaskbarIcon::SetSignedIn() {
  signed_in_ = true;
  signing_in_ = false;
  Update();
}

void TaskbarIcon::SetSignedOut() {
  signed_in_ = false;
  signing_in_ = false;
  Update();
}

void TaskbarIcon::SetOffline() {
  offline_ = true;
  Update();
}

void TaskbarIcon::SetOnline() {
  offline_ = false;
  Update();
}

void TaskbarIcon::SetUploading() {
  uploading_ = true;
  backing_up_ = false;
  // Marks the status tip to be read again on the next busy Update, instead of on every frame.
  status_text_pending_ = true;
  Update();
}

void TaskbarIcon::SetBackingUp() {
  uploading_ = false;
  backing_up_ = true;
  status_text_pending_ = true;
  Update();
}

void TaskbarIcon::SetIdle() {
  uploading_ = false;
  backing_up_ = false;
  Update();
}

void TaskbarIcon::SetStatusTextSource(std::function<std::wstring()> source) {
  status_text_source_ = std::move(source);
}

void TaskbarIcon::OnTaskbarCreated() {
  // Killed on the first run, so the retry timer fires at most once.
  if (retry_timer_ != 0) {
    dispatch_.KillTimer(retry_timer_);
    retry_timer_ = 0;
  }
  if (added_)
    return;
  try {
    // The callback message and icon are set before Add, so the added icon has an image and sends
    // clicks.
    notify_icon_.SetCallbackMessage(kCallbackMessage);
    notify_icon_.SetIcon(Icon(kSignedOutIcon));
    notify_icon_.SetTip(Resources::LoadStringW(kSignedOutTip));
    notify_icon_.Add();
    added_ = true;
    try {
      notify_icon_.SetVersion(NOTIFYICON_VERSION);
      Update();
    } catch (...) {
      // A failure after the add takes the icon out again, so added_ ends up true only for a
      // complete icon.
      notify_icon_.Delete();
      throw;
    }
  } catch (const Exception& error) {
    ForgetAdd();
    QB_LOG(1) << L"Couldn't create taskbar icon because: " << error;
  } catch (const std::exception& error) {
    ForgetAdd();
    QB_LOG(1) << L"Couldn't create taskbar icon because: " << error;
  } catch (...) {
    ForgetAdd();
    QB_LOG(1) << L"Couldn't create taskbar icon.";
  }
}

// The record forgets the callback message and the icon it sent, so that the next add sends them
// again: a notification clears the record's changes even when it fails, and an icon added
// without them would have no image and send no clicks.
void TaskbarIcon::ForgetAdd() {
  notify_icon_.SetCallbackMessage(0);
  notify_icon_.SetIcon(nullptr);
  added_ = false;
}

// A new taskbar has none of the old one's icons: the icon is added to it even when it counts as
// added (an icon still there is taken out first, so it is never added twice).
void TaskbarIcon::OnNewTaskbar() {
  if (added_) {
    notify_icon_.Delete();
    ForgetAdd();
  }
  OnTaskbarCreated();
}

void TaskbarIcon::Update() {
  try {
    // Any busy state starts the one frame timer, and leaving all of them kills it; there is never
    // a second timer.
    const bool busy = signing_in_ || uploading_ || backing_up_;
    if (busy && animation_timer_ == 0) {
      animation_timer_ = dispatch_.SetTimer(kFrameMilliseconds, [this](UINT_PTR) { NextFrame(); });
    } else if (!busy && animation_timer_ != 0) {
      dispatch_.KillTimer(animation_timer_);
      animation_timer_ = 0;
    }
    // The priority is signed-in uploading, signed-in backing up, signed-in offline, signed in,
    // signing in, offline, then signed out.
    if (signed_in_ && uploading_) {
      ShowFrame(kUploadingFrames, 8);
      ShowStatusText();
    } else if (signed_in_ && backing_up_) {
      ShowFrame(kBackingUpFrames, 3);
      ShowStatusText();
    } else if (signed_in_ && offline_) {
      Show(kSignedInOfflineIcon, kSignedInOfflineTip);
    } else if (signed_in_) {
      Show(kSignedInIcon, kSignedInTip);
    } else if (signing_in_) {
      ShowFrame(kSigningInFrames, 2);
      // The signing-in tip is loaded on every frame, unlike the uploader's text, which is read
      // once.
      notify_icon_.SetTip(Resources::LoadStringW(kSigningInTip));
    } else if (offline_) {
      Show(kOfflineIcon, kOfflineTip);
    } else {
      Show(kSignedOutIcon, kSignedOutTip);
    }
    // Before the add, only the record changes; the later Add sends it.
    if (added_)
      notify_icon_.Modify();
  } catch (const Exception& error) {
    QB_LOG(1) << L"Couldn't update the taskbar icon because: '" << error << L"'";
  } catch (const std::exception& error) {
    QB_LOG(1) << L"Couldn't update the taskbar icon because: '" << error << L"'";
  }
}

// Read from the resources when first shown: a start shows one of them, and an hour of
// uploads rarely more than the animation's.
HICON TaskbarIcon::Icon(UINT icon) {
  // Indexed from kFirstIcon: the third backup frame, 1017, lands in slot 17.
  HICON& loaded = icons_[icon - kFirstIcon];
  if (loaded == nullptr)
    loaded = LoadIconW(GetResourceInstance(), icon);
  return loaded;
}

void TaskbarIcon::Show(UINT icon, UINT tip) {
  notify_icon_.SetIcon(Icon(icon));
  notify_icon_.SetTip(Resources::LoadStringW(tip));
}

// The frame counts on from whichever animation ran before, so it is taken within this one's
// frames: a change from uploading (8 frames) to backing up (3) must not run past its icons.
void TaskbarIcon::ShowFrame(UINT first_icon, std::uint32_t frames) {
  notify_icon_.SetIcon(Icon(first_icon + frame_ % frames));
}

// The uploader's status text, read once after each change to uploading or backing up.
void TaskbarIcon::ShowStatusText() {
  // Without a source, the pending mark stays, so the text is read at the first busy Update after a
  // source is set.
  if (status_text_pending_ && status_text_source_) {
    status_text_pending_ = false;
    notify_icon_.SetTip(status_text_source_());
  }
}

void TaskbarIcon::NextFrame() {
  // Wrapped to the running animation's frame count so frame_ stays small; ShowFrame's modulo still
  // covers a switch between animations.
  ++frame_;
  if (signing_in_)
    frame_ %= 2;
  else if (uploading_)
    frame_ %= 8;
  else if (backing_up_)
    frame_ %= 3;
  Update();
}

LRESULT TaskbarIcon::OnTaskbarMessage(LPARAM lParam) {
  try {
    switch (static_cast<UINT>(lParam)) {
      case WM_CONTEXTMENU:
      case WM_RBUTTONUP:
        OnContextMenu();
        break;
      case WM_LBUTTONUP:
      case NIN_SELECT:
      case NIN_KEYSELECT:
        // A click while offline also asks for an immediate connection check before the usual tray
        // action.
        if (offline_)
          commands_.CheckInternetNow();
        commands_.OnTrayClick();
        break;
      case NIN_BALLOONTIMEOUT:
        // A balloon that timed out forgets its click action, so a later click cannot run it.
        balloon_click_ = nullptr;
        break;
      case NIN_BALLOONUSERCLICK:
        if (balloon_click_) {
          const std::function<void()> click = balloon_click_;  // it may show another balloon
          click();
        }
        break;
      default:
        break;
    }
  } catch (const Exception& error) {
    QB_LOG(1) << L"Couldn't handle taskbar message because: " << error;
  } catch (const std::exception& error) {
    QB_LOG(1) << L"Couldn't handle taskbar message because: " << error;
  }
  return 0;
}

void TaskbarIcon::SetFocus() {
  try {
    notify_icon_.SetFocus();
  } catch (const std::exception&) {
    // The focus is a courtesy to the shell; the raise has logged it.
  }
}

void TaskbarIcon::OnContextMenu() {
  // Owned with DestroyMenu as the deleter, so every return frees the loaded menu.
  const std::unique_ptr<MenuObject, bool (*)(HMENU)> menu(LoadMenuW(GetResourceInstance(), kMenu),
                                                          DestroyMenu);
  if (!menu) {
    QB_LOG(1) << L"couldn't load menu.  "
              << GetErrorMessage(static_cast<std::int32_t>(GetLastError()));
    SetFocus();
    return;
  }
  if (offline_)
    commands_.CheckInternetNow();
  const HMENU popup = GetSubMenu(menu.get(), 0);
  // Signing in already shapes the menu like signed in, but the items are enabled only once signed
  // in.
  if (signed_in_ || signing_in_) {
    SetMenuDefaultItem(popup, kSendPhotos, 0);
    RemoveMenu(popup, kSignIn, MF_BYCOMMAND);
  } else {
    for (const UINT command : kSignedInCommands)
      RemoveMenu(popup, command, MF_BYCOMMAND);
    if (offline_) {
      RemoveMenu(popup, kSignIn, MF_BYCOMMAND);
      // Whatever item then stands first is removed by position, and Support becomes the default.
      RemoveMenu(popup, 0, MF_BYPOSITION);
      SetMenuDefaultItem(popup, kSupport, 0);
    } else {
      SetMenuDefaultItem(popup, kSignIn, 0);
    }
  }
  if (signed_in_) {
    for (const UINT command : kSignedInCommands)
      EnableMenuItem(popup, command, MF_BYCOMMAND | MF_ENABLED);
  }
  // The owner window comes to the front first, so the menu closes when the user clicks elsewhere.
  SetForegroundWindow(dispatch_.window());
  POINT point;
  GetCursorPos(&point);
  // TPM_RETURNCMD returns the chosen item instead of posting it. A 0 means cancel or failure, told
  // apart by GetLastError.
  const int command =
      TrackPopupMenuEx(popup, TPM_RETURNCMD, point.x, point.y, dispatch_.window(), nullptr);
  if (command == 0) {
    if (const DWORD error = GetLastError(); error != ERROR_SUCCESS)
      QB_LOG(1) << GetErrorMessage(static_cast<std::int32_t>(error));
    else
      QB_LOG(3) << L"The user canceled.";
  }
  switch (command) {
    case kSignIn:
      commands_.ShowLogin();
      break;
    case kSendPhotos:
      commands_.ShowSendWindow();
      break;
    case kHistory:
      commands_.ShowHistory();
      break;
    case kStatus:
      commands_.ShowStatus();
      break;
    case kSentPhotos:
      commands_.ShowSentPhotos();
      break;
    case kAbout:
      commands_.ShowAbout();
      break;
    case kSettings:
      commands_.ShowSettings();
      break;
    case kSupport:
      commands_.ShowSupport();
      break;
    case kExit:
      QB_LOG(1) << L"Exiting - User Initiated";
      commands_.Exit();
      SetFocus();
      break;
    default:
      // Any other result, including a cancel, hands the focus back to the icon.
      SetFocus();
      break;
  }
}

void TaskbarIcon::ShowBalloon(const std::wstring& text, const std::wstring& title, UINT timeout,
                              DWORD flags, std::function<void()> click) {
  // No balloon is shown for an icon the shell doesn't hold, and its click action is not stored.
  if (!added_)
    return;
  NOTIFYICONDATAW data;
  data.cbSize = kNotifyIconDataSize;
  data.hWnd = dispatch_.window();
  data.uID = kIconId;
  data.uFlags = NIF_INFO;
  data.uTimeout = timeout;
  data.dwInfoFlags = flags;
  CopyNotifyIconText(text, data.szInfo, std::size(data.szInfo));
  CopyNotifyIconText(title, data.szInfoTitle, std::size(data.szInfoTitle));
  // Only NIIF_USER balloons get the program's balloon icon: as a large icon from major version 6
  // on, otherwise in the plain icon field.
  if (flags == NIIF_USER) {
    if (GetWindowsVersion().major >= 6) {
      data.dwInfoFlags |= NIIF_LARGE_ICON;
      data.hBalloonIcon = Icon(kFirstIcon);
    } else {
      data.hIcon = Icon(kFirstIcon);
    }
  }
  // Replaces any earlier balloon's click action.
  balloon_click_ = std::move(click);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

}  // namespace Quillbeacon
