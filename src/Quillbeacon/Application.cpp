#include "Quillbeacon/Application.h"

#include <cstdint>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibPlugin/Config.h"
#include "Platform/Windowing/Windowing.h"
#include "Quillbeacon/InternetMonitor.h"
#include "Quillbeacon/Service.h"
#include "Quillbeacon/SystemData.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Quillbeacon/UserExperience.h"

namespace Quillbeacon {
namespace {

std::atomic<Application*> current{nullptr};

}  // namespace

Application::Application() {
  current = this;
  try {
    dispatch_ = std::make_unique<Dispatch>();
    // The exit message ends the message loop; the user experience answers it in full once it
    // exists (signing out first).
    // The exit message signs out first (which ends the session), then ends the message loop.
    dispatch_->Register(
        L"Quillbeacon-WM_EXIT",
        [this](Platform::UINT, Platform::WPARAM, Platform::LPARAM) -> Platform::LRESULT {
          if (service_)
            service_->Stop();
          Platform::PostQuitMessage(0);
          return 0;
        });
    system_data_ = std::make_unique<SystemData>();
    scheme_handler_ = std::make_unique<SchemeHandler>();
    monitor_ = std::make_unique<InternetMonitor>(
        *dispatch_, [this] { return user_experience_.get(); }, Config::service_url());
    user_experience_ = std::make_unique<UserExperience>();
    service_ =
        std::make_unique<Service>(*dispatch_, *monitor_, *user_experience_, Config::service_url());
    InstallServiceCallbacks();
    user_experience_->Start(*service_);
  } catch (...) {
    DestroyComponents();
    current = nullptr;
    throw;
  }
}

Application::~Application() {
  DestroyComponents();
  current = nullptr;
}

void Application::DestroyComponents() noexcept {
  // The service first: its threads and callbacks are gone before what they use.
  service_.reset();
  user_experience_.reset();
  monitor_.reset();
  session_.store(nullptr);
  scheme_handler_.reset();
  system_data_.reset();
  dispatch_.reset();
}

void Application::InstallServiceCallbacks() {
  service_->on_authorized = [this](const json::Object& user) {
    // The scheme handler's authorisation goes first here once it exists.
    if (!StartUserSession(user))
      Raise(Exception(L"Couldn't start the user session."));
  };
  service_->user_session = [this] { return GetUserSession(); };
  service_->on_authorizing = [] {};
  service_->on_logout = [this] {
    if (GetUserSession())
      EndUserSession();
  };
}

void Application::CheckInternetNow() {
  if (monitor_)
    monitor_->CheckNow();
}

bool Application::StartUserSession(const json::Object& user) {
  session_.store(nullptr);
  try {
    auto session = std::make_shared<UserSession>(user, *dispatch_);
    // The cache refuses a photo for its size on whichever thread loads it; the send window
    // hears of it on the UI thread.
    session->image_cache().SetTooBigHandler([&dispatch = *dispatch_](const std::wstring& id,
                                                                     const std::wstring& url,
                                                                     std::uint64_t size) {
      dispatch.Post([id, url, size] {
        Application* application = Application::Get();
        if (application != nullptr && application->user_experience() != nullptr)
          application->user_experience()->HandleError(id, url, size);
      });
    });
    session_.store(std::move(session));
    return true;
  } catch (const std::exception& error) {
    QB_LOG(1) << L"Couldn't start the user session, e:" << error;
    return false;
  }
}

void Application::EndUserSession() {
  session_.store(nullptr);
}

Application* Application::Get() {
  return current;
}

std::wstring Application::GetClientUrl(const std::wstring& path) {
  return L"http://client" + path;
}

}  // namespace Quillbeacon
