#include "Quillbeacon/UserExperience.h"

#include "LibWin32/RegistryKey.h"
#include "Quillbeacon/SystemData.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Quillbeacon/UserExperience/PageWindows.h"
#include "Quillbeacon/UserExperienceParts.h"

namespace Quillbeacon {

namespace {

constexpr Platform::UINT kFirstWindowDelayMilliseconds = 100;
constexpr const wchar_t* kPluginsKey = L"Software\\Quillbeacon\\Plugins";
constexpr Platform::DWORD kPluginModeDone = 3;

// Reads the start's plug-in mode and marks the step as done. Any registry failure counts as
// mode 0.
Platform::DWORD TakePluginMode() {
  Platform::DWORD mode = 0;
  try {
    RegistryKey key;
    key.CreateKey(Platform::HKEY_CURRENT_USER, kPluginsKey,
                  Platform::KEY_READ | Platform::KEY_WRITE);
    try {
      mode = key.GetDwordValue(L"mode");
    } catch (const std::exception&) {
      mode = 0;
    }
    key.SetDwordValue(L"mode", kPluginModeDone);
  } catch (const std::exception&) {
  }
  return mode;
}

}  // namespace

using detail::PluginInstaller;

// ---------------------------------------------------------------------------------------------
// Start and sign-in

void UserExperience::Start(Service& service) {
  const Platform::DWORD mode = TakePluginMode();
  if (mode < kPluginModeDone) {
    std::shared_ptr<PluginInstall> plugins = PluginInstaller();
    bool newer = false;
    try {
      newer = plugins && plugins->HasNewVersions(0, true);
    } catch (const std::exception& error) {
      QB_LOG(1) << L"Couldn't look for newer plug-ins, e:" << error;
    }
    if (newer) {
      if (mode == 1) {
        // The plug-in page instead of signing in; closing it goes on as a click on the icon.
        OpenLater([](UserExperience& self) { self.OpenWindow(self.plugins_); });
        return;
      }
      plugins->SilentInstall();
    }
  }
  std::wstring email;
  std::wstring token;
  if (Config::LoadCredentials(email, token)) {
    service.Authorize(email, token);
    return;
  }
  OpenLater([](UserExperience& self) { self.OpenWindow(self.connect_); });
}

void UserExperience::OpenLater(std::function<void(UserExperience&)> open) {
  if (dispatch_ == nullptr)
    return;
  // Called while the application is being built: the browser is forked only once the message
  // loop runs, so that the program is ready without waiting for it.
  dispatch_->Post(weak_factory_.GetWeakRef(), [open = std::move(open)](UserExperience& self) {
    // The browser comes up meanwhile.
    if (self.engine_)
      self.engine_->Start();
    self.dispatch_->SetOneShotTimer(kFirstWindowDelayMilliseconds, self.weak_factory_.GetWeakRef(),
                                    [open](UserExperience& me, Platform::UINT_PTR) { open(me); });
  });
}

void UserExperience::OnAuthorizing() {
  authorising_ = true;
  QB_LOG(3) << L"Signing in.";
  if (tray_)
    tray_->SetSigningIn();
}

void UserExperience::OnAuthorized() {
  authorised_ = true;
  QB_LOG(3) << L"Signed in.";
  if (tray_)
    tray_->SetSignedIn();
  CloseWindow(connect_);
  Application* application = Application::Get();
  std::shared_ptr<UserSession> session =
      application != nullptr ? application->GetUserSession() : nullptr;
  if (session) {
    std::wstring tips;
    if (!session->preferences().Get(L"show_tips", tips)) {
      session->preferences().Set(L"show_tips", L"no");
      send_pending_ = false;
      if (PixparcelWindow* send = OpenSendWindow(SendWindowMode{2}))
        send->ShowTips();
    } else if (send_pending_) {
      send_pending_ = false;
      if (PixparcelWindow* send = OpenSendWindow(SendWindowMode{0}))
        send->Init();
    }
  }
  if (std::shared_ptr<PluginInstall> plugins = PluginInstaller())
    plugins->ShowToast();
}

void UserExperience::OnLogout() {
  authorising_ = false;
  authorised_ = false;
  QB_LOG(3) << L"Signed out.";
  CloseWindow(send_);
  send_window_open_ = false;
  if (tray_)
    tray_->SetSignedOut();
  if (send_pending_) {
    send_pending_ = false;
    if (!offline_ && dispatch_ != nullptr)
      OpenWindow(connect_);
  }
}

void UserExperience::ConnectFailed(int status) {
  QB_LOG(3) << L"Sign-in failed: HTTP " << status;
  if (connect_)
    connect_->ConnectFailed(status);
}

void UserExperience::ShowVerify() {
  QB_LOG(3) << L"Waiting for the new user to confirm the e-mail address.";
  if (connect_)
    connect_->ShowVerify();
}

void UserExperience::NewUserFailed(int status, const std::wstring& text) {
  // The answer text is the service's, about the page's input: it is for the page, not the log.
  QB_LOG(3) << L"Sign-up failed: HTTP " << status;
  if (connect_)
    connect_->NewUserFailed(status, text);
}

void UserExperience::ShowLogin() {
  QB_LOG(3) << L"The sign-in page is wanted.";
  if (dispatch_ == nullptr)
    return;
  if (!connect_) {
    OpenWindow(connect_);
    return;
  }
  connect_->ShowLogin();
  OpenWindow(connect_);  // restored when minimised, and to the front
}

// ---------------------------------------------------------------------------------------------
// Connection state

void UserExperience::OnInternetDisconnected() {
  if (!authorised_) {
    // Companion data waiting for a sign-in is dropped.
    PixparcelWindow::ClearQueuedBundles();
    PixparcelWindow::ClearQueuedGroups();
  }
  offline_ = true;
  QB_LOG(3) << L"Offline.";
  if (tray_)
    tray_->SetOffline();
}

void UserExperience::OnInternetConnected() {
  offline_ = false;
  QB_LOG(3) << L"Online.";
  if (tray_)
    tray_->SetOnline();
}

}  // namespace Quillbeacon
