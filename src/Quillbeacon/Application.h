#pragma once
// The composition root of the main program: it creates every long-lived component, owns it,
// and is the one place through which components find each other. The process-wide pointer is
// set while an Application exists and is never left dangling, also when construction fails.
//
// Threads: Get and the component accessors are for the UI thread, which builds, replaces and
// destroys the components. Other threads (the browser runtime's, the worker) use GetSnapshot,
// which hands them what they may use, held so that it cannot vanish under them, and
// PostToUiThread for everything else.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "LibCommon/JSON.h"
#include "LibThread/WeakRef.h"
#include "Platform/Browser/Browser.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/Environment/Environment.h"
#include "Quillbeacon/PageInterface/SchemeHandler.h"

namespace Quillbeacon {

// Starts the page engine the user experience shows its windows with.
using BrowserRuntimeFactory =
    std::function<std::shared_ptr<Platform::BrowserRuntime>(const Environment&)>;

class AppWindowScanner;
class SystemData;
class InternetMonitor;
class PluginInstall;
class Service;
class UserExperience;
class UserSession;

class Application {
 public:
  // What threads other than the UI thread use of the running application, taken together
  // under one lock. The session, the scheme handler and the plug-in packages are shared, so
  // they outlive a sign-out or the application's end while the taker holds them; the service
  // is a weak reference whose calls its destructor waits for. Empty while no application runs
  // and from the start of its destruction.
  struct Snapshot {
    std::shared_ptr<UserSession> session;
    std::shared_ptr<SchemeHandler> scheme_handler;
    std::shared_ptr<PluginInstall> plugin_install;
    WeakRef<Service> service;
  };

  // Builds the components in their fixed order, each handed the environment the program runs
  // in; a component that throws takes down those already built, in the order of destruction,
  // before the exception leaves. The pages show on the engine `browser` starts (empty:
  // Chromium).
  explicit Application(const Environment& environment = Environment::Default(),
                       const BrowserRuntimeFactory& browser = {});
  // Withdraws the snapshot, then destroys the components in their fixed order (Dispatch last,
  // after its worker is idle).
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // UI thread: the running application, or null.
  static Application* Get();
  // Any thread.
  static Snapshot GetSnapshot();
  // Any thread: runs the function on the UI thread with the running application; nothing when
  // none runs, or when it is gone by then.
  static void PostToUiThread(std::function<void(Application&)> function);

  // Any thread: the running application as the pages' host. Each call reaches whichever
  // application runs at that moment (through GetSnapshot and PostToUiThread), so the host may
  // outlive any of them; with none running it has no session and its actions do nothing.
  static std::shared_ptr<PageHost> GetPageHost();

  // "http://client" followed by the path unchanged: where the in-process scheme serves a page.
  static std::wstring GetClientUrl(const std::wstring& path);

  // Any thread: the signed-in user's session, or null. Shared, so that a request on another
  // thread keeps the session alive while the UI thread signs out.
  std::shared_ptr<UserSession> GetUserSession() const;

  // UI thread: builds the session of the user object the service accepted and serves it from
  // then on. A session that cannot be built (a bad user object, a database that is corrupt,
  // locked, unwritable or from a newer program) is a failed sign-in: the reason is logged and
  // the answer is false, with no session.
  bool StartUserSession(const json::Object& user);
  // UI thread: lets the session go; it ends once no other thread holds it.
  void EndUserSession();

  // An immediate connectivity check, unless one is still running.
  void CheckInternetNow();

  Dispatch& dispatch() { return *dispatch_; }
  SystemData& system_data() { return *system_data_; }
  InternetMonitor* internet_monitor() { return monitor_.get(); }
  UserExperience* user_experience() { return user_experience_.get(); }
  Service* service() { return service_.get(); }
  // Any thread: the "http://client" filters, or null while none exist.
  std::shared_ptr<SchemeHandler> scheme_handler() const;

 private:
  void DestroyComponents() noexcept;
  void InstallServiceCallbacks();
  void SetSession(std::shared_ptr<UserSession> session);

  const Environment environment_;
  // Components in declaration order. The photo-viewer watch, the connection monitor, the
  // scheme handler, the service, the plug-in installer holder and the user experience take
  // their places around Dispatch as they are built.
  std::unique_ptr<Dispatch> dispatch_;
  std::unique_ptr<SystemData> system_data_;
  std::unique_ptr<AppWindowScanner> viewer_watch_;
  std::unique_ptr<InternetMonitor> monitor_;
  std::unique_ptr<UserExperience> user_experience_;
  std::unique_ptr<Service> service_;
  std::shared_ptr<SchemeHandler> scheme_handler_;
  // What GetSnapshot hands out; the session lives only here. Under the process-wide lock of
  // Application.cpp, written on the UI thread.
  Snapshot snapshot_;
  WeakRefFactory<Application> weak_factory_{this};
};

}  // namespace Quillbeacon
