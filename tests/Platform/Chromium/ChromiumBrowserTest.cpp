#include "Platform/Chromium/ChromiumBrowser.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/LogCapture.h"
#include "Helpers/RecordingBrowserClient.h"
#include "Helpers/TempFolder.h"
#include "Helpers/Xvfb.h"
#include "LibCommon/Base64.h"
#include "LibCommon/Unicode.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/Spawn.h"
#include "Servers/FakeWebService.h"
#include "Servers/StringBodyHandler.h"

namespace Quillbeacon::Platform {
namespace {

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// Serves the pages of a map under "http://client" and records what was posted.
class PageServer : public BrowserSchemeHandlerFactory {
 public:
  class Handler : public Testing::StringBodyHandler {
   public:
    explicit Handler(PageServer& server) : server_(server) {}
    bool ProcessRequest(const BrowserRequest& request, std::wstring&, BrowserResponse& response,
                        std::int64_t& length) override {
      std::lock_guard<std::mutex> hold(server_.lock);
      const std::wstring path = request.url.substr(std::wstring(L"http://client").size());
      server_.asked[path] = request.from_client_page;
      server_.threads.insert(std::this_thread::get_id());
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
      response.mime_type = path.ends_with(L".js") ? L"text/javascript" : L"text/html";
      length = Serve(page->second);
      return true;
    }

   private:
    PageServer& server_;
  };

  std::shared_ptr<BrowserSchemeHandler> Create(const std::wstring&, const std::wstring&) override {
    return std::make_shared<Handler>(*this);
  }

  std::mutex lock;
  std::map<std::wstring, std::string> pages;
  std::map<std::wstring, bool> asked;  // path -> whether a page of ours asked
  std::set<std::thread::id> threads;   // that served the requests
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
class Client : public Testing::RecordingBrowserClient {
 public:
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
  BrowserRetVal HandleLoadEnd(const std::shared_ptr<BrowserHost>& host,
                              const std::shared_ptr<BrowserFrame>& frame, int status) override {
    loaded = frame->GetURL();
    return RecordingBrowserClient::HandleLoadEnd(host, frame, status);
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
  BrowserRetVal HandleBeforeBrowse(const std::shared_ptr<BrowserHost>&,
                                   const std::shared_ptr<BrowserFrame>&,
                                   const BrowserRequest& request, BrowserNavType type,
                                   bool is_redirect) override {
    std::string body;
    for (const std::string& element : request.post_data)
      body += element;
    browsed.push_back({request.url, type, is_redirect, body});
    return !stop.empty() && request.url.find(stop) != std::wstring::npos ? RV_HANDLED : RV_CONTINUE;
  }
  BrowserRetVal HandleAuthenticationRequest(const std::shared_ptr<BrowserHost>&, bool,
                                            const std::wstring& host, const std::wstring& realm,
                                            const std::wstring&, std::wstring& username,
                                            std::wstring& password) override {
    challenges.push_back(host + L" " + realm);
    username = L"ann";
    password = L"pässword";
    return RV_HANDLED;
  }

  PopupFeatures features;
  std::wstring popup_url;
  int popups = 0;
  // The address of the last finished load: a page's title may be heard before the program
  // knows the page, and a program's script sent then is not run.
  std::wstring loaded;
  int error_code = 0;
  std::wstring failed_url;
  std::wstring title;
  std::wstring service_origin;
  int closed = 0;
  struct Browsed {
    std::wstring url;
    BrowserNavType type;
    bool redirect;
    std::string body;
  };
  std::vector<Browsed> browsed;
  std::wstring stop;  // navigations to URLs with this in them are stopped
  std::vector<std::wstring> challenges;
};

class ChromiumBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0)
      GTEST_SKIP() << "chromium is not installed";
    client_ = std::make_shared<Client>();
    client_->self = client_;  // the natives hold the client as the runtime's clients do
    client_->service_origin = service_.BaseUrl();
  }
  void TearDown() override {
    if (client_)
      client_->self.reset();
  }

  void Start(const std::wstring& extension_code =
                 L"native function qb_answer(); native function qb_fail();") {
    options_.profile_folder = env_.home() / "profile";
    options_.observed_origins = {service_.BaseUrl()};
    options_.answer_timeout_ms =
        static_cast<int>(Testing::Scaled(std::chrono::seconds(15)).count());
    // The foreign site is on the internet, as the sites that links lead to are: the browser
    // keeps pages that are not on this machine away from sites on it.
    options_.extra_arguments = {
        "--ip-address-space-overrides=127.0.0.1:" + std::to_string(foreign_.port()) + "=public"};
    runtime_ = std::make_unique<ChromiumBrowserRuntime>(options_);
    runtime_->RegisterScheme(L"http", L"client", true, pages_);
    runtime_->RegisterExtension(L"qb", extension_code, extension_);
  }

  // Steps the runtime until the condition holds; false after the bound (30 s, scaled).
  template <typename Condition>
  bool StepUntil(Condition done, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + Testing::Scaled(bound);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      runtime_->WaitForWork(100);
      runtime_->DoMessageLoopWork();
    }
    return true;
  }

  bool Reported(const std::wstring& name, std::chrono::seconds bound = std::chrono::seconds(30)) {
    return StepUntil([&] { return client_->reports.count(name) != 0; }, bound);
  }

  // Whether the foreign server has been asked for the path.
  bool ForeignAsked(const std::string& path) const {
    for (const Testing::RecordedRequest& request : foreign_.Requests()) {
      if (request.path == path)
        return true;
    }
    return false;
  }

  Testing::TempEnvironment env_;
  Testing::FakeWebService service_;
  Testing::FakeWebService foreign_;  // a site of its own, as any link may lead to
  ChromiumBrowserOptions options_;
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

// A page's strings may hold lone surrogates: the native is still called, with U+FFFD in their
// place.
TEST_F(ChromiumBrowserTest, ALoneSurrogateReachesTheNativeAsAReplacement) {
  pages_->pages[L"/lone.htm"] = R"(<script>
    try { report('lone', qb_answer('a\ud800b', '\udc00', '\u5199\u771f')); }
    catch (e) { report('lone', e.message); }
    </script>)";
  Start();
  runtime_->CreateBrowserSync({}, client_, L"http://client/lone.htm");
  ASSERT_TRUE(Reported(L"lone"));
  EXPECT_EQ(client_->reports[L"lone"],
            ScriptValue(ScriptValue::Object{
                {L"n", 42}, {L"echo", ScriptValue::Array{L"a\uFFFDb", L"\uFFFD", L"写真"}}}));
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

// The program's transport codes reach a page as statuses, by XMLHttpRequest and by fetch, so
// that it tells "no connection" (900) from a server's error; a real 502 stays 502.
TEST_F(ChromiumBrowserTest, TransportCodesReachThePageAsStatuses) {
  pages_->pages[L"/statuses.htm"] = R"(<html><body><script>
    var codes = [200, 404, 500, 502, 900, 901, 999];
    var seen = [];
    codes.forEach(function (status) {
      var x = new XMLHttpRequest();
      x.open('GET', '/status/' + status, false);
      try { x.send(); seen.push(x.status); } catch (e) { seen.push('failed'); }
    });
    report('xhr', seen.join(','));
    Promise.all(codes.map(function (status) {
      return fetch('/status/' + status).then(function (r) { return r.status + (r.ok ? '' : '!'); },
                                            function () { return 'failed'; });
    })).then(function (all) { report('fetch', all.join(',')); });
  </script></body></html>)";
  Start();
  runtime_->CreateBrowserSync({}, client_, L"http://client/statuses.htm");
  ASSERT_TRUE(Reported(L"xhr"));
  EXPECT_EQ(client_->reports[L"xhr"].GetStringValue(), L"200,404,500,502,900,901,999");
  ASSERT_TRUE(Reported(L"fetch"));
  EXPECT_EQ(client_->reports[L"fetch"].GetStringValue(), L"200,404!,500!,502!,900!,901!,999!");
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

TEST_F(ChromiumBrowserTest, AConsoleMessageTheClientLeavesGoesToTheLog) {
  Testing::LogCapture log;
  pages_->pages[L"/console.htm"] =
      "<meta charset='utf-8'><script>\nconsole.warn('Grüße', 7, null);\n</script>";
  Start();
  std::shared_ptr<BrowserHost> browser =
      runtime_->CreateBrowserSync({}, client_, L"http://client/console.htm");
  EXPECT_TRUE(StepUntil(
      [&] { return log.Contains("Console: Grüße 7 null (http://client/console.htm:2)"); }));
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

// A navigation the page starts itself fails the same way: the program's error page shows.
TEST_F(ChromiumBrowserTest, FailedLoadOfThePagesOwnNavigationShowsTheErrorPage) {
  std::wstring gone;
  {
    Testing::FakeWebService stopped;
    gone = stopped.Url(L"/Zo%C3%AB%20page.htm");
  }
  pages_->pages[L"/leave.htm"] =
      "<html><head><title>leaving</title></head><body><script>"
      "report('here', 1); location.href = '" +
      ToUtf8(gone) + "';</script></body></html>";
  Start();
  runtime_->CreateBrowserSync({}, client_, L"http://client/leave.htm");
  ASSERT_TRUE(Reported(L"here"));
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

Testing::FakeAnswer Html(std::string body) {
  return Testing::FakeAnswer()
      .WithBody(std::move(body))
      .WithHeader("Content-Type", "text/html; charset=utf-8");
}

// Every navigation of a window's main frame reaches its client before it leaves: the program's
// own, a page's change of address, a form sent, a redirect. One the client stops never leaves
// and the page stays; the program's own may add headers.
TEST_F(ChromiumBrowserTest, EveryNavigationOfAWindowGoesToItsClientFirst) {
  const std::string service = ToUtf8(service_.BaseUrl());
  pages_->pages[L"/go.htm"] = "<script>location.href = '" + service + "/start';</script>";
  service_.SetAnswer("/start", Html(R"(<form id="f" method="post" action="/form">
    <input name="a" value="ü 1"></form>
    <script>onload = function () { document.getElementById('f').submit(); };</script>)"));
  service_.SetAnswer("/form",
                     Testing::FakeAnswer().WithStatus(302).WithHeader("Location", "/landed"));
  service_.SetAnswer("/landed", Html(R"(<title>landed</title><script>
    onload = function () { location.href = '/stopped?x'; };</script>)"));
  service_.SetAnswer("/after", Html("<title>after</title>"));
  client_->stop = L"/stopped";
  Start();
  std::shared_ptr<BrowserHost> browser =
      runtime_->CreateBrowserSync({}, client_, L"http://client/go.htm");
  ASSERT_TRUE(StepUntil([&] {
    return !client_->browsed.empty() &&
           client_->browsed.back().url.find(L"/stopped") != std::wstring::npos;
  }));
  BrowserRequest after;
  after.url = service_.Url(L"/after");
  after.headers = {{L"X-Navigation", L"Grüße"}};
  browser->GetMainFrame()->LoadRequest(after);
  ASSERT_TRUE(StepUntil([&] { return client_->title == L"after"; }));

  const struct {
    std::wstring url;
    BrowserNavType type;
    bool redirect;
    std::string body;
  } expected[] = {
      {L"http://client/go.htm", NAVTYPE_OTHER, false, ""},
      {service_.Url(L"/start"), NAVTYPE_OTHER, false, ""},
      {service_.Url(L"/form"), NAVTYPE_FORMSUBMITTED, false, "a=%C3%BC+1"},
      {service_.Url(L"/landed"), NAVTYPE_OTHER, true, ""},
      {service_.Url(L"/stopped?x"), NAVTYPE_OTHER, false, ""},
      {service_.Url(L"/after"), NAVTYPE_OTHER, false, ""},
  };
  ASSERT_EQ(client_->browsed.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(ToUtf8(expected[i].url));
    EXPECT_EQ(client_->browsed[i].url, expected[i].url);
    EXPECT_EQ(client_->browsed[i].type, expected[i].type);
    EXPECT_EQ(client_->browsed[i].redirect, expected[i].redirect);
    EXPECT_EQ(client_->browsed[i].body, expected[i].body);
  }
  bool stopped_left = false;
  for (const Testing::RecordedRequest& request : service_.Requests()) {
    stopped_left = stopped_left || request.path == "/stopped";
    if (request.path == "/after") {
      EXPECT_EQ(request.Header("X-Navigation"), "Grüße");
    }
  }
  EXPECT_FALSE(stopped_left);
}

// No page saves a file: a download is refused, and the program hears of it.
TEST_F(ChromiumBrowserTest, ADownloadIsRefused) {
  if (!Testing::Xvfb::Available())
    GTEST_SKIP() << "Xvfb is not installed";
  Testing::Xvfb display(env_);
  options_.headless = false;
  foreign_.SetAnswer("/photo", Testing::FakeAnswer()
                                   .WithBody("not a photo")
                                   .WithHeader("Content-Type", "application/octet-stream")
                                   .WithHeader("Content-Disposition",
                                               "attachment; filename=\"F\xC3\xB6to 1.jpg\""));
  const std::string photo = ToUtf8(foreign_.Url(L"/photo"));
  pages_->pages[L"/download.htm"] =
      "<a id='a' href='" + photo +
      "'>photo</a><script>document.getElementById('a').click();</script>";
  Testing::LogCapture log;
  Start();
  runtime_->CreateBrowserSync({}, client_, L"http://client/download.htm");
  ASSERT_TRUE(StepUntil([&] { return log.Contains("A page's download was refused: " + photo); }));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(env_.home())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find("to 1"), std::string::npos) << entry.path();
    EXPECT_FALSE(name.ends_with(".crdownload")) << entry.path();
  }
}

// Every challenge of a window's pages goes to its client, whichever host asks: a page
// elsewhere in the window, and what that page asks of its site in another realm. The browser's
// own sign-in dialog never shows.
TEST_F(ChromiumBrowserTest, EveryAuthenticationChallengeOfAWindowReachesItsClient) {
  std::mutex lock;
  std::set<std::string> challenged;  // paths: each is refused once, whatever it brings
  std::vector<std::string> credentials;
  foreign_.SetHandler([&](const Testing::RecordedRequest& request) {
    if (request.path == "/favicon.ico")
      return Testing::FakeAnswer().WithStatus(404);
    std::lock_guard<std::mutex> hold(lock);
    const std::string given = request.Header("Authorization");
    if (challenged.insert(request.path).second || given.rfind("Basic ", 0) != 0) {
      return Testing::FakeAnswer()
          .WithStatus(401)
          .WithHeader("WWW-Authenticate",
                      request.path == "/data" ? "Basic realm=\"Data\"" : "Basic realm=\"Qb\"")
          .WithHeader("Content-Type", "text/html")
          .WithBody("<title>refused</title>");
    }
    credentials.push_back(DecodeBase64(given.substr(6)));
    if (request.path == "/data")
      return Testing::FakeAnswer().WithBody("data");
    return Html(R"(<title>signed in</title><script>
      fetch('/data').then(function (r) { return r.text(); })
        .then(function (t) { document.title = 'got ' + t; });
      </script>)");
  });
  Start();
  runtime_->CreateBrowserSync({}, client_, foreign_.Url(L"/page"));
  ASSERT_TRUE(StepUntil([&] { return client_->title == L"got data"; }));
  EXPECT_EQ(client_->challenges, (std::vector<std::wstring>{foreign_.BaseUrl() + L" Qb",
                                                            foreign_.BaseUrl() + L" Data"}));
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(credentials, (std::vector<std::string>{"ann:pässword", "ann:pässword"}));
}

// A page elsewhere that sends a long body leaves no long message with the program: the browser
// tells it of no request body but those of the program's own paths.
TEST_F(ChromiumBrowserTest, ALongBodyFromAPageElsewhereIsNeverKept) {
  foreign_.SetRecordBodies(false);
  foreign_.SetAnswer("/post", Html(R"(<script>
    fetch('/upload', {method: 'POST', body: 'x'.repeat(25 << 20)})
      .catch(function () {}).then(function () { return fetch('/done'); });
    </script>)"));
  pages_->pages[L"/alive.htm"] = "<script>report('alive', true);</script>";
  Start();
  std::shared_ptr<BrowserHost> browser =
      runtime_->CreateBrowserSync({}, client_, foreign_.Url(L"/post"));
  ASSERT_TRUE(StepUntil([&] { return ForeignAsked("/done"); }));
  // What the browser wrote before comes before the page's report.
  browser->GetMainFrame()->LoadURL(L"http://client/alive.htm");
  ASSERT_TRUE(Reported(L"alive"));
  EXPECT_LT(runtime_->LargestMessageKept(), std::size_t{1} << 20);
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

// The program's scripts hand its data to the page: a page elsewhere that the window shows now
// never gets them, even when it defines the function they call.
TEST_F(ChromiumBrowserTest, ProgramScriptsRunOnlyInTheProgramsOwnPage) {
  const char* script = R"(<script>
    function qb_add_to_bundle(files) {
      var x = new XMLHttpRequest();
      x.open('GET', '/got?' + encodeURIComponent(JSON.stringify(files)), false);
      x.send();
    }</script>)";
  foreign_.SetAnswer("/page", Testing::FakeAnswer()
                                  .WithBody(std::string("<title>foreign</title>") + script)
                                  .WithHeader("Content-Type", "text/html"));
  pages_->pages[L"/mine.htm"] = R"(<title>mine</title><script>
    function qb_add_to_bundle(files) { report('bundle', files); }</script>)";
  Start();
  std::shared_ptr<BrowserHost> browser =
      runtime_->CreateBrowserSync({}, client_, L"http://client/mine.htm");
  ASSERT_TRUE(StepUntil([&] { return client_->title == L"mine"; }));
  const std::wstring call = L"qb_add_to_bundle(['/home/ann/Фото 1.jpg'])";

  browser->GetMainFrame()->LoadURL(foreign_.Url(L"/page"));
  ASSERT_TRUE(StepUntil(
      [&] { return client_->title == L"foreign" && client_->loaded == foreign_.Url(L"/page"); }));
  browser->GetMainFrame()->ExecuteJavaScript(call, L"", 0);
  // What the window was asked to run before it goes back has run by the time it is back.
  browser->GetMainFrame()->LoadURL(L"http://client/mine.htm");
  ASSERT_TRUE(StepUntil(
      [&] { return client_->title == L"mine" && client_->loaded == L"http://client/mine.htm"; }));
  browser->GetMainFrame()->ExecuteJavaScript(call, L"", 0);
  ASSERT_TRUE(Reported(L"bundle"));
  EXPECT_EQ(client_->reports[L"bundle"], ScriptValue(ScriptValue::Array{L"/home/ann/Фото 1.jpg"}));
  EXPECT_FALSE(ForeignAsked("/got"));
}

// A site's popup fits its window to its page: of the program's scripts only that call runs in a
// page from elsewhere, with the extension's own code (not the page's), and without the natives.
TEST_F(ChromiumBrowserTest, OnlyTheFitToPageCallRunsInAPageFromElsewhereAndReachesNoNative) {
  foreign_.SetAnswer("/page", Testing::FakeAnswer()
                                  .WithBody(R"(<title>foreign</title><script>
    function hit(name) { document.documentElement.setAttribute('data-hit', name); }
    var qb = {AutoSizeWindow: function () { hit('page qb'); }};
    function qb_add_to_bundle() { hit('bundle'); }</script>)")
                                  .WithHeader("Content-Type", "text/html"));
  Start(
      LR"(native function qb_answer();
    var qb = {AutoSizeWindow: function () {
      var reached = 'no native';
      try { qb_answer(); reached = 'native'; } catch (e) {}
      document.title = 'fitted, ' + reached + ', ' + typeof window.__qbNative + ', ' +
                       document.documentElement.getAttribute('data-hit');
    }};)");
  std::shared_ptr<BrowserHost> browser =
      runtime_->CreateBrowserSync({}, client_, foreign_.Url(L"/page"));
  ASSERT_TRUE(StepUntil([&] { return client_->title == L"foreign"; }));
  browser->GetMainFrame()->ExecuteJavaScript(L"qb_add_to_bundle(['a.jpg'])", L"", 0);
  browser->GetMainFrame()->ExecuteJavaScript(L"qb.AutoSizeWindow();", L"", 0);
  browser->GetMainFrame()->ExecuteJavaScript(L"qb.AutoSizeWindow()", L"", 0);
  // The scripts run in order: the page's functions would have marked the page by then.
  ASSERT_TRUE(StepUntil([&] { return client_->title.starts_with(L"fitted"); }));
  EXPECT_EQ(client_->title, L"fitted, no native, undefined, null");
  EXPECT_EQ(extension_->calls, 0);
}

// What the browser attaches besides pages (here a worker a program's page starts) runs.
TEST_F(ChromiumBrowserTest, AWorkerOfAProgramsPageRuns) {
  pages_->pages[L"/worker.js"] = "onconnect = function (e) { e.ports[0].postMessage('ran'); };";
  pages_->pages[L"/worker.htm"] = R"(<script>
    var worker = new SharedWorker('/worker.js');
    worker.port.onmessage = function (e) { report('worker', e.data); };
    </script>)";
  Start();
  runtime_->CreateBrowserSync({}, client_, L"http://client/worker.htm");
  ASSERT_TRUE(Reported(L"worker"));
  EXPECT_EQ(client_->reports[L"worker"], ScriptValue(L"ran"));
}

// A frame of another site in a program's page loads, and reaches neither the natives nor the
// program's paths as one of its pages.
TEST_F(ChromiumBrowserTest, FrameOfAnotherSiteLoadsAndStaysForeign) {
  foreign_.SetAnswer("/frame", Testing::FakeAnswer()
                                   .WithBody(R"(<script>
    var x = new XMLHttpRequest();
    x.open('POST', 'http://client/.qb-native', false);
    x.setRequestHeader('Content-Type', 'text/plain');
    try { x.send(JSON.stringify({name: 'report', args: ['reached', true]})); } catch (e) {}
    fetch('http://client/client/state', {mode: 'no-cors'}).catch(function () {})
        .then(function () { parent.postMessage('done', '*'); });
    </script>)")
                                   .WithHeader("Content-Type", "text/html"));
  pages_->pages[L"/framed.htm"] =
      "<script>window.onmessage = function (e) { report('frame', e.data); };</script>"
      "<iframe src=\"" +
      ToUtf8Lenient(foreign_.Url(L"/frame")) + "\"></iframe>";
  Start();
  runtime_->CreateBrowserSync({}, client_, L"http://client/framed.htm");
  ASSERT_TRUE(Reported(L"frame"));
  EXPECT_EQ(client_->reports[L"frame"], ScriptValue(L"done"));
  EXPECT_EQ(client_->reports.count(L"reached"), 0u);
  std::lock_guard<std::mutex> hold(pages_->lock);
  ASSERT_EQ(pages_->asked.count(L"/client/state"), 1u);
  EXPECT_FALSE(pages_->asked[L"/client/state"]);
}

// A page elsewhere that makes frames without end leaves the runtime keeping track of no more
// than its bound.
TEST_F(ChromiumBrowserTest, APageThatMakesFramesWithoutEndIsKeptTrackOfUpToTheBound) {
  foreign_.SetAnswer("/frames", Html(R"(<body><script>
    for (var i = 0; i < 120; ++i)
      document.body.appendChild(document.createElement('iframe'));
    fetch('/made');
    </script>)"));
  foreign_.SetAnswer("/made", Testing::FakeAnswer());
  options_.max_frames = 50;
  Start();
  runtime_->CreateBrowserSync({}, client_, foreign_.Url(L"/frames"));
  // The browser told of the frames before the request that followed them.
  ASSERT_TRUE(StepUntil([&] { return ForeignAsked("/made"); }));
  ASSERT_TRUE(StepUntil([&] { return runtime_->FramesKept() >= 50; }));
  EXPECT_EQ(runtime_->FramesKept(), 50u);
}

// The frames of a page are forgotten once the window has moved on to another, or closed: a
// window that runs for long does not fill the bound with frames long gone.
TEST_F(ChromiumBrowserTest, TheFramesOfAPageGoneAreForgotten) {
  foreign_.SetAnswer("/frames", Html(R"(<body><script>
    for (var i = 0; i < 20; ++i)
      document.body.appendChild(document.createElement('iframe'));
    var framed = document.createElement('iframe');
    framed.src = 'http://client/inner.htm';
    document.body.appendChild(framed);
    fetch('/made');
    </script>)"));
  foreign_.SetAnswer("/made", Testing::FakeAnswer());
  foreign_.SetAnswer("/plain", Html("<title>Plain</title>"));
  pages_->pages[L"/inner.htm"] = "<iframe></iframe><iframe></iframe>";
  pages_->pages[L"/frames.htm"] =
      "<script>for (var i = 0; i < 20; ++i)"
      "  document.documentElement.appendChild(document.createElement('iframe'));"
      "document.title = 'Framed';</script>";
  Start();
  std::shared_ptr<BrowserHost> browser =
      runtime_->CreateBrowserSync({}, client_, L"http://client/frames.htm");
  ASSERT_TRUE(StepUntil([&] { return client_->title == L"Framed"; }));
  ASSERT_TRUE(StepUntil([&] { return runtime_->FramesKept() >= 21; }));
  for (int round = 0; round < 3; ++round) {
    browser->GetMainFrame()->LoadURL(foreign_.Url(L"/frames"));
    ASSERT_TRUE(StepUntil([&] {
      return std::ranges::count(foreign_.Requests(), std::string("/made"),
                                &Testing::RecordedRequest::path) > round;
    }));
    browser->GetMainFrame()->LoadURL(foreign_.Url(L"/plain"));
    ASSERT_TRUE(StepUntil([&] { return client_->title == L"Plain"; }));
    EXPECT_TRUE(StepUntil([&] { return runtime_->FramesKept() <= 1; })) << runtime_->FramesKept();
  }
  browser->CloseBrowser();
  EXPECT_TRUE(StepUntil([&] { return runtime_->FramesKept() == 0; })) << runtime_->FramesKept();
}

// A frame of a program's page that shows a page of ours is the page's own: it reaches the
// extension's natives, its window's natives and the program's paths as the page does.
TEST_F(ChromiumBrowserTest, AFrameOfOursInAProgramsPageIsThePagesOwn) {
  pages_->pages[L"/inner.htm"] = R"(<script>
    var x = new XMLHttpRequest();
    x.open('GET', '/client/inner-state', false);
    x.send();
    var answer;
    try { answer = qb_answer('frame'); } catch (e) { answer = 'refused: ' + e.message; }
    try { report('inner', answer); } catch (e) { parent.postMessage(String(answer), '*'); }
    </script>)";
  pages_->pages[L"/outer.htm"] =
      "<script>window.onmessage = function (e) { report('inner', 'report refused, ' + e.data); };"
      "</script><iframe src=\"/inner.htm\"></iframe>";
  Start();
  runtime_->CreateBrowserSync({}, client_, L"http://client/outer.htm");
  ASSERT_TRUE(Reported(L"inner"));
  EXPECT_EQ(client_->reports[L"inner"],
            ScriptValue(ScriptValue::Object{{L"n", 42}, {L"echo", ScriptValue::Array{L"frame"}}}));
  EXPECT_EQ(extension_->calls, 1);
  std::lock_guard<std::mutex> hold(pages_->lock);
  ASSERT_EQ(pages_->asked.count(L"/client/inner-state"), 1u);
  EXPECT_TRUE(pages_->asked[L"/client/inner-state"]);
}

// The same page of ours in a frame of a page elsewhere is a stranger there.
TEST_F(ChromiumBrowserTest, APageOfOursFramedByAPageElsewhereIsNotTheProgramsOwn) {
  pages_->pages[L"/inner.htm"] = R"(<script>
    var x = new XMLHttpRequest();
    x.open('GET', '/client/framed-state', false);
    try { x.send(); } catch (e) {}
    var answer;
    try { qb_answer('frame'); answer = 'called'; } catch (e) { answer = 'refused'; }
    parent.postMessage(answer, '*');
    </script>)";
  foreign_.SetAnswer("/framing", Testing::FakeAnswer()
                                     .WithBody("<script>window.onmessage = function (e) {"
                                               " document.title = 'frame ' + e.data; };</script>"
                                               "<iframe src=\"http://client/inner.htm\"></iframe>")
                                     .WithHeader("Content-Type", "text/html"));
  Start();
  runtime_->CreateBrowserSync({}, client_, foreign_.Url(L"/framing"));
  ASSERT_TRUE(StepUntil([&] { return client_->title.starts_with(L"frame "); }));
  EXPECT_EQ(client_->title, L"frame refused");
  EXPECT_EQ(extension_->calls, 0);
  std::lock_guard<std::mutex> hold(pages_->lock);
  ASSERT_EQ(pages_->asked.count(L"/client/framed-state"), 1u);
  EXPECT_FALSE(pages_->asked[L"/client/framed-state"]);
}

// A page from elsewhere never shares a renderer with the program's pages: while a program's page
// holds its renderer (a synchronous request that gets no answer), a service page in another
// window still runs its script. Headless and as windows on a display.
TEST_F(ChromiumBrowserTest, AServicePageNeverSharesTheProgramsRenderer) {
  foreign_.SetAnswer("/hold",
                     Testing::FakeAnswer().WithDelay(Testing::Scaled(std::chrono::seconds(120))));
  service_.SetAnswer("/page.htm", Testing::FakeAnswer()
                                      .WithBody("<script>fetch('/alive');</script>")
                                      .WithHeader("Content-Type", "text/html"));
  pages_->pages[L"/hold.htm"] = "<script>var x = new XMLHttpRequest(); x.open('GET', '" +
                                ToUtf8Lenient(foreign_.Url(L"/hold")) +
                                "', false); try { x.send(); } catch (e) {}</script>";
  const auto asked = [](const Testing::FakeWebService& server, const std::string& path) {
    const std::vector<Testing::RecordedRequest> requests = server.Requests();
    return static_cast<std::size_t>(std::count_if(
        requests.begin(), requests.end(),
        [&](const Testing::RecordedRequest& request) { return request.path == path; }));
  };
  for (const bool on_display : {false, true}) {
    SCOPED_TRACE(on_display ? "on a display" : "headless");
    std::optional<Testing::Xvfb> display;
    if (on_display) {
      if (!Testing::Xvfb::Available())
        continue;
      display.emplace(env_);
    }
    runtime_.reset();
    const std::size_t held = asked(foreign_, "/hold");
    const std::size_t alive = asked(service_, "/alive");
    options_.headless = !on_display;
    Start();
    std::shared_ptr<BrowserHost> program =
        runtime_->CreateBrowserSync({}, client_, L"http://client/hold.htm");
    ASSERT_TRUE(StepUntil([&] { return asked(foreign_, "/hold") > held; }));
    std::shared_ptr<BrowserHost> service =
        runtime_->CreateBrowserSync({}, client_, service_.Url(L"/page.htm"));
    EXPECT_TRUE(StepUntil([&] { return asked(service_, "/alive") > alive; }));
    runtime_->Shutdown();
  }
}

// 30 MB each way: a program's page gets a long answer whole; a body above the bound is answered
// 413, and one from a page elsewhere reaches the scheme without it. The runtime lives on.
TEST_F(ChromiumBrowserTest, LongAnswersArriveAndLongBodiesAreRefused) {
  constexpr std::size_t kLong = 30u << 20;
  // The browser itself takes its time over such bodies: each goes through its protocol layer
  // as JSON (the answer as 40 MB of base64, the page's body as 70 MB), which on a busy machine
  // takes it half a minute and more.
  constexpr std::chrono::seconds kBound{120};
  pages_->pages[L"/long.bin"] = std::string(kLong, 'a');
  pages_->pages[L"/long.htm"] = R"(<script>
    fetch('/long.bin').then(function (r) { return r.arrayBuffer(); })
      .then(function (b) { report('answer', b.byteLength); })
      .then(function () { return fetch('/client/send', {method: 'POST', body: 'x'.repeat(30 << 20)}); })
      .then(function (r) { report('posted', r.status); });
    </script>)";
  foreign_.SetAnswer("/post", Testing::FakeAnswer()
                                  .WithBody(R"(<script>
    fetch('http://client/client/credentials', {method: 'POST', mode: 'no-cors',
                                               body: 'x'.repeat(30 << 20)})
      .catch(function () {}).then(function () { return fetch('/done'); });
    </script>)")
                                  .WithHeader("Content-Type", "text/html"));
  Start();
  std::shared_ptr<BrowserHost> browser =
      runtime_->CreateBrowserSync({}, client_, L"http://client/long.htm");
  ASSERT_TRUE(Reported(L"posted", kBound));
  EXPECT_EQ(client_->reports[L"answer"], ScriptValue(static_cast<std::int32_t>(kLong)));
  EXPECT_EQ(client_->reports[L"posted"], ScriptValue(413));
  {
    std::lock_guard<std::mutex> hold(pages_->lock);
    EXPECT_EQ(pages_->asked.count(L"/client/send"), 0u);
  }

  browser->GetMainFrame()->LoadURL(foreign_.Url(L"/post"));
  ASSERT_TRUE(StepUntil([&] { return ForeignAsked("/done"); }, kBound));
  {
    std::lock_guard<std::mutex> hold(pages_->lock);
    ASSERT_EQ(pages_->asked.count(L"/client/credentials"), 1u);
    EXPECT_FALSE(pages_->asked[L"/client/credentials"]);
    EXPECT_EQ(pages_->post_elements, 0u);
  }
  {
    std::lock_guard<std::mutex> hold(pages_->lock);
    pages_->pages[L"/page.htm"] = "<script>report('alive', true);</script>";
  }
  browser->GetMainFrame()->LoadURL(L"http://client/page.htm");
  EXPECT_TRUE(Reported(L"alive"));
}

TEST_F(ChromiumBrowserTest, ABoundedSetOfThreadsServesThePagesRequests) {
  pages_->pages[L"/many.htm"] = R"(<script>
    var all = [];
    for (var i = 0; i < 40; ++i) all.push(fetch('/status/204?' + i));
    Promise.all(all).then(function (answers) { report('answered', answers.length); });
    </script>)";
  options_.request_threads = 2;
  Start();
  runtime_->CreateBrowserSync({}, client_, L"http://client/many.htm");
  ASSERT_TRUE(Reported(L"answered"));
  EXPECT_EQ(client_->reports[L"answered"], ScriptValue(40));
  std::lock_guard<std::mutex> hold(pages_->lock);
  EXPECT_LE(pages_->threads.size(), 2u);
}

// A request that no thread can take is answered at once (an answer, not a failed request); while
// one thread runs, the rest wait for it.
TEST_F(ChromiumBrowserTest, AThreadThatCannotStartIsAnErrorAnswer) {
  service_.SetAnswer("/ask", Testing::FakeAnswer()
                                 .WithBody(R"(<script>
    fetch('http://client/status/204', {mode: 'no-cors'}).then(
        function (r) { return fetch('/answered?' + r.type); },
        function () { return fetch('/answered?failed'); });
    </script>)")
                                 .WithHeader("Content-Type", "text/html"));
  pages_->pages[L"/many.htm"] = R"(<script>
    var all = [];
    for (var i = 0; i < 10; ++i) all.push(fetch('/status/204?' + i));
    Promise.all(all).then(function (answers) { report('answered', answers.length); });
    </script>)";
  int starts = 0;
  options_.request_threads = 4;
  options_.start_request_thread = [&starts](Thread& thread, std::function<void()> work) {
    if (starts-- <= 0)
      throw Exception(L"Couldn't create thread.");
    thread.Begin(std::move(work));
  };
  Start();
  runtime_->CreateBrowserSync({}, client_, service_.Url(L"/ask"));
  ASSERT_TRUE(StepUntil([&] {
    const auto requests = service_.Requests();
    return std::any_of(requests.begin(), requests.end(),
                       [](const auto& request) { return request.path == "/answered"; });
  }));
  for (const Testing::RecordedRequest& request : service_.Requests()) {
    if (request.path == "/answered") {
      EXPECT_EQ(request.target, "/answered?opaque");
    }
  }
  {
    std::lock_guard<std::mutex> hold(pages_->lock);
    EXPECT_TRUE(pages_->asked.empty());
  }
  runtime_.reset();

  starts = 1;
  Start();
  runtime_->CreateBrowserSync({}, client_, L"http://client/many.htm");
  ASSERT_TRUE(Reported(L"answered"));
  EXPECT_EQ(client_->reports[L"answered"], ScriptValue(10));
  std::lock_guard<std::mutex> hold(pages_->lock);
  EXPECT_EQ(pages_->threads.size(), 1u);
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

// How many of the browser's processes are renderers.
std::size_t Renderers(pid_t browser) {
  std::size_t renderers = 0;
  for (pid_t pid : ProcessTree(browser)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string command((std::istreambuf_iterator<char>(in)), {});
    if (command.find("--type=renderer") != std::string::npos)
      ++renderers;
  }
  return renderers;
}

// On a display the browser has a renderer ready beside its own first window's before the
// program asks for a window: the program's first page starts in it while the browser comes up,
// instead of waiting for a process of its own after. The page then loads as any.
TEST_F(ChromiumBrowserTest, ARendererWaitsForTheFirstWindowBeforeItIsAskedFor) {
  if (!Testing::Xvfb::Available())
    GTEST_SKIP() << "Xvfb is not installed";
  Testing::Xvfb display(env_);
  options_.headless = false;
  pages_->pages[L"/first.htm"] = "<script>report('first', 1);</script>";
  Start();
  runtime_->WaitUntilStarted();
  EXPECT_TRUE(Testing::Eventually([&] { return Renderers(runtime_->process_id()) >= 2; }));
  runtime_->CreateBrowserSync({}, client_, L"http://client/first.htm");
  EXPECT_TRUE(Reported(L"first"));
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
    EXPECT_EQ(::poll(&ended, 1, static_cast<int>(Testing::kWaitLimit.count())), 1)
        << "a browser process outlived its owner";
  }
}

// A browser that misbehaves on the pipe: ill-formed, ill-typed, too deeply nested and too long
// messages are dropped, one that never ends or an answer that never comes is a failure, not a
// hang.
class MisbehavingBrowserTest : public ::testing::Test {
 protected:
  ChromiumBrowserOptions Options(const char* mode) {
    env_.Set("QB_FAKE_BROWSER", mode);
    ChromiumBrowserOptions options;
    options.program = FAKE_BROWSER;
    options.profile_folder = env_.home() / "profile";
    options.answer_timeout_ms = static_cast<int>(Testing::Scaled(std::chrono::seconds(2)).count());
    return options;
  }
  Testing::TempEnvironment env_;
};

TEST_F(MisbehavingBrowserTest, MalformedMessagesAreDropped) {
  for (const char* mode : {"garbage", "long"}) {
    SCOPED_TRACE(mode);
    ChromiumBrowserOptions options = Options(mode);
    options.answer_timeout_ms = 60000;  // the first answer comes after 65 MiB
    ChromiumBrowserRuntime runtime(options);
    runtime.WaitForWork(100);
    EXPECT_NO_THROW(runtime.DoMessageLoopWork());
    EXPECT_GT(runtime.process_id(), 0);
  }
}

// A navigation that a newer one in its frame superseded is dropped by the browser: its request
// is failed, never served. The one thread waits until both are paused.
TEST_F(MisbehavingBrowserTest, ASupersededNavigationIsNeverServed) {
  const std::filesystem::path log = env_.home() / "fetch.log";
  env_.Set("QB_FAKE_LOG", log.string());
  ChromiumBrowserOptions options = Options("navigate");
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  options.request_threads = 1;
  options.start_request_thread = [opened](Thread& thread, std::function<void()> work) {
    thread.Begin([opened, work = std::move(work)] {
      opened.wait();
      work();
    });
  };
  ChromiumBrowserRuntime runtime(options);
  auto pages = std::make_shared<PageServer>();
  pages->pages[L"/a"] = pages->pages[L"/b"] = "page";
  runtime.RegisterScheme(L"http", L"client", true, pages);
  // The browser pauses both before it answers the start's last command.
  runtime.WaitUntilStarted();
  open.set_value();
  const auto logged = [&] {
    return std::filesystem::exists(log) ? Testing::ReadFile(log) : std::string();
  };
  ASSERT_TRUE(Testing::Eventually(
      [&] { return logged().find("\"requestId\":\"b\"") != std::string::npos; }));
  EXPECT_NE(
      logged().find(
          R"("method":"Fetch.failRequest","params":{"requestId":"a","errorReason":"Aborted"})"),
      std::string::npos)
      << logged();
  EXPECT_NE(logged().find(R"("method":"Fetch.fulfillRequest","params":{"requestId":"b")"),
            std::string::npos)
      << logged();
  std::lock_guard<std::mutex> hold(pages->lock);
  EXPECT_EQ(pages->asked.count(L"/a"), 0u);
  EXPECT_EQ(pages->asked.count(L"/b"), 1u);
}

// On a display a window the browser opens too late for the request that asked for it is
// closed, never handed to a later request: each later request gets a window of its own and
// none is left standing.
TEST_F(MisbehavingBrowserTest, AWindowThatOpensTooLateIsClosed) {
  const std::filesystem::path log = env_.home() / "targets.log";
  env_.Set("QB_FAKE_LOG", log.string());
  ChromiumBrowserOptions options = Options("windows");
  options.headless = false;
  ChromiumBrowserRuntime runtime(options);
  BrowserWindowInfo window;
  EXPECT_THROW(runtime.CreateBrowserSync(window, nullptr, L"http://client/a"),
               ChromiumBrowserError);
  const std::shared_ptr<BrowserHost> second =
      runtime.CreateBrowserSync(window, nullptr, L"http://client/b");
  const std::shared_ptr<BrowserHost> third =
      runtime.CreateBrowserSync(window, nullptr, L"http://client/c");
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  EXPECT_NE(second->GetIdentifier(), third->GetIdentifier());
  // Every window the browser opened is a request's window or closed, once.
  const auto lines = [&](const std::string& method, const std::string& target) {
    std::size_t count = 0;
    std::istringstream text(Testing::ReadFile(log));
    for (std::string line; std::getline(text, line);) {
      if (line.find("\"method\":\"" + method + "\"") != std::string::npos &&
          line.find("\"targetId\":\"" + target + "\"") != std::string::npos)
        ++count;
    }
    return count;
  };
  ASSERT_TRUE(Testing::Eventually([&] { return lines("Target.closeTarget", "window-2") == 1; }))
      << Testing::ReadFile(log);
  const struct {
    const char* target;
    std::size_t used;
    std::size_t closed;
  } cases[] = {{"window-1", 1, 0}, {"window-2", 0, 1}, {"window-3", 1, 0}};
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected.target);
    EXPECT_EQ(lines("Browser.getWindowForTarget", expected.target), expected.used);
    EXPECT_EQ(lines("Target.closeTarget", expected.target), expected.closed);
  }
}

// The end is orderly: a browser that takes its time to clean up after its pipe has ended is
// waited for, and only one that does not end at all is killed, within the bound.
TEST_F(MisbehavingBrowserTest, AnOrderlyCloseWaitsForTheBrowserAndKillsOnlyOneThatStays) {
  const std::filesystem::path log = env_.home() / "Grüße 写真.log";
  env_.Set("QB_FAKE_LOG", log.string());
  {
    ChromiumBrowserRuntime runtime(Options("close"));
    runtime.WaitUntilStarted();
    runtime.Shutdown();
    EXPECT_EQ(runtime.process_id(), 0);
  }
  std::ifstream ended(log);
  std::string text;
  std::getline(ended, text);
  EXPECT_EQ(text, "ended") << "the browser was killed while it cleaned up";

  ChromiumBrowserRuntime stubborn(Options("stubborn"));
  stubborn.WaitUntilStarted();
  const pid_t pid = stubborn.process_id();
  ASSERT_GT(pid, 0);
  stubborn.Shutdown();
  // Reaped: no process of that number is ours any more.
  int status = 0;
  EXPECT_EQ(WaitForChild(pid, status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A real browser closed in order leaves nothing of its own behind in the temporary folder.
TEST_F(ChromiumBrowserTest, AnOrderlyCloseLeavesNoBrowserFolderBehind) {
  const std::filesystem::path temporary = env_.home() / "tmp ü";
  std::filesystem::create_directories(temporary);
  env_.Set("TMPDIR", temporary.string());
  Start();
  runtime_->CreateBrowserSync({}, client_, L"about:blank");
  ASSERT_TRUE(StepUntil([&] { return client_->loads > 0; }));
  const auto browsers = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temporary)) {
      if (entry.path().filename().string().find("org.chromium.") != std::string::npos)
        names.push_back(entry.path().filename().string());
    }
    return names;
  };
  ASSERT_FALSE(browsers().empty()) << "the browser made no folder of its own there";
  runtime_->Shutdown();
  EXPECT_EQ(browsers(), std::vector<std::string>{}) << "left behind";
}

// The runtime returns while the browser comes up; one that never does fails the first window
// and the next step.
TEST_F(MisbehavingBrowserTest, EndlessMessageOrNoAnswerIsAFailure) {
  for (const char* mode : {"flood", "silent"}) {
    SCOPED_TRACE(mode);
    ChromiumBrowserRuntime runtime(Options(mode));
    EXPECT_THROW(runtime.CreateBrowserSync({}, nullptr, L"http://client/a"), ChromiumBrowserError);
    EXPECT_THROW(runtime.DoMessageLoopWork(), ChromiumBrowserError);
  }
}

// A loop that sleeps in poll(2) on the wake descriptor and steps only when it is readable gets
// every callback, native and close, and hears of the browser's death: the runtime signals all
// the work it has for a step.
TEST_F(ChromiumBrowserTest, TheWakeDescriptorSignalsEveryStepThatIsDue) {
  pages_->pages[L"/page.htm"] =
      R"(<html><body><script>report('answer', qb_answer(1, 'two'));</script></body></html>)";
  Start();
  const int wake = runtime_->WakeDescriptor();
  ASSERT_GE(wake, 0);
  const auto step_when_woken = [&](auto done) {
    const auto deadline =
        std::chrono::steady_clock::now() + Testing::Scaled(std::chrono::seconds(30));
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd descriptor{wake, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) != 1)
        return false;
      runtime_->DoMessageLoopWork();
    }
    return true;
  };
  std::shared_ptr<BrowserHost> browser =
      runtime_->CreateBrowserSync({}, client_, L"http://client/page.htm");
  EXPECT_EQ(runtime_->WindowCount(), 1u);
  ASSERT_TRUE(step_when_woken([&] { return client_->reports.count(L"answer") != 0; }));
  ASSERT_TRUE(step_when_woken([&] { return client_->loads > 0; }));
  browser->CloseBrowser();
  ASSERT_TRUE(step_when_woken([&] { return client_->closed == 1; }));
  EXPECT_EQ(runtime_->WindowCount(), 0u);

  // The browser's death is signalled too; the step after it reports it.
  ASSERT_EQ(::kill(runtime_->process_id(), SIGKILL), 0);
  bool reported = false;
  for (int step = 0; step < 1000 && !reported; ++step) {
    pollfd descriptor{wake, POLLIN, 0};
    const int bound = static_cast<int>(Testing::Scaled(std::chrono::milliseconds(30000)).count());
    ASSERT_EQ(::poll(&descriptor, 1, bound), 1);
    try {
      runtime_->DoMessageLoopWork();
    } catch (const ChromiumBrowserError&) {
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace Quillbeacon::Platform
