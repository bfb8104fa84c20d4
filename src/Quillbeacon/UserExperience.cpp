#include "Quillbeacon/UserExperience.h"

#include <cstdlib>
#include <sstream>
#include <string_view>
#include <utility>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibInternet/Internet.h"
#include "LibPlugin/Config.h"
#include "LibPlugin/PluginCommon.h"
#include "LibSystem/ClientDescription.h"
#include "LibThread/UiThread.h"
#include "LibWin32/RegistryKey.h"
#include "Platform/Chromium/ChromiumBrowser.h"
#include "Platform/Resources/Resources.h"
#include "Platform/Shell/NotifyArea.h"
#include "Platform/Windowing/WindowTree.h"
#include "Quillbeacon/AppWindowScanner.h"
#include "Quillbeacon/Application.h"
#include "Quillbeacon/CurrentUser.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/PageInterface/SchemeHandler.h"
#include "Quillbeacon/PageInterface/ScriptExtension.h"
#include "Quillbeacon/PluginInstall.h"
#include "Quillbeacon/Service.h"
#include "Quillbeacon/SystemData.h"
#include "Quillbeacon/UserData/PreferencesTable.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Quillbeacon/UserExperience/PageEngine.h"
#include "Quillbeacon/UserExperience/PageWindows.h"
#include "Quillbeacon/UserExperience/PhotoList.h"
#include "Quillbeacon/UserExperience/WindowsPhotoViewerButton.h"

namespace Quillbeacon {

namespace {

constexpr Platform::UINT kBalloonMilliseconds = 10000;
constexpr Platform::UINT kFirstWindowDelayMilliseconds = 100;
constexpr Platform::UINT kProgramIcon = 1000;
constexpr const wchar_t* kPluginsKey = L"Software\\Quillbeacon\\Plugins";
constexpr Platform::DWORD kPluginModeDone = 3;
constexpr Platform::DWORD kMinimized = 0x20000000;  // WS_MINIMIZE

// "scheme://host:port" of a URL, which the engine lets the windows see requests to.
std::wstring OriginOf(const std::wstring& url) {
  const std::size_t scheme = url.find(L"://");
  if (scheme == std::wstring::npos)
    return url;
  const std::size_t path = url.find(L'/', scheme + 3);
  return path == std::wstring::npos ? url : url.substr(0, path);
}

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

std::shared_ptr<PluginInstall> PluginInstaller() {
  Application* application = Application::Get();
  return application != nullptr ? application->system_data().plugin_install() : nullptr;
}

Service* RunningService() {
  Application* application = Application::Get();
  return application != nullptr ? application->service() : nullptr;
}

}  // namespace

std::shared_ptr<Platform::BrowserRuntime> UserExperience::StartChromium(
    const Environment& environment) {
  Platform::ChromiumBrowserOptions options;
  if (const char* program = std::getenv("QUILLBEACON_CHROMIUM"); program != nullptr && *program)
    options.program = program;
  options.profile_folder = environment.configuration().data_folder() / "Browser";
  // The desktop shows the windows as the program's, not the browser's.
  options.window_class = "Quillbeacon";
  options.observed_origins = {OriginOf(environment.configuration().service_url())};
  return std::make_shared<Platform::ChromiumBrowserRuntime>(std::move(options));
}

UserExperience::UserExperience(Dispatch& dispatch, AppWindowScanner& viewers,
                               const Environment& environment,
                               const BrowserRuntimeFactory& make_runtime)
    : dispatch_(&dispatch), environment_(environment) {
  // A runtime already in place (one a test brings) is its owner's to set up, step and end.
  // Ours starts when the first window is wanted and ends a while after the last one closes.
  if (!Platform::CurrentBrowserRuntime()) {
    engine_ = std::make_unique<PageEngine>(
        dispatch, [this, make_runtime] { return make_runtime(environment_); },
        [] {
          install_javascript_api(Application::GetPageHost());
          RegisterClientScheme(Application::GetPageHost());
        },
        [this](const std::exception& error) {
          // A browser that died takes its windows along; the program runs on without them.
          QB_LOG(1) << L"The page engine failed, e:" << error;
          EngineGone();
        });
  }
  program_icon_ = Platform::LoadIconW(Platform::GetResourceInstance(), kProgramIcon);

  dispatch.Register(
      L"Quillbeacon-WM_EXIT",
      [this](Platform::UINT, Platform::WPARAM, Platform::LPARAM) -> Platform::LRESULT {
        OnExitQuillbeacon();
        return 0;
      });
  dispatch.Register(Platform::WM_COPYDATA,
                    [this](Platform::UINT, Platform::WPARAM, Platform::LPARAM lParam) {
                      return OnCopyData(*reinterpret_cast<const Platform::COPYDATASTRUCT*>(lParam));
                    });
  dispatch.Register(
      Platform::WM_QUERYENDSESSION,
      [](Platform::UINT, Platform::WPARAM, Platform::LPARAM) -> Platform::LRESULT { return 1; });
  dispatch.Register(
      Platform::WM_ENDSESSION,
      [this](Platform::UINT, Platform::WPARAM, Platform::LPARAM lParam) -> Platform::LRESULT {
        OnEndSession(lParam);
        return 0;
      });

  CreateTrayIcon(dispatch);
  WatchPhotoViewers(viewers);
}

void UserExperience::CreateTrayIcon(Dispatch& dispatch) {
  tray_ = std::make_unique<TaskbarIcon>(dispatch, *this);
  tray_->SetStatusTextSource(status_text_);
  if (authorised_)
    tray_->SetSignedIn();
  else if (authorising_)
    tray_->SetSigningIn();
  if (offline_)
    tray_->SetOffline();
}

void UserExperience::WatchPhotoViewers(AppWindowScanner& scanner, ProgramContent& content) {
  viewer_watch_ = &scanner;
  for (AppWindowList* list : scanner.lists()) {
    list->on_open = [this, &content](Platform::HWND viewer) {
      CreateWindowsPhotoViewerButton(
          viewer, [this](const json::Object& bundle) { ShareFromPhotoViewer(bundle); }, content);
    };
    list->on_close = nullptr;  // the button goes with its viewer
    for (Platform::HWND viewer : list->windows())
      list->on_open(viewer);
  }
}

UserExperience::~UserExperience() {
  weak_factory_.Invalidate();
  CloseWindow(about_);
  CloseWindow(connect_);
  CloseWindow(error_);
  CloseWindow(plugins_);
  CloseWindow(status_);
  CloseWindow(support_);
  // Every exit path signs out first, which closes it; a send window left over goes too.
  CloseWindow(send_);
  send_window_open_ = false;
  if (viewer_watch_ != nullptr) {
    for (AppWindowList* list : viewer_watch_->lists()) {
      list->on_open = nullptr;
      for (Platform::HWND viewer : list->windows())
        DestroyWindowsPhotoViewerButton(viewer);
    }
  }
  tray_.reset();
  if (dispatch_ == nullptr)
    return;  // an observer alone
  for (Platform::UINT message :
       {Platform::WM_COPYDATA, Platform::WM_QUERYENDSESSION, Platform::WM_ENDSESSION}) {
    dispatch_->Unregister(message);
  }
  dispatch_->Unregister(Platform::RegisterWindowMessageW(L"Quillbeacon-WM_EXIT"));
  Resources::Term();
  engine_.reset();
  if (program_icon_ != nullptr)
    Platform::DestroyIcon(program_icon_);
}

// ---------------------------------------------------------------------------------------------
// Windows

template <typename Window, typename... Arguments>
Window* UserExperience::OpenWindow(std::shared_ptr<Window>& slot, Arguments&&... arguments) {
  if (!slot) {
    // Started here when it does not run; a failed start is logged.
    if (engine_ && !engine_->Start())
      return nullptr;
    std::shared_ptr<Window> made;
    try {
      made = BasicCefWindow::Open<Window>(nullptr, static_cast<PageWindowContext&>(*this),
                                          std::forward<Arguments>(arguments)...);
    } catch (const std::exception& error) {
      // Without its window the request goes unanswered; the program goes on.
      QB_LOG(1) << L"Couldn't open a window, e:" << error;
      return nullptr;
    }
    Window* raw = made.get();
    made->SetOnClose([weak = weak_factory_.GetWeakRef(), slot = &slot, raw] {
      weak.Run([&](UserExperience& self) {
        if (slot->get() != raw)
          return;
        slot->reset();
        if (static_cast<void*>(slot) == static_cast<void*>(&self.send_))
          self.send_window_open_ = false;
      });
    });
    slot = std::move(made);
  }
  if (std::shared_ptr<Platform::BrowserHost> browser = slot->browser()) {
    auto window = static_cast<Platform::HWND>(browser->GetWindowHandle());
    if (window != nullptr && (Platform::GetWindowStyle(window) & kMinimized) != 0)
      Platform::ShowWindow(window, Platform::SW_SHOWNORMAL);
    browser->ActivateWindow();
  }
  return slot.get();
}

PixparcelWindow* UserExperience::OpenSendWindow(SendWindowMode mode) {
  PixparcelWindow* window = OpenWindow(send_, static_cast<SendWindowContext&>(*this), mode);
  send_window_open_ = send_ != nullptr;
  return window;
}

template <typename Window>
void UserExperience::CloseWindow(std::shared_ptr<Window>& slot) {
  // The slot lets go at once, so nothing reaches a window that is on its way out.
  std::shared_ptr<Window> window = std::exchange(slot, nullptr);
  if (window) {
    if (std::shared_ptr<Platform::BrowserHost> browser = window->browser())
      browser->CloseBrowser();
  }
}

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
  // The browser comes up meanwhile.
  if (engine_)
    engine_->Start();
  dispatch_->SetOneShotTimer(
      kFirstWindowDelayMilliseconds, weak_factory_.GetWeakRef(),
      [open = std::move(open)](UserExperience& self, Platform::UINT_PTR) { open(self); });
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

// ---------------------------------------------------------------------------------------------
// Progress and notices

void UserExperience::OnUiThread(std::function<void(UserExperience&)> function) {
  if (IsUiThread()) {
    function(*this);
    return;
  }
  Application::PostToUiThread([function = std::move(function)](Application& application) {
    if (application.user_experience() != nullptr)
      function(*application.user_experience());
  });
}

void UserExperience::OnUploadProgress(const std::wstring& bundle_guid, int pending_photos) {
  OnUiThread([bundle_guid, pending_photos](UserExperience& self) {
    QB_LOG(3) << L"Sending bundle " << LogExcerpt(bundle_guid) << L", photos left: "
              << pending_photos;
    if (self.status_)
      self.status_->OnUploadProgress(bundle_guid, pending_photos);
    if (self.tray_)
      self.tray_->SetUploading();
  });
}

void UserExperience::OnBackingUp() {
  OnUiThread([](UserExperience& self) {
    QB_LOG(3) << L"Backing up full-size photos.";
    if (self.tray_)
      self.tray_->SetBackingUp();
  });
}

void UserExperience::OnUploadsIdle() {
  OnUiThread([](UserExperience& self) {
    QB_LOG(3) << L"Uploads idle.";
    if (self.tray_)
      self.tray_->SetIdle();
  });
}

void UserExperience::OnUploadFinished() {
  OnUiThread([](UserExperience& self) {
    QB_LOG(3) << L"Every bundle sent.";
    if (self.status_)
      self.status_->OnUploadFinished();
  });
}

void UserExperience::OnProgressError(const std::wstring& bundle_guid) {
  OnUiThread([bundle_guid](UserExperience& self) {
    QB_LOG(3) << L"A task of bundle " << LogExcerpt(bundle_guid) << L" failed.";
    if (self.status_)
      self.status_->OnProgressError(bundle_guid);
  });
}

void UserExperience::ShowBalloon(const std::wstring& bundle_guid, const std::wstring& text) {
  OnUiThread([bundle_guid, text](UserExperience& self) {
    // The text repeats the user's own message: it is for the user, not the log.
    QB_LOG(3) << L"Balloon for bundle " << LogExcerpt(bundle_guid);
    if (self.tray_) {
      self.tray_->ShowBalloon(text, L"Quillbeacon", kBalloonMilliseconds, Platform::NIIF_USER,
                              [&self] { self.ShowHistory(); });
    }
  });
}

void UserExperience::ShowPhotoTooBig(const std::wstring& url, std::uint64_t size) {
  OnUiThread([url, size](UserExperience& self) {
    QB_LOG(3) << L"Photo too big: '" << UrlForLog(url) << L"', size=" << size;
    if (self.tray_) {
      self.tray_->ShowBalloon(FileName(url),
                              L"The following file was not shared due to our 20MB limitation",
                              kBalloonMilliseconds, Platform::NIIF_WARNING, nullptr);
    }
  });
}

void UserExperience::HandleError(const std::wstring& photo_id, const std::wstring& url,
                                 std::uint64_t size) {
  OnUiThread([photo_id, url, size](UserExperience& self) {
    QB_LOG(3) << L"Photo refused for its size, id:" << photo_id << L", url:'" << UrlForLog(url)
              << L"', size=" << size;
    if (self.send_)
      self.send_->HandleError(photo_id, url, L"too_big");
  });
}

void UserExperience::ShowPluginUpdatesBalloon() {
  OnUiThread([](UserExperience& self) {
    if (!self.tray_)
      return;
    self.tray_->ShowBalloon(
        L"New or updated plug-ins are available for Quillbeacon.\n\nClick here to review and "
        L"install",
        L"Updates Available", kBalloonMilliseconds, Platform::NIIF_USER, [&self] {
          if (PixparcelWindow* send = self.OpenSendWindow(SendWindowMode{5}))
            send->ShowPluginSettings();
        });
  });
}

void UserExperience::SetStatusTextFunction(std::function<std::wstring()> function) {
  OnUiThread([function = std::move(function)](UserExperience& self) {
    self.status_text_ = function;
    if (self.tray_)
      self.tray_->SetStatusTextSource(self.status_text_);
  });
}

std::wstring UserExperience::LoadStatusString(std::uint32_t id) {
  return Resources::LoadStringW(id);
}

std::wstring UserExperience::StatusText() const {
  return status_text_ ? status_text_() : std::wstring();
}

// ---------------------------------------------------------------------------------------------
// Commands

void UserExperience::OnTrayClick() {
  if (authorised_) {
    if (PixparcelWindow* send = OpenSendWindow(SendWindowMode{1}))
      send->Init();
  } else if (offline_) {
    OpenWindow(error_);
  } else if (!authorising_) {
    send_pending_ = true;
    OpenWindow(connect_);
  }
}

void UserExperience::CheckInternetNow() {
  Application* application = Application::Get();
  if (application != nullptr && application->service() != nullptr)
    application->CheckInternetNow();
}

void UserExperience::ShowSendWindow() {
  if (PixparcelWindow* send = OpenSendWindow(SendWindowMode{0}))
    send->Init();
}

void UserExperience::ShowHistory() {
  if (PixparcelWindow* send = OpenSendWindow(SendWindowMode{4}))
    send->ShowHistory();
}

void UserExperience::ShowSettings() {
  if (PixparcelWindow* send = OpenSendWindow(SendWindowMode{3}))
    send->ShowGeneralSettings();
}

void UserExperience::ShowSentPhotos() {
  if (!OpenBrowserSession(L"/?filter=sent"))
    QB_LOG(2) << L"Couldn't open the page of sent photos.";
}

void UserExperience::ShowStatus() {
  OnUiThread([](UserExperience& self) {
    QB_LOG(3) << L"The status window is wanted.";
    if (self.dispatch_ != nullptr)
      if (StatusWindow* status = self.OpenWindow(self.status_))
        status->LoadBundles();
  });
}

void UserExperience::ShowAbout() {
  OpenWindow(about_);
}

void UserExperience::ShowSupport() {
  OpenWindow(support_);
}

void UserExperience::Exit() {
  if (Service* service = RunningService())
    service->Stop();
  Platform::PostQuitMessage(0);
}

void UserExperience::RunScriptInSendWindow(const std::wstring& script) {
  if (!send_)
    return;
  if (std::shared_ptr<Platform::BrowserFrame> frame = send_->GetMainFrame())
    frame->ExecuteJavaScript(script, L"", 0);
}

// ---------------------------------------------------------------------------------------------
// Companion data and ending

Platform::LRESULT UserExperience::OnCopyData(const Platform::COPYDATASTRUCT& data) {
  if (data.dwData != kBundleKind && data.dwData != kGroupKind) {
    QB_LOG(3) << L"Unrecognized WM_COPYDATA message received and ignored.";
    return kDataRefused;
  }
  try {
    // UTF-16LE units, no terminator; an odd last byte is not part of the text.
    const std::size_t units = data.cbData / 2;
    const std::string bytes(static_cast<const char*>(data.lpData), units * 2);
    return OnDataReceived(data.dwData, FromUtf16Le(bytes));
  } catch (const Exception& error) {
    QB_LOG(1) << L"Exception raised processing received data, e:" << error;
  } catch (const std::exception& error) {
    QB_LOG(1) << L"std::exception raised processing received data, e:" << error;
  }
  return kDataRefused;
}

bool UserExperience::CanOpenWindows() {
  if (engine_gone_)
    return false;
  return engine_ ? engine_->Start() : Platform::CurrentBrowserRuntime() != nullptr;
}

void UserExperience::EngineGone() {
  engine_gone_ = true;
  // No send window will ever take what waits for one.
  const std::size_t waiting =
      PixparcelWindow::queued_bundles().size() + PixparcelWindow::queued_groups().size();
  PixparcelWindow::ClearQueuedBundles();
  PixparcelWindow::ClearQueuedGroups();
  if (waiting > 0)
    QB_LOG(1) << L"Received data dropped: " << waiting << L" texts waited for a send window.";
}

Platform::LRESULT UserExperience::OnDataReceived(std::uintptr_t kind, const std::wstring& text) {
  if (!authorised_ && offline_) {
    QB_LOG(2) << L"Received data dropped: nobody is signed in and there is no connection.";
    return kDataRefused;
  }
  if (!CanOpenWindows()) {
    QB_LOG(2) << L"Received data refused: the page engine cannot open windows.";
    return kDataRefused;
  }
  try {
    // A window that cannot open leaves the data queued for the next send window.
    if (authorised_) {
      if (PixparcelWindow* send = OpenSendWindow(SendWindowMode{0}))
        send->Init();
    } else if (!authorising_) {
      OpenWindow(connect_);
    }
    if (send_) {
      if (kind == kBundleKind)
        send_->AddToBundle(text);
      else
        send_->AddGroup(text);
    } else {
      // Waits for the send window that opens after the sign-in.
      send_pending_ = true;
      if (kind == kBundleKind) {
        // Refused now, while the sender can still hear it, rather than dropped at the merge.
        json::Parse(text);
        PixparcelWindow::QueueBundle(text);
      } else {
        PixparcelWindow::QueueGroup(text);
      }
    }
    return kDataTaken;
  } catch (const Exception& error) {
    QB_LOG(1) << L"Exception raised processing received data, e:" << error;
  } catch (const std::exception& error) {
    QB_LOG(1) << L"std::exception raised processing received data, e:" << error;
  }
  return kDataRefused;
}

void UserExperience::ShareFromPhotoViewer(const json::Object& bundle) {
  OnDataReceived(kBundleKind, json::ToString(bundle));
}

void UserExperience::OnEndSession(Platform::LPARAM reason) {
  QB_LOG(1) << L"Exiting - End Session. Reason: " << static_cast<std::uint64_t>(reason);
  Exit();
  CloseDebugLog();
}

void UserExperience::OnExitQuillbeacon() {
  QB_LOG(1) << L"Exiting - Service Request";
  Exit();
}

// ---------------------------------------------------------------------------------------------
// What the page windows ask

std::wstring UserExperience::ServiceUrl() {
  return environment_.configuration().service_url();
}

std::wstring UserExperience::UserHeader() {
  return MakeUserHeader();
}

std::wstring UserExperience::BrowserSessionUrl(const std::wstring& target) {
  return MakeBrowserSessionUrl(target);
}

std::wstring UserExperience::ClientId() {
  return System::client_id();
}

std::filesystem::path UserExperience::ProgramFolder() {
  return environment_.configuration().program_folder();
}

bool UserExperience::LoadContent(const std::wstring& path, std::string& content) {
  std::ostringstream out;
  if (!Resources::LoadContent(path, out))
    return false;
  content = std::move(out).str();
  return true;
}

void UserExperience::StopValidateCheck() {
  if (Service* service = RunningService())
    service->StopValidateCheck();
}

std::shared_ptr<UserSession> UserExperience::Session() {
  Application* application = Application::Get();
  return application != nullptr ? application->GetUserSession() : nullptr;
}

InternetMonitor* UserExperience::Monitor() {
  Application* application = Application::Get();
  return application != nullptr ? application->internet_monitor() : nullptr;
}

void UserExperience::MarkVersionsSeen() {
  if (std::shared_ptr<PluginInstall> plugins = PluginInstaller())
    plugins->MarkVersionsSeen(false);
}

}  // namespace Quillbeacon
