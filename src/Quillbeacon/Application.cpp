#include "Quillbeacon/Application.h"

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "Platform/Windowing/Windowing.h"
#include "Quillbeacon/UserData/UserSession.h"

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
    dispatch_->Register(
        L"Quillbeacon-WM_EXIT",
        [](Platform::UINT, Platform::WPARAM, Platform::LPARAM) -> Platform::LRESULT {
          Platform::PostQuitMessage(0);
          return 0;
        });
    scheme_handler_ = std::make_unique<SchemeHandler>();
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
  session_.store(nullptr);
  scheme_handler_.reset();
  dispatch_.reset();
}

bool Application::StartUserSession(const json::Object& user) {
  session_.store(nullptr);
  try {
    session_.store(std::make_shared<UserSession>(user, *dispatch_));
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
