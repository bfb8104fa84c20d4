// The running application as the host of the "http://client" filters and the script extension.

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "LibCommon/DebugLog.h"
#include "LibCommon/JSON.h"
#include "LibPlugin/Config.h"
#include "Quillbeacon/Application.h"
#include "Quillbeacon/CurrentUser.h"
#include "Quillbeacon/PluginInstall.h"
#include "Quillbeacon/Service.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Quillbeacon/UserExperience.h"

namespace Quillbeacon {
namespace {

// Runs the function on the UI thread, unless the application is gone by then. Nothing up the
// UI thread's loop catches what it throws, so it is logged here.
void PostToUiThread(const wchar_t* what, std::function<void(Application&)> function) {
  Application::PostToUiThread([what, function = std::move(function)](Application& application) {
    try {
      function(application);
    } catch (const std::exception& error) {
      QB_LOG(1) << L"Couldn't " << what << L", e:" << error;
    }
  });
}

// Holds nothing of any application: every call finds the one running then.
class ApplicationPageHost final : public PageHost {
 public:
  std::shared_ptr<UserSession> Session() override { return Application::GetSnapshot().session; }

  std::shared_ptr<PluginPackages> Plugins() override {
    return Application::GetSnapshot().plugin_install;
  }

  std::shared_ptr<SchemeHandler> CurrentSchemeHandler() override {
    return Application::GetSnapshot().scheme_handler;
  }

  void StartUploading() override {
    Application::GetSnapshot().service.Run([](Service& service) { service.StartUploading(); });
  }

  void SignIn(const std::wstring& email, const std::wstring& token) override {
    PostToUiThread(L"sign in", [email, token](Application& application) {
      if (application.service() != nullptr)
        application.service()->Authorize(email, token);
    });
  }

  void SignOut() override {
    PostToUiThread(L"sign out", [](Application& application) {
      if (application.service() != nullptr)
        application.service()->Stop();
      Config::EraseCredentials();
      if (application.user_experience() != nullptr)
        application.user_experience()->ShowLogin();
    });
  }

  void ShowStatus() override {
    PostToUiThread(L"show the status window", [](Application& application) {
      if (application.user_experience() != nullptr)
        application.user_experience()->ShowStatus();
    });
  }

  void RefreshServiceCacheLater(unsigned delay_ms) override {
    PostToUiThread(L"arm the refresh timer", [delay_ms](Application& application) {
      if (const std::shared_ptr<UserSession> session = application.GetUserSession())
        session->RefreshServiceCacheLater(delay_ms);
    });
  }

  void RunScriptInSendWindow(const std::wstring& script) override {
    Application* application = Application::Get();
    if (application != nullptr && application->user_experience() != nullptr)
      application->user_experience()->RunScriptInSendWindow(script);
  }

  void CreateUser(const std::wstring& account_json) override {
    Application* application = Application::Get();
    if (application != nullptr && application->service() != nullptr)
      application->service()->CreateUser(json::Parse(account_json));
  }

  bool OpenBrowserSession(const std::wstring& target) override {
    return Quillbeacon::OpenBrowserSession(target);
  }
};

}  // namespace

std::shared_ptr<PageHost> Application::GetPageHost() {
  static const std::shared_ptr<PageHost> host = std::make_shared<ApplicationPageHost>();
  return host;
}

}  // namespace Quillbeacon
