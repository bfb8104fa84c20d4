#pragma once
// The embedded browser runtime: the subset of it that the page windows, the script extension and
// the "http://client" scheme use, as our own interface. Two runtimes stand behind it: an
// in-process one that serves requests and natives as a page would (tests of the program's page
// logic), and the Chromium one that the program runs. Whoever uses a runtime never learns which
// one it is.
//
// Threads: the runtime is started, stepped and shut down on the UI thread; every client callback
// and every native runs there during a step. Scheme handlers run on a thread of the runtime's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Base/Errors.h"

namespace Quillbeacon::Platform {

// What a client callback answers: the runtime goes on with its own behaviour, or the callback
// has handled the event.
enum BrowserRetVal { RV_HANDLED = 0, RV_CONTINUE = 1 };

// A value crossing between page script and the program.
class ScriptValue {
 public:
  struct Undefined {
    friend bool operator==(Undefined, Undefined) { return true; }
  };
  using Array = std::vector<ScriptValue>;
  using Object = std::vector<std::pair<std::wstring, ScriptValue>>;  // members in order

  ScriptValue() = default;  // undefined
  static ScriptValue Null() { return ScriptValue(nullptr); }
  ScriptValue(std::nullptr_t) : value_(nullptr) {}                    // NOLINT
  ScriptValue(bool value) : value_(value) {}                          // NOLINT
  ScriptValue(std::int32_t value) : value_(value) {}                  // NOLINT
  ScriptValue(double value) : value_(value) {}                        // NOLINT
  ScriptValue(std::wstring value) : value_(std::move(value)) {}       // NOLINT
  ScriptValue(const wchar_t* value) : value_(std::wstring(value)) {}  // NOLINT
  ScriptValue(Array value) : value_(std::move(value)) {}              // NOLINT
  ScriptValue(Object value) : value_(std::move(value)) {}             // NOLINT

  bool IsUndefined() const { return std::holds_alternative<Undefined>(value_); }
  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(value_); }
  bool IsBool() const { return std::holds_alternative<bool>(value_); }
  bool IsInt() const { return std::holds_alternative<std::int32_t>(value_); }
  bool IsDouble() const { return std::holds_alternative<double>(value_) || IsInt(); }
  bool IsString() const { return std::holds_alternative<std::wstring>(value_); }
  bool IsArray() const { return std::holds_alternative<Array>(value_); }
  bool IsObject() const { return std::holds_alternative<Object>(value_); }

  // Reading a value of another kind gives the kind's empty value, as the runtime's wrappers do.
  bool GetBoolValue() const;
  std::int32_t GetIntValue() const;
  double GetDoubleValue() const;
  std::wstring GetStringValue() const;
  const Array& GetArray() const;
  const Object& GetObject() const;

  friend bool operator==(const ScriptValue& a, const ScriptValue& b) {
    return a.value_ == b.value_;
  }

 private:
  std::variant<Undefined, std::nullptr_t, bool, std::int32_t, double, std::wstring, Array, Object>
      value_;
};

// A native function reachable from page script. Answers false (with the exception text set
// when there is one) when the call failed; a non-empty exception text becomes a script
// exception in the page.
class NativeHandler {
 public:
  virtual ~NativeHandler() = default;
  virtual bool Execute(const std::wstring& name, const std::vector<ScriptValue>& arguments,
                       ScriptValue& retval, std::wstring& exception) = 0;
};

// A request as the runtime hands it to a scheme handler or to the client before it loads.
struct BrowserRequest {
  std::wstring method = L"GET";
  std::wstring url;
  // In the order the page sent them; a name may come more than once.
  std::vector<std::pair<std::wstring, std::wstring>> headers;
  // The post data: one entry per element, its bytes as they are.
  std::vector<std::string> post_data;
  // Whether the program's own pages ("http://client") or the program itself started the
  // request. Not when a page elsewhere may have: a request naming another origin, a
  // navigation the program did not start, a request from a frame showing another page (or
  // one the runtime does not know).
  bool from_client_page = true;
  // The origin of the page that started the request ("http://client", "https://host:port",
  // "null" when the runtime cannot tell); empty when the program itself did (a window's first
  // page, LoadURL, LoadRequest).
  std::wstring initiator;
};

// What a scheme handler tells the runtime about its answer.
struct BrowserResponse {
  int status = 0;
  std::wstring mime_type;  // empty: none given
};

// One request served by the program: the runtime calls ProcessRequest once, then ReadResponse
// until it answers false. Called on a thread of the runtime's, never the UI thread.
class BrowserSchemeHandler {
 public:
  virtual ~BrowserSchemeHandler() = default;
  virtual bool ProcessRequest(const BrowserRequest& request, std::wstring& redirect_url,
                              BrowserResponse& response, std::int64_t& response_length) = 0;
  virtual void Cancel() = 0;
  virtual bool ReadResponse(void* buffer, int bytes_to_read, int& bytes_read) = 0;
};

class BrowserSchemeHandlerFactory {
 public:
  virtual ~BrowserSchemeHandlerFactory() = default;
  virtual std::shared_ptr<BrowserSchemeHandler> Create(const std::wstring& scheme,
                                                       const std::wstring& host) = 0;
};

// One command of a window's edit menu: the engine's editing command ("cut", "copy", "paste",
// "delete", "selectAll") and the text the menu shows for it; no command is a separator.
struct BrowserEditCommand {
  std::wstring command;
  std::wstring text;
  friend bool operator==(const BrowserEditCommand&, const BrowserEditCommand&) = default;
};

// Where and how a browser window is made (CW_USEDEFAULT for "the runtime chooses").
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);
struct BrowserWindowInfo {
  DWORD style = 0;
  DWORD ex_style = 0;
  int x = CW_USEDEFAULT;
  int y = CW_USEDEFAULT;
  int width = CW_USEDEFAULT;
  int height = CW_USEDEFAULT;
  std::wstring window_name;
  void* parent = nullptr;  // the owner window's handle, or null
  // The window's edit menu, in order; none when empty. Where the runtime has no way of showing
  // the program's menus, a right click in an editable field of the program's pages shows this
  // menu itself, each command enabled as the field allows, and runs the chosen one on the field
  // as the engine's own menu would (the program hears nothing of that click).
  std::vector<BrowserEditCommand> edit_menu;
};

// The features a page asked for when it opened a window. The runtime's own fields, plus every
// feature it does not know ("modal", "borderless", ...) and a bare "resizable", as written.
struct PopupFeatures {
  int x = 0;
  bool x_set = false;
  int y = 0;
  bool y_set = false;
  int width = 0;
  bool width_set = false;
  int height = 0;
  bool height_set = false;
  bool menu_bar_visible = true;
  bool status_bar_visible = true;
  bool tool_bar_visible = true;
  bool location_bar_visible = true;
  bool scrollbars_visible = true;
  bool resizable = true;
  bool fullscreen = false;
  bool dialog = false;
  std::vector<std::wstring> additional_features;
};

// Reads a window.open feature string ("width=300,height=200,modal") into the features above.
PopupFeatures ParsePopupFeatures(const std::wstring& text);
// The position and size a page asked for its popup, where it asked, put into `window_info`.
void ApplyPopupBounds(const PopupFeatures& features, BrowserWindowInfo& window_info);

// The four numbers of a context-menu request.
struct BrowserMenuInfo {
  int type_flags = 0;
  int x = 0;
  int y = 0;
  int edit_flags = 0;
};

class BrowserHost;

class BrowserFrame {
 public:
  virtual ~BrowserFrame() = default;
  virtual bool IsMain() const = 0;
  virtual std::wstring GetURL() const = 0;
  virtual void LoadURL(const std::wstring& url) = 0;
  // A navigation with the request's headers added to what the runtime sends.
  virtual void LoadRequest(const BrowserRequest& request) { LoadURL(request.url); }
  // Runs the code in the frame's page, later, during a step; never waits for it.
  virtual void ExecuteJavaScript(const std::wstring& code, const std::wstring& script_url,
                                 int start_line) = 0;
};

// The window object of a frame while the client binds natives to it.
class ScriptWindow {
 public:
  virtual ~ScriptWindow() = default;
  virtual void SetFunction(const std::wstring& name, std::shared_ptr<NativeHandler> handler) = 0;
};

// One browser window (a page and its frames).
class BrowserHost {
 public:
  virtual ~BrowserHost() = default;
  virtual int GetIdentifier() const = 0;
  virtual bool IsPopup() const = 0;
  virtual std::shared_ptr<BrowserFrame> GetMainFrame() = 0;
  // Asks the window to close; the client hears HandleBeforeWindowClose.
  virtual void CloseBrowser() = 0;

  // The browser's top-level window. Each window starts hidden; the program shows, moves and
  // raises it. The in-process runtime keeps a stand-in window of the window layer for it (its
  // handle); on a display Chromium's is a window of its own, whose title follows the page.
  virtual void* GetWindowHandle() { return nullptr; }
  virtual void SetWindowTitle(const std::wstring& /*title*/) {}
  virtual void SetWindowIcon(void* /*icon*/) {}
  virtual void ShowWindow(bool /*shown*/) {}
  // A disabled window takes no input from the user (the opener of a modal popup).
  virtual void EnableWindow(bool /*enabled*/) {}
  // The page alone takes no input (a submitted form until its answer has loaded).
  virtual void EnableWebView(bool /*enabled*/) {}
  // Raises the window and gives it the keyboard.
  virtual void ActivateWindow() {}
  virtual void SetWindowBounds(int /*x*/, int /*y*/, int /*width*/, int /*height*/) {}
  // Moves the window's top-left corner to a point of the screen, its size kept. On a real
  // desktop a window that would reach past the screen's edge is moved back onto it.
  virtual void MoveWindow(int /*x*/, int /*y*/) {}
  // Where the pointer is on the screen the window is on; false when that cannot be known.
  virtual bool GetCursorPosition(int& /*x*/, int& /*y*/) { return false; }
  // The width of the page's area, 0 when unknown.
  virtual int GetClientWidth() { return 0; }
  // As BrowserWindowInfo::edit_menu, from now on; a window keeps the first menu it is given.
  virtual void EnableEditMenu(const std::vector<BrowserEditCommand>& /*commands*/) {}
  // The system's move loop, as a press on a caption starts it.
  virtual void BeginWindowMove() {}
};

// What a navigation was, for HandleBeforeBrowse.
enum BrowserNavType { NAVTYPE_LINKCLICKED, NAVTYPE_FORMSUBMITTED, NAVTYPE_OTHER };

// The callbacks of one browser window, all on the UI thread during a step.
class BrowserClient {
 public:
  virtual ~BrowserClient() = default;

  // Before a page opens a window (parent set) or the program makes one: the client may change
  // the window info and the client of the new window. RV_HANDLED cancels the window.
  virtual BrowserRetVal HandleBeforeCreated(const std::shared_ptr<BrowserHost>& parent,
                                            BrowserWindowInfo& window_info, bool popup,
                                            const PopupFeatures& features,
                                            std::shared_ptr<BrowserClient>& client,
                                            std::wstring& url);
  virtual BrowserRetVal HandleAfterCreated(const std::shared_ptr<BrowserHost>& browser);
  virtual BrowserRetVal HandleAddressChange(const std::shared_ptr<BrowserHost>& browser,
                                            const std::shared_ptr<BrowserFrame>& frame,
                                            const std::wstring& url);
  virtual BrowserRetVal HandleTitleChange(const std::shared_ptr<BrowserHost>& browser,
                                          const std::wstring& title);
  // Before each navigation of the window's main frame, the window's first page and the
  // program's own included (its request as it leaves: method, URL, headers, post data).
  // RV_HANDLED stops the navigation; the page shown stays.
  virtual BrowserRetVal HandleBeforeBrowse(const std::shared_ptr<BrowserHost>& browser,
                                           const std::shared_ptr<BrowserFrame>& frame,
                                           const BrowserRequest& request, BrowserNavType type,
                                           bool is_redirect);
  virtual BrowserRetVal HandleLoadStart(const std::shared_ptr<BrowserHost>& browser,
                                        const std::shared_ptr<BrowserFrame>& frame);
  virtual BrowserRetVal HandleLoadEnd(const std::shared_ptr<BrowserHost>& browser,
                                      const std::shared_ptr<BrowserFrame>& frame, int http_status);
  // RV_HANDLED with error_text set shows that text as the page.
  virtual BrowserRetVal HandleLoadError(const std::shared_ptr<BrowserHost>& browser,
                                        const std::shared_ptr<BrowserFrame>& frame, int error_code,
                                        const std::wstring& failed_url, std::wstring& error_text);
  // Before a request leaves (not for "http://client"): the client may add headers. The
  // request names the page that started it (BrowserRequest::initiator).
  virtual BrowserRetVal HandleBeforeResourceLoad(const std::shared_ptr<BrowserHost>& browser,
                                                 BrowserRequest& request);
  // A server or proxy (its origin: scheme, host and port) asks for a user name and password,
  // for a request of any frame of the window: RV_HANDLED answers with them, no dialog shows;
  // RV_HANDLED with both empty refuses (the server's answer shows).
  virtual BrowserRetVal HandleAuthenticationRequest(const std::shared_ptr<BrowserHost>& browser,
                                                    bool is_proxy, const std::wstring& host,
                                                    const std::wstring& realm,
                                                    const std::wstring& scheme,
                                                    std::wstring& username, std::wstring& password);
  // RV_HANDLED: the runtime's own menu does not show.
  virtual BrowserRetVal HandleBeforeMenu(const std::shared_ptr<BrowserHost>& browser,
                                         const BrowserMenuInfo& menu);
  virtual BrowserRetVal HandleJSBinding(const std::shared_ptr<BrowserHost>& browser,
                                        const std::shared_ptr<BrowserFrame>& frame,
                                        ScriptWindow& window);
  virtual BrowserRetVal HandleBeforeWindowClose(const std::shared_ptr<BrowserHost>& browser);
  // The user dropped files on a page of "http://client" (drops on other pages never reach the
  // program): their absolute paths, in the drop's order. Whatever the client does, the window
  // never opens a dropped file itself.
  virtual BrowserRetVal HandleFileDrop(const std::shared_ptr<BrowserHost>& browser,
                                       const std::vector<std::wstring>& files);
  // RV_HANDLED: the message is not shown anywhere.
  virtual BrowserRetVal HandleConsoleMessage(const std::shared_ptr<BrowserHost>& browser,
                                             const std::wstring& message,
                                             const std::wstring& source, int line);
};

// A runtime behind the interface.
class BrowserRuntime {
 public:
  virtual ~BrowserRuntime() = default;

  // One step of the runtime's message loop: callbacks and natives due now run here.
  virtual void DoMessageLoopWork() = 0;
  // A descriptor that polls readable (POLLIN) while something is due for a step, so that the
  // thread that steps the runtime sleeps until then instead of stepping on a timer; a step
  // takes the signal back. -1 when the runtime has none: its owner then steps it as it sees fit.
  virtual int WakeDescriptor() { return -1; }
  // How many windows the runtime has open, popups included (a window asked to close counts
  // until its client has heard HandleBeforeWindowClose).
  virtual std::size_t WindowCount() const = 0;
  // Closes every window and ends the runtime; nothing is called back afterwards.
  virtual void Shutdown() = 0;

  virtual bool RegisterScheme(const std::wstring& scheme, const std::wstring& host,
                              bool is_standard,
                              std::shared_ptr<BrowserSchemeHandlerFactory> factory) = 0;
  virtual bool RegisterExtension(const std::wstring& name, const std::wstring& javascript_code,
                                 std::shared_ptr<NativeHandler> handler) = 0;
  // Makes a window showing the URL; the client hears HandleAfterCreated before this returns.
  virtual std::shared_ptr<BrowserHost> CreateBrowserSync(const BrowserWindowInfo& window_info,
                                                         std::shared_ptr<BrowserClient> client,
                                                         const std::wstring& url) = 0;
};

// The process's runtime, as the program's code reaches it. Initialise makes it current;
// Shutdown ends it and forgets it.
void BrowserInitialize(std::shared_ptr<BrowserRuntime> runtime);
std::shared_ptr<BrowserRuntime> CurrentBrowserRuntime();
void BrowserDoMessageLoopWork();
void BrowserShutdown();
// On the current runtime; false when there is none.
bool BrowserRegisterScheme(const std::wstring& scheme, const std::wstring& host, bool is_standard,
                           std::shared_ptr<BrowserSchemeHandlerFactory> factory);
bool BrowserRegisterExtension(const std::wstring& name, const std::wstring& javascript_code,
                              std::shared_ptr<NativeHandler> handler);

// Whether a page at this URL may reach the program: only the program's own pages
// ("http://client", any path) may call natives.
bool IsClientPageUrl(const std::wstring& url);

}  // namespace Quillbeacon::Platform
