#pragma once
// The one class behind every page window of the program: it makes the browser window, takes
// every browser event as its client, offers the page its natives, decides what a page's popup
// becomes (from the features the page asked for) and lets a borderless popup be dragged by an
// area the page defines. Subclasses (PageWindows.h) choose the page and the window style and
// override a few callbacks.
//
// Lifetime: the browser holds its client, so a window lives until its browser has closed and
// let it go. Whoever opens a window keeps a plain or weak pointer and learns of its end through
// the on-close function. UI thread only: the runtime calls back during its message-loop step.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Browser/Browser.h"
#include "Platform/Windowing/Windowing.h"

namespace Quillbeacon {

// What the page windows ask of the rest of the program. The controller gives its own; tests
// give a recording one.
class PageWindowContext {
 public:
  virtual ~PageWindowContext() = default;
  // The web service's base URL.
  virtual std::wstring ServiceUrl() = 0;
  // The signed-in user's "X-Quillbeacon-User" text; empty when nobody is signed in.
  virtual std::wstring UserHeader() = 0;
  // The service's browser-session address that signs the browser in and goes on to `target`.
  virtual std::wstring BrowserSessionUrl(const std::wstring& target) = 0;
  virtual std::wstring ClientId() = 0;
  virtual std::filesystem::path ProgramFolder() = 0;
  // A page resource ("/error.htm"); false when there is none.
  virtual bool LoadContent(const std::wstring& path, std::string& content) = 0;
  // The program's icon for the windows' title bars and task bar entries.
  virtual void* ProgramIcon() = 0;
  virtual void ShowSupport() = 0;
  // The sign-up confirmation poll of the service.
  virtual void StopValidateCheck() = 0;
  // The plug-in versions on show count as seen.
  virtual void MarkVersionsSeen() = 0;
  // As a click on the notification-area icon.
  virtual void OnTrayClick() = 0;
  // What the windows answer every HTTP authentication challenge with: the setting
  // (Config::http_credentials).
  virtual std::pair<std::wstring, std::wstring> HttpCredentials();
};

// Where a press of the left button drags a borderless window: rectangles added and cut out, in
// order, in the web view's client coordinates.
class TitlebarRegion {
 public:
  // The first rectangle must be added: a cut from nothing leaves nothing.
  void Combine(const Platform::RECT& rect, bool add);
  bool Empty() const { return parts_.empty(); }
  bool Contains(Platform::POINT point) const;

 private:
  std::vector<std::pair<Platform::RECT, bool>> parts_;
};

class BasicCefWindow : public Platform::BrowserClient,
                       public Platform::NativeHandler,
                       public std::enable_shared_from_this<BasicCefWindow> {
 public:
  using ScriptArguments = std::vector<Platform::ScriptValue>;
  using NativeFunction = std::function<void(const ScriptArguments&)>;

  explicit BasicCefWindow(PageWindowContext& context);
  ~BasicCefWindow() override;
  BasicCefWindow(const BasicCefWindow&) = delete;
  BasicCefWindow& operator=(const BasicCefWindow&) = delete;

  // A window of the program's own (not a popup): made, then its browser created on the current
  // runtime with the page at "http://client" + `page`. Raises Exception "Couldn't
  // CreateBrowserSync" when the runtime makes none.
  template <typename Window, typename... Arguments>
  static std::shared_ptr<Window> Open(void* parent, Arguments&&... arguments) {
    auto window = std::make_shared<Window>(std::forward<Arguments>(arguments)...);
    window->CreateBrowser(parent, L"http://client" + window->Page(), window->Style(), 0);
    return window;
  }

  // The page path and window style of a window of the program's own.
  virtual std::wstring Page() const { return L"/"; }
  virtual Platform::DWORD Style() const { return 0; }

  void CreateBrowser(void* parent, const std::wstring& url, Platform::DWORD style,
                     Platform::DWORD ex_style);
  std::shared_ptr<Platform::BrowserHost> browser() const { return browser_; }
  std::shared_ptr<Platform::BrowserFrame> GetMainFrame() const;
  // Runs the script in the page's main frame; nothing without a browser.
  void RunScript(const std::wstring& script);
  // A name already present keeps its first function.
  void RegisterNative(const std::wstring& name, NativeFunction function);
  void EnableContextMenu();
  // Enables, raises and focuses the window; its popup is forgotten.
  virtual void Activate();
  void SetOnClose(std::function<void()> on_close) { on_close_ = std::move(on_close); }
  std::weak_ptr<BasicCefWindow> open_popup() const { return open_popup_; }
  bool context_menu_enabled() const { return context_menu_enabled_; }
  const TitlebarRegion* titlebar_region() const { return titlebar_.get(); }

  // A press of the left button on the web view of a borderless window: inside the title-bar
  // region it starts the system's move loop; false lets the page have it.
  bool OnLButtonDown(Platform::POINT point);

  // The natives "setTitlebarRegion" and "showContextMenu".
  virtual void SetTitlebarRegion(const ScriptArguments& arguments);
  virtual void ShowContextMenu(const ScriptArguments& arguments);

  bool Execute(const std::wstring& name, const ScriptArguments& arguments,
               Platform::ScriptValue& retval, std::wstring& exception) override;

  using BrowserPtr = std::shared_ptr<Platform::BrowserHost>;
  using FramePtr = std::shared_ptr<Platform::BrowserFrame>;
  Platform::BrowserRetVal HandleBeforeCreated(const BrowserPtr& parent,
                                              Platform::BrowserWindowInfo& window_info, bool popup,
                                              const Platform::PopupFeatures& features,
                                              std::shared_ptr<Platform::BrowserClient>& client,
                                              std::wstring& url) override;
  Platform::BrowserRetVal HandleAfterCreated(const BrowserPtr& browser) override;
  Platform::BrowserRetVal HandleTitleChange(const BrowserPtr& browser,
                                            const std::wstring& title) override;
  Platform::BrowserRetVal HandleLoadEnd(const BrowserPtr& browser, const FramePtr& frame,
                                        int http_status) override;
  Platform::BrowserRetVal HandleLoadError(const BrowserPtr& browser, const FramePtr& frame,
                                          int error_code, const std::wstring& failed_url,
                                          std::wstring& error_text) override;
  Platform::BrowserRetVal HandleBeforeResourceLoad(const BrowserPtr& browser,
                                                   Platform::BrowserRequest& request) override;
  Platform::BrowserRetVal HandleAuthenticationRequest(
      const BrowserPtr& browser, bool is_proxy, const std::wstring& host, const std::wstring& realm,
      const std::wstring& scheme, std::wstring& username, std::wstring& password) override;
  Platform::BrowserRetVal HandleBeforeMenu(const BrowserPtr& browser,
                                           const Platform::BrowserMenuInfo& menu) override;
  Platform::BrowserRetVal HandleJSBinding(const BrowserPtr& browser, const FramePtr& frame,
                                          Platform::ScriptWindow& window) override;
  Platform::BrowserRetVal HandleBeforeWindowClose(const BrowserPtr& browser) override;
  Platform::BrowserRetVal HandleConsoleMessage(const BrowserPtr& browser,
                                               const std::wstring& message,
                                               const std::wstring& source, int line) override;

 protected:
  // Whether the frame still shows the empty document the engine starts each window with,
  // before the page the window was opened for (unless that page is an empty one itself).
  bool ShowsInitialBlank(const FramePtr& frame) const;
  // The page resource at `resource` with its error number set, for HandleLoadError.
  Platform::BrowserRetVal SupplyErrorPage(const std::wstring& resource, int error_code,
                                          std::wstring& error_text);
  PageWindowContext& context_;

 private:
  BrowserPtr browser_;
  std::wstring requested_url_;  // what the window was opened to show
  bool user_header_sent_ = false;
  std::chrono::steady_clock::time_point created_;
  std::weak_ptr<BasicCefWindow> open_popup_;
  bool web_view_subclassed_ = false;
  bool dressed_ = true;  // shows the program's icon: false for a popup of a page from elsewhere
  std::unique_ptr<TitlebarRegion> titlebar_;
  bool context_menu_enabled_ = false;
  std::map<std::wstring, NativeFunction> natives_;
  std::function<void()> on_close_;
};

}  // namespace Quillbeacon
