/*
 * Runs browser windows inside the process without a page engine. The runtime makes a Host per
 * browser, with a hidden top-level window and one child web view, hands the host and its single
 * Frame to a BrowserClient, and calls the client's handlers when a caller reports page events:
 * navigations, load end or failure, popups, titles, drops, menus, console lines, authentication
 * and resource loads. Navigations, injected scripts, the current URL and the error page are
 * recorded per host so callers can read them back. Work posted by frames and hosts is queued and
 * runs only when the owner calls DoMessageLoopWork, which it should do whenever WakeDescriptor
 * becomes readable. Scheme handler factories, looked up under a mutex, serve Fetch, and extensions
 * supply native functions that CallNative runs.
 */
#include "Platform/InProcessBrowser/InProcessBrowser.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cwctype>

#include "Platform/Base/Ascii.h"
#include "Platform/Windowing/Input.h"
#include "Platform/Windowing/WindowTree.h"

namespace Quillbeacon::Platform {
namespace {

// The scheme and host of a URL, lower-cased; empty when it has no authority.
std::pair<std::wstring, std::wstring> SchemeAndHost(const std::wstring& url) {
  // Without "://" there is no authority, so both parts come back empty and no registered scheme
  // can match.
  const std::size_t colon = url.find(L"://");
  if (colon == std::wstring::npos)
    return {};
  std::size_t start = colon + 3;
  std::size_t end = url.find_first_of(L"/?#", start);
  if (end == std::wstring::npos)
    end = url.size();
  std::wstring authority = url.substr(start, end - start);
  // Everything up to the last '@' is user information, so "u:p@Host:8080" keeps only "Host:8080".
  const std::size_t at = authority.rfind(L'@');
  if (at != std::wstring::npos)
    authority.erase(0, at + 1);
  const std::size_t port = authority.rfind(L':');
  // A ':' with no ']' after it starts a port: "[::1]:8080" loses ":8080", while in "[::1]" the
  // last ':' sits inside the brackets and nothing is cut.
  if (port != std::wstring::npos && authority.find(L']', port) == std::wstring::npos) {
    authority.erase(port);
  }
  return {AsciiLowered(url.substr(0, colon)), AsciiLowered(authority)};
}

// The names an extension's code declares with "native function <name>(".
std::vector<std::wstring> DeclaredNatives(const std::wstring& code) {
  std::vector<std::wstring> names;
  static const std::wstring keyword = L"native function ";
  // The search resumes one character after each match, so every occurrence of the keyword in the
  // code is visited.
  for (std::size_t at = code.find(keyword); at != std::wstring::npos;
       at = code.find(keyword, at + 1)) {
    std::size_t start = at + keyword.size();
    std::size_t end = start;
    // The name runs to the first character that is neither alphanumeric nor '_': "native function
    // getValue(a)" yields "getValue", and a keyword followed directly by '(' yields no name.
    while (end < code.size() && (std::iswalnum(code[end]) != 0 || code[end] == L'_'))
      ++end;
    if (end > start)
      names.push_back(code.substr(start, end - start));
  }
  return names;
}

constexpr const wchar_t* kWindowClass = L"QbBrowserWindow";
constexpr const wchar_t* kWebViewClass = L"QbWebView";

// Maps CW_USEDEFAULT to a fixed value, so OrDefault(CW_USEDEFAULT, 100) is 100 and any other value
// is kept.
int OrDefault(int value, int fallback) {
  return value == CW_USEDEFAULT ? fallback : value;
}

}  // namespace

// The host's only frame; it holds the host weakly, so once the host is gone GetURL answers "" and
// the other calls do nothing.
class InProcessBrowserRuntime::Frame : public BrowserFrame {
 public:
  Frame(InProcessBrowserRuntime& runtime, std::weak_ptr<Host> host)
      : runtime_(runtime), host_(std::move(host)) {}
  bool IsMain() const override { return true; }
  std::wstring GetURL() const override;
  void LoadURL(const std::wstring& url) override;
  void LoadRequest(const BrowserRequest& request) override;
  void ExecuteJavaScript(const std::wstring& code, const std::wstring& script_url,
                         int start_line) override;

 private:
  InProcessBrowserRuntime& runtime_;
  std::weak_ptr<Host> host_;
};

// Owns a browser's windows, its client and everything recorded about its current page; the runtime
// keeps every host it made in hosts_, closed or not, until Shutdown.
class InProcessBrowserRuntime::Host : public BrowserHost,
                                      public ScriptWindow,
                                      public std::enable_shared_from_this<Host> {
 public:
  Host(InProcessBrowserRuntime& runtime, int id, std::shared_ptr<BrowserClient> client, bool popup)
      : runtime_(runtime), id_(id), popup_(popup), client_(std::move(client)) {}

  int GetIdentifier() const override { return id_; }
  bool IsPopup() const override { return popup_; }
  // Made on first use; the frame's weak reference to the host keeps frame_ from forming a cycle
  // with it.
  std::shared_ptr<BrowserFrame> GetMainFrame() override {
    if (!frame_)
      frame_ = std::make_shared<Frame>(runtime_, weak_from_this());
    return frame_;
  }
  void CloseBrowser() override {
    std::weak_ptr<Host> self = weak_from_this();
    // Closing happens on a later DoMessageLoopWork, and not at all if the host has been released
    // by then.
    runtime_.Post([self] {
      if (std::shared_ptr<Host> host = self.lock())
        host->Close();
    });
  }
  void SetFunction(const std::wstring& name, std::shared_ptr<NativeHandler> handler) override {
    // Bindings live only until the next navigation, which clears bound_ before asking the client
    // to bind again.
    bound_[name] = std::move(handler);
  }

  void* GetWindowHandle() override { return window_; }
  void SetWindowTitle(const std::wstring& title) override {
    SetWindowTextW(window_, title.c_str());
  }
  void SetWindowIcon(void* icon) override {
    SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  void ShowWindow(bool shown) override {
    Platform::ShowWindow(web_view_, shown ? SW_SHOW : SW_HIDE);
    Platform::ShowWindow(window_, shown ? SW_SHOW : SW_HIDE);
  }
  void EnableWindow(bool enabled) override { Platform::EnableWindow(window_, enabled ? 1 : 0); }
  void EnableWebView(bool enabled) override { Platform::EnableWindow(web_view_, enabled ? 1 : 0); }
  void ActivateWindow() override {
    BringWindowToTop(window_);
    SetForegroundWindow(window_);
  }
  void SetWindowBounds(int x, int y, int width, int height) override {
    SetWindowPos(window_, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    SetWindowPos(web_view_, nullptr, 0, 0, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  void MoveWindow(int x, int y) override {
    SetWindowPos(window_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  bool GetCursorPosition(int& x, int& y) override {
    POINT point{};
    if (!GetCursorPos(&point))
      return false;
    x = point.x;
    y = point.y;
    return true;
  }
  int GetClientWidth() override {
    RECT rect;
    return GetClientRect(window_, &rect) ? rect.right - rect.left : 0;
  }
  void BeginWindowMove() override { SendMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, 0); }

  // The stand-in window and its web view, the only child.
  void MakeWindows(const BrowserWindowInfo& info) {
    RegisterClassW(kWindowClass, 0);
    RegisterClassW(kWebViewClass, 0);
    const int x = OrDefault(info.x, 100);
    const int y = OrDefault(info.y, 100);
    const int width = OrDefault(info.width, 640);
    const int height = OrDefault(info.height, 480);
    std::weak_ptr<Host> self = weak_from_this();
    // WS_VISIBLE is masked off, so the window starts hidden until ShowWindow(true).
    window_ = CreateWindowExW(
        info.ex_style, kWindowClass, info.window_name.c_str(), info.style & ~WS_VISIBLE, x, y,
        width, height, static_cast<HWND>(info.parent),
        [self, icons = std::make_shared<std::map<WPARAM, LPARAM>>()](
            HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
          if (message == WM_SETICON)
            return std::exchange((*icons)[wParam], lParam);
          if (message == WM_GETICON)
            return icons->count(wParam) != 0 ? icons->at(wParam) : 0;
          if (message == WM_DESTROY) {
            // Destroyed by the program (an opener closing its popups) or by the user.
            if (std::shared_ptr<Host> host = self.lock()) {
              // Clearing window_ first stops Close from destroying a window that is already being
              // destroyed.
              host->window_ = nullptr;
              host->Close();
            }
          }
          return DefWindowProcW(window, message, wParam, lParam);
        });
    // The web view fills the client area at the size the frame window was given, and
    // SetWindowBounds resizes both together.
    web_view_ = CreateWindowExW(0, kWebViewClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height,
                                window_, nullptr);
  }

  void Close() {
    // Close can be reached from CloseBrowser, from WM_DESTROY and from Shutdown; closed_ makes it
    // run once, so the client hears HandleBeforeWindowClose only once.
    if (closed_)
      return;
    closed_ = true;
    if (client_)
      client_->HandleBeforeWindowClose(shared_from_this());
    // window_ is cleared before DestroyWindow, so the WM_DESTROY this causes finds a closed host
    // and returns at once.
    if (HWND window = std::exchange(window_, nullptr))
      DestroyWindow(window);
  }

  InProcessBrowserRuntime& runtime_;
  const int id_;
  const bool popup_;
  std::shared_ptr<BrowserClient> client_;
  std::shared_ptr<Frame> frame_;
  // Page functions set through SetFunction, by name; CallNative looks here only when no extension
  // declares the name.
  std::map<std::wstring, std::shared_ptr<NativeHandler>> bound_;
  std::wstring url_;
  std::wstring error_page_;
  std::vector<std::wstring> scripts_;
  // Each navigation the client did not cancel, in order.
  std::vector<BrowserRequest> navigations_;
  bool closed_ = false;
  HWND window_ = nullptr;
  HWND web_view_ = nullptr;
};

std::wstring InProcessBrowserRuntime::Frame::GetURL() const {
  std::shared_ptr<Host> host = host_.lock();
  return host ? host->url_ : std::wstring();
}

void InProcessBrowserRuntime::Frame::LoadURL(const std::wstring& url) {
  BrowserRequest request;
  request.url = url;
  LoadRequest(request);
}

void InProcessBrowserRuntime::Frame::LoadRequest(const BrowserRequest& request) {
  // Navigation is deferred to DoMessageLoopWork and skipped if the host has gone; the runtime is
  // captured by pointer and must outlive its queued tasks.
  runtime_.Post([runtime = &runtime_, weak = host_, request] {
    if (std::shared_ptr<Host> host = weak.lock())
      runtime->Navigate(host, request);
  });
}

void InProcessBrowserRuntime::Frame::ExecuteJavaScript(const std::wstring& code,
                                                       const std::wstring&, int) {
  // Only the code is recorded; the script URL and start line are not kept.
  if (std::shared_ptr<Host> host = host_.lock())
    host->scripts_.push_back(code);
}

InProcessBrowserRuntime::InProcessBrowserRuntime()
    : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

InProcessBrowserRuntime::~InProcessBrowserRuntime() {
  Shutdown();
}

// After Shutdown tasks are dropped. Each post adds one to the eventfd counter, which makes
// WakeDescriptor readable until the next DoMessageLoopWork drains it.
void InProcessBrowserRuntime::Post(std::function<void()> task) {
  if (shut_down_)
    return;
  tasks_.push_back(std::move(task));
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t wrote = ::write(wake_.get(), &one, sizeof one);
}

int InProcessBrowserRuntime::WakeDescriptor() {
  return wake_.get();
}

std::size_t InProcessBrowserRuntime::WindowCount() const {
  return static_cast<std::size_t>(
      std::count_if(hosts_.begin(), hosts_.end(),
                    [](const std::shared_ptr<Host>& host) { return !host->closed_; }));
}

void InProcessBrowserRuntime::DoMessageLoopWork() {
  std::uint64_t count = 0;
  // The descriptor is non-blocking, so a read with nothing pending fails without waiting; its
  // result does not matter because the queue is run anyway.
  [[maybe_unused]] const ssize_t read = ::read(wake_.get(), &count, sizeof count);
  std::deque<std::function<void()>> due;
  // Only tasks queued before this call run now; tasks they post land in the emptied tasks_, and
  // their writes wake the descriptor for the next call.
  due.swap(tasks_);
  for (std::function<void()>& task : due)
    task();
}

void InProcessBrowserRuntime::Shutdown() {
  if (shut_down_)
    return;
  // Iterates over a copy, because the close handlers may create browsers and grow hosts_.
  std::vector<std::shared_ptr<Host>> hosts = hosts_;
  for (const std::shared_ptr<Host>& host : hosts)
    host->Close();
  // Set only after the hosts close, so the close handlers still find a live runtime; tasks they
  // post are dropped by the clear below.
  shut_down_ = true;
  tasks_.clear();
  hosts_.clear();
  std::lock_guard<std::mutex> hold(lock_);
  schemes_.clear();
  extensions_.clear();
  natives_.clear();
}

bool InProcessBrowserRuntime::RegisterScheme(const std::wstring& scheme, const std::wstring& host,
                                             bool,
                                             std::shared_ptr<BrowserSchemeHandlerFactory> factory) {
  if (!factory)
    return false;
  std::lock_guard<std::mutex> hold(lock_);
  schemes_[{AsciiLowered(scheme), AsciiLowered(host)}] = std::move(factory);
  return true;
}

bool InProcessBrowserRuntime::RegisterExtension(const std::wstring& name,
                                                const std::wstring& javascript_code,
                                                std::shared_ptr<NativeHandler> handler) {
  // An extension name is taken once; a second registration under it, or one without a handler,
  // returns false and changes nothing.
  if (!handler || extension_code_.count(name) != 0)
    return false;
  extension_code_[name] = javascript_code;
  for (const std::wstring& native : DeclaredNatives(javascript_code)) {
    // A native declared by two extensions belongs to the one registered last.
    natives_[native] = handler;
  }
  extensions_.push_back(std::move(handler));
  return true;
}

std::shared_ptr<InProcessBrowserRuntime::Host> InProcessBrowserRuntime::MakeHost(
    std::shared_ptr<BrowserClient> client, bool popup, const BrowserWindowInfo& window_info) {
  // Identifiers come from next_id_, so each host of a runtime gets a different one.
  auto host = std::make_shared<Host>(*this, next_id_++, std::move(client), popup);
  host->MakeWindows(window_info);
  hosts_.push_back(host);
  return host;
}

std::shared_ptr<BrowserHost> InProcessBrowserRuntime::CreateBrowserSync(
    const BrowserWindowInfo& window_info, std::shared_ptr<BrowserClient> client,
    const std::wstring& url) {
  // After Shutdown no browser is made and null is returned.
  if (shut_down_)
    return nullptr;
  std::shared_ptr<Host> host = MakeHost(std::move(client), false, window_info);
  // The client learns of the host before the first navigation reaches it.
  if (host->client_)
    host->client_->HandleAfterCreated(host);
  BrowserRequest request;
  request.url = url;
  Navigate(host, request);
  return host;
}

void InProcessBrowserRuntime::Navigate(const std::shared_ptr<Host>& host,
                                       const BrowserRequest& request, BrowserNavType type,
                                       bool is_redirect) {
  // A closed host takes no navigation, and nothing is recorded for it.
  if (host->closed_)
    return;
  std::shared_ptr<BrowserFrame> frame = host->GetMainFrame();
  if (host->client_ &&
      host->client_->HandleBeforeBrowse(host, frame, request, type, is_redirect) == RV_HANDLED) {
    return;
  }
  const std::wstring& url = request.url;
  host->navigations_.push_back(request);
  host->url_ = url;
  host->error_page_.clear();
  // The error page and bindings belong to the previous page; bound_ is cleared before
  // HandleJSBinding so the bindings the client now sets survive.
  host->bound_.clear();
  if (!host->client_)
    return;
  host->client_->HandleAddressChange(host, frame, url);
  host->client_->HandleLoadStart(host, frame);
  // The host itself is the ScriptWindow that the client binds functions on.
  host->client_->HandleJSBinding(host, frame, *host);
}

InProcessBrowserRuntime::FetchResult InProcessBrowserRuntime::Fetch(const BrowserRequest& request,
                                                                    int chunk) {
  FetchResult result;
  std::shared_ptr<BrowserSchemeHandlerFactory> factory;
  const std::pair<std::wstring, std::wstring> key = SchemeAndHost(request.url);
  {
    // Only the factory is fetched under the lock; Create and every handler call run with the lock
    // released.
    std::lock_guard<std::mutex> hold(lock_);
    auto found = schemes_.find(key);
    if (found != schemes_.end())
      factory = found->second;
  }
  if (!factory)
    return result;
  std::shared_ptr<BrowserSchemeHandler> handler = factory->Create(key.first, key.second);
  if (!handler)
    return result;
  // served is true once a handler exists, even when ProcessRequest then fails and no status or
  // body follows.
  result.served = true;
  std::wstring redirect;
  BrowserResponse response;
  if (!handler->ProcessRequest(request, redirect, response, result.response_length)) {
    handler->Cancel();
    return result;
  }
  result.status = response.status;
  result.mime_type = response.mime_type;
  std::vector<char> buffer(static_cast<std::size_t>(std::max(chunk, 1)));
  for (;;) {
    int read = 0;
    // With chunk 4, a handler giving 4, then 1, then false leaves reads {4, 1} and a body of 5
    // bytes; a count outside 0 to chunk is recorded in reads but not appended.
    if (!handler->ReadResponse(buffer.data(), chunk, read))
      break;
    result.reads.push_back(read);
    if (read < 0 || read > chunk)
      break;  // a handler that overran is not read further
    result.body.append(buffer.data(), static_cast<std::size_t>(read));
  }
  return result;
}

InProcessBrowserRuntime::Host& InProcessBrowserRuntime::Get(BrowserHost& browser) {
  // Only hosts made by this runtime may be passed; the cast does not check.
  return static_cast<Host&>(browser);
}

const InProcessBrowserRuntime::Host& InProcessBrowserRuntime::Get(
    const BrowserHost& browser) const {
  return static_cast<const Host&>(browser);
}

InProcessBrowserRuntime::NativeResult InProcessBrowserRuntime::CallNative(
    BrowserHost& browser, const std::wstring& name, const std::vector<ScriptValue>& arguments) {
  NativeResult result;
  Host& host = Get(browser);
  std::shared_ptr<NativeHandler> handler;
  auto bound = host.bound_.find(name);
  auto native = natives_.find(name);
  // A native declared by an extension takes precedence over a page binding of the same name.
  if (native != natives_.end()) {
    handler = native->second;
  } else if (bound != host.bound_.end()) {
    handler = bound->second;
  }
  if (!handler)
    return result;
  result.found = true;
  // A name is reported found even when the page is refused; its handler runs only while
  // IsClientPageUrl accepts the host's current URL.
  if (!IsClientPageUrl(host.url_)) {
    result.exception = L"Access denied";
    return result;
  }
  result.succeeded = handler->Execute(name, arguments, result.retval, result.exception);
  return result;
}

void InProcessBrowserRuntime::FinishLoad(BrowserHost& browser, int http_status) {
  Host& host = Get(browser);
  if (host.client_)
    host.client_->HandleLoadEnd(host.shared_from_this(), host.GetMainFrame(), http_status);
}

std::optional<std::wstring> InProcessBrowserRuntime::FailLoad(BrowserHost& browser, int error_code,
                                                              const std::wstring& failed_url) {
  Host& host = Get(browser);
  if (!host.client_)
    return std::nullopt;
  std::wstring text;
  // Only an error the client handles yields a page; its text is kept as error_page_ until the next
  // navigation.
  if (host.client_->HandleLoadError(host.shared_from_this(), host.GetMainFrame(), error_code,
                                    failed_url, text) != RV_HANDLED) {
    return std::nullopt;
  }
  host.error_page_ = text;
  return text;
}

std::shared_ptr<BrowserHost> InProcessBrowserRuntime::OpenPopup(BrowserHost& opener,
                                                                const std::wstring& url,
                                                                const std::wstring& features) {
  Host& parent = Get(opener);
  const PopupFeatures parsed = ParsePopupFeatures(features);
  // What the runtime proposes for a page's window: an ordinary frame, where the page asked.
  BrowserWindowInfo info;
  info.style = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
  ApplyPopupBounds(parsed, info);
  std::shared_ptr<BrowserClient> client = parent.client_;
  std::wstring target = url;
  // The client gets the proposed window info, client and URL; RV_HANDLED means no popup is made,
  // and otherwise the popup uses the client and URL as they stand after the call.
  if (client && client->HandleBeforeCreated(parent.shared_from_this(), info, true, parsed, client,
                                            target) == RV_HANDLED) {
    return nullptr;
  }
  std::shared_ptr<Host> host = MakeHost(client, true, info);
  if (host->client_)
    host->client_->HandleAfterCreated(host);
  BrowserRequest request;
  request.url = target;
  Navigate(host, request);
  return host;
}

void InProcessBrowserRuntime::Browse(BrowserHost& browser, const BrowserRequest& request,
                                     BrowserNavType type, bool is_redirect) {
  Navigate(Get(browser).shared_from_this(), request, type, is_redirect);
}

std::vector<BrowserRequest> InProcessBrowserRuntime::Navigations(const BrowserHost& browser) const {
  return Get(browser).navigations_;
}

void InProcessBrowserRuntime::ChangeTitle(BrowserHost& browser, const std::wstring& title) {
  Host& host = Get(browser);
  if (host.client_)
    host.client_->HandleTitleChange(host.shared_from_this(), title);
}

BrowserRetVal InProcessBrowserRuntime::DropFiles(BrowserHost& browser,
                                                 const std::vector<std::wstring>& files) {
  Host& host = Get(browser);
  // Drops reach the client only while IsClientPageUrl accepts the page's URL; otherwise
  // RV_CONTINUE is returned.
  if (!host.client_ || !IsClientPageUrl(host.url_))
    return RV_CONTINUE;
  return host.client_->HandleFileDrop(host.shared_from_this(), files);
}

BrowserRetVal InProcessBrowserRuntime::ShowMenu(BrowserHost& browser, const BrowserMenuInfo& menu) {
  Host& host = Get(browser);
  return host.client_ ? host.client_->HandleBeforeMenu(host.shared_from_this(), menu) : RV_CONTINUE;
}

BrowserRetVal InProcessBrowserRuntime::WriteConsole(BrowserHost& browser,
                                                    const std::wstring& message,
                                                    const std::wstring& source, int line) {
  Host& host = Get(browser);
  return host.client_
             ? host.client_->HandleConsoleMessage(host.shared_from_this(), message, source, line)
             : RV_CONTINUE;
}

std::optional<std::pair<std::wstring, std::wstring>> InProcessBrowserRuntime::Authenticate(
    BrowserHost& browser, bool is_proxy, const std::wstring& host, const std::wstring& realm) {
  Host& target = Get(browser);
  std::wstring username, password;
  // Credentials are returned only when the client handles the request and fills in a username or a
  // password; "basic" is always the scheme offered.
  if (!target.client_ ||
      target.client_->HandleAuthenticationRequest(target.shared_from_this(), is_proxy, host, realm,
                                                  L"basic", username, password) != RV_HANDLED ||
      (username.empty() && password.empty())) {
    return std::nullopt;
  }
  return std::make_pair(username, password);
}

BrowserRequest InProcessBrowserRuntime::SendRequest(BrowserHost& browser, BrowserRequest request) {
  Host& host = Get(browser);
  // The client may change the request; the changed copy is what comes back.
  if (host.client_)
    host.client_->HandleBeforeResourceLoad(host.shared_from_this(), request);
  return request;
}

std::vector<std::wstring> InProcessBrowserRuntime::Scripts(const BrowserHost& browser) const {
  return Get(browser).scripts_;
}

std::wstring InProcessBrowserRuntime::PageUrl(const BrowserHost& browser) const {
  return Get(browser).url_;
}

std::wstring InProcessBrowserRuntime::ErrorPage(const BrowserHost& browser) const {
  return Get(browser).error_page_;
}

bool InProcessBrowserRuntime::IsClosed(const BrowserHost& browser) const {
  return Get(browser).closed_;
}

std::vector<std::shared_ptr<BrowserHost>> InProcessBrowserRuntime::Browsers() const {
  // Closed hosts are listed too, since hosts_ keeps them until Shutdown.
  return {hosts_.begin(), hosts_.end()};
}

}  // namespace Quillbeacon::Platform
