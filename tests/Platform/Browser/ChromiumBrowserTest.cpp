#include "Platform/Browser/ChromiumBrowser.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/Spawn.h"
#include "support/FakeWebService.h"
#include "support/TempFolder.h"

namespace Quillbeacon::Platform {
namespace {

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// Serves the pages of a map under "http://client" and records what was posted.
class PageServer : public BrowserSchemeHandlerFactory {
 public:
  class Handler : public BrowserSchemeHandler {
   public:
    explicit Handler(PageServer& server) : server_(server) {}
    bool ProcessRequest(const BrowserRequest& request, std::wstring&, BrowserResponse& response,
                        std::int64_t& length) override {
      std::lock_guard<std::mutex> hold(server_.lock);
      const std::wstring path = request.url.substr(std::wstring(L"http://client").size());
      server_.asked[path] = request.from_client_page;
      if (request.method == L"POST") {
        server_.posted.clear();
        for (const std::string& element : request.post_data)
          server_.posted += element;
        server_.post_elements = request.post_data.size();
      }
      if (path.rfind(L"/status/", 0) == 0) {  // answers the status it names, no body
        response.status = std::stoi(path.substr(8));
        return true;
      }
      auto page = server_.pages.find(path);
      if (page == server_.pages.end()) {
        response.status = 404;
        return true;
      }
      response.status = 200;
      response.mime_type = L"text/html";
      body_ = page->second;
      length = static_cast<std::int64_t>(body_.size());
      return true;
    }
    void Cancel() override {}
    bool ReadResponse(void* buffer, int bytes_to_read, int& bytes_read) override {
      const std::size_t n = std::min(body_.size() - at_, static_cast<std::size_t>(bytes_to_read));
      if (n == 0)
        return false;
      std::memcpy(buffer, body_.data() + at_, n);
      at_ += n;
      bytes_read = static_cast<int>(n);
      return true;
    }

   private:
    PageServer& server_;
    std::string body_;
    std::size_t at_ = 0;
  };

  std::shared_ptr<BrowserSchemeHandler> Create(const std::wstring&, const std::wstring&) override {
    return std::make_shared<Handler>(*this);
  }

  std::mutex lock;
  std::map<std::wstring, std::string> pages;
  std::map<std::wstring, bool> asked;  // path -> whether a page of ours asked
  std::string posted;
  std::size_t post_elements = 0;
};

// The extension's natives: one answers a value, one throws.
class Extension : public NativeHandler {
 public:
  bool Execute(const std::wstring& name, const std::vector<ScriptValue>& arguments,
               ScriptValue& retval, std::wstring& exception) override {
    ++calls;
    if (name == L"qb_answer") {
      retval =
          ScriptValue(ScriptValue::Object{{L"n", 42}, {L"echo", ScriptValue::Array(arguments)}});
      return true;
    }
    exception = L"it broke: " + name;
    return false;
  }
  int calls = 0;  // UI thread only
};

// Records what the pages report through the window's "report" native, and the callbacks.
class Client : public BrowserClient, public NativeHandler {
 public:
  bool Execute(const std::wstring&, const std::vector<ScriptValue>& arguments, ScriptValue&,
               std::wstring&) override {
    if (arguments.size() == 2)
      reports[arguments[0].GetStringValue()] = arguments[1];
    return true;
  }
  BrowserRetVal HandleJSBinding(const std::shared_ptr<BrowserHost>&,
                                const std::shared_ptr<BrowserFrame>&,
                                ScriptWindow& window) override {
    window.SetFunction(L"report", std::shared_ptr<NativeHandler>(self, this));
    return RV_CONTINUE;
  }
  BrowserRetVal HandleBeforeCreated(const std::shared_ptr<BrowserHost>& parent, BrowserWindowInfo&,
                                    bool, const PopupFeatures& popup_features,
                                    std::shared_ptr<BrowserClient>&, std::wstring& url) override {
    if (parent) {
      features = popup_features;
      popup_url = url;
      ++popups;
    }
    return RV_CONTINUE;
  }
  BrowserRetVal HandleLoadEnd(const std::shared_ptr<BrowserHost>&,
                              const std::shared_ptr<BrowserFrame>&, int) override {
    ++loads;
    return RV_CONTINUE;
  }
  BrowserRetVal HandleLoadError(const std::shared_ptr<BrowserHost>&,
                                const std::shared_ptr<BrowserFrame>&, int code,
                                const std::wstring& url, std::wstring& text) override {
    error_code = code;
    failed_url = url;
    text = L"<html><head><title>offline page</title></head><body>offline</body></html>";
    return RV_HANDLED;
  }
  BrowserRetVal HandleTitleChange(const std::shared_ptr<BrowserHost>&,
                                  const std::wstring& text) override {
    title = text;
    return RV_CONTINUE;
  }
  BrowserRetVal HandleBeforeResourceLoad(const std::shared_ptr<BrowserHost>&,
                                         BrowserRequest& request) override {
    if (request.url.rfind(service_origin + L"/", 0) == 0) {
      request.headers.emplace_back(L"X-Quillbeacon-User", L"ann");
    }
    return RV_CONTINUE;
  }
  BrowserRetVal HandleBeforeWindowClose(const std::shared_ptr<BrowserHost>&) override {
    ++closed;
    return RV_CONTINUE;
  }

  std::shared_ptr<Client> self;  // the natives hold the client as the runtime's clients do
  std::map<std::wstring, ScriptValue> reports;
  PopupFeatures features;
  std::wstring popup_url;
  int popups = 0;
  int loads = 0;
  int error_code = 0;
  std::wstring failed_url;
  std::wstring title;
  std::wstring service_origin;
  int closed = 0;
};

class ChromiumBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0)
      GTEST_SKIP() << "chromium is not installed";
    client_ = std::make_shared<Client>();
    client_->self = client_;
    client_->service_origin = service_.BaseUrl();
  }
  void TearDown() override {
    if (client_)
      client_->self.reset();
  }

  void Start() {
    ChromiumBrowserOptions options;
    options.profile_folder = env_.home() / "profile";
    options.observed_origins = {service_.BaseUrl()};
    runtime_ = std::make_unique<ChromiumBrowserRuntime>(options);
    runtime_->RegisterScheme(L"http", L"client", true, pages_);
    runtime_->RegisterExtension(L"qb", L"native function qb_answer(); native function qb_fail();",
                                extension_);
  }

  // Steps the runtime until the condition holds; false after 30 s.
  template <typename Condition>
  bool StepUntil(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      runtime_->WaitForWork(100);
      runtime_->DoMessageLoopWork();
    }
    return true;
  }

  bool Reported(const std::wstring& name) {
    return StepUntil([&] { return client_->reports.count(name) != 0; });
  }

  Testing::TempEnvironment env_;
  Testing::FakeWebService service_;
  std::shared_ptr<PageServer> pages_ = std::make_shared<PageServer>();
  std::shared_ptr<Client> client_;
  std::shared_ptr<Extension> extension_ = std::make_shared<Extension>();
  std::unique_ptr<ChromiumBrowserRuntime> runtime_;
};

TEST_F(ChromiumBrowserTest, PageFromTheFilterCallsNativesAndTheProgramRunsScript) {
  pages_->pages[L"/page.htm"] = R"(<html><body><p id="x">before</p><script>
    var x = new XMLHttpRequest();
    x.open('GET', '/client/state', false);
    x.send();
    report('answer', qb_answer(1, 'two'));
    try { qb_fail(); } catch (e) { report('thrown', e.message); }
  </script></body></html>)";
  Start();
  std::shared_ptr<BrowserHost> browser =
      runtime_->CreateBrowserSync({}, client_, L"http://client/page.htm");
  ASSERT_TRUE(Reported(L"thrown"));
  EXPECT_EQ(client_->reports[L"answer"],
            ScriptValue(ScriptValue::Object{{L"n", 42}, {L"echo", ScriptValue::Array{1, L"two"}}}));
  EXPECT_EQ(client_->reports[L"thrown"], ScriptValue(L"it broke: qb_fail"));
  ASSERT_TRUE(StepUntil([&] { return client_->loads > 0; }));
  EXPECT_EQ(browser->GetMainFrame()->GetURL(), L"http://client/page.htm");
  {
    std::lock_guard<std::mutex> hold(pages_->lock);
    EXPECT_TRUE(pages_->asked[L"/client/state"]);
  }

  browser->GetMainFrame()->ExecuteJavaScript(
      L"document.getElementById('x').textContent = 'after';"
      L"report('changed', document.getElementById('x').textContent);",
      L"", 0);
  ASSERT_TRUE(Reported(L"changed"));
  EXPECT_EQ(client_->reports[L"changed"], ScriptValue(L"after"));

  browser->CloseBrowser();
  ASSERT_TRUE(StepUntil([&] { return client_->closed == 1; }));
}

TEST_F(ChromiumBrowserTest, BinaryPostReachesTheFilterByteForByte) {
  pages_->pages[L"/post.htm"] = R"(<html><body><script>
    var bytes = new Uint8Array(256);
    for (var i = 0; i < 256; ++i) bytes[i] = i;
    var x = new XMLHttpRequest();
    x.open('POST', '/client/upload', false);
    x.send(new Blob([bytes, 'middle', bytes]));
    report('posted', x.status);
  </script></body></html>)";
  Start();
  runtime_->CreateBrowserSync({}, client_, L"http://client/post.htm");
  ASSERT_TRUE(Reported(L"posted"));
  std::string bytes(256, '\0');
  for (int i = 0; i < 256; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(i);
  std::lock_guard<std::mutex> hold(pages_->lock);
  EXPECT_EQ(pages_->posted, bytes + "middle" + bytes);
}

// The browser takes HTTP statuses up to 599 only: a transport code ends the request as failed,
// never leaves it waiting.
TEST_F(ChromiumBrowserTest, StatusesReachThePageAndTransportCodesFailTheRequest) {
  pages_->pages[L"/statuses.htm"] = R"(<html><body><script>
    var seen = [];
    [200, 404, 500, 900, 901, 999].forEach(function (status) {
      var x = new XMLHttpRequest();
      x.open('GET', '/status/' + status, false);
      try { x.send(); seen.push(x.status); } catch (e) { seen.push('failed'); }
    });
    report('statuses', seen.join(','));
  </script></body></html>)";
  Start();
  runtime_->CreateBrowserSync({}, client_, L"http://client/statuses.htm");
  ASSERT_TRUE(Reported(L"statuses"));
  EXPECT_EQ(client_->reports[L"statuses"].GetStringValue(), L"200,404,500,failed,failed,failed");
}

TEST_F(ChromiumBrowserTest, PopupFeaturesReachTheCallback) {
  pages_->pages[L"/opener.htm"] = R"(<html><body><script>
    window.open('/popup.htm', 'p', 'width=300,height=200,modal,borderless,context-menu');
  </script></body></html>)";
  pages_->pages[L"/popup.htm"] = R"(<html><body><script>report('popup', location.href);
  </script></body></html>)";
  Start();
  runtime_->CreateBrowserSync({}, client_, L"http://client/opener.htm");
  ASSERT_TRUE(Reported(L"popup"));
  EXPECT_EQ(client_->popups, 1);
  EXPECT_EQ(client_->popup_url, L"http://client/popup.htm");
  EXPECT_EQ(client_->features.width, 300);
  EXPECT_EQ(client_->features.height, 200);
  EXPECT_EQ(client_->features.additional_features,
            (std::vector<std::wstring>{L"modal", L"borderless", L"context-menu"}));
}

TEST_F(ChromiumBrowserTest, FailedLoadShowsTheProgramsErrorPage) {
  std::wstring gone;
  {
    Testing::FakeWebService stopped;  // a loopback port that nothing listens on any more
    gone = stopped.Url(L"/page.htm");
  }
  Start();
  runtime_->CreateBrowserSync({}, client_, gone);
  ASSERT_TRUE(StepUntil([&] { return client_->title == L"offline page"; }));
  EXPECT_EQ(client_->error_code, -102);
  EXPECT_EQ(client_->failed_url, gone);
}

TEST_F(ChromiumBrowserTest, UserHeaderGoesToTheServiceOnly) {
  Testing::FakeWebService other;
  service_.SetAnswer("/page", Testing::FakeAnswer()
                                  .WithBody("<title>service</title>")
                                  .WithHeader("Content-Type", "text/html"));
  other.SetAnswer("/page", Testing::FakeAnswer()
                               .WithBody("<title>other</title>")
                               .WithHeader("Content-Type", "text/html"));
  Start();
  std::shared_ptr<BrowserHost> browser =
      runtime_->CreateBrowserSync({}, client_, service_.Url(L"/page"));
  ASSERT_TRUE(StepUntil([&] { return client_->title == L"service"; }));
  browser->GetMainFrame()->LoadURL(other.Url(L"/page"));
  ASSERT_TRUE(StepUntil([&] { return client_->title == L"other"; }));
  ASSERT_FALSE(service_.Requests().empty());
  EXPECT_EQ(service_.Requests()[0].Header("X-Quillbeacon-User"), "ann");
  ASSERT_FALSE(other.Requests().empty());
  EXPECT_FALSE(other.Requests()[0].HasHeader("X-Quillbeacon-User"));
}

TEST_F(ChromiumBrowserTest, NativesRefusePagesFromElsewhere) {
  service_.SetAnswer("/page", Testing::FakeAnswer()
                                  .WithBody("<script>var x = new XMLHttpRequest();"
                                            "x.open('GET', 'http://client/client/state', false);"
                                            "try { x.send(); } catch (e) {}"
                                            "try { qb_answer(); document.title = 'called'; }"
                                            " catch (e) { document.title = 'refused'; }</script>")
                                  .WithHeader("Content-Type", "text/html"));
  Start();
  runtime_->CreateBrowserSync({}, client_, service_.Url(L"/page"));
  ASSERT_TRUE(
      StepUntil([&] { return client_->title == L"called" || client_->title == L"refused"; }));
  EXPECT_EQ(client_->title, L"refused");
  EXPECT_EQ(extension_->calls, 0);
  // Its request for the program's state reached the scheme as one from a page elsewhere.
  std::lock_guard<std::mutex> hold(pages_->lock);
  ASSERT_EQ(pages_->asked.count(L"/client/state"), 1u);
  EXPECT_FALSE(pages_->asked[L"/client/state"]);
}

TEST_F(ChromiumBrowserTest, BrowserKilledFromOutsideIsAFailure) {
  Start();
  runtime_->CreateBrowserSync({}, client_, L"about:blank");
  ASSERT_EQ(::kill(runtime_->process_id(), SIGKILL), 0);
  bool failed = false;
  try {
    StepUntil([] { return false; });
  } catch (const ChromiumBrowserError& error) {
    failed = true;
    EXPECT_NE(std::string(error.what()).find("stopped"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(client_->closed, 1);
}

TEST_F(ChromiumBrowserTest, PageRendersToAPicture) {
  pages_->pages[L"/picture.htm"] = R"(<html><body style="background:#2a6">
    <h1 style="font-family:sans-serif;color:white">Quillbeacon</h1>
    <script>report('drawn', true);</script></body></html>)";
  Start();
  std::shared_ptr<BrowserHost> browser =
      runtime_->CreateBrowserSync({}, client_, L"http://client/picture.htm");
  ASSERT_TRUE(Reported(L"drawn"));
  ASSERT_TRUE(StepUntil([&] { return client_->loads > 0; }));
  const std::string png = runtime_->CaptureScreenshot(*browser);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // tools/screenshot.sh keeps the picture.
  if (const char* keep = std::getenv("QUILLBEACON_SCREENSHOT")) {
    std::ofstream(keep, std::ios::binary) << png;
  }
}

// Every process of the browser, the browser's own first.
std::vector<pid_t> ProcessTree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t at = 0; at < tree.size(); ++at) {
    std::ifstream children("/proc/" + std::to_string(tree[at]) + "/task/" +
                           std::to_string(tree[at]) + "/children");
    for (pid_t child; children >> child;)
      tree.push_back(child);
  }
  return tree;
}

TEST(ChromiumBrowserOwnerTest, BrowserEndsWithTheProgramThatOwnsIt) {
  if (::access(kChromium, X_OK) != 0)
    GTEST_SKIP() << "chromium is not installed";
  Testing::TempEnvironment env;
  FileDescriptor read_end, write_end;
  ASSERT_TRUE(MakePipe(read_end, write_end));
  SpawnOptions options;
  options.program = BROWSER_OWNER;
  options.arguments = {(env.home() / "profile").string()};
  options.stdout_fd = write_end.get();
  const pid_t owner = Spawn(options);
  ASSERT_GT(owner, 0);
  write_end.Close();
  std::string line;
  char c;
  while (::read(read_end.get(), &c, 1) == 1 && c != '\n')
    line += c;
  ASSERT_FALSE(line.empty());
  std::vector<FileDescriptor> watched;
  for (pid_t pid : ProcessTree(std::stoi(line))) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0)
      watched.emplace_back(fd);
  }
  ASSERT_FALSE(watched.empty());

  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(WaitForChild(owner, status), owner);
  for (FileDescriptor& process : watched) {
    pollfd ended{process.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 20000), 1) << "a browser process outlived its owner";
  }
}

// A browser that misbehaves on the pipe: ill-formed and ill-typed messages are dropped, one
// that never ends or an answer that never comes is a failure, not a hang.
class MisbehavingBrowserTest : public ::testing::Test {
 protected:
  ChromiumBrowserOptions Options(const char* mode) {
    env_.Set("QB_FAKE_BROWSER", mode);
    ChromiumBrowserOptions options;
    options.program = FAKE_BROWSER;
    options.profile_folder = env_.home() / "profile";
    options.answer_timeout_ms = 2000;
    return options;
  }
  Testing::TempEnvironment env_;
};

TEST_F(MisbehavingBrowserTest, MalformedMessagesAreDropped) {
  ChromiumBrowserRuntime runtime(Options("garbage"));
  runtime.WaitForWork(100);
  EXPECT_NO_THROW(runtime.DoMessageLoopWork());
  EXPECT_GT(runtime.process_id(), 0);
}

TEST_F(MisbehavingBrowserTest, EndlessMessageOrNoAnswerIsAFailure) {
  for (const char* mode : {"flood", "silent"}) {
    try {
      ChromiumBrowserRuntime runtime(Options(mode));
      ADD_FAILURE() << mode << ": started";
    } catch (const ChromiumBrowserError& error) {
      SUCCEED() << error.what();
    }
  }
}

}  // namespace
}  // namespace Quillbeacon::Platform
