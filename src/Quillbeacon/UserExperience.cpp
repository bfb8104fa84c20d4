/*
 * Connects the program to its page windows and the desktop: the constructor creates the page
 * engine only when no browser runtime is already current, registers the window messages, and sets
 * up the tray icon and the photo viewer buttons. The destructor undoes these steps in reverse
 * order, closing the windows before the engine ends. The page windows reach the program through
 * the getters near the end. These getters go through Application::Get, and each one answers null
 * or does nothing when no application or service exists.
 */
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
#include "Quillbeacon/UserExperienceParts.h"

namespace Quillbeacon {

namespace {

constexpr Platform::UINT kProgramIcon = 1000;

// "scheme://host:port" of a URL, which the engine lets the windows see requests to.
std::wstring OriginOf(const std::wstring& url) {
  const std::size_t scheme = url.find(L"://");
  if (scheme == std::wstring::npos)
    return url;
  const std::size_t path = url.find(L'/', scheme + 3);
  return path == std::wstring::npos ? url : url.substr(0, path);
}

}  // namespace

using detail::PluginInstaller;
using detail::RunningService;

namespace detail {

std::shared_ptr<PluginInstall> PluginInstaller() {
  Application* application = Application::Get();
  return application != nullptr ? application->system_data().plugin_install() : nullptr;
}

Service* RunningService() {
  Application* application = Application::Get();
  return application != nullptr ? application->service() : nullptr;
}

}  // namespace detail

std::shared_ptr<Platform::BrowserRuntime> UserExperience::StartChromium(
    const Environment& environment) {
  Platform::ChromiumBrowserOptions options;
  // An empty variable counts as unset, so the runtime's default program stays.
  if (const char* program = std::getenv("QUILLBEACON_CHROMIUM"); program != nullptr && *program)
    options.program = program;
  options.profile_folder = environment.configuration().data_folder() / "Browser";
  // The desktop shows the windows as the program's, not the browser's.
  options.window_class = "Quillbeacon";
  // Only the service's origin is observed, so the windows see requests to the service and no
  // others.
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
          // Runs each time the engine starts a runtime, so a runtime started after a crash also
          // gets the script API and the client scheme.
          install_javascript_api(Application::GetPageHost());
          RegisterClientScheme(Application::GetPageHost());
        },
        [](const std::exception& error) {
          // A browser that died takes its windows along; the next window starts another. What
          // waits for a send window waits on.
          QB_LOG(1) << L"The page engine failed, e:" << error;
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
                      // For WM_COPYDATA, lParam points to the sender's COPYDATASTRUCT, which is
                      // valid only during this call.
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
  // When both flags are set, signed-in wins over signing-in. The offline mark is applied on its
  // own, in addition to either one.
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
    // content is captured by reference, so it must outlive the watch lists' callbacks.
    list->on_open = [this, &content](Platform::HWND viewer) {
      CreateWindowsPhotoViewerButton(
          viewer, [this](const json::Object& bundle) { ShareFromPhotoViewer(bundle); }, content);
    };
    list->on_close = nullptr;  // the button goes with its viewer
    // Viewers that are already open get their button now, because on_open only fires for windows
    // that open later.
    for (Platform::HWND viewer : list->windows())
      list->on_open(viewer);
  }
}

UserExperience::~UserExperience() {
  // Invalidated before anything is torn down, so weak references to this object stop resolving
  // while the windows close.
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
  // A default-constructed observer has no dispatcher, registered messages, engine or icon, so the
  // teardown stops here.
  if (dispatch_ == nullptr)
    return;  // an observer alone
  for (Platform::UINT message :
       {Platform::WM_COPYDATA, Platform::WM_QUERYENDSESSION, Platform::WM_ENDSESSION}) {
    dispatch_->Unregister(message);
  }
  // Registering the same name again returns the same message number the constructor registered, so
  // this removes the exit handler.
  dispatch_->Unregister(Platform::RegisterWindowMessageW(L"Quillbeacon-WM_EXIT"));
  Resources::Term();
  // The engine is ended only after every window it hosts has been closed above.
  engine_.reset();
  if (program_icon_ != nullptr)
    Platform::DestroyIcon(program_icon_);
}

PixparcelWindow* UserExperience::OpenSendWindow(SendWindowMode mode) {
  // The cast chooses the SendWindowContext base among this class's several bases.
  PixparcelWindow* window = OpenWindow(send_, static_cast<SendWindowContext&>(*this), mode);
  // The flag is set from send_ and not from the returned pointer, so it stays true when an
  // already-open window was reused.
  send_window_open_ = send_ != nullptr;
  return window;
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
  // On failure content is left as it was. On success the stream's buffer is moved out rather than
  // copied.
  content = std::move(out).str();
  return true;
}

void UserExperience::StopValidateCheck() {
  // Does nothing when no service is running.
  if (Service* service = RunningService())
    service->StopValidateCheck();
}

std::shared_ptr<UserSession> UserExperience::Session() {
  Application* application = Application::Get();
  // Null before the application exists or after it is gone. Callers must check the result.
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
