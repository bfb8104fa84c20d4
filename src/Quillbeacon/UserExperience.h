#pragma once
// The user interface controller: it owns the page engine's life, the notification-area
// icon and the program icon, keeps one of each page window and opens, reuses and closes them,
// takes the companion programs' data and the messages that end the program, follows the
// sign-in state the service reports, and is the observer through which the service, the
// connection monitor, the uploader, the image cache and the plug-in installer reach the screen.
//
// Threads: its state belongs to the UI thread. The notices of the uploader, the image cache and
// the plug-in installer (OnUploadProgress to ShowPluginUpdatesBalloon, and ShowStatus) may be
// called from any thread and move themselves there; IsSendWindowClosed may be read anywhere.
// The page engine runs only inside its steps on the UI thread (taken when it has work, see
// UserExperience/PageEngine.h), so page callbacks never run alongside these operations.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "LibCommon/JSON.h"
#include "LibThread/WeakRef.h"
#include "Platform/Browser/Browser.h"
#include "Platform/Windowing/Icons.h"
#include "Quillbeacon/Application.h"
#include "Quillbeacon/BundleUploader.h"
#include "Quillbeacon/Environment/Environment.h"
#include "Quillbeacon/InternetMonitor.h"
#include "Quillbeacon/PageInterface/Resources.h"
#include "Quillbeacon/Service.h"
#include "Quillbeacon/UserExperience/BasicCefWindow.h"
#include "Quillbeacon/UserExperience/PageEngine.h"
#include "Quillbeacon/UserExperience/PixparcelWindow.h"
#include "Quillbeacon/UserExperience/TaskbarIcon.h"

namespace Quillbeacon {

class AppWindowScanner;
class AboutWindow;
class ConnectWindow;
class Dispatch;
class ErrorWindow;
class PluginWindow;
class StatusWindow;
class ZenDeskWindow;

class UserExperience : public SignInObserver,
                       public ConnectionObserver,
                       public UploadObserver,
                       public TaskbarIcon::Commands,
                       public PageWindowContext,
                       public SendWindowContext {
 public:
  // Starts the page engine the program shows its windows with. One that cannot start is
  // logged, and the program runs on without windows. Not called when a runtime is in place
  // already: that one's owner sets it up, steps it and ends it.
  using BrowserRuntimeFactory = Quillbeacon::BrowserRuntimeFactory;
  // Chromium, in windows of its own on the user's display, headless without one; its program
  // is QUILLBEACON_CHROMIUM when set.
  static std::shared_ptr<Platform::BrowserRuntime> StartChromium(const Environment& environment);

  // An observer alone, without engine, icon or windows (for tests of the components that
  // report to it).
  UserExperience() = default;
  // In this order: the page engine's life (started, with the script extension and the
  // "http://client" scheme, when the first window is wanted; stepped when it has work), the
  // program icon, the window messages (exit, companion data, session
  // end), the notification-area icon, and the share buttons of the photo viewers the watch
  // lists, now and as they open. The dispatcher and the watch must outlive this object.
  UserExperience(Dispatch& dispatch, AppWindowScanner& viewers, const Environment& environment,
                 const BrowserRuntimeFactory& make_runtime = StartChromium);
  // Closes the page windows, takes the share buttons and the icon away, then ends the engine.
  ~UserExperience() override;
  UserExperience(const UserExperience&) = delete;
  UserExperience& operator=(const UserExperience&) = delete;

  // Puts the program's icon in the notification area, showing the state known so far.
  void CreateTrayIcon(Dispatch& dispatch);
  // Puts a share button into every photo viewer the watch lists, now and as they open; the
  // watch must outlive this object. The buttons' picture comes from `content`.
  void WatchPhotoViewers(AppWindowScanner& scanner, ProgramContent& content = Resources::Content());

  // The plug-in step (registry "Software\Quillbeacon\Plugins" value "mode"), then sign-in
  // with the stored credentials or the sign-in window 100 ms later.
  virtual void Start(Service& service);

  // From the service.
  void OnAuthorizing() override;
  void OnAuthorized() override;
  void OnLogout() override;
  void ConnectFailed(int status) override;
  void ShowVerify() override;
  void NewUserFailed(int status, const std::wstring& text) override;
  void ShowLogin() override;
  // The status window with the bundles being sent (also the send page's "showStatus"). Any
  // thread.
  void ShowStatus() override;

  // From the connection monitor.
  void OnInternetDisconnected() override;
  void OnInternetConnected() override;

  // From the uploader; any thread.
  void OnUploadProgress(const std::wstring& bundle_guid, int pending_photos) override;
  void OnBackingUp() override;
  void OnUploadsIdle() override;
  void OnUploadFinished() override;
  void OnProgressError(const std::wstring& bundle_guid) override;
  void ShowBalloon(const std::wstring& bundle_guid, const std::wstring& text) override;
  void ShowPhotoTooBig(const std::wstring& url, std::uint64_t size) override;
  void SetStatusTextFunction(std::function<std::wstring()> function) override;
  // From the program's resource module.
  std::wstring LoadStatusString(std::uint32_t id) override;
  // From the image cache, any thread: the photo was refused for its size (bytes); an open send
  // window reports it as too big.
  virtual void HandleError(const std::wstring& photo_id, const std::wstring& url,
                           std::uint64_t size);
  // From the plug-in installer, any thread: new plug-ins; a click shows them.
  void ShowPluginUpdatesBalloon();
  // The tooltip's text: the function's answer, or "" without one.
  std::wstring StatusText() const;

  // The icon's commands.
  void OnTrayClick() override;
  void CheckInternetNow() override;
  void ShowSendWindow() override;
  void ShowHistory() override;
  void ShowSentPhotos() override;
  void ShowAbout() override;
  void ShowSettings() override;
  void ShowSupport() override;
  // Stops the service (signing out) and ends the message loop.
  void Exit() override;

  // Companion data (WM_COPYDATA): kind 0 a bundle, 1 a group, as UTF-16LE JSON text. Added to
  // the send window, queued for the one that opens after sign-in, or refused: while nobody is
  // signed in and there is no connection, when the page engine cannot open windows, a bundle
  // that is not JSON, and what would take the queues over their bounds. Answers kDataTaken,
  // kDataRefused or kDataNoWindows (PluginCommon.h).
  Platform::LRESULT OnCopyData(const Platform::COPYDATASTRUCT& data);
  Platform::LRESULT OnDataReceived(std::uintptr_t kind, const std::wstring& text);
  // A bundle from a photo viewer's share button, inside the program.
  virtual void ShareFromPhotoViewer(const json::Object& bundle);
  // The session ends (`reason` as WM_ENDSESSION's lParam), or the exit message came: the
  // service stops and the message loop ends.
  void OnEndSession(Platform::LPARAM reason);
  void OnExitQuillbeacon();

  // The script extension's "qb_invokeOnSendWindow": runs at once in an open send window.
  void RunScriptInSendWindow(const std::wstring& script);
  // Any thread: whether no send window is open (maintenance runs the updater only then).
  bool IsSendWindowClosed() const { return !send_window_open_; }

  // PageWindowContext: what the page windows ask of the program.
  std::wstring ServiceUrl() override;
  std::wstring UserHeader() override;
  std::wstring BrowserSessionUrl(const std::wstring& target) override;
  std::wstring ClientId() override;
  std::filesystem::path ProgramFolder() override;
  bool LoadContent(const std::wstring& path, std::string& content) override;
  void* ProgramIcon() override { return program_icon_; }
  void StopValidateCheck() override;
  void MarkVersionsSeen() override;
  // SendWindowContext.
  std::shared_ptr<UserSession> Session() override;
  InternetMonitor* Monitor() override;

  bool authorising() const { return authorising_; }
  bool authorised() const { return authorised_; }
  bool offline() const { return offline_; }
  bool send_pending() const { return send_pending_; }
  TaskbarIcon* tray() const { return tray_.get(); }

  // The open windows, null where none is.
  const std::shared_ptr<AboutWindow>& about_window() const { return about_; }
  const std::shared_ptr<ConnectWindow>& connect_window() const { return connect_; }
  const std::shared_ptr<ErrorWindow>& error_window() const { return error_; }
  const std::shared_ptr<PluginWindow>& plugin_window() const { return plugins_; }
  const std::shared_ptr<PixparcelWindow>& send_window() const { return send_; }
  const std::shared_ptr<StatusWindow>& status_window() const { return status_; }
  const std::shared_ptr<ZenDeskWindow>& support_window() const { return support_; }

 private:
  // Opens the window of the slot's kind unless one is open, then raises it. Null (logged) when
  // the engine makes none.
  template <typename Window, typename... Arguments>
  Window* OpenWindow(std::shared_ptr<Window>& slot, Arguments&&... arguments);
  PixparcelWindow* OpenSendWindow(SendWindowMode mode);
  template <typename Window>
  static void CloseWindow(std::shared_ptr<Window>& slot);
  void SetSendWindow(std::shared_ptr<PixparcelWindow> window);
  // Runs the function here when on the UI thread, else posts it there.
  void OnUiThread(std::function<void(UserExperience&)> function);
  // The first window of the start: once the message loop runs, the browser starts and the
  // window opens 100 ms later.
  void OpenLater(std::function<void(UserExperience&)> open);
  // Whether a page engine runs, or starts now, that can open windows.
  bool CanOpenWindows();

  Dispatch* dispatch_ = nullptr;
  Environment environment_ = Environment::Default();
  // Our own runtime's life; null when a runtime was in place already.
  std::unique_ptr<PageEngine> engine_;
  std::unique_ptr<TaskbarIcon> tray_;
  bool authorised_ = false;
  bool authorising_ = false;
  bool offline_ = false;
  bool send_pending_ = false;
  Platform::HICON program_icon_ = nullptr;
  std::shared_ptr<AboutWindow> about_;
  std::shared_ptr<ConnectWindow> connect_;
  std::shared_ptr<ErrorWindow> error_;
  std::shared_ptr<PluginWindow> plugins_;
  std::shared_ptr<PixparcelWindow> send_;
  std::shared_ptr<StatusWindow> status_;
  std::shared_ptr<ZenDeskWindow> support_;
  // Mirrors whether send_ is set, for readers on other threads.
  std::atomic<bool> send_window_open_{false};
  std::function<std::wstring()> status_text_;
  AppWindowScanner* viewer_watch_ = nullptr;
  WeakRefFactory<UserExperience> weak_factory_{this};
};

}  // namespace Quillbeacon
