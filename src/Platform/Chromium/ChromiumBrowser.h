#pragma once
// The program's runtime: Debian's chromium as a child process, driven over the DevTools
// protocol on a socket that the child sees as its descriptors 3 (commands) and 4 (answers and
// events). "http://client" requests are paused in the browser and answered by the registered
// factory on a bounded set of threads (the rest wait their turn); natives are a synchronous
// request from the page to a reserved "http://client" path, run on the UI thread during a step.
//
// Who started a request is judged by the runtime (BrowserRequest::from_client_page): a request
// whose Origin header names another origin, a navigation the program did not start, or a
// request from a frame that does not show a page of "http://client" is not the program's. Such
// a request reaches the factory without its body once the body is long; a body of the
// program's pages above max_request_body is answered 413. Script the program runs in a window
// runs only in the program's own page there, never in one that replaced it; the one exception,
// "qb.AutoSizeWindow()" (a site's popup fits its window to its page), runs in a page from
// elsewhere in a world of its own, with the extensions' code and no way to the natives.
//
// On a display each browser window is an app window of its own (no tabs, no address bar),
// opened by the browser's first window, which stays out of sight so that the browser lives on;
// the program moves, sizes, shows, raises and closes it, and its title follows the page's. A
// hidden window waits off the screen. Without a display the browser runs headless.
//
// Every navigation of a window's main frame reaches its client (HandleBeforeBrowse) before it
// leaves; a POST counts as a form sent. Requests to the observed origins reach it too
// (HandleBeforeResourceLoad), naming the page that started them: the program, "http://client",
// the origin of a page the browser told of, or "null". Every HTTP challenge of a window's
// pages goes to its client; no page saves a download. The browser is asked for no event that
// carries a request's body, and an event longer than a few megabytes is dropped unread.
//
// A right click on a page of the program's reaches its client as HandleBeforeMenu; the
// browser's own menu never shows, whatever the client answers. Console messages and uncaught
// exceptions of every page reach HandleConsoleMessage; those it does not handle go to the log.
//
// The child is ours: it ends when the runtime shuts down (asked to close and given
// answer_timeout_ms to end in order; killed only when it does not), and the kernel ends it when
// the thread that started it ends. A browser that dies or stops answering is a failure of the
// runtime (ChromiumBrowserError), never a hang; one that ends before it has come up because
// another browser holds its profile folder names that browser's process in its failure.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LibCommon/Exceptions.h"
#include "LibThread/Thread.h"
#include "Platform/Browser/Browser.h"

namespace Quillbeacon::Platform {

struct ChromiumBrowserOptions {
  // Whether the session has a display (DISPLAY or WAYLAND_DISPLAY is set).
  static bool DisplayPresent();

  std::filesystem::path program = "/usr/lib/chromium/chromium";
  // The browser's private profile; made private (0700) when missing.
  std::filesystem::path profile_folder;
  // Each page a window of its own on the display (app windows without tabs or address bar);
  // with no display the browser runs headless.
  bool headless = !DisplayPresent();
  // Origins ("http://host:port") whose requests the clients see in HandleBeforeResourceLoad
  // before they leave.
  std::vector<std::wstring> observed_origins;
  // The name the desktop knows the browser's windows by (both parts of WM_CLASS): a task
  // switcher groups and names them by it. Letters and digits only. Empty: the browser's own.
  std::string window_class;
  // More of the browser's switches (a test's loopback site may stand for one on the internet:
  // "--ip-address-space-overrides=127.0.0.1:<port>=public").
  std::vector<std::string> extra_arguments;
  // How long a command may wait for the browser's answer, and the browser for its orderly end.
  int answer_timeout_ms = 15000;
  // How many "http://client" requests are served at once.
  std::size_t request_threads = 8;
  // The longest request body the program's pages may send, far above what they send.
  std::size_t max_request_body = std::size_t{4} << 20;
  // How many frames of the pages the runtime keeps track of, enough for every window's; a page
  // that makes more leaves the rest nobody's.
  std::size_t max_frames = 4096;
  // Starts `work`, which serves requests, on `thread` (thread.Begin(work) when empty); raises
  // Exception when it cannot start, as Thread::Begin does.
  std::function<void(Thread& thread, std::function<void()> work)> start_request_thread;
};

// Raised for a browser that could not start, died, or stopped answering.
class ChromiumBrowserError : public Exception {
 public:
  static constexpr const wchar_t* kTypeName = L"ChromiumBrowserError";
  using Exception::Exception;
};

class ChromiumBrowserRuntime : public BrowserRuntime {
 public:
  // Starts the browser and returns while it comes up, so that the program's own start runs
  // beside it; raises ChromiumBrowserError when it cannot be started. One that does not come
  // up is a failure of the runtime: the first window raises it, and so does a step.
  explicit ChromiumBrowserRuntime(ChromiumBrowserOptions options);
  ~ChromiumBrowserRuntime() override;

  // Runs what is due; raises ChromiumBrowserError once the browser has died.
  void DoMessageLoopWork() override;
  // Readable while answers, events or the browser's end wait for a step.
  int WakeDescriptor() override;
  std::size_t WindowCount() const override;
  void Shutdown() override;
  bool RegisterScheme(const std::wstring& scheme, const std::wstring& host, bool is_standard,
                      std::shared_ptr<BrowserSchemeHandlerFactory> factory) override;
  bool RegisterExtension(const std::wstring& name, const std::wstring& javascript_code,
                         std::shared_ptr<NativeHandler> handler) override;
  // Waits until the browser has come up; raises ChromiumBrowserError when it did not.
  void WaitUntilStarted();
  // Waits until the browser has come up (the first window), then opens the window.
  std::shared_ptr<BrowserHost> CreateBrowserSync(const BrowserWindowInfo& window_info,
                                                 std::shared_ptr<BrowserClient> client,
                                                 const std::wstring& url) override;

  // Waits until something is due for a step, at most this long.
  void WaitForWork(int timeout_ms);
  // The browser's process id (for its owner's bookkeeping and its benchmark), 0 once ended.
  int process_id() const;
  // The most bytes of one message from the browser kept so far (for the same).
  std::size_t LargestMessageKept() const;
  // How many frames of the pages the runtime keeps track of now (for the same).
  std::size_t FramesKept() const;
  // Takes a PNG picture of the browser's page.
  std::string CaptureScreenshot(BrowserHost& browser);
  // Drags files (absolute paths) from outside onto the page at (x, y) and drops them there,
  // as the browser gets a drag from a file manager.
  void DropFiles(BrowserHost& browser, const std::vector<std::wstring>& files, int x, int y);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace Quillbeacon::Platform
