#pragma once
// The composition root of the main program: it creates every long-lived component, owns it,
// and is the one place through which components find each other. The process-wide pointer is
// set while an Application exists and is never left dangling, also when construction fails.

#include <atomic>
#include <memory>
#include <string>

#include "LibCommon/JSON.h"
#include "Quillbeacon/Dispatch.h"
#include "Quillbeacon/UserExperience/SchemeHandler.h"

namespace Quillbeacon {

class SystemData;
class InternetMonitor;
class Service;
class UserExperience;
class UserSession;

class Application {
 public:
  // Builds the components in their fixed order; a component that throws takes down those
  // already built, in the order of destruction, before the exception leaves.
  Application();
  // Destroys the components in their fixed order (Dispatch last, after its worker is idle).
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The running application, or null.
  static Application* Get();

  // "http://client" followed by the path unchanged: where the in-process scheme serves a page.
  static std::wstring GetClientUrl(const std::wstring& path);

  // The signed-in user's session, or null. Shared, so that a request on another thread keeps
  // the session alive while the UI thread signs out.
  std::shared_ptr<UserSession> GetUserSession() const { return session_.load(); }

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
  // The "http://client" filters; the runtime's thread reads them while the UI thread
  // replaces the service filter.
  SchemeHandler& scheme_handler() { return *scheme_handler_; }

 private:
  void DestroyComponents() noexcept;
  void InstallServiceCallbacks();

  // Components in declaration order. The photo-viewer watch, the connection monitor, the
  // scheme handler, the service, the plug-in installer holder and the user experience take
  // their places around Dispatch as they are built.
  std::unique_ptr<Dispatch> dispatch_;
  std::unique_ptr<SystemData> system_data_;
  std::unique_ptr<InternetMonitor> monitor_;
  std::unique_ptr<UserExperience> user_experience_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<SchemeHandler> scheme_handler_;
  std::atomic<std::shared_ptr<UserSession>> session_;
};

}  // namespace Quillbeacon
