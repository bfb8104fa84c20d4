#include "Platform/Chromium/ChromiumBrowser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>

#include "LibCommon/Base64.h"
#include "LibCommon/DebugLog.h"
#include "LibCommon/Unicode.h"
#include "Platform/Base/Ascii.h"
#include "Platform/Chromium/DevToolsPipe.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/Spawn.h"
#include "Platform/Posix/StopSignal.h"

namespace Quillbeacon::Platform {

using Json = nlohmann::ordered_json;

namespace {

// The most of one protocol message that is kept (a page's picture is the longest the program
// asks for); a longer one is read to its end and dropped.
constexpr std::size_t kMaxMessage = 64u << 20;
constexpr const char* kClientOrigin = "http://client";
constexpr const char* kClientUrl = "http://client/";
// The path under "http://client" where pages call natives.
constexpr const char* kNativePath = "http://client/.qb-native";
// How a status the browser does not take reaches a page (see the bridge).
constexpr const char* kTransportHeader = "X-Quillbeacon-Status";
constexpr int kTransportCarrier = 502;
constexpr const char* kPopupNative = "__qb_popup";
// The one script of the program's that a page from elsewhere gets: a site's popup fits its
// window to its page.
constexpr const wchar_t* kFitWindowScript = L"qb.AutoSizeWindow()";

std::string Utf8(const std::wstring& text) {
  return ToUtf8Lenient(text);
}
std::wstring Wide(const std::string& text) {
  return FromUtf8Lenient(text);
}

const Json* Member(const Json& object, const char* name) {
  if (!object.is_object())
    return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// A member, or null when the object lacks it (indexing a const object with a missing name is
// undefined behaviour).
const Json& MemberOrNull(const Json& object, const char* name) {
  static const Json kNull;
  const Json* value = Member(object, name);
  return value != nullptr ? *value : kNull;
}

std::string StringMember(const Json& object, const char* name) {
  const Json* value = Member(object, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A page of another origin asked. The browser names the asking page's origin in every request
// but a GET or HEAD that needs no permission (those are judged by the frame that asked).
bool FromOtherOrigin(const Json& request) {
  const Json* headers = Member(request, "headers");
  if (headers == nullptr || !headers->is_object())
    return false;
  for (auto it = headers->begin(); it != headers->end(); ++it) {
    if (AsciiEqualNoCase(it.key(), "Origin"))
      return !it.value().is_string() || it.value().get<std::string>() != kClientOrigin;
  }
  return false;
}

bool IsClientUrl(const std::string& url) {
  return url.rfind(kClientUrl, 0) == 0;
}

// The method, URL and headers of a request as the DevTools protocol describes it; members of
// the wrong type are left out.
BrowserRequest RequestFromDevTools(const Json& request) {
  BrowserRequest browser_request;
  browser_request.method = Wide(StringMember(request, "method"));
  browser_request.url = Wide(StringMember(request, "url"));
  if (const Json* headers = Member(request, "headers");
      headers != nullptr && headers->is_object()) {
    for (auto it = headers->begin(); it != headers->end(); ++it) {
      if (it.value().is_string()) {
        browser_request.headers.emplace_back(Wide(it.key()), Wide(it.value().get<std::string>()));
      }
    }
  }
  return browser_request;
}

ScriptValue ToScriptValue(const Json& value, int depth = 0) {
  if (depth > 64)
    return ScriptValue::Null();
  switch (value.type()) {
    case Json::value_t::boolean:
      return ScriptValue(value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      const double number = value.get<double>();
      if (number >= INT32_MIN && number <= INT32_MAX) {
        return ScriptValue(static_cast<std::int32_t>(number));
      }
      return ScriptValue(number);
    }
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (number == static_cast<double>(static_cast<std::int64_t>(number)) && number >= INT32_MIN &&
          number <= INT32_MAX) {
        return ScriptValue(static_cast<std::int32_t>(number));
      }
      return ScriptValue(number);
    }
    case Json::value_t::string:
      return ScriptValue(Wide(value.get<std::string>()));
    case Json::value_t::array: {
      ScriptValue::Array array;
      for (const Json& item : value)
        array.push_back(ToScriptValue(item, depth + 1));
      return ScriptValue(std::move(array));
    }
    case Json::value_t::object: {
      ScriptValue::Object object;
      for (auto it = value.begin(); it != value.end(); ++it) {
        object.emplace_back(Wide(it.key()), ToScriptValue(it.value(), depth + 1));
      }
      return ScriptValue(std::move(object));
    }
    default:
      return ScriptValue::Null();
  }
}

Json ToJson(const ScriptValue& value) {
  if (value.IsUndefined() || value.IsNull())
    return nullptr;
  if (value.IsBool())
    return value.GetBoolValue();
  if (value.IsInt())
    return value.GetIntValue();
  if (value.IsDouble())
    return value.GetDoubleValue();
  if (value.IsString())
    return Utf8(value.GetStringValue());
  if (value.IsArray()) {
    Json array = Json::array();
    for (const ScriptValue& item : value.GetArray())
      array.push_back(ToJson(item));
    return array;
  }
  Json object = Json::object();
  for (const auto& [name, item] : value.GetObject())
    object[Utf8(name)] = ToJson(item);
  return object;
}

// The script every document gets first: the natives' bridge and window.open, which hands the
// program the features text it would otherwise lose.
const char* kBridge = R"JS((function () {
  var call = function (name, args) {
    var x = new XMLHttpRequest();
    x.open('POST', 'http://client/.qb-native', false);
    x.setRequestHeader('Content-Type', 'text/plain');
    x.send(JSON.stringify({name: name, args: Array.prototype.slice.call(args)}));
    if (x.status !== 200) throw new Error('native ' + name + ' is not available');
    var r = JSON.parse(x.responseText);
    if (r.exception !== undefined) throw new Error(r.exception);
    return r.value;
  };
  Object.defineProperty(window, '__qbNative', {value: call, configurable: true, writable: true});
  // The program's transport codes (600 to 999) come as 502 with the code in a header: the
  // program's pages see the code as the status.
  var carried = function (status, url, header) {
    if (status !== 502 || String(url).indexOf('http://client/') !== 0) return status;
    var code = header('X-Quillbeacon-Status');
    return code && /^[6-9][0-9][0-9]$/.test(code) ? Number(code) : status;
  };
  var patch = function (prototype, url, header) {
    var original = Object.getOwnPropertyDescriptor(prototype, 'status');
    Object.defineProperty(prototype, 'status', {configurable: true, enumerable: true,
      get: function () {
        var self = this;
        return carried(original.get.call(self), url(self), function (name) {
          return header(self, name);
        });
      }});
  };
  patch(XMLHttpRequest.prototype, function (x) { return x.responseURL; },
        function (x, name) { return x.getResponseHeader(name); });
  if (typeof Response !== 'undefined')
    patch(Response.prototype, function (r) { return r.url; },
          function (r, name) { return r.headers.get(name); });
  // The title as the page sets it, also later by script: the browser tells of none but the first.
  var title = null;
  var watch = function () {
    var send = function () {
      if (document.title === title || typeof window.__qbTitle !== 'function') return;
      title = document.title;
      window.__qbTitle(title);
    };
    new MutationObserver(send).observe(document, {subtree: true, childList: true,
                                                  characterData: true});
    send();
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watch);
  else watch();
  // Files dragged onto a window never replace its page (the browser would open them); on the
  // program's pages they go to the program, which asks the browser for their paths. Other
  // drags (text into a field) keep the browser's own behaviour.
  var dropped = [];
  Object.defineProperty(window, '__qbTakeDrop', {value: function () {
    return dropped.shift() || [];
  }, configurable: true});
  var carriesFiles = function (e) {
    var types = e.dataTransfer ? e.dataTransfer.types : null;
    return !!types && Array.prototype.indexOf.call(types, 'Files') >= 0;
  };
  window.addEventListener('dragover', function (e) {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
  }, true);
  window.addEventListener('drop', function (e) {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    var files = Array.prototype.slice.call(e.dataTransfer.files);
    if (!files.length || location.origin !== 'http://client' ||
        typeof window.__qbDrop !== 'function') return;
    dropped.push(files);
    window.__qbDrop('');
  }, true);
  var open = window.open;
  window.open = function (url, name, features) {
    try {
      var target = url === undefined || url === null || url === '' ? 'about:blank' :
          new URL(String(url), location.href).href;
      call('__qb_popup', [target, features === undefined ? '' : String(features)]);
    } catch (e) {}
    return open.apply(window, arguments);
  };
})();
)JS";

// A right click, told to the program from a world of the runtime's own (a page can neither call
// its binding nor fake a click), with the runtime's menu information: the type flags (page 0x1,
// link 0x4, image 0x8, selection 0x10, editable 0x20), the point on the screen and the edit
// flags (cut 0x4, copy 0x8, paste 0x10, delete 0x20, select all 0x40). The browser's own menu
// never shows: the page must decide at once, before the program hears of the click.
constexpr const char* kMenuWorld = "qb-menu";
constexpr const char* kMenuBinding = "__qbMenu";
const char* kMenuScript = R"JS((function () {
  addEventListener('contextmenu', function (e) {
    e.preventDefault();
    var report = window.__qbMenu;
    if (!e.isTrusted || typeof report !== 'function') return;
    var t = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
    var field = !!t && (t.tagName === 'TEXTAREA' || (t.tagName === 'INPUT' &&
        /^(text|search|email|url|tel|password)$/.test(t.type)));
    var editable = !!t && (field ? !t.readOnly && !t.disabled : t.isContentEditable);
    var selected = field ? t.selectionEnd > t.selectionStart : String(getSelection()) !== '';
    var type = 1, edit = 0x40;
    if (t && t.closest('a[href]')) type |= 0x4;
    if (t && t.tagName === 'IMG') type |= 0x8;
    if (selected) { type |= 0x10; edit |= 0x8; }
    if (editable) { type |= 0x20; edit |= 0x10 | (selected ? 0x4 | 0x20 : 0); }
    report(JSON.stringify({type: type, x: Math.round(e.screenX), y: Math.round(e.screenY),
                           edit: edit}));
  }, true);
})();
)JS";
// The longest console message the program takes; a page may write anything there.
constexpr std::size_t kMaxConsoleMessage = 4096;

int IntMember(const Json& object, const char* name) {
  const Json* value = Member(object, name);
  if (value == nullptr || !value->is_number())
    return 0;
  const double number = value->get<double>();
  return number >= INT32_MIN && number <= INT32_MAX ? static_cast<int>(number) : 0;
}

// A value handed to console.log as the console shows it.
std::string ConsoleText(const Json& remote) {
  const Json* value = Member(remote, "value");
  if (value != nullptr && value->is_string())
    return value->get<std::string>();
  if (const std::string text = StringMember(remote, "description"); !text.empty())
    return text;
  if (const std::string text = StringMember(remote, "unserializableValue"); !text.empty())
    return text;
  if (value != nullptr)
    return value->dump(-1, ' ', false, Json::error_handler_t::replace);
  return StringMember(remote, "type");
}

std::string NativeStub(const std::wstring& name) {
  const std::string quoted = Json(Utf8(name)).dump();
  return "window[" + quoted + "] = function () { return window.__qbNative(" + quoted +
         ", arguments); };\n";
}

// An extension's code with its "native function name();" declarations made callable.
std::string TranslateExtension(const std::wstring& code, std::vector<std::wstring>& names) {
  std::wstring out;
  static const std::wstring keyword = L"native function ";
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = code.find(keyword, at);
    if (found == std::wstring::npos)
      break;
    out += code.substr(at, found - at);
    std::size_t end = found + keyword.size();
    std::size_t name_end = end;
    while (name_end < code.size() &&
           (std::iswalnum(code[name_end]) != 0 || code[name_end] == L'_')) {
      ++name_end;
    }
    const std::wstring name = code.substr(end, name_end - end);
    const std::size_t semicolon = code.find(L';', name_end);
    if (name.empty() || semicolon == std::wstring::npos) {
      out += keyword;
      at = end;
      continue;
    }
    names.push_back(name);
    const std::string quoted = Json(Utf8(name)).dump();
    out +=
        L"function " + name + L"() { return window.__qbNative(" + Wide(quoted) + L", arguments); }";
    at = semicolon + 1;
  }
  out += code.substr(at);
  return Utf8(out);
}

int NetErrorCode(const std::string& text) {
  static const std::map<std::string, int> codes = {
      {"net::ERR_FAILED", -2},
      {"net::ERR_ABORTED", -3},
      {"net::ERR_FILE_NOT_FOUND", -6},
      {"net::ERR_TIMED_OUT", -7},
      {"net::ERR_ACCESS_DENIED", -10},
      {"net::ERR_CONNECTION_CLOSED", -100},
      {"net::ERR_CONNECTION_RESET", -101},
      {"net::ERR_CONNECTION_REFUSED", -102},
      {"net::ERR_CONNECTION_FAILED", -104},
      {"net::ERR_NAME_NOT_RESOLVED", -105},
      {"net::ERR_INTERNET_DISCONNECTED", -106},
      {"net::ERR_ADDRESS_UNREACHABLE", -109},
      {"net::ERR_BLOCKED_BY_CLIENT", -20},
      {"net::ERR_INVALID_URL", -300},
      {"net::ERR_UNSAFE_PORT", -312},
      {"net::ERR_INVALID_RESPONSE", -320},
      {"net::ERR_EMPTY_RESPONSE", -324},
  };
  auto found = codes.find(text);
  return found != codes.end() ? found->second : -2;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

class ChromiumBrowserRuntime::Impl : public std::enable_shared_from_this<Impl> {
 public:
  class Host;
  class Frame;

  explicit Impl(ChromiumBrowserOptions options) : options_(std::move(options)) {}

  // Starts the browser; the rest of its start (Handshake) runs on a thread of its own, and
  // AwaitStart waits for it.
  void Start();
  void Handshake();
  void AwaitStart();
  void Stop();

  // Commands. Call waits for the answer (bounded) and raises on an error answer; Send hands
  // the answer to `done` on the UI thread during a step.
  Json Call(const std::string& method, Json params, const std::string& session = {});
  void Send(const std::string& method, Json params, const std::string& session = {},
            std::function<void(const Json&)> done = {});
  // The id of a command whose answer goes to `done`; 0 once the browser is gone.
  int Expect(std::function<void(const Json&)> done);

  void Post(std::function<void()> task);
  void RunDue();
  void WaitForWork(int timeout_ms);
  void RaiseIfDead();

  std::shared_ptr<BrowserHost> CreateBrowser(const BrowserWindowInfo& window_info,
                                             std::shared_ptr<BrowserClient> client,
                                             const std::wstring& url);
  // A page's session gets the runtime's scripts and events, then runs.
  void PreparePage(Host& host, bool wait);
  // The window's number for the bounds commands; 0 when the browser names none.
  int WindowId(const std::string& target);
  std::string BindingsScript(Host& host);

  ChromiumBrowserOptions options_;
  pid_t pid_ = 0;
  FileDescriptor socket_;
  StopSignal stop_reading_;
  std::thread reader_;
  std::thread starter_;
  bool started_ = false;  // under lock_

  std::mutex write_lock_;

  // Answers awaited, events due: under lock_.
  std::mutex lock_;
  std::condition_variable changed_;
  int next_id_ = 1;
  struct Pending {
    bool done = false;
    Json answer;
    std::function<void(const Json&)> callback;  // a Send's
  };
  std::map<int, std::shared_ptr<Pending>> pending_;
  std::deque<std::function<void()>> due_;
  std::map<std::string, Json> attached_;       // targetId -> attachedToTarget params, unclaimed
  std::map<std::string, bool> client_frames_;  // main frame id -> shows a page of ours
  // Main frame id -> the URL the program navigated it to, until that navigation's request.
  std::map<std::string, std::string> program_navigations_;
  // Frame id -> the request of its newest navigation: an older one was superseded.
  std::map<std::string, std::string> navigations_;
  // The browser's own pages, closed later: the start's, then (after AwaitStart) the UI thread's.
  std::vector<std::string> initial_pages_;
  // On a display: the browser's first app window, kept (off the screen) so that the browser
  // lives on and opens the program's windows as app windows of its own. Set before any window
  // opens; under lock_.
  std::string keeper_;
  std::string keeper_session_;
  // The window the keeper opened for the CreateBrowser that waits for it (attachedToTarget
  // params); one that arrives while nobody waits is closed.
  bool awaiting_window_ = false;
  std::optional<Json> opened_;
  bool dead_ = false;
  bool death_reported_ = false;
  std::string death_;
  std::map<std::pair<std::wstring, std::wstring>, std::shared_ptr<BrowserSchemeHandlerFactory>>
      schemes_;
  // "http://client" requests waiting for a thread, and the threads that serve them.
  struct PausedRequest {
    Json params;
    bool from_client_page = false;
    bool cut = false;  // kept without its body (and its frame, named after it)
  };
  std::deque<PausedRequest> queued_;
  std::condition_variable queue_changed_;
  std::vector<std::thread> workers_;
  std::size_t idle_workers_ = 0;

  // UI thread only.
  std::map<std::wstring, std::shared_ptr<NativeHandler>> extension_natives_;
  std::string extension_script_;
  std::map<std::string, std::shared_ptr<Host>> hosts_;  // by target id
  struct PendingPopup {
    std::string opener;
    std::wstring url;
    std::wstring features;
  };
  std::deque<PendingPopup> popups_;
  bool stopped_ = false;
  int next_host_id_ = 1;

 private:
  void ReadLoop();
  std::size_t Allowance(const Json& head) const;
  void Dispatch(DevToolsPipeReader::Message message);
  void OnRequestPaused(Json params, bool cut);
  bool StartedByProgram(const Json& params);
  bool Queue(PausedRequest request);
  void Work();
  void ServeClientRequest(PausedRequest paused);
  void Fulfill(const std::string& request_id, int status, const std::wstring& mime_type,
               const std::string& body);
  void AnswerNative(const Json& params);
  void OnResourceLoad(const Json& params);
  void OnDocumentFailed(const Json& params);
  void OnAuthRequired(const Json& params);
  void OnAttached(const Json& params);
  void OnEvent(const std::string& method, const Json& params, const std::string& session);
  // The files of the oldest drop the program's page holds: each one's path asked of the
  // browser, then the client told.
  void TakeDroppedFiles(const std::shared_ptr<Host>& host);
  void Fail(const std::string& why);
  void WriteMessage(const std::string& text);
};

class ChromiumBrowserRuntime::Impl::Frame : public BrowserFrame {
 public:
  explicit Frame(std::weak_ptr<Host> host) : host_(std::move(host)) {}
  bool IsMain() const override { return true; }
  std::wstring GetURL() const override;
  void LoadURL(const std::wstring& url) override;
  void ExecuteJavaScript(const std::wstring& code, const std::wstring& script_url,
                         int start_line) override;

 private:
  std::weak_ptr<Host> host_;
};

class ChromiumBrowserRuntime::Impl::Host : public BrowserHost,
                                           public ScriptWindow,
                                           public std::enable_shared_from_this<Host> {
 public:
  Host(std::weak_ptr<Impl> impl, int id, bool popup, std::shared_ptr<BrowserClient> client,
       std::string target, std::string session)
      : impl_(std::move(impl)),
        id_(id),
        popup_(popup),
        client_(std::move(client)),
        target_(std::move(target)),
        session_(std::move(session)) {}

  int GetIdentifier() const override { return id_; }
  bool IsPopup() const override { return popup_; }
  std::shared_ptr<BrowserFrame> GetMainFrame() override {
    if (!frame_)
      frame_ = std::make_shared<Frame>(weak_from_this());
    return frame_;
  }
  void CloseBrowser() override {
    if (std::shared_ptr<Impl> impl = impl_.lock(); impl && !closed_) {
      impl->Send("Target.closeTarget", {{"targetId", target_}});
    }
  }
  void SetFunction(const std::wstring& name, std::shared_ptr<NativeHandler> handler) override {
    bound_[name] = std::move(handler);
  }

  void ShowWindow(bool shown) override {
    shown_ = shown;
    ApplyBounds();
  }
  void EnableWindow(bool enabled) override {
    window_enabled_ = enabled;
    ApplyInput();
  }
  void EnableWebView(bool enabled) override {
    web_view_enabled_ = enabled;
    ApplyInput();
  }
  void ActivateWindow() override {
    if (std::shared_ptr<Impl> impl = impl_.lock(); impl && !closed_)
      impl->Send("Target.activateTarget", {{"targetId", target_}});
  }
  void SetWindowBounds(int x, int y, int width, int height) override {
    bounds_ = {x, y, width, height};
    ApplyBounds();
  }
  int GetClientWidth() override { return bounds_[2]; }

  // A hidden window waits off the screen: a window of the browser cannot be unmapped from
  // outside, and without a window manager it cannot be minimised.
  void ApplyBounds() {
    std::shared_ptr<Impl> impl = impl_.lock();
    if (!impl || closed_ || window_id_ == 0 || bounds_[2] <= 0 || bounds_[3] <= 0)
      return;
    const bool away = !shown_ && !impl->options_.headless;
    impl->Send("Browser.setWindowBounds", {{"windowId", window_id_},
                                           {"bounds",
                                            {{"left", away ? kAway : bounds_[0]},
                                             {"top", away ? kAway : bounds_[1]},
                                             {"width", bounds_[2]},
                                             {"height", bounds_[3]},
                                             {"windowState", "normal"}}}});
  }
  void ApplyInput() {
    if (std::shared_ptr<Impl> impl = impl_.lock(); impl && !closed_) {
      impl->Send("Input.setIgnoreInputEvents", {{"ignore", !window_enabled_ || !web_view_enabled_}},
                 session_);
    }
  }
  // Shows the page the client supplies for a failed navigation, once per navigation.

  // The page is gone: the client hears it once.
  void Closed() {
    if (closed_)
      return;
    closed_ = true;
    if (client_)
      client_->HandleBeforeWindowClose(shared_from_this());
  }

  void Navigate(const std::wstring& url);
  void SetTitle(const std::wstring& title) {
    if (closed_ || title == title_)
      return;
    title_ = title;
    if (client_)
      client_->HandleTitleChange(shared_from_this(), title);
  }
  // The title as the page has it now; the browser's own notices of it come late or never.
  void RefreshTitle();
  // A console message or an uncaught exception of the page: the client's, else the log's.
  void ConsoleMessage(const std::string& method, const Json& params);
  void Bind() {
    if (client_)
      client_->HandleJSBinding(shared_from_this(), GetMainFrame(), *this);
  }

  std::weak_ptr<Impl> impl_;
  const int id_;
  const bool popup_;
  std::shared_ptr<BrowserClient> client_;
  const std::string target_;
  const std::string session_;
  std::shared_ptr<Frame> frame_;
  std::map<std::wstring, std::shared_ptr<NativeHandler>> bound_;
  std::vector<std::wstring> injected_;  // natives the page's new documents define
  std::wstring url_;
  std::wstring title_;
  // The script context of the program's page in the main frame (its unique id), empty while
  // the frame shows no page of ours.
  std::string client_context_;
  // The failed URL whose error the client heard at the response, so that the program's own
  // navigation does not report it twice.
  std::wstring reported_error_;
  bool closed_ = false;
  static constexpr int kAway = -32000;
  int window_id_ = 0;
  std::array<int, 4> bounds_{0, 0, 0, 0};  // left, top, width, height as the program wants
  bool shown_ = true;
  bool window_enabled_ = true;
  bool web_view_enabled_ = true;
  int status_ = 200;  // of the main frame's last document
};

std::wstring ChromiumBrowserRuntime::Impl::Frame::GetURL() const {
  std::shared_ptr<Host> host = host_.lock();
  return host ? host->url_ : std::wstring();
}

void ChromiumBrowserRuntime::Impl::Frame::LoadURL(const std::wstring& url) {
  if (std::shared_ptr<Host> host = host_.lock())
    host->Navigate(url);
}

void ChromiumBrowserRuntime::Impl::Frame::ExecuteJavaScript(const std::wstring& code,
                                                            const std::wstring&, int) {
  std::shared_ptr<Host> host = host_.lock();
  if (!host || host->closed_)
    return;
  // The program's scripts hand its data to the page: a page that replaced ours never gets
  // them. By the context's unique id, the browser refuses it once that page is gone.
  std::shared_ptr<Impl> impl = host->impl_.lock();
  if (impl && host->client_context_.empty() && code == kFitWindowScript) {
    // In a world of its own, with the extensions' code but not the natives' bridge: the page
    // can neither replace what runs nor reach the program through it.
    std::weak_ptr<Host> weak = host;
    impl->Send(
        "Page.createIsolatedWorld", {{"frameId", host->target_}, {"worldName", "qb-fit"}},
        host->session_, [weak, script = impl->extension_script_ + Utf8(code)](const Json& answer) {
          std::shared_ptr<Host> shown = weak.lock();
          const Json* result = Member(answer, "result");
          const Json* context = result != nullptr ? Member(*result, "executionContextId") : nullptr;
          if (!shown || shown->closed_ || context == nullptr)
            return;
          if (std::shared_ptr<Impl> runtime = shown->impl_.lock()) {
            runtime->Send("Runtime.evaluate", {{"expression", script}, {"contextId", *context}},
                          shown->session_);
          }
        });
    return;
  }
  if (host->client_context_.empty()) {
    QB_LOG(2) << L"A script for a window that shows no page of the program's was not run";
    return;
  }
  if (impl) {
    // Never waited for: the page may be blocked in a native call that this step answers.
    impl->Send("Runtime.evaluate",
               {{"expression", Utf8(code)},
                {"uniqueContextId", host->client_context_},
                {"userGesture", true}},
               host->session_);
  }
}

void ChromiumBrowserRuntime::Impl::Host::Navigate(const std::wstring& url) {
  std::shared_ptr<Impl> impl = impl_.lock();
  if (!impl || closed_)
    return;
  {
    std::lock_guard<std::mutex> hold(impl->lock_);
    impl->program_navigations_[target_] = Utf8(url);
  }
  reported_error_.clear();
  std::weak_ptr<Host> self = weak_from_this();
  impl->Send("Page.navigate", {{"url", Utf8(url)}}, session_, [self, url](const Json& answer) {
    std::shared_ptr<Host> host = self.lock();
    const Json* result = Member(answer, "result");
    const std::string error =
        result != nullptr ? StringMember(*result, "errorText") : StringMember(answer, "error");
    if (!host || error.empty() || std::exchange(host->reported_error_, std::wstring()) == url)
      return;
    std::wstring page;
    if (host->client_->HandleLoadError(host, host->GetMainFrame(), NetErrorCode(error), url,
                                       page) == RV_HANDLED) {
      if (std::shared_ptr<Impl> runtime = host->impl_.lock()) {
        const std::string frame = result != nullptr ? StringMember(*result, "frameId") : "";
        // The browser does not tell the new title of a page set this way: ask the page.
        std::weak_ptr<Host> weak = host;
        runtime->Send("Page.setDocumentContent",
                      {{"frameId", frame.empty() ? host->target_ : frame}, {"html", Utf8(page)}},
                      host->session_, [weak](const Json&) {
                        if (std::shared_ptr<Host> shown = weak.lock())
                          shown->RefreshTitle();
                      });
      }
    }
  });
}

void ChromiumBrowserRuntime::Impl::Host::RefreshTitle() {
  std::shared_ptr<Impl> impl = impl_.lock();
  if (!impl || closed_)
    return;
  std::weak_ptr<Host> weak = weak_from_this();
  impl->Send("Runtime.evaluate", {{"expression", "document.title"}}, session_,
             [weak](const Json& answer) {
               std::shared_ptr<Host> host = weak.lock();
               const Json* result = Member(answer, "result");
               const Json* value = result != nullptr ? Member(*result, "result") : nullptr;
               if (host && value != nullptr && StringMember(*value, "type") == "string") {
                 host->SetTitle(Wide(StringMember(*value, "value")));
               }
             });
}

void ChromiumBrowserRuntime::Impl::Host::ConsoleMessage(const std::string& method,
                                                        const Json& params) {
  std::string message;
  const Json* where = nullptr;
  if (method == "Runtime.exceptionThrown") {
    const Json& details = MemberOrNull(params, "exceptionDetails");
    // "Uncaught" and the first line of the error's description, as a console shows it.
    std::string error = StringMember(MemberOrNull(details, "exception"), "description");
    error = error.substr(0, error.find('\n'));
    message = StringMember(details, "text");
    if (!error.empty())
      message += (message.empty() ? "" : " ") + error;
    where = &details;
  } else {
    if (const Json* args = Member(params, "args"); args != nullptr && args->is_array()) {
      for (const Json& arg : *args) {
        if (message.size() > kMaxConsoleMessage)
          break;
        message += (message.empty() ? "" : " ") + ConsoleText(arg);
      }
    }
    const Json* frames = Member(MemberOrNull(params, "stackTrace"), "callFrames");
    if (frames != nullptr && frames->is_array() && !frames->empty())
      where = &frames->front();
  }
  if (message.size() > kMaxConsoleMessage)
    message.resize(kMaxConsoleMessage);
  // The runtime counts lines from 0, the callback from 1.
  const std::wstring source = where != nullptr ? Wide(StringMember(*where, "url")) : L"";
  const int line = where != nullptr ? IntMember(*where, "lineNumber") + 1 : 0;
  const std::wstring text = Wide(message);
  if (client_->HandleConsoleMessage(shared_from_this(), text, source, line) != RV_HANDLED)
    QB_LOG(3) << L"Console: " << text << L" (" << source << L":" << line << L")";
}

// --- the pipe ----------------------------------------------------------------------------------

void ChromiumBrowserRuntime::Impl::Start() {
  std::error_code ignored;
  std::filesystem::create_directories(options_.profile_folder, ignored);
  ::chmod(options_.profile_folder.c_str(), 0700);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    Raise(ChromiumBrowserError(L"Couldn't make the browser's pipe"));
  }
  socket_.Reset(pair[0]);
  FileDescriptor child_end(pair[1]);
  if (!stop_reading_) {
    Raise(ChromiumBrowserError(L"Couldn't make the browser's pipe"));
  }
  FileDescriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));

  SpawnOptions spawn;
  spawn.program = options_.program.string();
  spawn.arguments = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + options_.profile_folder.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-popup-blocking",
      "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,WebUIOmniboxFullPopup,"
      "SpareRendererForSitePerProcess",
      "--enable-features=NetworkServiceInProcess2",
      "--unsafely-treat-insecure-origin-as-secure=http://client",
      // Each site in renderers of its own, whatever the machine's memory: no page from
      // elsewhere ever shares one with the program's pages.
      "--site-per-process",
      // Software rendering serves the program's pages; the GPU process stays, small, to
      // composite.
      "--disable-gpu",
      // The browser shows the program's pages only: nothing of its own goes on the network,
      // and it loads no extensions or components of its own.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-extensions",
      "--disable-sync",
      "--disable-default-apps",
  };
  spawn.arguments.insert(spawn.arguments.end(), options_.extra_arguments.begin(),
                         options_.extra_arguments.end());
  if (options_.headless)
    spawn.arguments.push_back("--headless=new");
  // The sandbox refuses to run as root; everyone else keeps it.
  if (::geteuid() == 0)
    spawn.arguments.push_back("--no-sandbox");
  spawn.arguments.push_back(options_.headless ? "about:blank" : "--app=data:text/html,");
  spawn.stdin_fd = null.get();
  spawn.stdout_fd = null.get();
  spawn.stderr_fd = null.get();
  spawn.extra_fds = {child_end.get(), child_end.get()};
  spawn.parent_death_signal = SIGKILL;
  pid_ = Spawn(spawn);
  if (pid_ < 0) {
    const int error = errno;
    pid_ = 0;
    Raise(ChromiumBrowserError(static_cast<std::int32_t>(error),
                               L"Couldn't start the browser " + FromPathLenient(options_.program)));
  }
  child_end.Close();
  try {
    reader_ = std::thread([this] { ReadLoop(); });
  } catch (const std::system_error&) {
    Raise(ChromiumBrowserError(L"Couldn't start the thread that reads the browser"));
  }
  // The browser takes most of a second to come up: the program goes on with its own start
  // meanwhile, and its first window waits for the rest.
  try {
    starter_ = std::thread([this] {
      try {
        Handshake();
        std::lock_guard<std::mutex> hold(lock_);
        started_ = true;
        changed_.notify_all();
      } catch (const std::exception& error) {
        Fail(std::string("it did not come up: ") + error.what());
      }
    });
  } catch (const std::system_error&) {
    Raise(ChromiumBrowserError(L"Couldn't start the thread that starts the browser"));
  }
}

void ChromiumBrowserRuntime::Impl::Handshake() {
  Json patterns = Json::array();
  patterns.push_back({{"urlPattern", "http://client/*"}, {"requestStage", "Request"}});
  for (const std::wstring& origin : options_.observed_origins) {
    patterns.push_back({{"urlPattern", Utf8(origin) + "/*"}, {"requestStage", "Request"}});
  }
  // Every page's failed load, also one that a page starts itself, reaches the client at the
  // response, while the program can still answer it with its own error page.
  patterns.push_back(
      {{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Response"}});
  Call("Fetch.enable", {{"patterns", patterns}, {"handleAuthRequests", true}});
  Send("Target.setDiscoverTargets", {{"discover", true}});
  Send("Target.setAutoAttach",
       {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  // The page the browser starts with goes once the program has one of its own (a renderer
  // less; the browser would end with its last page).
  const Json targets = Call("Target.getTargets", Json::object());
  if (const Json* infos = Member(targets, "targetInfos"); infos != nullptr && infos->is_array()) {
    for (const Json& info : *infos) {
      if (StringMember(info, "type") == "page")
        initial_pages_.push_back(StringMember(info, "targetId"));
    }
  }
  if (options_.headless || initial_pages_.empty())
    return;
  // On a display the first app window stays, out of sight, and opens the program's windows.
  const std::string keeper = initial_pages_.front();
  initial_pages_.clear();
  // The browser attached it for the program and holds it until the program lets it run.
  std::string session;
  {
    std::unique_lock<std::mutex> hold(lock_);
    if (!changed_.wait_for(hold, std::chrono::milliseconds(options_.answer_timeout_ms),
                           [&] { return attached_.count(keeper) != 0 || dead_; }) ||
        dead_) {
      Raise(ChromiumBrowserError(L"The browser did not open its first window"));
    }
    session = StringMember(attached_[keeper], "sessionId");
    attached_.erase(keeper);
    keeper_ = keeper;
    keeper_session_ = session;
  }
  Call("Runtime.runIfWaitingForDebugger", Json::object(), session);
  // Windows are opened only from a loaded document: earlier the browser may crash.
  Call("Runtime.evaluate",
       {{"expression",
         "new Promise(r => document.readyState === 'complete' ? r() : "
         "addEventListener('load', () => r()))"},
        {"awaitPromise", true}},
       session);
  if (const int window = WindowId(keeper); window != 0) {
    Send("Browser.setWindowBounds",
         {{"windowId", window},
          {"bounds",
           {{"left", Host::kAway}, {"top", Host::kAway}, {"width", 200}, {"height", 100}}}});
  }
}

void ChromiumBrowserRuntime::Impl::AwaitStart() {
  std::unique_lock<std::mutex> hold(lock_);
  // Bounded: the start ends by each of its commands' time limit, or fails the runtime.
  changed_.wait(hold, [&] { return started_ || dead_; });
  if (!started_)
    Raise(ChromiumBrowserError(L"The browser is gone: " + Wide(death_)));
}

int ChromiumBrowserRuntime::Impl::WindowId(const std::string& target) {
  try {
    const Json window = Call("Browser.getWindowForTarget", {{"targetId", target}});
    const Json* id = Member(window, "windowId");
    return id != nullptr && id->is_number_integer() ? id->get<int>() : 0;
  } catch (const ChromiumBrowserError&) {
    return 0;  // a window the browser does not name cannot be moved
  }
}

void ChromiumBrowserRuntime::Impl::WriteMessage(const std::string& text) {
  std::lock_guard<std::mutex> hold(write_lock_);
  const char* data = text.c_str();
  std::size_t left = text.size() + 1;  // with its NUL
  while (left > 0) {
    const ssize_t wrote = ::send(socket_.get(), data, left, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0)
      return;  // the reader sees the end and reports it
    data += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
}

void ChromiumBrowserRuntime::Impl::ReadLoop() {
  DevToolsPipeReader reader([this](const Json& head) { return Allowance(head); });
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const StopSignal::Wait wait = stop_reading_.WaitFor(socket_.get());
    if (wait == StopSignal::Wait::kFailed) {
      Fail("poll failed");
      return;
    }
    if (wait != StopSignal::Wait::kReady)
      return;  // shutting down
    const ssize_t got = ::recv(socket_.get(), chunk.data(), chunk.size(), 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      Fail("the browser ended");
      return;
    }
    reader.Feed({chunk.data(), static_cast<std::size_t>(got)},
                [this](DevToolsPipeReader::Message message) {
                  // One message never ends the runtime, whatever it holds.
                  try {
                    Dispatch(std::move(message));
                  } catch (const std::exception& error) {
                    QB_LOG(1) << L"A message from the browser was dropped, e:" << error;
                  }
                });
  }
}

// How much of a long message is kept: a request paused for the program is read whole only when
// the program's own pages may have sent it, and then only as far as the longest body they may
// send; every other request is decided from its URL and headers alone.
std::size_t ChromiumBrowserRuntime::Impl::Allowance(const Json& head) const {
  if (StringMember(head, "method") != "Fetch.requestPaused")
    return kMaxMessage;
  const Json& request = MemberOrNull(MemberOrNull(head, "params"), "request");
  if (!IsClientUrl(StringMember(request, "url")) || FromOtherOrigin(request))
    return 0;
  // The body comes twice: as text, where one byte may take six characters ("\u0000"), and in
  // base64.
  const std::size_t body = options_.max_request_body;
  return DevToolsPipeReader::kHeadSize + body * 6 + (body / 3 + 1) * 4;
}

void ChromiumBrowserRuntime::Impl::Fail(const std::string& why) {
  std::lock_guard<std::mutex> hold(lock_);
  if (dead_)
    return;
  dead_ = true;
  death_ = why;
  for (auto& [id, pending] : pending_) {
    pending->done = true;
    pending->answer = {{"error", {{"message", why}}}};
  }
  changed_.notify_all();
}

void ChromiumBrowserRuntime::Impl::Dispatch(DevToolsPipeReader::Message message) {
  Json& json = message.json;
  const Json* id = Member(json, "id");
  if (id != nullptr) {
    if (!id->is_number_integer())
      return;
    const int number = id->get<int>();
    if (message.cut)  // too long to keep: whoever waits for it hears so
      json = {{"id", number}, {"error", {{"message", "the browser's answer was too long"}}}};
    std::lock_guard<std::mutex> hold(lock_);
    auto found = pending_.find(number);
    if (found == pending_.end())
      return;
    std::shared_ptr<Pending> pending = found->second;
    pending_.erase(found);
    if (pending->callback) {
      due_.push_back([callback = std::move(pending->callback), answer = std::move(json)] {
        callback(answer);
      });
    } else {
      pending->done = true;
      pending->answer = std::move(json);
    }
    changed_.notify_all();
    return;
  }
  const std::string method = StringMember(json, "method");
  auto params_member = json.find("params");
  if (method.empty() || params_member == json.end() || !params_member->is_object())
    return;
  Json params = std::move(*params_member);
  if (method == "Fetch.requestPaused") {
    OnRequestPaused(std::move(params), message.cut);
    return;
  }
  if (message.cut)
    return;
  if (method == "Page.frameNavigated") {
    // Noted here, before any request the new page makes can be served on another thread.
    const Json* frame = Member(params, "frame");
    if (frame != nullptr && Member(*frame, "parentId") == nullptr) {
      std::lock_guard<std::mutex> hold(lock_);
      client_frames_[StringMember(*frame, "id")] =
          IsClientPageUrl(Wide(StringMember(*frame, "url")));
    }
  }
  if (method == "Target.attachedToTarget") {
    OnAttached(params);
  } else {
    std::string session = StringMember(json, "sessionId");
    std::weak_ptr<Impl> self = weak_from_this();
    Post([self, method, params = std::move(params), session = std::move(session)] {
      if (std::shared_ptr<Impl> impl = self.lock())
        impl->OnEvent(method, params, session);
    });
  }
}

Json ChromiumBrowserRuntime::Impl::Call(const std::string& method, Json params,
                                        const std::string& session) {
  auto pending = std::make_shared<Pending>();
  Json message = {{"id", 0}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty())
    message["sessionId"] = session;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (dead_)
      Raise(ChromiumBrowserError(L"The browser is gone: " + Wide(death_)));
    message["id"] = next_id_;
    pending_[next_id_++] = pending;
  }
  WriteMessage(message.dump(-1, ' ', false, Json::error_handler_t::replace));
  std::unique_lock<std::mutex> hold(lock_);
  if (!changed_.wait_for(hold, std::chrono::milliseconds(options_.answer_timeout_ms),
                         [&] { return pending->done; })) {
    pending_.erase(message["id"].get<int>());
    Raise(ChromiumBrowserError(L"The browser did not answer " + Wide(method)));
  }
  const Json* error = Member(pending->answer, "error");
  if (error != nullptr) {
    Raise(ChromiumBrowserError(Wide(method + " failed: " + StringMember(*error, "message"))));
  }
  const Json* result = Member(pending->answer, "result");
  return result != nullptr ? *result : Json::object();
}

void ChromiumBrowserRuntime::Impl::Send(const std::string& method, Json params,
                                        const std::string& session,
                                        std::function<void(const Json&)> done) {
  const int id = Expect(std::move(done));
  if (id == 0)
    return;
  Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty())
    message["sessionId"] = session;
  WriteMessage(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

int ChromiumBrowserRuntime::Impl::Expect(std::function<void(const Json&)> done) {
  std::lock_guard<std::mutex> hold(lock_);
  if (dead_)
    return 0;
  auto pending = std::make_shared<Pending>();
  pending->callback = done ? std::move(done) : [](const Json&) {};
  pending_[next_id_] = std::move(pending);
  return next_id_++;
}

void ChromiumBrowserRuntime::Impl::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> hold(lock_);
  due_.push_back(std::move(task));
  changed_.notify_all();
}

void ChromiumBrowserRuntime::Impl::WaitForWork(int timeout_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                    [&] { return !due_.empty() || (dead_ && !death_reported_); });
}

void ChromiumBrowserRuntime::Impl::RunDue() {
  std::deque<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> hold(lock_);
    due.swap(due_);
  }
  for (std::function<void()>& task : due) {
    try {
      task();
    } catch (const ChromiumBrowserError&) {
      throw;
    } catch (const std::exception& error) {
      QB_LOG(1) << L"Browser callback failed, e:" << error;
    }
  }
  RaiseIfDead();
}

void ChromiumBrowserRuntime::Impl::RaiseIfDead() {
  std::string why;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!dead_ || death_reported_ || stopped_)
      return;
    death_reported_ = true;
    why = death_;
  }
  // The pages are gone with the browser.
  std::map<std::string, std::shared_ptr<Host>> hosts;
  hosts.swap(hosts_);
  for (auto& [target, host] : hosts)
    host->Closed();
  Raise(ChromiumBrowserError(L"The browser stopped: " + Wide(why)));
}

// --- requests ----------------------------------------------------------------------------------

void ChromiumBrowserRuntime::Impl::OnRequestPaused(Json params, bool cut) {
  const std::string request_id = StringMember(params, "requestId");
  Json* request = params.contains("request") ? &params["request"] : nullptr;
  if (request == nullptr || !request->is_object() || request_id.empty())
    return;
  request->erase("postData");  // the same bytes as postDataEntries, lossy on binary ones
  const std::string url = StringMember(*request, "url");
  std::weak_ptr<Impl> self = weak_from_this();
  if (Member(params, "responseErrorReason") != nullptr) {
    Post([self, params = std::move(params)] {
      if (std::shared_ptr<Impl> impl = self.lock())
        impl->OnDocumentFailed(params);
    });
    return;
  }
  if (Member(params, "responseStatusCode") != nullptr) {  // a page that arrived
    Send("Fetch.continueRequest", {{"requestId", request_id}});
    return;
  }
  if (!IsClientUrl(url)) {
    // Another origin's request goes on as it is; one too long to keep goes on unseen (its
    // frame is named after its body).
    if (cut) {
      Send("Fetch.continueRequest", {{"requestId", request_id}});
      return;
    }
    Post([self, params = std::move(params)] {
      if (std::shared_ptr<Impl> impl = self.lock())
        impl->OnResourceLoad(params);
    });
  } else if (url.rfind(kNativePath, 0) == 0) {
    if (cut) {
      Fulfill(request_id, 413, {}, {});
      return;
    }
    Post([self, params = std::move(params)] {
      if (std::shared_ptr<Impl> impl = self.lock())
        impl->AnswerNative(params);
    });
  } else {
    bool queued = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (dead_ || stopped_)
        return;
      // Judged as it arrives: what the frame shows by the time a thread is free may be
      // another page's.
      const bool from_client_page = !cut && StartedByProgram(params);
      if (StringMember(params, "resourceType") == "Document")
        navigations_[StringMember(params, "frameId")] = request_id;
      queued = Queue({std::move(params), from_client_page, cut});
    }
    if (!queued)
      Fulfill(request_id, 503, {}, {});
  }
}

// Under lock_. Whether the program's own pages, or the program, started the request: no other
// origin is named in its Origin header; a navigation (which names none when it is a GET) only
// when the program started it; anything else only from a frame that shows a page of ours.
bool ChromiumBrowserRuntime::Impl::StartedByProgram(const Json& params) {
  const Json& request = MemberOrNull(params, "request");
  if (FromOtherOrigin(request))
    return false;
  const std::string frame = StringMember(params, "frameId");
  if (StringMember(params, "resourceType") == "Document") {
    auto started = program_navigations_.find(frame);
    if (started == program_navigations_.end() || started->second != StringMember(request, "url"))
      return false;
    program_navigations_.erase(started);
    return true;
  }
  auto shown = client_frames_.find(frame);
  return shown != client_frames_.end() && shown->second;
}

// Under lock_. A thread is started while none is free, up to the bound. False when there is
// no thread at all and none can start: the request is not queued.
bool ChromiumBrowserRuntime::Impl::Queue(PausedRequest request) {
  queued_.push_back(std::move(request));
  if (idle_workers_ >= queued_.size() || workers_.size() >= options_.request_threads) {
    queue_changed_.notify_one();
    return true;
  }
  try {
    auto work = [this] { Work(); };
    workers_.push_back(options_.start_request_thread ? options_.start_request_thread(work)
                                                     : std::thread(work));
  } catch (const std::system_error& error) {
    QB_LOG(1) << L"Couldn't start a thread for the pages' requests, e:" << error;
    if (workers_.empty()) {
      queued_.pop_back();
      return false;
    }
  }
  return true;
}

void ChromiumBrowserRuntime::Impl::Work() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    ++idle_workers_;
    queue_changed_.wait(hold, [&] { return stopped_ || !queued_.empty(); });
    --idle_workers_;
    if (stopped_)
      return;
    PausedRequest request = std::move(queued_.front());
    queued_.pop_front();
    hold.unlock();
    try {
      ServeClientRequest(std::move(request));
    } catch (const std::exception& error) {
      QB_LOG(1) << L"A page's request failed, e:" << error;
    }
    hold.lock();
  }
}

void ChromiumBrowserRuntime::Impl::ServeClientRequest(PausedRequest paused) {
  const Json& params = paused.params;
  const std::string request_id = StringMember(params, "requestId");
  if (StringMember(params, "resourceType") == "Document") {
    // The browser dropped a navigation that another one in its frame superseded: its request
    // is never served.
    bool superseded = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto newest = navigations_.find(StringMember(params, "frameId"));
      superseded = newest != navigations_.end() && newest->second != request_id;
      if (newest != navigations_.end() && !superseded)
        navigations_.erase(newest);
    }
    if (superseded) {
      Send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Aborted"}});
      return;
    }
  }
  const Json& request = MemberOrNull(params, "request");
  // A body that the program's pages may have sent, too long to keep. One from a page
  // elsewhere goes on without it, as a request that is not theirs.
  if (paused.cut && !FromOtherOrigin(request)) {
    Fulfill(request_id, 413, {}, {});
    return;
  }
  BrowserRequest browser_request = RequestFromDevTools(request);
  browser_request.from_client_page = paused.from_client_page;
  std::size_t body_size = 0;
  if (const Json* entries = Member(request, "postDataEntries");
      entries != nullptr && entries->is_array()) {
    for (const Json& entry : *entries) {
      browser_request.post_data.push_back(DecodeBase64(StringMember(entry, "bytes")));
      body_size += browser_request.post_data.back().size();
    }
  }
  if (body_size > options_.max_request_body) {
    Fulfill(request_id, 413, {}, {});
    return;
  }
  paused.params = Json();  // the body is in the request now
  std::shared_ptr<BrowserSchemeHandlerFactory> factory;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = schemes_.find({L"http", L"client"});
    if (found != schemes_.end())
      factory = found->second;
  }
  std::shared_ptr<BrowserSchemeHandler> handler =
      factory ? factory->Create(L"http", L"client") : nullptr;
  if (!handler) {
    Send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
    return;
  }
  std::wstring redirect;
  BrowserResponse response;
  std::int64_t length = -1;
  std::string body;
  try {
    if (!handler->ProcessRequest(browser_request, redirect, response, length)) {
      handler->Cancel();
      Send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
      return;
    }
    std::vector<char> buffer(32768);
    int read = 0;
    while (handler->ReadResponse(buffer.data(), static_cast<int>(buffer.size()), read)) {
      if (read < 0 || read > static_cast<int>(buffer.size()))
        break;
      body.append(buffer.data(), static_cast<std::size_t>(read));
    }
  } catch (...) {
    Send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
    return;
  }
  Fulfill(request_id, response.status, response.mime_type, body);
}

void ChromiumBrowserRuntime::Impl::Fulfill(const std::string& request_id, int status,
                                           const std::wstring& mime_type, const std::string& body) {
  Json headers = Json::array();
  if (!mime_type.empty())
    headers.push_back({{"name", "Content-Type"}, {"value", Utf8(mime_type)}});
  headers.push_back({{"name", "Cache-Control"}, {"value", "no-store"}});
  // The browser takes statuses up to 599 only. A transport code (the service could not be
  // reached, or gave no answer) travels as the gateway error with the code beside it, and
  // the bridge hands the page the code as the status: never a failed request.
  int code = status >= 100 && status <= 999 ? status : 500;
  if (code > 599) {
    headers.push_back({{"name", kTransportHeader}, {"value", std::to_string(code)}});
    code = kTransportCarrier;
  }
  // A paused request must be answered: one the browser will not take is failed instead.
  std::weak_ptr<Impl> self = weak_from_this();
  const int id = Expect([self, request_id](const Json& answer) {
    std::shared_ptr<Impl> impl = self.lock();
    if (impl && Member(answer, "error") != nullptr) {
      QB_LOG(2) << L"Browser refused an answer: "
                << Wide(StringMember(MemberOrNull(answer, "error"), "message"));
      impl->Send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
    }
  });
  if (id == 0)
    return;
  const Json message = {
      {"id", id},
      {"method", "Fetch.fulfillRequest"},
      {"params",
       {{"requestId", request_id}, {"responseCode", code}, {"responseHeaders", headers}}}};
  // The body is written into the text as it is encoded, not through the JSON writer: an answer
  // may be long, and base64 needs no escaping.
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.resize(text.size() - 2);  // the ends of the params and of the message
  text.reserve(text.size() + body.size() / 3 * 4 + 16);
  text += R"(,"body":")";
  AppendBase64(body, text);
  text += "\"}}";
  WriteMessage(text);
}

void ChromiumBrowserRuntime::Impl::AnswerNative(const Json& params) {
  const std::string request_id = StringMember(params, "requestId");
  const Json& request = MemberOrNull(params, "request");
  auto answer = [&](int status, const Json& body) {
    Send("Fetch.fulfillRequest",
         {{"requestId", request_id},
          {"responseCode", status},
          {"responseHeaders",
           Json::array({{{"name", "Content-Type"}, {"value", "application/json"}}})},
          {"body", EncodeBase64(body.dump(-1, ' ', false, Json::error_handler_t::replace))}});
  };
  // Only the program's own pages reach the natives: the frame that asks must show one, and
  // the request must come from there.
  auto host = hosts_.find(StringMember(params, "frameId"));
  if (host == hosts_.end() || !IsClientPageUrl(host->second->url_) || FromOtherOrigin(request) ||
      StringMember(request, "method") != "POST") {
    answer(403, {{"exception", "Access denied"}});
    return;
  }
  std::string body;
  if (const Json* entries = Member(request, "postDataEntries");
      entries != nullptr && entries->is_array()) {
    for (const Json& entry : *entries)
      body += DecodeBase64(StringMember(entry, "bytes"));
  }
  const Json call = Json::parse(body, nullptr, false);
  const std::wstring name = Wide(StringMember(call, "name"));
  std::vector<ScriptValue> arguments;
  if (const Json* args = Member(call, "args"); args != nullptr && args->is_array()) {
    for (const Json& item : *args)
      arguments.push_back(ToScriptValue(item));
  }
  if (Utf8(name) == kPopupNative) {
    if (arguments.size() == 2) {
      popups_.push_back(
          {host->first, arguments[0].GetStringValue(), arguments[1].GetStringValue()});
      if (popups_.size() > 64)
        popups_.pop_front();  // never opened: forget the oldest
    }
    answer(200, Json::object());
    return;
  }
  std::shared_ptr<NativeHandler> handler;
  if (auto found = extension_natives_.find(name); found != extension_natives_.end()) {
    handler = found->second;
  } else if (auto bound = host->second->bound_.find(name); bound != host->second->bound_.end()) {
    handler = bound->second;
  }
  if (!handler) {
    answer(200, {{"exception", "function not found"}});
    return;
  }
  ScriptValue retval;
  std::wstring exception;
  bool succeeded = false;
  try {
    succeeded = handler->Execute(name, arguments, retval, exception);
  } catch (const std::exception& error) {
    exception = Wide(error.what());
  } catch (...) {
    exception = L"unknown exception";
  }
  Json result = Json::object();
  if (!exception.empty()) {
    result["exception"] = Utf8(exception);
  } else if (succeeded && !retval.IsUndefined()) {
    result["value"] = ToJson(retval);
  }
  answer(200, result);
}

void ChromiumBrowserRuntime::Impl::OnDocumentFailed(const Json& params) {
  static const std::map<std::string, int> codes = {
      {"Failed", -2},
      {"TimedOut", -7},
      {"AccessDenied", -10},
      {"ConnectionClosed", -100},
      {"ConnectionReset", -101},
      {"ConnectionRefused", -102},
      {"ConnectionAborted", -103},
      {"ConnectionFailed", -104},
      {"NameNotResolved", -105},
      {"InternetDisconnected", -106},
      {"AddressUnreachable", -109},
      {"BlockedByClient", -20},
      {"BlockedByResponse", -27},
  };
  const std::string request_id = StringMember(params, "requestId");
  const std::string reason = StringMember(params, "responseErrorReason");
  auto host = hosts_.find(StringMember(params, "frameId"));
  // A navigation given up for another ("Aborted") is no error; a frame inside a page keeps
  // the browser's own text.
  if (reason == "Aborted" || host == hosts_.end() || host->second->closed_ ||
      !host->second->client_) {
    Send("Fetch.continueRequest", {{"requestId", request_id}});
    return;
  }
  const std::shared_ptr<Host> shown = host->second;
  const auto code = codes.find(reason);
  const std::wstring url = Wide(StringMember(MemberOrNull(params, "request"), "url"));
  std::wstring page;
  shown->reported_error_ = url;
  if (shown->client_->HandleLoadError(shown, shown->GetMainFrame(),
                                      code != codes.end() ? code->second : -2, url,
                                      page) != RV_HANDLED) {
    Send("Fetch.continueRequest", {{"requestId", request_id}});
    return;
  }
  Fulfill(request_id, 200, L"text/html; charset=utf-8", Utf8(page));
}

void ChromiumBrowserRuntime::Impl::OnAuthRequired(const Json& params) {
  const std::string request_id = StringMember(params, "requestId");
  const Json& challenge = MemberOrNull(params, "authChallenge");
  Json response = {{"response", "Default"}};
  auto host = hosts_.find(StringMember(params, "frameId"));
  std::wstring username, password;
  if (host != hosts_.end() && host->second->client_ && !host->second->closed_ &&
      host->second->client_->HandleAuthenticationRequest(
          host->second, StringMember(challenge, "source") == "Proxy",
          Wide(StringMember(challenge, "origin")), Wide(StringMember(challenge, "realm")),
          Wide(StringMember(challenge, "scheme")), username, password) == RV_HANDLED) {
    response = {{"response", "ProvideCredentials"},
                {"username", Utf8(username)},
                {"password", Utf8(password)}};
  }
  Send("Fetch.continueWithAuth", {{"requestId", request_id}, {"authChallengeResponse", response}});
}

void ChromiumBrowserRuntime::Impl::OnResourceLoad(const Json& params) {
  const std::string request_id = StringMember(params, "requestId");
  const Json& request = MemberOrNull(params, "request");
  BrowserRequest browser_request = RequestFromDevTools(request);
  if (const Json* entries = Member(request, "postDataEntries");
      entries != nullptr && entries->is_array()) {
    for (const Json& entry : *entries)
      browser_request.post_data.push_back(DecodeBase64(StringMember(entry, "bytes")));
  }
  const std::vector<std::string> body = browser_request.post_data;
  const std::size_t before = browser_request.headers.size();
  auto host = hosts_.find(StringMember(params, "frameId"));
  if (host != hosts_.end() && host->second->client_ && !host->second->closed_) {
    host->second->client_->HandleBeforeResourceLoad(host->second, browser_request);
  }
  Json answer = {{"requestId", request_id}};
  if (browser_request.headers.size() != before) {
    Json headers = Json::array();
    for (const auto& [name, value] : browser_request.headers) {
      headers.push_back({{"name", Utf8(name)}, {"value", Utf8(value)}});
    }
    answer["headers"] = headers;
  }
  if (browser_request.post_data != body) {
    std::string joined;
    for (const std::string& element : browser_request.post_data)
      joined += element;
    answer["postData"] = EncodeBase64(joined);
  }
  Send("Fetch.continueRequest", answer);
}

// --- targets and events ------------------------------------------------------------------------

void ChromiumBrowserRuntime::Impl::OnAttached(const Json& params) {
  const Json* info = Member(params, "targetInfo");
  const std::string session = StringMember(params, "sessionId");
  if (info == nullptr || session.empty())
    return;
  // Whatever else the browser attaches (a worker, a frame of another site) waits for a word
  // before it runs: it runs as it is. Natives stay with the pages, by their frames.
  if (StringMember(*info, "type") != "page") {
    Send("Runtime.runIfWaitingForDebugger", Json::object(), session);
    return;
  }
  const std::string target = StringMember(*info, "targetId");
  if (target.empty())
    return;
  const std::string opener = StringMember(*info, "openerId");
  bool late = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!opener.empty() && opener == keeper_) {
      late = !awaiting_window_ || opened_;
      if (!late) {
        opened_ = params;
        changed_.notify_all();
        return;
      }
    }
  }
  if (late) {
    // For a CreateBrowser that gave up on it: left open it would stand blank on the screen, or
    // be handed to the next request in place of that request's own.
    Send("Target.closeTarget", {{"targetId", target}});
    return;
  }
  if (!opener.empty()) {
    std::weak_ptr<Impl> self = weak_from_this();
    Post([self, params] {
      std::shared_ptr<Impl> impl = self.lock();
      if (!impl)
        return;
      const Json& target_info = MemberOrNull(params, "targetInfo");
      const std::string opener = StringMember(target_info, "openerId");
      const std::string session = StringMember(params, "sessionId");
      const std::string target_id = StringMember(target_info, "targetId");
      auto parent = impl->hosts_.find(opener);
      if (parent == impl->hosts_.end() || parent->second->closed_) {
        impl->Send("Target.closeTarget", {{"targetId", target_id}});
        return;
      }
      PopupFeatures features;
      std::wstring url = Wide(StringMember(target_info, "url"));
      for (auto it = impl->popups_.begin(); it != impl->popups_.end(); ++it) {
        if (it->opener == opener) {
          features = ParsePopupFeatures(it->features);
          if (!it->url.empty())
            url = it->url;
          impl->popups_.erase(it);
          break;
        }
      }
      BrowserWindowInfo window_info;
      if (features.x_set)
        window_info.x = features.x;
      if (features.y_set)
        window_info.y = features.y;
      if (features.width_set)
        window_info.width = features.width;
      if (features.height_set)
        window_info.height = features.height;
      // What the browser would make: an ordinary frame.
      window_info.style = 0x00CF0000;  // caption, system menu, sizing frame, both boxes
      std::shared_ptr<BrowserClient> client = parent->second->client_;
      if (client && client->HandleBeforeCreated(parent->second, window_info, true, features, client,
                                                url) == RV_HANDLED) {
        impl->Send("Target.closeTarget", {{"targetId", target_id}});
        return;
      }
      auto host =
          std::make_shared<Host>(impl, impl->next_host_id_++, true, client, target_id, session);
      impl->hosts_[target_id] = host;
      host->Bind();
      impl->PreparePage(*host, false);
      if (window_info.width != CW_USEDEFAULT && window_info.height != CW_USEDEFAULT) {
        host->window_id_ = impl->WindowId(target_id);
        host->SetWindowBounds(window_info.x == CW_USEDEFAULT ? 100 : window_info.x,
                              window_info.y == CW_USEDEFAULT ? 100 : window_info.y,
                              window_info.width, window_info.height);
      }
      if (host->client_)
        host->client_->HandleAfterCreated(host);
    });
    return;
  }
  std::lock_guard<std::mutex> hold(lock_);
  if (attached_.size() < 64)
    attached_[target] = params;
  changed_.notify_all();
}

std::string ChromiumBrowserRuntime::Impl::BindingsScript(Host& host) {
  std::string script = kBridge + extension_script_;
  for (const auto& [name, handler] : host.bound_) {
    script += NativeStub(name);
    host.injected_.push_back(name);
  }
  return script;
}

void ChromiumBrowserRuntime::Impl::OnEvent(const std::string& method, const Json& params,
                                           const std::string& session) {
  if (method == "Target.targetDestroyed" || method == "Target.detachedFromTarget") {
    const std::string target = StringMember(params, "targetId");
    if (method == "Target.targetDestroyed") {
      std::lock_guard<std::mutex> hold(lock_);
      client_frames_.erase(target);
      program_navigations_.erase(target);
      navigations_.erase(target);
    }
    auto host = hosts_.find(target);
    if (host == hosts_.end())
      return;
    std::shared_ptr<Host> closed = host->second;
    hosts_.erase(host);
    closed->Closed();
    return;
  }
  if (method == "Fetch.authRequired") {
    OnAuthRequired(params);
    return;
  }
  if (method == "Target.targetInfoChanged") {
    const Json* info = Member(params, "targetInfo");
    if (info == nullptr)
      return;
    auto host = hosts_.find(StringMember(*info, "targetId"));
    if (host == hosts_.end() || host->second->closed_)
      return;
    host->second->SetTitle(Wide(StringMember(*info, "title")));
    return;
  }
  // The rest comes from a page's own session.
  std::shared_ptr<Host> host;
  for (auto& [target, candidate] : hosts_) {
    if (candidate->session_ == session)
      host = candidate;
  }
  if (!host || host->closed_ || !host->client_)
    return;
  if (method == "Runtime.executionContextCreated") {
    // The main frame's page context: ours when its origin is. A newer one replaces it.
    const Json& context = MemberOrNull(params, "context");
    const Json& data = MemberOrNull(context, "auxData");
    const Json* is_default = Member(data, "isDefault");
    if (is_default != nullptr && is_default->is_boolean() && is_default->get<bool>() &&
        StringMember(data, "frameId") == host->target_) {
      host->client_context_ =
          StringMember(context, "origin") == kClientOrigin ? StringMember(context, "uniqueId") : "";
    }
  } else if (method == "Runtime.executionContextDestroyed") {
    if (StringMember(params, "executionContextUniqueId") == host->client_context_)
      host->client_context_.clear();
  } else if (method == "Runtime.executionContextsCleared") {
    host->client_context_.clear();
  } else if (method == "Page.frameNavigated") {
    const Json* frame = Member(params, "frame");
    if (frame == nullptr || Member(*frame, "parentId") != nullptr)
      return;
    host->url_ = Wide(StringMember(*frame, "url"));
    host->bound_.clear();
    host->Bind();
    // Natives bound for the first time reach the page from its next document on.
    std::string more;
    for (const auto& [name, handler] : host->bound_) {
      if (std::find(host->injected_.begin(), host->injected_.end(), name) ==
          host->injected_.end()) {
        more += NativeStub(name);
        host->injected_.push_back(name);
      }
    }
    if (!more.empty())
      Send("Page.addScriptToEvaluateOnNewDocument", {{"source", more}}, session);
    host->client_->HandleAddressChange(host, host->GetMainFrame(), host->url_);
    host->client_->HandleLoadStart(host, host->GetMainFrame());
  } else if (method == "Page.loadEventFired") {
    host->client_->HandleLoadEnd(host, host->GetMainFrame(), host->status_);
    host->RefreshTitle();
  } else if (method == "Runtime.bindingCalled") {
    const std::string name = StringMember(params, "name");
    if (name == "__qbTitle") {
      host->SetTitle(Wide(StringMember(params, "payload")));
    } else if (name == "__qbDrop") {
      TakeDroppedFiles(host);
    } else if (name == kMenuBinding && IsClientPageUrl(host->url_)) {
      // Only the program's own pages hear of their right clicks.
      const Json menu = Json::parse(StringMember(params, "payload"), nullptr, false);
      host->client_->HandleBeforeMenu(host, {IntMember(menu, "type"), IntMember(menu, "x"),
                                             IntMember(menu, "y"), IntMember(menu, "edit")});
    }
  } else if (method == "Runtime.consoleAPICalled" || method == "Runtime.exceptionThrown") {
    host->ConsoleMessage(method, params);
  } else if (method == "Network.responseReceived") {
    const Json* status = Member(MemberOrNull(params, "response"), "status");
    if (StringMember(params, "type") == "Document" &&
        StringMember(params, "frameId") == host->target_ && status != nullptr &&
        status->is_number()) {
      host->status_ = status->get<int>();
    }
  }
}

void ChromiumBrowserRuntime::Impl::TakeDroppedFiles(const std::shared_ptr<Host>& host) {
  if (host->client_context_.empty())
    return;
  static const char* kGroup = "qb-drop";
  std::weak_ptr<Host> weak = host;
  // Every step runs later on the UI thread; the page may be gone by then.
  auto live = [weak]() -> std::shared_ptr<Host> {
    std::shared_ptr<Host> shown = weak.lock();
    return shown && !shown->closed_ && !shown->impl_.expired() ? shown : nullptr;
  };
  auto release = [live] {
    if (std::shared_ptr<Host> shown = live())
      shown->impl_.lock()->Send("Runtime.releaseObjectGroup", {{"objectGroup", kGroup}},
                                shown->session_);
  };
  auto list_files = [live, release](const Json& answer) {
    std::shared_ptr<Host> shown = live();
    const std::string list =
        StringMember(MemberOrNull(MemberOrNull(answer, "result"), "result"), "objectId");
    if (!shown || list.empty())
      return release();
    shown->impl_.lock()->Send(
        "Runtime.getProperties", {{"objectId", list}, {"ownProperties", true}}, shown->session_,
        [live, release](const Json& properties) {
          // The array's elements by index; its other own properties ("length") are no files.
          std::vector<std::pair<std::size_t, std::string>> files;
          const Json& entries = MemberOrNull(MemberOrNull(properties, "result"), "result");
          for (const Json& entry : entries.is_array() ? entries : Json::array()) {
            const std::string name = StringMember(entry, "name");
            const std::string object = StringMember(MemberOrNull(entry, "value"), "objectId");
            if (name.empty() || name.size() > 9 ||
                name.find_first_not_of("0123456789") != std::string::npos || object.empty()) {
              continue;
            }
            files.emplace_back(std::stoul(name), object);
          }
          std::sort(files.begin(), files.end());
          std::shared_ptr<Host> shown = live();
          if (!shown || files.empty())
            return release();
          struct Collected {
            std::vector<std::wstring> paths;
            std::size_t answered = 0;
          };
          auto collected = std::make_shared<Collected>();
          collected->paths.resize(files.size());
          for (std::size_t i = 0; i < files.size(); ++i) {
            shown->impl_.lock()->Send(
                "DOM.getFileInfo", {{"objectId", files[i].second}}, shown->session_,
                [live, release, collected, i](const Json& info) {
                  collected->paths[i] = Wide(StringMember(MemberOrNull(info, "result"), "path"));
                  if (++collected->answered < collected->paths.size())
                    return;
                  release();
                  std::vector<std::wstring> paths;
                  for (std::wstring& path : collected->paths) {
                    // A File the page made itself has no path on disk.
                    if (!path.empty())
                      paths.push_back(std::move(path));
                  }
                  std::shared_ptr<Host> shown = live();
                  if (shown && shown->client_ && !paths.empty())
                    shown->client_->HandleFileDrop(shown, paths);
                });
          }
        });
  };
  Send("Runtime.evaluate",
       {{"expression", "window.__qbTakeDrop()"},
        {"uniqueContextId", host->client_context_},
        {"objectGroup", kGroup}},
       host->session_, list_files);
}

void ChromiumBrowserRuntime::Impl::PreparePage(Host& host, bool wait) {
  const std::string& session = host.session_;
  // Sent back to back: the page runs only after the last, and none of its requests reaches
  // the program before.
  const std::pair<const char*, Json> commands[] = {
      {"Page.enable", Json::object()},
      {"Runtime.enable", Json::object()},
      {"Network.enable", Json::object()},
      {"Runtime.addBinding", {{"name", "__qbTitle"}}},
      {"Runtime.addBinding", {{"name", "__qbDrop"}}},
      {"Runtime.addBinding", {{"name", kMenuBinding}, {"executionContextName", kMenuWorld}}},
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", BindingsScript(host)}}},
      {"Page.addScriptToEvaluateOnNewDocument",
       {{"source", kMenuScript}, {"worldName", kMenuWorld}}},
      {"Runtime.runIfWaitingForDebugger", Json::object()},
  };
  // Answered in order: waiting for the last waits for them all, and it fails too once the
  // page has gone.
  for (std::size_t i = 0; i + 1 < std::size(commands); ++i)
    Send(commands[i].first, commands[i].second, session);
  const auto& [method, params] = commands[std::size(commands) - 1];
  if (wait)
    Call(method, params, session);
  else
    Send(method, params, session);
}

std::shared_ptr<BrowserHost> ChromiumBrowserRuntime::Impl::CreateBrowser(
    const BrowserWindowInfo& window_info, std::shared_ptr<BrowserClient> client,
    const std::wstring& url) {
  AwaitStart();
  const int x = window_info.x == CW_USEDEFAULT ? 100 : window_info.x;
  const int y = window_info.y == CW_USEDEFAULT ? 100 : window_info.y;
  const int width = window_info.width == CW_USEDEFAULT ? 640 : window_info.width;
  const int height = window_info.height == CW_USEDEFAULT ? 480 : window_info.height;
  std::string keeper_session;
  {
    std::lock_guard<std::mutex> hold(lock_);
    keeper_session = keeper_session_;
  }
  Json attached;
  if (!keeper_session.empty()) {
    // An app window of its own, opened by the keeper; it waits for the program before it runs.
    const std::string features = "popup,left=" + std::to_string(x) + ",top=" + std::to_string(y) +
                                 ",width=" + std::to_string(width) +
                                 ",height=" + std::to_string(height);
    {
      std::lock_guard<std::mutex> hold(lock_);
      awaiting_window_ = true;
      opened_.reset();
    }
    // Not waited for: the browser answers only once the new window has started.
    Send("Runtime.evaluate",
         {{"expression", "void window.open('about:blank', '_blank', '" + features + "')"}},
         keeper_session);
    std::unique_lock<std::mutex> hold(lock_);
    const bool arrived =
        changed_.wait_for(hold, std::chrono::milliseconds(options_.answer_timeout_ms),
                          [&] { return opened_ || dead_; }) &&
        !dead_;
    awaiting_window_ = false;
    if (!arrived)
      Raise(ChromiumBrowserError(L"The browser did not open a window"));
    attached = std::move(*opened_);
    opened_.reset();
  } else {
    Json created = Call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}});
    const std::string target = StringMember(created, "targetId");
    std::unique_lock<std::mutex> hold(lock_);
    if (!changed_.wait_for(hold, std::chrono::milliseconds(options_.answer_timeout_ms),
                           [&] { return attached_.count(target) != 0 || dead_; }) ||
        dead_) {
      Raise(ChromiumBrowserError(L"The browser did not open a page"));
    }
    attached = std::move(attached_[target]);
    attached_.erase(target);
  }
  const std::string target = StringMember(MemberOrNull(attached, "targetInfo"), "targetId");
  const std::string session = StringMember(attached, "sessionId");
  auto host = std::make_shared<Host>(weak_from_this(), next_host_id_++, false, std::move(client),
                                     target, session);
  hosts_[target] = host;
  host->Bind();
  PreparePage(*host, true);
  for (const std::string& initial : initial_pages_)
    Send("Target.closeTarget", {{"targetId", initial}});
  initial_pages_.clear();
  // Hidden until the program shows it; where the program asked once shown.
  host->window_id_ = WindowId(target);
  host->shown_ = false;
  host->SetWindowBounds(x, y, width, height);
  if (host->client_)
    host->client_->HandleAfterCreated(host);
  host->Navigate(url);
  return host;
}

void ChromiumBrowserRuntime::Impl::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopped_)
      return;
    stopped_ = true;
  }
  std::map<std::string, std::shared_ptr<Host>> hosts;
  hosts.swap(hosts_);
  for (auto& [target, host] : hosts)
    host->Closed();
  if (pid_ > 0) {
    // A polite close first; a browser that does not go in time is killed.
    Send("Browser.close", Json::object());
    int status = 0;
    bool ended = false;
    {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait_for(hold, std::chrono::seconds(3), [&] { return dead_; });
    }
    for (int i = 0; i < 2 && !ended; ++i) {
      ended = WaitForChild(pid_, status, WNOHANG) == pid_;
      if (!ended && i == 0)
        ::kill(pid_, SIGKILL);
    }
    if (!ended)
      WaitForChild(pid_, status);
    pid_ = 0;
  }
  stop_reading_.Set();
  if (reader_.joinable())
    reader_.join();
  Fail("the runtime was shut down");
  if (starter_.joinable())
    starter_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> hold(lock_);
    workers.swap(workers_);
    queued_.clear();
    due_.clear();
    queue_changed_.notify_all();
  }
  for (std::thread& worker : workers)
    worker.join();
}

// ---------------------------------------------------------------------------------------------

bool ChromiumBrowserOptions::DisplayPresent() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0')
      return true;
  }
  return false;
}

ChromiumBrowserRuntime::ChromiumBrowserRuntime(ChromiumBrowserOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  try {
    impl_->Start();
  } catch (...) {
    impl_->Stop();
    throw;
  }
}

ChromiumBrowserRuntime::~ChromiumBrowserRuntime() {
  impl_->Stop();
}

void ChromiumBrowserRuntime::DoMessageLoopWork() {
  impl_->RunDue();
}

void ChromiumBrowserRuntime::Shutdown() {
  impl_->Stop();
}

bool ChromiumBrowserRuntime::RegisterScheme(const std::wstring& scheme, const std::wstring& host,
                                            bool,
                                            std::shared_ptr<BrowserSchemeHandlerFactory> factory) {
  // The browser's requests are paused for "http://client" only.
  if (!factory || scheme != L"http" || host != L"client")
    return false;
  std::lock_guard<std::mutex> hold(impl_->lock_);
  impl_->schemes_[{scheme, host}] = std::move(factory);
  return true;
}

bool ChromiumBrowserRuntime::RegisterExtension(const std::wstring&,
                                               const std::wstring& javascript_code,
                                               std::shared_ptr<NativeHandler> handler) {
  if (!handler)
    return false;
  std::vector<std::wstring> names;
  impl_->extension_script_ += TranslateExtension(javascript_code, names) + "\n";
  for (const std::wstring& name : names)
    impl_->extension_natives_[name] = handler;
  return true;
}

std::shared_ptr<BrowserHost> ChromiumBrowserRuntime::CreateBrowserSync(
    const BrowserWindowInfo& window_info, std::shared_ptr<BrowserClient> client,
    const std::wstring& url) {
  return impl_->CreateBrowser(window_info, std::move(client), url);
}

void ChromiumBrowserRuntime::WaitUntilStarted() {
  impl_->AwaitStart();
}

void ChromiumBrowserRuntime::WaitForWork(int timeout_ms) {
  impl_->WaitForWork(timeout_ms);
}

int ChromiumBrowserRuntime::process_id() const {
  return impl_->pid_;
}

std::string ChromiumBrowserRuntime::CaptureScreenshot(BrowserHost& browser) {
  auto& host = static_cast<Impl::Host&>(browser);
  Json shot = impl_->Call("Page.captureScreenshot", {{"format", "png"}}, host.session_);
  return DecodeBase64(StringMember(shot, "data"));
}

void ChromiumBrowserRuntime::DropFiles(BrowserHost& browser, const std::vector<std::wstring>& files,
                                       int x, int y) {
  auto& host = static_cast<Impl::Host&>(browser);
  Json paths = Json::array();
  for (const std::wstring& file : files)
    paths.push_back(Utf8(file));
  const Json data = {{"items", Json::array()}, {"files", paths}, {"dragOperationsMask", 1}};
  for (const char* type : {"dragEnter", "dragOver", "drop"}) {
    impl_->Call("Input.dispatchDragEvent", {{"type", type}, {"x", x}, {"y", y}, {"data", data}},
                host.session_);
  }
}

}  // namespace Quillbeacon::Platform
