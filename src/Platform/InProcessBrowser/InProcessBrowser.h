#pragma once
// The in-process runtime: no HTML is parsed and no script runs. It serves "http://client"
// requests through the registered factory, runs natives when a test calls them as a page would,
// records every script the program runs, and fires the client's callbacks when a test asks.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "Platform/Browser/Browser.h"
#include "Platform/Posix/FileDescriptor.h"

namespace Quillbeacon::Platform {

class InProcessBrowserRuntime : public BrowserRuntime {
 public:
  InProcessBrowserRuntime();
  ~InProcessBrowserRuntime() override;

  void DoMessageLoopWork() override;
  // Readable while callbacks wait for a step.
  int WakeDescriptor() override;
  std::size_t WindowCount() const override;
  void Shutdown() override;
  bool RegisterScheme(const std::wstring& scheme, const std::wstring& host, bool is_standard,
                      std::shared_ptr<BrowserSchemeHandlerFactory> factory) override;
  bool RegisterExtension(const std::wstring& name, const std::wstring& javascript_code,
                         std::shared_ptr<NativeHandler> handler) override;
  std::shared_ptr<BrowserHost> CreateBrowserSync(const BrowserWindowInfo& window_info,
                                                 std::shared_ptr<BrowserClient> client,
                                                 const std::wstring& url) override;

  // One request served as the runtime serves it, on the calling thread: the answer is pulled
  // through ReadResponse with a buffer of `chunk` bytes until it answers false.
  struct FetchResult {
    bool served = false;  // a factory is registered for the URL's scheme and host
    int status = 0;
    std::wstring mime_type;
    std::int64_t response_length = -1;  // as the handler set it; -1 when untouched
    std::string body;
    std::vector<int> reads;  // the size of each piece handed out
  };
  FetchResult Fetch(const BrowserRequest& request, int chunk = 32768);

  // A native called by the page in the browser's main frame: the extension's natives first,
  // then those the client bound to the window. Pages from elsewhere than "http://client" get
  // the exception "Access denied" and the native does not run.
  struct NativeResult {
    bool found = false;
    bool succeeded = false;
    ScriptValue retval;
    std::wstring exception;
  };
  NativeResult CallNative(BrowserHost& browser, const std::wstring& name,
                          const std::vector<ScriptValue>& arguments);

  // The page's load ends with this status.
  void FinishLoad(BrowserHost& browser, int http_status = 200);
  // The page's load fails: the error page the client supplied, or nothing.
  std::optional<std::wstring> FailLoad(BrowserHost& browser, int error_code,
                                       const std::wstring& failed_url);
  // The page opens a window with window.open(url, name, features): the new browser, or null
  // when the client cancelled it.
  std::shared_ptr<BrowserHost> OpenPopup(BrowserHost& opener, const std::wstring& url,
                                         const std::wstring& features);
  void ChangeTitle(BrowserHost& browser, const std::wstring& title);
  // The user drops files (absolute paths) on the page. Only a page of "http://client" hands
  // them to the client; elsewhere the drop is ignored (RV_CONTINUE).
  BrowserRetVal DropFiles(BrowserHost& browser, const std::vector<std::wstring>& files);
  // The page navigates (a link, a form): the client decides, then the page loads.
  void Browse(BrowserHost& browser, const BrowserRequest& request, BrowserNavType type,
              bool is_redirect = false);
  // Every navigation that went ahead in the browser, in order, as it was requested.
  std::vector<BrowserRequest> Navigations(const BrowserHost& browser) const;
  BrowserRetVal ShowMenu(BrowserHost& browser, const BrowserMenuInfo& menu);
  // The page writes to its console: the client's answer.
  BrowserRetVal WriteConsole(BrowserHost& browser, const std::wstring& message,
                             const std::wstring& source, int line);
  // A server (its origin) asks the page for credentials: the client's answer, or nothing when
  // it leaves the challenge or refuses it.
  std::optional<std::pair<std::wstring, std::wstring>> Authenticate(BrowserHost& browser,
                                                                    bool is_proxy,
                                                                    const std::wstring& host,
                                                                    const std::wstring& realm);
  // A request the page makes to another site, as the client gets to change it.
  BrowserRequest SendRequest(BrowserHost& browser, BrowserRequest request);

  // Every script the program ran in the browser's frames, in order, and where it shows now.
  std::vector<std::wstring> Scripts(const BrowserHost& browser) const;
  std::wstring PageUrl(const BrowserHost& browser) const;
  std::wstring ErrorPage(const BrowserHost& browser) const;
  bool IsClosed(const BrowserHost& browser) const;
  std::vector<std::shared_ptr<BrowserHost>> Browsers() const;
  const std::map<std::wstring, std::wstring>& Extensions() const { return extension_code_; }

 private:
  class Host;
  class Frame;
  Host& Get(BrowserHost& browser);
  const Host& Get(const BrowserHost& browser) const;
  void Navigate(const std::shared_ptr<Host>& host, const BrowserRequest& request,
                BrowserNavType type = NAVTYPE_OTHER, bool is_redirect = false);
  void Post(std::function<void()> task);
  std::shared_ptr<Host> MakeHost(std::shared_ptr<BrowserClient> client, bool popup,
                                 const BrowserWindowInfo& window_info);

  mutable std::mutex lock_;  // schemes, so that Fetch can run on any thread
  std::map<std::pair<std::wstring, std::wstring>, std::shared_ptr<BrowserSchemeHandlerFactory>>
      schemes_;
  std::map<std::wstring, std::wstring> extension_code_;
  std::vector<std::shared_ptr<NativeHandler>> extensions_;
  std::map<std::wstring, std::shared_ptr<NativeHandler>> natives_;  // declared by extensions
  std::vector<std::shared_ptr<Host>> hosts_;
  std::deque<std::function<void()>> tasks_;
  FileDescriptor wake_;  // an eventfd, signalled by Post
  int next_id_ = 1;
  bool shut_down_ = false;
};

}  // namespace Quillbeacon::Platform
