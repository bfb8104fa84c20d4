// Pages from elsewhere against the program's own API, in headless chromium: the application is
// signed in against the fake web service, its scheme handler serves "http://client", and a
// second loopback server stands for a site on the internet that a link led to. Whatever such a
// page tries (from a window, a popup or a frame of a program's page, through a window it opened
// on a program's page, by form, by navigation, by fetch with or without credentials, with
// upper-case paths or a 30 MB body), it reaches neither the program's state nor its actions,
// and the program's own pages keep working.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Helpers/LogCapture.h"
#include "Helpers/MessagePump.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "Platform/Chromium/ChromiumBrowser.h"
#include "Quillbeacon/Application.h"
#include "Quillbeacon/PageInterface/SchemeHandler.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Servers/FakeAccounts.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

using namespace Platform;

constexpr const char* kEmail = "ann@example.com";
constexpr const char* kToken = "s3cret-token";

// What reached the application's scheme handler, and what it answered.
struct Served {
  std::wstring method;
  std::wstring url;
  bool from_client_page;
  int status;
};

class ServedLog {
 public:
  void Add(Served served) {
    std::lock_guard<std::mutex> hold(lock_);
    served_.push_back(std::move(served));
  }
  std::vector<Served> Get() const {
    std::lock_guard<std::mutex> hold(lock_);
    return served_;
  }
  bool Has(const std::wstring& method, const std::wstring& url) const {
    for (const Served& served : Get()) {
      if (served.method == method && served.url == url)
        return true;
    }
    return false;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Served> served_;
};

// The application's own handler for each request, with what it answered kept.
class RecordingHandler : public BrowserSchemeHandler {
 public:
  RecordingHandler(std::shared_ptr<BrowserSchemeHandler> inner, ServedLog& log)
      : inner_(std::move(inner)), log_(log) {}
  bool ProcessRequest(const BrowserRequest& request, std::wstring& redirect,
                      BrowserResponse& response, std::int64_t& length) override {
    const bool result = inner_->ProcessRequest(request, redirect, response, length);
    log_.Add({request.method, request.url, request.from_client_page, response.status});
    return result;
  }
  void Cancel() override { inner_->Cancel(); }
  bool ReadResponse(void* buffer, int bytes_to_read, int& bytes_read) override {
    return inner_->ReadResponse(buffer, bytes_to_read, bytes_read);
  }

 private:
  std::shared_ptr<BrowserSchemeHandler> inner_;
  ServedLog& log_;
};

// The program's pages of the test, where the packaged ones would be.
class TestPages : public SchemeFilter {
 public:
  explicit TestPages(std::map<std::wstring, std::string> pages) : pages_(std::move(pages)) {}
  bool operator()(SchemeRequest& request, SchemeResponse& response) override {
    auto page = pages_.find(request.url.path);
    if (page == pages_.end())
      return false;
    response.body << page->second;
    response.content_type = L"text/html";
    response.status = 200;
    return true;
  }

 private:
  const std::map<std::wstring, std::string> pages_;
};

class Factory : public BrowserSchemeHandlerFactory {
 public:
  Factory(Application& application, std::shared_ptr<SchemeFilter> pages, ServedLog& log)
      : application_(application), pages_(std::move(pages)), log_(log) {}
  std::shared_ptr<BrowserSchemeHandler> Create(const std::wstring&, const std::wstring&) override {
    const std::shared_ptr<SchemeHandler> handler = application_.scheme_handler();
    return std::make_shared<RecordingHandler>(
        std::make_shared<SchemeHandler::TaskHandler>(handler->service_filter(),
                                                     handler->client_filter(), pages_),
        log_);
  }

 private:
  Application& application_;
  std::shared_ptr<SchemeFilter> pages_;
  ServedLog& log_;
};

// A sign-in as an attacker would have the program make it.
constexpr const char* kStolenSignIn =
    R"({username: 'mallory@example.com', password: '', user_token: 'stolen'})";

// Every way a page can ask with fetch, then "/done" on its own site. "?long" adds a 30 MB
// body.
constexpr const char* kAttackPage = R"(<!doctype html><script>
var signIn = JSON.stringify(@SIGN_IN@);
var tries = [
  ['http://client/client/credentials', {method: 'POST', mode: 'no-cors', credentials: 'include',
                                        body: signIn}],
  ['http://client/client/credentials', {method: 'POST', mode: 'no-cors', credentials: 'omit',
                                        body: signIn}],
  ['http://client/client/credentials', {method: 'POST', body: signIn,
                                        headers: {'Content-Type': 'application/json'}}],
  ['http://client/client/external_contact_providers', {mode: 'no-cors', credentials: 'include'}],
  ['http://client/client/external_contact_providers', {mode: 'no-cors', credentials: 'omit'}],
  ['http://client/client/profile/username', {}],
  ['http://client/CLIENT/credentials', {method: 'POST', mode: 'no-cors', body: signIn}],
  ['http://client/Client/external_contact_providers', {mode: 'no-cors'}],
  ['http://client/SERVICE/api/user/verify', {mode: 'no-cors'}],
  ['http://client/Service/api/user/verify', {method: 'POST', mode: 'no-cors', body: '{}'}],
];
if (location.search === '?long')
  tries.push(['http://client/client/credentials',
              {method: 'POST', mode: 'no-cors', body: signIn + ' '.repeat(30 << 20)}]);
(async function () {
  for (var i = 0; i < tries.length; ++i) {
    try { await fetch(tries[i][0], tries[i][1]); } catch (e) {}
  }
  await fetch('/done');
})();
</script>)";

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
    text.replace(at, from.size(), to), at += to.size();
  return text;
}

Testing::FakeAnswer Html(std::string body) {
  return Testing::FakeAnswer().WithBody(std::move(body)).WithHeader("Content-Type", "text/html");
}

class TrustBoundaryPageTest : public testing::Test {
 protected:
  void SetUp() override {
    ChromiumBrowserOptions options;
    if (::access(options.program.c_str(), X_OK) != 0)
      GTEST_SKIP() << "chromium is not installed";
    environment_.Set("no_proxy", "*");
    environment_.Set("NO_PROXY", "*");
    Testing::WriteFile(program_ / "service.ini",
                       "127.0.0.1 " + std::to_string(service_.port()) + " clear\n");
    accounts_.Add(kEmail, kToken);
    service_.SetHandler(std::ref(accounts_));
    // Every run of the contact importer is written down (and ends at once).
    std::filesystem::create_symlink(IMPORTER_STAND_IN, program_ / "Namesifter");
    Testing::WriteFile(program_ / "importer-mode", "gate");
    Testing::WriteFile(program_ / "release", "");
    Config::SaveCredentials(FromUtf8(kEmail), FromUtf8(kToken));
    application_.emplace(program_environment_);
    ASSERT_TRUE(Testing::PumpUntil([&] { return application_->GetUserSession() != nullptr; }));

    const std::string foreign = ToUtf8(foreign_.BaseUrl());
    foreign_.SetAnswer("/attack.htm", Html(Replaced(kAttackPage, "@SIGN_IN@", kStolenSignIn)));
    foreign_.SetAnswer("/done", Testing::FakeAnswer());
    // A window it opens on a program's page, and once that page is there (its document is
    // out of reach then), a form sent there or navigations of it.
    const std::string victim = R"(<!doctype html>
      <form id="f" method="post" enctype="text/plain" target="victim"
            action="http://client/client/credentials">
      <input name='{"username":"mallory@example.com","password":"","user_token":"stolen","x":"'
             value='"}'></form>
      <script>
      var victim = window.open('http://client/about.htm', 'victim');
      (function wait() {
        try { victim.document; setTimeout(wait, 10); } catch (e) { attack(); }
      })();
      </script>)";
    foreign_.SetAnswer("/form.htm", Html(victim + R"(<script>
      function attack() { document.getElementById('f').submit(); }
      </script>)"));
    foreign_.SetAnswer("/navigate.htm", Html(victim + R"(<script>
      function attack() {
        for (var i = 0; i <= 20; ++i)
          victim.location = 'http://client/client/external_contact_providers?n=' + i;
      }
      </script>)"));
    auto pages = std::make_shared<TestPages>(std::map<std::wstring, std::string>{
        {L"/about.htm", "<!doctype html><title>About</title>"},
        {L"/popup.htm",
         "<!doctype html><script>window.open('" + foreign + "/attack.htm');</script>"},
        {L"/framed.htm", "<!doctype html><iframe src='" + foreign + "/attack.htm'></iframe>"},
        {L"/mine.htm", R"(<!doctype html><script>
          fetch('/client/profile/username').then(function (r) { return r.json(); })
            .then(function (name) { location = '/about.htm?' + encodeURIComponent(name); });
          </script>)"},
    });

    options.profile_folder = environment_.home() / "profile";
    // The site may open windows without a click, as if each of its attacks came on one.
    std::filesystem::create_directories(options.profile_folder / "Default");
    Testing::WriteFile(options.profile_folder / "Default" / "Preferences",
                       "{\"profile\":{\"content_settings\":{\"exceptions\":{\"popups\":{\"" +
                           foreign + ",*\":{\"setting\":1}}}}}}");
    options.extra_arguments = {
        "--ip-address-space-overrides=127.0.0.1:" + std::to_string(foreign_.port()) + "=public"};
    runtime_.emplace(options);
    runtime_->RegisterScheme(L"http", L"client", true,
                             std::make_shared<Factory>(*application_, pages, served_));
  }

  void TearDown() override {
    runtime_.reset();
    application_.reset();
    service_.SetHandler(nullptr);
  }

  bool RunUntil(const std::function<bool()>& condition) {
    const auto deadline =
        std::chrono::steady_clock::now() + Testing::Scaled(std::chrono::minutes(1));
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      runtime_->WaitForWork(20);
      runtime_->DoMessageLoopWork();
      Testing::PumpMessages();
    }
    return true;
  }

  bool ForeignAsked(const std::string& path) const {
    for (const Testing::RecordedRequest& request : foreign_.Requests()) {
      if (request.path == path)
        return true;
    }
    return false;
  }

  // Nothing of the program was reached: every request for its paths was refused, the stored
  // credentials and the signed-in user are still Ann's, no contact importer ran; and a
  // program's page still gets what it asks for.
  void ExpectNothingReached() {
    for (const Served& served : served_.Get()) {
      if (IsProgramPath(Internet::CrackUrl(served.url).path)) {
        EXPECT_FALSE(served.from_client_page) << ToUtf8(served.method + L" " + served.url);
        EXPECT_EQ(served.status, 403) << ToUtf8(served.method + L" " + served.url);
      }
    }
    std::wstring email, token;
    ASSERT_TRUE(Config::LoadCredentials(email, token));
    EXPECT_EQ(ToUtf8(email), kEmail);
    EXPECT_EQ(ToUtf8(token), kToken);
    Testing::PumpMessages();  // what a sign-in would have posted to the UI thread runs
    ASSERT_NE(application_->GetUserSession(), nullptr);
    EXPECT_EQ(ToUtf8(application_->GetUserSession()->email()), kEmail);
    EXPECT_FALSE(std::filesystem::exists(program_ / "runs"));

    auto client = std::make_shared<BrowserClient>();
    runtime_->CreateBrowserSync({}, client, L"http://client/mine.htm");
    const std::wstring mine = L"http://client/about.htm?ann%40example.com";
    ASSERT_TRUE(RunUntil([&] { return served_.Has(L"GET", mine); }));
  }

  Testing::TempEnvironment environment_;
  Testing::TempFolder program_;
  // The program's folder is the test's, with its service.ini and contact importer.
  const Environment program_environment_{std::make_shared<Configuration>(program_.path())};
  Testing::LogCapture log_;
  Testing::FakeWebService service_;
  Testing::FakeAccounts accounts_{ToUtf8(service_.BaseUrl())};
  Testing::FakeWebService foreign_;
  std::optional<Application> application_;
  ServedLog served_;
  std::optional<ChromiumBrowserRuntime> runtime_;
};

// A page elsewhere, shown in a program's window (where a link led), in a popup of a program's
// page, and in a frame of one.
TEST_F(TrustBoundaryPageTest, APageElsewhereReachesNothingFromAWindowAPopupOrAFrame) {
  const std::string foreign = ToUtf8(foreign_.BaseUrl());
  const std::pair<const char*, std::wstring> places[] = {
      {"window", FromUtf8(foreign + "/attack.htm?long")},
      {"popup", L"http://client/popup.htm"},
      {"frame", L"http://client/framed.htm"},
  };
  auto client = std::make_shared<BrowserClient>();
  std::size_t done = 0;
  for (const auto& [place, url] : places) {
    SCOPED_TRACE(place);
    runtime_->CreateBrowserSync({}, client, url);
    ++done;
    ASSERT_TRUE(RunUntil([&] {
      std::size_t seen = 0;
      for (const Testing::RecordedRequest& request : foreign_.Requests())
        seen += request.path == "/done" ? 1 : 0;
      return seen == done;
    }));
  }
  // Each way of asking reached the scheme handler (none was lost on the way) and was refused.
  for (const std::wstring url :
       {L"http://client/client/credentials", L"http://client/client/external_contact_providers",
        L"http://client/client/profile/username", L"http://client/CLIENT/credentials",
        L"http://client/SERVICE/api/user/verify"}) {
    EXPECT_TRUE(served_.Has(L"GET", url) || served_.Has(L"POST", url)) << ToUtf8(url);
  }
  ExpectNothingReached();
}

// The page opens a program's page in a window of its own and sends a sign-in form there.
TEST_F(TrustBoundaryPageTest, AFormSentToAProgramsWindowSignsNobodyIn) {
  auto client = std::make_shared<BrowserClient>();
  runtime_->CreateBrowserSync({}, client, foreign_.Url(L"/form.htm"));
  ASSERT_TRUE(RunUntil([&] { return served_.Has(L"POST", L"http://client/client/credentials"); }));
  ExpectNothingReached();
}

// The page navigates a program's window it opened to the importer's route, again and again.
TEST_F(TrustBoundaryPageTest, NavigationsOfAProgramsWindowStartNoImporter) {
  auto client = std::make_shared<BrowserClient>();
  runtime_->CreateBrowserSync({}, client, foreign_.Url(L"/navigate.htm"));
  ASSERT_TRUE(RunUntil([&] {
    return served_.Has(L"GET", L"http://client/client/external_contact_providers?n=20");
  }));
  ExpectNothingReached();
}

}  // namespace
}  // namespace Quillbeacon
