// What page windows ask of the browser's requests, on the Chromium runtime in windows of a
// virtual X server of the test's own: the service's sign-in popups take their first navigation
// over and lock their page while a form is sent, the user's header goes only with what the
// program or the service asks, and challenges are answered with the setting.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LibCommon/Base64.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "LibWin32/RegistryKey.h"
#include "PageWindowFixture.h"
#include "Platform/Chromium/ChromiumBrowser.h"
#include "Quillbeacon/UserExperience/PageWindows.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

using namespace Platform;
using Testing::TestWindow;

constexpr const char* kUserHeader = R"({"email":"zoë@example.com","user_token":"t-1"})";

// The program as the windows see it: signed in, the service's browser session a redirect of
// the service's own.
class Context : public Testing::PageWindowTestContext {
 public:
  Context() { user_header = FromUtf8(kUserHeader); }
  std::wstring BrowserSessionUrl(const std::wstring& target) override {
    return service_url + L"/session?to=" + target;
  }
};

// A window of the program's whose page tells of each press of the mouse button.
class ProbeWindow : public TestWindow {
 public:
  ProbeWindow(PageWindowContext& context, std::wstring page, int& clicks)
      : TestWindow(context, std::move(page)) {
    RegisterNative(L"clicked", [&clicks](const ScriptArguments&) { ++clicks; });
  }
};

Testing::FakeAnswer Html(std::string body) {
  return Testing::FakeAnswer()
      .WithBody(std::move(body))
      .WithHeader("Content-Type", "text/html; charset=utf-8");
}

class PageWindowRequestTest : public Testing::ChromiumWindowTest {
 protected:
  void BeforeBrowser(ChromiumBrowserOptions& options) override {
    env_.Set("no_proxy", "*");
    env_.Set("NO_PROXY", "*");
    context_.service_url = service_.BaseUrl();
    pages_->pages[L"/opener.htm"] = "<title>Opener</title><p>opener</p>";
    options.observed_origins = {service_.BaseUrl()};
  }

  // Clicks at each point in turn until the condition holds: a click that comes while a page is
  // still being put on the screen may be lost. False when it never does. Each attempt moves the
  // pointer (xdotool waits for a move that a click at the pointer's place never makes).
  template <typename Condition>
  bool ClickUntil(const std::vector<std::pair<int, int>>& points, Condition done) {
    for (int attempt = 0; attempt < 5 && !done(); ++attempt) {
      for (const auto& [x, y] : points)
        display_->Click(x + attempt % 2, y, 1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        runtime_->WaitForWork(50);
        runtime_->DoMessageLoopWork();
      }
    }
    return done();
  }
  // The requests the server had for the path, in order.
  static std::vector<Testing::RecordedRequest> Asked(const Testing::FakeWebService& server,
                                                     const std::string& path) {
    std::vector<Testing::RecordedRequest> asked;
    for (const Testing::RecordedRequest& request : server.Requests()) {
      if (request.path == path)
        asked.push_back(request);
    }
    return asked;
  }
  // A program window whose page has loaded, where the test put it.
  std::shared_ptr<TestWindow> OpenWindow(const std::wstring& page, int x, int y) {
    auto window = BasicCefWindow::Open<TestWindow>(nullptr, context_, page);
    EXPECT_TRUE(StepUntil([&] { return window->loaded == L"http://client" + page; }));
    window->browser()->SetWindowBounds(x, y, 300, 300);
    return window;
  }
  // Opens a popup from the window's page, with the features, at (400, 40) and 300 by 300.
  void OpenPopup(TestWindow& window, const std::wstring& url, const std::wstring& features) {
    window.RunScript(L"window.open('" + url + L"', 'p', 'left=400,top=40,width=300,height=300," +
                     features + L"');");
  }

  Testing::FakeWebService service_;
  Testing::FakeWebService foreign_;  // a site elsewhere, as any link may lead to
  Context context_;
};

// The import-site popup signs the browser in first (the service's session address, which goes
// on to the page asked for) and goes back to that page from the site's start page; the
// service's sign-in popup sends the client id with its first page instead of the user's
// header.
TEST_F(PageWindowRequestTest, TheServicesPopupsTakeTheirFirstNavigationOver) {
  std::mutex lock;
  int imports = 0;
  service_.SetHandler([&](const Testing::RecordedRequest& request) {
    if (request.path == "/session")
      return Testing::FakeAnswer().WithStatus(302).WithHeader(
          "Location", request.target.substr(request.target.find("to=") + 3));
    if (request.path == "/import/yahoo") {
      std::lock_guard<std::mutex> hold(lock);
      // The site's start page first, as a sign-in there ends.
      if (imports++ == 0)
        return Html("<script>location.href = 'http://www.yahoo.com/';</script>");
      return Html("<title>Back at the import</title>");
    }
    return Html("<title>Signing in</title>");
  });
  auto opener = OpenWindow(L"/opener.htm", 20, 40);

  OpenPopup(*opener, service_.Url(L"/import/yahoo"), L"service-oath");
  ASSERT_TRUE(WindowNamed("Back at the import")) << display_->Tree();
  auto import = std::dynamic_pointer_cast<ImportSiteWindow>(opener->open_popup().lock());
  ASSERT_NE(import, nullptr);
  EXPECT_EQ(import->site_key(), L"yahoo");
  std::vector<std::string> paths;
  for (const Testing::RecordedRequest& request : service_.Requests())
    paths.push_back(request.target);
  const std::string first = ToUtf8(service_.Url(L"/import/yahoo"));
  ASSERT_GE(paths.size(), 3u);
  EXPECT_EQ(paths[0], "/session?to=" + first);
  EXPECT_EQ(paths[1], "/import/yahoo");
  EXPECT_EQ(paths[2], "/import/yahoo");
  import->browser()->CloseBrowser();
  ASSERT_TRUE(StepUntil([&] { return opener->open_popup().expired(); }));

  OpenPopup(*opener, service_.Url(L"/auth"), L"authenticate-service-oath");
  ASSERT_TRUE(WindowNamed("Signing in"));
  const std::vector<Testing::RecordedRequest> auth = Asked(service_, "/auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].Header("X-Quillbeacon-User"), R"({ "client_id":"c-1"})");
}

// Once the service's sign-in popup has sent a form, its page takes no input until the next
// page has loaded: a click then never reaches the page that sent it.
TEST_F(PageWindowRequestTest, AFormSentLocksTheSignInPopupUntilTheNextPage) {
  // The answer to the form waits for the test, and for the end of the test at the latest.
  std::mutex lock;
  std::condition_variable released_changed;
  bool released = false;
  const auto release = [&] {
    {
      std::lock_guard<std::mutex> hold(lock);
      released = true;
    }
    released_changed.notify_all();
  };
  const std::unique_ptr<void, std::function<void(void*)>> released_at_end(
      &released, [&](void*) { release(); });
  // Each page says what a press of the mouse button reached.
  const auto page = [](const std::string& title, const std::string& clicked) {
    return Html("<title>" + title + "</title><body style='margin:0;height:100vh'" +
                " onmousedown=\"var x = new XMLHttpRequest(); x.open('GET', '/" + clicked +
                "', false); x.send();\">" +
                "<form id='f' method='post' action='/signin'><input name='user' value='zoë'>" +
                "</form></body>");
  };
  service_.SetHandler([&](const Testing::RecordedRequest& request) {
    if (request.path == "/auth") {
      Testing::FakeAnswer answer = page("Sign in", "clicked-while-sent");
      answer.body +=
          "<script>onload = function () { document.getElementById('f').submit(); };"
          "</script>";
      return answer;
    }
    if (request.path == "/signin") {
      std::unique_lock<std::mutex> hold(lock);
      released_changed.wait(hold, [&] { return released; });
      return page("Signed in", "clicked-after");
    }
    return Testing::FakeAnswer();
  });
  // A window the test clicks after the popup: the browser takes the clicks in order.
  int probe_clicks = 0;
  pages_->pages[L"/probe.htm"] =
      "<title>Probe</title><body style='margin:0;height:100vh' onmousedown='clicked()'></body>";
  auto probe = BasicCefWindow::Open<ProbeWindow>(nullptr, context_, L"/probe.htm", probe_clicks);
  ASSERT_TRUE(StepUntil([&] { return probe->loaded == L"http://client/probe.htm"; }));
  probe->browser()->SetWindowBounds(20, 400, 300, 300);
  ASSERT_TRUE(WindowNamed("Probe"));
  auto opener = OpenWindow(L"/opener.htm", 20, 40);
  OpenPopup(*opener, service_.Url(L"/auth"), L"authenticate-service-oath");
  ASSERT_TRUE(StepUntil([&] { return !Asked(service_, "/signin").empty(); }));
  ASSERT_TRUE(WindowNamed("Sign in"));

  // A click on the popup, then one on the probe, until the probe has one.
  ASSERT_TRUE(ClickUntil({{550, 190}, {170, 550}}, [&] { return probe_clicks > 0; }));
  release();
  ASSERT_TRUE(WindowNamed("Signed in"));
  // The next page takes clicks again.
  EXPECT_TRUE(ClickUntil({{550, 190}}, [&] { return !Asked(service_, "/clicked-after").empty(); }));
  EXPECT_TRUE(Asked(service_, "/clicked-while-sent").empty());
}

// The user's header goes with what the program's own pages ask of the service, never with what
// a page elsewhere makes a window ask: neither in a program's window nor in a popup of one.
TEST_F(PageWindowRequestTest, OnlyTheProgramAndTheServiceSendTheUsersHeader) {
  const std::string service = ToUtf8(service_.BaseUrl());
  service_.SetHandler([](const Testing::RecordedRequest& request) {
    return Html("<title>Service " + request.path + "</title>");
  });
  foreign_.SetAnswer("/page", Html(R"(<title>Elsewhere</title><script>
    var service = ')" + service + R"(';
    fetch(service + '/api/things/csrf-from-foreign', {mode: 'no-cors', credentials: 'include'})
      .catch(function () {})
      .then(function () { return fetch('/done'); });
    </script>)"));
  pages_->pages[L"/go.htm"] =
      "<title>Going</title><script>onload = function () { location.href = '" + service +
      "/mine'; };</script>";
  pages_->pages[L"/elsewhere.htm"] = "<title>Elsewhere opener</title>";

  // A page of the program's leads to the service: the header goes.
  auto mine = OpenWindow(L"/go.htm", 20, 40);
  ASSERT_TRUE(WindowNamed("Service /mine"));
  const std::vector<Testing::RecordedRequest> asked = Asked(service_, "/mine");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Header("X-Quillbeacon-User"), kUserHeader);

  // A page elsewhere in a window of the program's, and in a popup of one.
  auto window = std::make_shared<TestWindow>(context_, L"");
  window->CreateBrowser(nullptr, foreign_.Url(L"/page"), kDialogStyle, 0);
  ASSERT_TRUE(StepUntil([&] { return Asked(foreign_, "/done").size() == 1; }));
  auto opener = OpenWindow(L"/elsewhere.htm", 20, 40);
  OpenPopup(*opener, foreign_.Url(L"/page"), L"");
  ASSERT_TRUE(StepUntil([&] { return Asked(foreign_, "/done").size() == 2; }));
  const std::vector<Testing::RecordedRequest> forged =
      Asked(service_, "/api/things/csrf-from-foreign");
  EXPECT_EQ(forged.size(), 2u);
  for (const Testing::RecordedRequest& request : forged)
    EXPECT_FALSE(request.HasHeader("X-Quillbeacon-User"));
}

// The service's challenges are answered with the setting's user name and password; without the
// setting, with the built-in ones. (Another site's are cancelled: PageWindowDisplayTest.)
TEST_F(PageWindowRequestTest, ChallengesAreAnsweredWithTheSetting) {
  // Shared with the handler, which the browser may still ask once this body has returned.
  struct Accepted {
    std::mutex lock;
    std::vector<std::string> logins;
  };
  const auto shared = std::make_shared<Accepted>();
  std::mutex& lock = shared->lock;
  std::vector<std::string>& accepted = shared->logins;
  service_.SetHandler([shared](const Testing::RecordedRequest& request) {
    if (request.path == "/favicon.ico")
      return Testing::FakeAnswer().WithStatus(404);
    const std::string given = request.Header("Authorization");
    const std::string login = given.rfind("Basic ", 0) == 0 ? DecodeBase64(given.substr(6)) : "";
    // The second page takes only a new login: what the browser kept from the first is refused.
    if (login.empty() || (request.path == "/second" && login == "qb:mulvek")) {
      return Testing::FakeAnswer()
          .WithStatus(401)
          .WithHeader("WWW-Authenticate", "Basic realm=\"Private " + request.path + "\"")
          .WithBody("refused");
    }
    std::lock_guard<std::mutex> hold(shared->lock);
    shared->logins.push_back(request.path + " " + login);
    return Html("<title>Private " + request.path + "</title>");
  });

  auto first = std::make_shared<TestWindow>(context_, L"");
  first->CreateBrowser(nullptr, service_.Url(L"/first"), kDialogStyle, 0);
  ASSERT_TRUE(WindowNamed("Private /first"));

  {
    RegistryKey key;
    key.CreateKey(HKEY_CURRENT_USER, kProgramKey, KEY_READ | KEY_WRITE);
    key.SetStringValue(L"HttpAuthUser", L"Zoë");
    key.SetStringValue(L"HttpAuthPassword", L"geheim 写真");
  }
  auto second = std::make_shared<TestWindow>(context_, L"");
  second->CreateBrowser(nullptr, service_.Url(L"/second"), kDialogStyle, 0);
  ASSERT_TRUE(WindowNamed("Private /second"));
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(accepted, (std::vector<std::string>{"/first qb:mulvek", "/second Zoë:geheim 写真"}));
}

}  // namespace
}  // namespace Quillbeacon
