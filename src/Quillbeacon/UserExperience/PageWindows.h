#pragma once
// The program's page windows: each a small BasicCefWindow naming its page, window style and
// size and overriding a few callbacks. Six are opened by the controller (BasicCefWindow::Open),
// which keeps one of each; three are popups that a page's window.open makes (the features
// "service-oath" and "authenticate-service-oath", and the developer tools' page).

#include <cstdint>
#include <string>

#include "Quillbeacon/PageInterface/PageContent.h"
#include "Quillbeacon/UserExperience/BasicCefWindow.h"

namespace Quillbeacon {

// The window style of the program's simple windows.
inline constexpr Platform::DWORD kDialogStyle = Platform::WS_CAPTION | Platform::WS_SYSMENU;
inline constexpr Platform::DWORD kMinimizableStyle = kDialogStyle | Platform::WS_MINIMIZEBOX;

class AboutWindow : public BasicCefWindow {
 public:
  using BasicCefWindow::BasicCefWindow;
  std::wstring Page() const override { return PageContent::kAboutPage; }
  Platform::DWORD Style() const override { return kDialogStyle; }
};

class ErrorWindow : public BasicCefWindow {
 public:
  using BasicCefWindow::BasicCefWindow;
  std::wstring Page() const override { return PageContent::kErrorPage; }
  Platform::DWORD Style() const override { return kDialogStyle; }
};

// The sign-in and sign-up window: signing in, or waiting for the user to confirm the address.
class ConnectWindow : public BasicCefWindow {
 public:
  enum PageState : std::uint32_t { kSignIn = 1, kVerify = 3 };
  using BasicCefWindow::BasicCefWindow;
  std::wstring Page() const override {
    return std::wstring(PageContent::kConnectPage) + L"?type=signin";
  }
  Platform::DWORD Style() const override { return kMinimizableStyle; }

  void ShowLogin();
  void ShowVerify();
  void ConnectFailed(int status);
  // `answer` is the service's error text: a JSON array reaches the page parsed.
  void NewUserFailed(int status, const std::wstring& answer);
  PageState page_state() const { return page_state_; }

  Platform::BrowserRetVal HandleBeforeWindowClose(const BrowserPtr& browser) override;

 private:
  PageState page_state_ = kSignIn;
};

// The plug-in page; closing it goes on as a click on the notification-area icon.
class PluginWindow : public BasicCefWindow {
 public:
  using BasicCefWindow::BasicCefWindow;
  std::wstring Page() const override { return PageContent::kPluginsPage; }
  Platform::DWORD Style() const override { return kMinimizableStyle; }
  Platform::BrowserRetVal HandleLoadEnd(const BrowserPtr& browser, const FramePtr& frame,
                                        int http_status) override;
  Platform::BrowserRetVal HandleBeforeWindowClose(const BrowserPtr& browser) override;
};

// The bundles being sent. A call before the page has loaded is lost: the load loads them.
class StatusWindow : public BasicCefWindow {
 public:
  using BasicCefWindow::BasicCefWindow;
  std::wstring Page() const override { return PageContent::kStatusPage; }
  Platform::DWORD Style() const override { return kDialogStyle; }

  void LoadBundles();
  void OnUploadFinished();
  void OnProgressError(const std::wstring& bundle_guid);
  void OnUploadProgress(const std::wstring& bundle_guid, int count);

  Platform::BrowserRetVal HandleLoadEnd(const BrowserPtr& browser, const FramePtr& frame,
                                        int http_status) override;
};

// The support form. What it posts gains the client's version and system in its tags and loses
// the fields "client" and "submitted_from".
class ZenDeskWindow : public BasicCefWindow {
 public:
  using BasicCefWindow::BasicCefWindow;
  std::wstring Page() const override { return PageContent::kZendeskPage; }
  Platform::DWORD Style() const override { return kMinimizableStyle; }
  Platform::BrowserRetVal HandleLoadError(const BrowserPtr& browser, const FramePtr& frame,
                                          int error_code, const std::wstring& failed_url,
                                          std::wstring& error_text) override;
  Platform::BrowserRetVal HandleBeforeResourceLoad(const BrowserPtr& browser,
                                                   Platform::BrowserRequest& request) override;
};

// The support form's body as it leaves: pairs split at "=" and "&" (empty runs skipped),
// "set_tags" extended, "client" and "submitted_from" dropped (names without regard to ASCII
// case), the rest kept as written. A last name without a value is kept as "name=".
std::string RewriteSupportForm(const std::string& body);

// A site to import photos from, signed in through the service first.
class ImportSiteWindow : public BasicCefWindow {
 public:
  using BasicCefWindow::BasicCefWindow;
  // The outside site whose start page sends the window back to the page it was opened for.
  static constexpr const wchar_t* kYahooStartPage = L"http://www.yahoo.com/";

  Platform::BrowserRetVal HandleBeforeBrowse(const BrowserPtr& browser, const FramePtr& frame,
                                             const Platform::BrowserRequest& request,
                                             Platform::BrowserNavType type,
                                             bool is_redirect) override;
  Platform::BrowserRetVal HandleLoadEnd(const BrowserPtr& browser, const FramePtr& frame,
                                        int http_status) override;
  const std::wstring& first_url() const { return first_url_; }
  const std::wstring& site_key() const { return site_key_; }

 private:
  std::wstring first_url_;
  std::wstring site_key_;
  bool reissued_ = false;
};

// The service's own sign-in page, asked for with the client's id.
class AuthenticateViaServiceWindow : public BasicCefWindow {
 public:
  using BasicCefWindow::BasicCefWindow;
  Platform::BrowserRetVal HandleBeforeBrowse(const BrowserPtr& browser, const FramePtr& frame,
                                             const Platform::BrowserRequest& request,
                                             Platform::BrowserNavType type,
                                             bool is_redirect) override;
  Platform::BrowserRetVal HandleLoadEnd(const BrowserPtr& browser, const FramePtr& frame,
                                        int http_status) override;

 private:
  bool reissued_ = false;
};

// The runtime's developer tools keep the runtime's own context menu.
class DevToolsWindow : public BasicCefWindow {
 public:
  using BasicCefWindow::BasicCefWindow;
  Platform::BrowserRetVal HandleBeforeMenu(const BrowserPtr& browser,
                                           const Platform::BrowserMenuInfo& menu) override;
};

}  // namespace Quillbeacon
