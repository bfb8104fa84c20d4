#pragma once
// What the "http://client" filters and the script extension may ask of the program they serve,
// and no more: the signed-in session, the plug-in packages, and a few actions of the service and
// the windows. The program implements it above this folder (Application::GetPageHost); a test
// may hand its own.
//
// Threads: any thread. The getters hand out shared references that keep what they name alive
// while the caller holds them, also across a sign-out or the program's end. The actions that
// belong to the UI thread are posted there, and do nothing once the program is gone by then.

#include <memory>
#include <ostream>
#include <string>

#include "LibCommon/JSON.h"

namespace Quillbeacon {

class SchemeHandler;
class UserSession;

// The pages' operations on the plug-in packages (PluginInstall documents each).
class PluginPackages {
 public:
  virtual ~PluginPackages() = default;
  virtual json::Array GetPlugins(bool refresh) = 0;
  virtual void Install(const std::wstring& name, json::Object& result, bool silent) = 0;
  virtual void RestartHost(const std::wstring& name, json::Object& result) = 0;
  virtual void Uninstall(const std::wstring& name, json::Object& result) = 0;
  virtual bool HasNewVersions(int kind, bool mark) = 0;
  virtual void GetIcon(const std::wstring& name, std::ostream& output) = 0;
};

class PageHost {
 public:
  virtual ~PageHost() = default;

  // The signed-in user's session; null while nobody is signed in.
  virtual std::shared_ptr<UserSession> Session() = 0;
  // The plug-in packages; null while the program has none.
  virtual std::shared_ptr<PluginPackages> Plugins() = 0;
  // The filters every new "http://client" request gets; null while none exist.
  virtual std::shared_ptr<SchemeHandler> CurrentSchemeHandler() = 0;

  // The service's work on the queue starts (a bundle or a cancellation was queued).
  virtual void StartUploading() = 0;

  // Posted to the UI thread. What they throw there is logged.
  // The service signs in with the e-mail and the user's token.
  virtual void SignIn(const std::wstring& email, const std::wstring& token) = 0;
  // The service stops, the stored credentials are erased and the sign-in window shows.
  virtual void SignOut() = 0;
  // The status window with the bundles being sent.
  virtual void ShowStatus() = 0;
  // The signed-in session refreshes its service cache `delay_ms` from now.
  virtual void RefreshServiceCacheLater(unsigned delay_ms) = 0;

  // UI thread (the script extension's natives run there).
  // Runs the script in an open send window; nothing without one.
  virtual void RunScriptInSendWindow(const std::wstring& script) = 0;
  // The service creates the account the JSON text describes.
  virtual void CreateUser(const std::wstring& account_json) = 0;
  // Opens the service's page in the user's browser, signed in; false when nobody is signed in
  // or the target is not a web page.
  virtual bool OpenBrowserSession(const std::wstring& target) = 0;
};

}  // namespace Quillbeacon
