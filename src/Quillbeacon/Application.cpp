#include "Quillbeacon/Application.h"

#include <cstdint>
#include <utility>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "Platform/Windowing/Windowing.h"
#include "Quillbeacon/AppWindowScanner.h"
#include "Quillbeacon/InternetMonitor.h"
#include "Quillbeacon/Service.h"
#include "Quillbeacon/SystemData.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Quillbeacon/UserExperience.h"

namespace Quillbeacon {
namespace {

std::atomic<Application*> current{nullptr};

// Guards `published` and every application's snapshot. Held only to copy or swap them, and to
// post to the published application's dispatcher.
std::mutex& SharedLock() {
  static std::mutex lock;
  return lock;
}

// The application whose snapshot other threads get; null outside its constructed life.
Application* published = nullptr;

}  // namespace

Application::Application(const Environment& environment, const BrowserRuntimeFactory& browser)
    : environment_(environment) {
  current = this;
  try {
    dispatch_ = std::make_unique<Dispatch>();
    system_data_ = std::make_unique<SystemData>(environment_);
    scheme_handler_ = std::make_shared<SchemeHandler>(environment_, GetPageHost());
    viewer_watch_ = std::make_unique<AppWindowScanner>(*dispatch_);
    const std::wstring service_url = environment_.configuration().service_url();
    monitor_ = std::make_unique<InternetMonitor>(
        *dispatch_,
        [weak = weak_factory_.GetWeakRef()] {
          UserExperience* user_experience = nullptr;
          weak.Run([&](Application& self) { user_experience = self.user_experience_.get(); });
          return user_experience;
        },
        service_url, environment_);
    user_experience_ = std::make_unique<UserExperience>(
        *dispatch_, *viewer_watch_, environment_,
        browser ? browser : BrowserRuntimeFactory(UserExperience::StartChromium));
    // The installer's toast check runs on the worker; its balloon finds the user experience
    // on the UI thread, if there still is one.
    system_data_->plugin_install()->Connect(*dispatch_, [] {
      PostToUiThread([](Application& application) {
        if (application.user_experience() != nullptr)
          application.user_experience()->ShowPluginUpdatesBalloon();
      });
    });
    service_ = std::make_unique<Service>(*dispatch_, *monitor_, *user_experience_,
                                         *user_experience_, service_url, environment_);
    InstallServiceCallbacks();
    {
      std::lock_guard lock(SharedLock());
      snapshot_ =
          Snapshot{nullptr, scheme_handler_, system_data_->plugin_install(), service_->weak_ref()};
      published = this;
    }
    user_experience_->Start(*service_);
  } catch (...) {
    DestroyComponents();
    current = nullptr;
    throw;
  }
}

Application::~Application() {
  weak_factory_.Invalidate();
  DestroyComponents();
  current = nullptr;
}

void Application::DestroyComponents() noexcept {
  // Other threads find nothing from here on; what they took still lives until they let go.
  Snapshot withdrawn;
  {
    std::lock_guard lock(SharedLock());
    if (published == this)
      published = nullptr;
    withdrawn = std::exchange(snapshot_, Snapshot{});
  }
  // The service first: its threads and callbacks are gone before what they use.
  service_.reset();
  user_experience_.reset();
  viewer_watch_.reset();
  monitor_.reset();
  withdrawn.session.reset();
  scheme_handler_.reset();
  // The installer's timers live on the dispatcher, which goes last; page requests that took the
  // installer may still hold it after that.
  if (system_data_)
    system_data_->plugin_install()->Disconnect();
  withdrawn.plugin_install.reset();
  system_data_.reset();
  dispatch_.reset();
}

void Application::InstallServiceCallbacks() {
  const WeakRef<Application> weak = weak_factory_.GetWeakRef();
  service_->on_authorized = BindWeak(weak, [](Application& self, const json::Object& user) {
    // The pages reach the service as the user from now on; a user object without e-mail or
    // token fails here, before any session is built.
    self.scheme_handler_->Authorize(user);
    if (!self.StartUserSession(user))
      Raise(Exception(L"Couldn't start the user session."));
  });
  service_->user_session = [weak] {
    std::shared_ptr<UserSession> session;
    weak.Run([&](Application& self) { session = self.GetUserSession(); });
    return session;
  };
  // The user experience outlives the service, whose maintenance asks this.
  service_->send_window_closed = [user_experience = user_experience_.get()] {
    return user_experience->IsSendWindowClosed();
  };
  service_->on_authorizing = [] {};
  service_->on_logout = BindWeak(weak, [](Application& self) {
    self.EndUserSession();
    // Also without a session: a sign-in whose session could not be built had already given
    // the pages the user's credentials.
    self.scheme_handler_->ResetServiceFilter();
  });
}

void Application::CheckInternetNow() {
  if (monitor_)
    monitor_->CheckNow();
}

void Application::SetSession(std::shared_ptr<UserSession> session) {
  std::shared_ptr<UserSession> previous;  // let go of outside the lock: its end takes a while
  std::lock_guard lock(SharedLock());
  previous = std::exchange(snapshot_.session, std::move(session));
}

std::shared_ptr<UserSession> Application::GetUserSession() const {
  std::lock_guard lock(SharedLock());
  return snapshot_.session;
}

std::shared_ptr<SchemeHandler> Application::scheme_handler() const {
  std::lock_guard lock(SharedLock());
  return snapshot_.scheme_handler;
}

// A session that cannot be built for now (SessionUnavailable) goes on to the service, which
// signs in again later; any other failure is a failed sign-in.
bool Application::StartUserSession(const json::Object& user) {
  SetSession(nullptr);
  try {
    auto session = std::make_shared<UserSession>(user, *dispatch_, environment_);
    // The cache refuses a photo for its size on whichever thread loads it; the send window
    // hears of it on the UI thread.
    session->image_cache().SetTooBigHandler(
        [](const std::wstring& id, const std::wstring& url, std::uint64_t size) {
          PostToUiThread([id, url, size](Application& application) {
            if (application.user_experience() != nullptr)
              application.user_experience()->HandleError(id, url, size);
          });
        });
    SetSession(std::move(session));
    return true;
  } catch (const SessionUnavailable& error) {
    QB_LOG(1) << L"Couldn't start the user session, e:" << error;
    throw;
  } catch (const std::exception& error) {
    QB_LOG(1) << L"Couldn't start the user session, e:" << error;
    return false;
  }
}

void Application::EndUserSession() {
  SetSession(nullptr);
}

Application* Application::Get() {
  return current;
}

Application::Snapshot Application::GetSnapshot() {
  std::lock_guard lock(SharedLock());
  return published != nullptr ? published->snapshot_ : Snapshot{};
}

void Application::PostToUiThread(std::function<void(Application&)> function) {
  std::lock_guard lock(SharedLock());
  if (published != nullptr)
    published->dispatch_->Post(published->weak_factory_.GetWeakRef(), std::move(function));
}

std::wstring Application::GetClientUrl(const std::wstring& path) {
  return L"http://client" + path;
}

}  // namespace Quillbeacon
