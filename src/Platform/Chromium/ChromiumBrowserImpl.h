#pragma once
// The Chromium runtime's private parts, shared by the files that each hold one of its concerns:
// the browser process and its pipe (ChromiumBrowserPipe.cpp), serving the program's requests
// (ChromiumBrowserRequests.cpp), the script bridge (ChromiumBrowserBridge.cpp), and the
// targets and their windows (ChromiumBrowserTargets.cpp).

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LibCommon/Unicode.h"
#include "LibThread/Thread.h"
#include "Platform/Chromium/ChromiumBrowser.h"
#include "Platform/Chromium/DevToolsPipe.h"
#include "Platform/Chromium/XDesktop.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/StopSignal.h"

namespace Quillbeacon::Platform {

using Json = nlohmann::ordered_json;

// Helpers of the runtime's files, not of its users.
namespace chromium {

constexpr const char* kClientOrigin = "http://client";
// The binding a right click reaches the program through, the one the edit menu runs its
// commands through, and the world of the script that reports right clicks and shows the edit
// menu (see the menu script).
constexpr const char* kMenuBinding = "__qbMenu";
constexpr const char* kEditBinding = "__qbEdit";
constexpr const char* kMenuWorld = "qb-menu";

inline std::string Utf8(const std::wstring& text) {
  return ToUtf8Lenient(text);
}
inline std::wstring Wide(const std::string& text) {
  return FromUtf8Lenient(text);
}

inline const Json* Member(const Json& object, const char* name) {
  if (!object.is_object())
    return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// A member, or null when the object lacks it (indexing a const object with a missing name is
// undefined behaviour).
inline const Json& MemberOrNull(const Json& object, const char* name) {
  static const Json kNull;
  const Json* value = Member(object, name);
  return value != nullptr ? *value : kNull;
}

inline std::string StringMember(const Json& object, const char* name) {
  const Json* value = Member(object, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

inline int IntMember(const Json& object, const char* name) {
  const Json* value = Member(object, name);
  if (value == nullptr || !value->is_number())
    return 0;
  const double number = value->get<double>();
  return number >= INT32_MIN && number <= INT32_MAX ? static_cast<int>(number) : 0;
}

bool FromOtherOrigin(const Json& request);
// The value of a request's header by its name in any case; empty when it has none.
std::string Header(const Json& request, const char* name);
// The scheme, host and port of a URL as the browser writes it; "null" for one without a host.
std::string OriginOf(const std::string& url);
bool IsClientUrl(const std::string& url);
// The URL without its fragment, which never travels with a request.
std::string WithoutFragment(const std::string& url);
int NetErrorCode(const std::string& text);

std::string NativeStub(const std::wstring& name);
std::string TranslateExtension(const std::wstring& code, std::vector<std::wstring>& names);

}  // namespace chromium

class ChromiumBrowserRuntime::Impl : public std::enable_shared_from_this<Impl> {
 public:
  class Host;
  class Frame;

  explicit Impl(ChromiumBrowserOptions options);

  // Starts the browser; the rest of its start (Handshake) runs on a thread of its own, and
  // AwaitStart waits for it.
  void Start();
  void Handshake();
  // Takes the keeper's window off the desktop.
  void WithdrawKeeper();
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
  // Under lock_: what waits for a step (due_, or the death not yet reported) changed; the
  // waiters and the wake descriptor hear it.
  void Changed();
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
  // The desktop of the browser's windows, for the UI thread; null without a display.
  XDesktop* Desktop();

  ChromiumBrowserOptions options_;
  pid_t pid_ = 0;
  FileDescriptor socket_;
  StopSignal stop_reading_;
  Thread reader_;
  Thread starter_;
  bool started_ = false;  // under lock_

  std::mutex write_lock_;

  // Answers awaited, events due: under lock_.
  std::mutex lock_;
  std::condition_variable changed_;
  // An eventfd, readable from the moment work is due until the step that takes it.
  FileDescriptor wake_;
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
  // A navigation the program started (its URL and the headers it adds), or one a page of ours
  // asked for by opening a window (its initiator then "http://client"): by main frame id, until
  // that navigation's request.
  struct ProgramNavigation {
    std::string url;
    Json headers = Json::object();
    std::string initiator;
  };
  std::map<std::string, ProgramNavigation> program_navigations_;
  // Who started a request of a main frame's navigation, judged as it arrives.
  struct Starter {
    bool program = false;  // the program's navigation, or one of its pages'
    std::string initiator;
    Json headers = Json::object();
  };
  Starter JudgeStarter(const Json& params);
  // Frame id -> the origin of the document it shows, for the frames of the program's windows
  // that the browser tells of (bounded: a page may make frames without end).
  std::map<std::string, std::string> frame_origins_;
  // The main frames of the program's windows (their target ids): their navigations go to the
  // windows' clients.
  std::set<std::string> window_frames_;
  // Frame id -> the session of the page it belongs to: a frame leads to its window.
  std::map<std::string, std::string> frame_sessions_;
  // Frame id -> its parent's, for the frames inside a page: they go with its document.
  std::map<std::string, std::string> frame_parents_;
  // The most of one message that the reader kept so far.
  std::atomic<std::size_t> largest_kept_{0};
  // Frame id -> the main frame of its page, for a frame inside a page of ours that shows a page
  // of ours itself, as does every frame between them.
  std::map<std::string, std::string> client_subframes_;
  // Frame id -> the request id and URL of the newest document it asked for: where the next
  // one came from, when a redirect brings it.
  std::map<std::string, std::pair<std::string, std::string>> documents_;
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
  std::vector<std::unique_ptr<Thread>> workers_;
  std::size_t idle_workers_ = 0;

  // UI thread only.
  std::unique_ptr<XDesktop> desktop_;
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
  // UI thread: a navigation of a window's main frame goes to its client; false when the client
  // stopped it (the request is then answered).
  bool Browse(const Json& params);
  void OnClientNavigation(PausedRequest paused);
  // UI thread: the window a frame belongs to, or null.
  std::shared_ptr<Host> HostOfFrame(const std::string& frame);
  // Whether the URL is on one of the observed origins.
  bool Observed(const std::string& url) const;
  // Notes what the browser told of a page's frames (under lock_, on the reader thread).
  void NoteFrames(const std::string& method, const Json& params, const std::string& session);
  // Under lock_. Forgets the frames inside `root`, however deep, and `root` too when `itself`:
  // the browser tells of a new document, not of the frames that went with the one before.
  void ForgetFrames(const std::string& root, bool itself);
  bool StartedByProgram(const Json& params);
  // Under lock_. The main frame of the page whose own the frame is (the main frame itself, or
  // one of its frames that shows a page of ours); empty when the frame is not the program's.
  std::string ClientPageOf(const std::string& frame) const;
  // Under lock_. What the frame shows now: a main frame's page, or a frame's inside its parent.
  void NoteFrame(const Json& frame);
  bool Queue(PausedRequest request);
  void Work();
  void ServeClientRequest(PausedRequest paused);
  void Fulfill(const std::string& request_id, int status, const std::wstring& mime_type,
               const std::string& body);
  void AnswerNative(const Json& params);
  void OnResourceLoad(const Json& params, const Starter& starter);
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
  void LoadRequest(const BrowserRequest& request) override;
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
  // The icon goes to every page of the window as its site icon, which the browser gives its
  // window (the icon a task bar and a task switcher show).
  void SetWindowIcon(void* icon) override;
  void MoveWindow(int x, int y) override;
  void EnableEditMenu(const std::vector<BrowserEditCommand>& commands) override;
  // Runs a command of the window's edit menu on the page as the browser's own menu would (a
  // page's script may not paste); any other command is ignored.
  void RunEditCommand(const std::string& command);
  // In the menu script's world: the edit menu the window offers.
  std::string EditMenuScript() const;
  bool GetCursorPosition(int& x, int& y) override;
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

  // The program's navigation, with headers added to its request.
  void Navigate(const std::wstring& url, Json headers = Json::object());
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
  // Shown in the fields of the program's pages; none when empty.
  std::vector<BrowserEditCommand> edit_menu_;
  bool window_enabled_ = true;
  bool web_view_enabled_ = true;
  int status_ = 200;  // of the main frame's last document
};

}  // namespace Quillbeacon::Platform
