// The program's own pages, from the page archive the build packs, in headless chromium: what a
// user sees after each call the program makes to them. The program's "/client/" answers are
// the test's; the page calls are written out as the windows make them.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Helpers/TempFolder.h"
#include "Helpers/WaitScale.h"
#include "LibCommon/Unicode.h"
#include "Platform/Chromium/ChromiumBrowser.h"
#include "Quillbeacon/PageInterface/ResourceFilter.h"
#include "Quillbeacon/PageInterface/Resources.h"
#include "Quillbeacon/PageInterface/SchemeHandler.h"

namespace Quillbeacon {
namespace {

using namespace Platform;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The program's API as the test answers it, and what the pages sent: "/report" carries what
// the page shows, any other request but a GET is kept as it came (with its method unless POST).
class TestClient : public SchemeFilter {
 public:
  bool operator()(SchemeRequest& request, SchemeResponse& response) override {
    const std::string path = ToUtf8(request.url.path);
    std::lock_guard guard(mutex_);
    if (request.method != L"GET") {
      if (path == "/report")
        reports_.push_back(path + " " + request.body.str());
      else
        posts_.push_back((request.method == L"POST" ? "" : ToUtf8(request.method) + " ") + path +
                         " " + request.body.str());
      response.status = 200;
      if (auto answer = answers_.find(ToUtf8(request.method) + " " + path);
          answer != answers_.end()) {
        response.status = answer->second.status;
        response.body << answer->second.json;
        response.content_type = L"application/json";
      }
      return true;
    }
    auto answer = answers_.find(path);
    if (answer == answers_.end())
      return false;
    response.body << answer->second.json;
    response.content_type = L"application/json";
    response.status = answer->second.status;
    return true;
  }
  // A GET of the path, or a request "METHOD path", answered with the status and the JSON.
  void Answer(const std::string& path, const std::string& json, int status = 200) {
    std::lock_guard guard(mutex_);
    answers_[path] = {json, status};
  }
  std::vector<std::string> reports() const {
    std::lock_guard guard(mutex_);
    return reports_;
  }
  std::vector<std::string> posts() const {
    std::lock_guard guard(mutex_);
    return posts_;
  }

 private:
  struct Scripted {
    std::string json;
    int status = 200;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Scripted> answers_;
  std::vector<std::string> reports_;
  std::vector<std::string> posts_;
};

class Factory : public BrowserSchemeHandlerFactory {
 public:
  explicit Factory(std::shared_ptr<TestClient> client) : client_(std::move(client)) {}
  std::shared_ptr<BrowserSchemeHandler> Create(const std::wstring&, const std::wstring&) override {
    return std::make_shared<SchemeHandler::TaskHandler>(nullptr, client_,
                                                        std::make_shared<ResourceFilter>());
  }

 private:
  std::shared_ptr<TestClient> client_;
};

// The "qb" extension's natives, kept as the page called them.
class Natives : public NativeHandler {
 public:
  bool Execute(const std::wstring& name, const std::vector<ScriptValue>& arguments, ScriptValue&,
               std::wstring&) override {
    std::wstring call = name;
    for (const ScriptValue& argument : arguments)
      call += L" " + (argument.IsString() ? argument.GetStringValue() : L"?");
    std::lock_guard guard(mutex_);
    calls_.push_back(ToUtf8(call));
    return true;
  }
  std::vector<std::string> calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class LoadRecorder : public BrowserClient {
 public:
  BrowserRetVal HandleLoadEnd(const std::shared_ptr<BrowserHost>&,
                              const std::shared_ptr<BrowserFrame>& frame, int) override {
    if (frame->IsMain())
      loaded = frame->GetURL();
    return RV_CONTINUE;
  }
  BrowserRetVal HandleTitleChange(const std::shared_ptr<BrowserHost>&,
                                  const std::wstring& text) override {
    title = text;
    return RV_CONTINUE;
  }
  // The page shown for a failed load, "error_number = 0;" set to the error as the windows do;
  // none when empty.
  BrowserRetVal HandleLoadError(const std::shared_ptr<BrowserHost>&,
                                const std::shared_ptr<BrowserFrame>&, int error_code,
                                const std::wstring&, std::wstring& error_text) override {
    if (error_page.empty())
      return RV_CONTINUE;
    std::string page = error_page;
    const std::string zero = "error_number = 0;";
    page.replace(page.find(zero), zero.size(),
                 "error_number = " + std::to_string(error_code) + ";");
    error_text = FromUtf8(page);
    return RV_HANDLED;
  }
  // The address of the main frame's last finished load: the empty page every window starts
  // with finishes first, and a script sent before the page itself has loaded is not run.
  std::wstring loaded;
  std::wstring title;
  std::string error_page;
};

// An address on the loopback interface where nothing listens.
std::wstring RefusedUrl() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return L"http://127.0.0.1:" + std::to_wstring(ntohs(address.sin_port)) + L"/";
}

class ProgramPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(options_.program.c_str(), X_OK) != 0)
      GTEST_SKIP() << "chromium is not installed";
    options_.profile_folder = env_.home() / "profile";
    options_.answer_timeout_ms =
        static_cast<int>(Testing::Scaled(std::chrono::seconds(15)).count());
    runtime_ = std::make_unique<ChromiumBrowserRuntime>(options_);
    runtime_->RegisterScheme(L"http", L"client", true, std::make_shared<Factory>(client_));
    std::ostringstream qb;
    ASSERT_TRUE(Resources::LoadContent(L"framework/qb.js", qb));
    runtime_->RegisterExtension(L"qb", FromUtf8(qb.str()), natives_);
  }
  void TearDown() override {
    if (browser_)
      browser_->CloseBrowser();
    if (runtime_)
      runtime_->Shutdown();
  }

  bool RunUntil(const std::function<bool()>& condition) {
    const auto deadline =
        std::chrono::steady_clock::now() + Testing::Scaled(std::chrono::seconds(30));
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      runtime_->WaitForWork(20);
      runtime_->DoMessageLoopWork();
    }
    return true;
  }

  // Opens the page in a window of a page window's size and waits until it has loaded.
  void Open(const std::wstring& path) {
    BrowserWindowInfo info;
    info.width = 480;
    info.height = 560;
    browser_ = runtime_->CreateBrowserSync(info, load_, L"http://client" + path);
    ASSERT_NE(browser_, nullptr);
    ASSERT_TRUE(RunUntil([&] { return load_->loaded == L"http://client" + path; }))
        << "the page did not load";
  }

  void Run(const std::wstring& script) {
    browser_->GetMainFrame()->ExecuteJavaScript(script, L"", 0);
  }

  // What the expression (a text) is in the page now.
  std::string Report(const std::wstring& expression) {
    const std::size_t before = client_->reports().size();
    Run(L"fetch('/report', {method: 'POST', body: String(" + expression + L")});");
    if (!RunUntil([&] { return client_->reports().size() > before; }))
      return "(no report)";
    return client_->reports().back().substr(std::string("/report ").size());
  }

  // The page's text as the user sees it (hidden parts left out), once it holds `expected`.
  std::string Shown(const std::string& expected) {
    std::string shown;
    RunUntil([&] {
      shown = Report(L"document.body.innerText");
      return shown.find(expected) != std::string::npos;
    });
    return shown;
  }

  Testing::TempEnvironment env_;
  ChromiumBrowserOptions options_;
  std::unique_ptr<ChromiumBrowserRuntime> runtime_;
  std::shared_ptr<TestClient> client_ = std::make_shared<TestClient>();
  std::shared_ptr<Natives> natives_ = std::make_shared<Natives>();
  std::shared_ptr<LoadRecorder> load_ = std::make_shared<LoadRecorder>();
  std::shared_ptr<BrowserHost> browser_;
};

TEST_F(ProgramPagesTest, TheSignInPageLoadsFromTheBuiltArchiveAndRenders) {
  Open(L"/connect.htm?type=signin");
  ASSERT_TRUE(RunUntil([&] { return load_->title == L"Sign in"; }));
  const std::string png = runtime_->CaptureScreenshot(*browser_);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(ProgramPagesTest, SigningInPostsTheAddressAndPasswordAndAFailureSaysWhy) {
  client_->Answer("/client/profile/last_username", R"("zoe.martin@example.com")");
  Open(L"/connect.htm?type=signin");
  // The last user's address is filled in; the user types the password and signs in.
  ASSERT_TRUE(RunUntil([&] {
    return Report(L"document.getElementById('signin-email').value") == "zoe.martin@example.com";
  }));
  Run(L"document.getElementById('signin-password').value = 'pässwörd 密码';"
      L"document.querySelector('#signin button[type=submit]').click();");
  ASSERT_TRUE(RunUntil([&] { return !client_->posts().empty(); }));
  EXPECT_THAT(client_->posts(),
              ElementsAre(R"(/client/credentials {"username":"zoe.martin@example.com",)"
                          R"("password":"pässwörd 密码","user_token":""})"));

  const std::vector<std::pair<std::wstring, std::string>> failures = {
      {L"connectFailed( 401 );", "The e-mail address or the password is not right."},
      {L"connectFailed( 999 );", "There is no connection to Quillbeacon."},
      {L"connectFailed( 900 );", "There is no connection to Quillbeacon."},
      {L"connectFailed( 500 );", "could not do this just now (error 500)"},
  };
  for (const auto& [script, expected] : failures) {
    Run(script);
    EXPECT_THAT(Shown(expected), HasSubstr(expected)) << ToUtf8(script);
  }
  // After a failure the user can try again.
  EXPECT_THAT(Report(L"document.getElementById('signin').innerHTML"), Not(HasSubstr("disabled")));
}

// The program refuses the sign-in request itself: the page says why and the form is free
// again. A taken request waits for the program's word.
TEST_F(ProgramPagesTest, ARefusedSignInRequestSaysWhyAndFreesTheForm) {
  Open(L"/connect.htm?type=signin");
  const std::vector<std::pair<int, std::string>> refusals = {
      {401, "The e-mail address or the password is not right."},
      {403, "The e-mail address or the password is not right."},
      {500, "could not do this just now (error 500)"},
      {900, "There is no connection to Quillbeacon."},
      {999, "There is no connection to Quillbeacon."},
  };
  const auto sign_in = [&] {
    Run(L"document.getElementById('signin-email').value = 'zoë@例え.jp';"
        L"document.getElementById('signin-password').value = 'pässwörd';"
        L"document.querySelector('#signin button[type=submit]').click();");
  };
  const std::wstring state =
      L"document.getElementById('busy').hidden + ' ' + "
      L"document.querySelector('#signin button[type=submit]').disabled";
  for (const auto& [status, expected] : refusals) {
    SCOPED_TRACE(status);
    client_->Answer("POST /client/credentials", "", status);
    sign_in();
    EXPECT_THAT(Shown(expected), HasSubstr(expected));
    EXPECT_EQ(Report(state), "true false");
  }
  // The address went as the user wrote it: the browser's address check neither stopped nor
  // rewrote it.
  ASSERT_THAT(client_->posts(), testing::SizeIs(refusals.size()));
  EXPECT_EQ(
      client_->posts()[0],
      R"(/client/credentials {"username":"zoë@例え.jp","password":"pässwörd","user_token":""})");
  client_->Answer("POST /client/credentials", "", 200);
  sign_in();
  EXPECT_TRUE(RunUntil([&] { return client_->posts().size() == refusals.size() + 1; }));
  EXPECT_EQ(Report(state), "false true");
  EXPECT_EQ(Report(L"document.getElementById('errors').hidden"), "true");
}

TEST_F(ProgramPagesTest, SigningUpCallsTheExtensionAndShowsVerifyThenSignInAgain) {
  Open(L"/connect.htm?type=signin");
  Run(L"document.getElementById('to-signup').click();"
      L"document.getElementById('signup-name').value = 'Zoë 山田';"
      L"document.getElementById('signup-email').value = 'zoe@example.com';"
      L"document.getElementById('signup-password').value = 'secret';"
      L"document.querySelector('#signup button[type=submit]').click();");
  ASSERT_TRUE(RunUntil([&] { return !natives_->calls().empty(); }));
  EXPECT_THAT(natives_->calls(),
              ElementsAre(R"(qb_createUser {"user":{"name":"Zoë 山田",)"
                          R"("request_address":"zoe@example.com","password":"secret"}})"));

  Run(L"showVerify();");
  EXPECT_THAT(Shown("Confirm your e-mail address"), HasSubstr("zoe@example.com"));
  ASSERT_TRUE(RunUntil([&] { return load_->title == L"Confirm your e-mail address"; }));
  Run(L"showLogin();");
  const std::string shown = Shown("Sign in");
  EXPECT_THAT(shown, HasSubstr("E-mail address"));
  EXPECT_THAT(shown, Not(HasSubstr("Confirm")));
}

TEST_F(ProgramPagesTest, ASignUpFailureShowsEachFieldErrorOrTheServicesTextAsText) {
  Open(L"/connect.htm?type=signin");
  struct Case {
    std::wstring script;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // An array of field errors, handed over parsed.
      {LR"(newUserFailed( 400, JSON.parse( '["Name is missing",{"field":"password","message":"too short"},["request_address","taken"]]' ) );)",
       {"Name is missing", "password: too short", "request_address: taken"}},
      // No text: what the code means.
      {L"newUserFailed( 409 );", {"There is already an account with this e-mail address."}},
      {L"newUserFailed( 999 );", {"There is no connection to Quillbeacon."}},
      // A plain text from the service, as it is.
      {L"newUserFailed( 400, 'The address <b>zoë@例え.jp</b> is taken' );",
       {"The address <b>zoë@例え.jp</b> is taken"}},
  };
  for (const Case& item : cases) {
    Run(item.script);
    const std::string shown = Shown(item.expected.back());
    for (const std::string& line : item.expected)
      EXPECT_THAT(shown, HasSubstr(line)) << ToUtf8(item.script);
  }
  // The service's text (the last case) stayed text: no element was made of it.
  EXPECT_THAT(Report(L"document.getElementById('errors').innerHTML"), HasSubstr("&lt;b&gt;"));
}

TEST_F(ProgramPagesTest, TheStatusPageShowsEachBundlesProgressErrorsAndTheEnd) {
  client_->Answer("/client/status_counts",
                  R"([{"bundle_guid":"b1","photos":4,"photos_remaining":3,"errors":0,)"
                  R"("message":"Holiday <i>photos</i> ☀"},)"
                  R"({"bundle_guid":"b2","photos":2,"photos_remaining":2,"errors":0,)"
                  R"("message":""}])");
  Open(L"/status.htm");
  // The window loads the list when the page has loaded.
  Run(L"share_status.loadBundles();");
  std::string shown = Shown("2 photos");
  EXPECT_THAT(shown, HasSubstr("Holiday <i>photos</i> ☀"));
  EXPECT_THAT(shown, HasSubstr("3 photos to go"));
  EXPECT_THAT(shown, HasSubstr("2 photos to go"));

  Run(L"share_status.onUploadProgress( 'b1', 1 );");
  EXPECT_THAT(Shown("1 photo to go"), HasSubstr("1 photo to go"));
  Run(L"share_status.onProgressError( 'b2' );");
  EXPECT_THAT(Shown("could not be sent"), HasSubstr("Some photos could not be sent"));

  client_->Answer("/client/status_counts", "[]");
  Run(L"share_status.onUploadFinished();");
  shown = Shown("No bundles are being uploaded.");
  EXPECT_THAT(shown, HasSubstr("All bundles have been sent."));
  EXPECT_THAT(shown, Not(HasSubstr("Holiday")));
}

TEST_F(ProgramPagesTest, TheStatusPageSaysSoWhenTheListCannotBeHad) {
  client_->Answer("/client/status_counts", "", 404);  // signed out meanwhile
  Open(L"/status.htm");
  Run(L"share_status.loadBundles();");
  const std::string shown = Shown("could not be loaded");
  EXPECT_THAT(shown, HasSubstr("The list could not be loaded (error 404)."));
  EXPECT_THAT(shown, Not(HasSubstr("No bundles are being uploaded.")));
}

TEST_F(ProgramPagesTest, TheSendPageShowsThePhotosAndProblemsAndSendsTheAddressedBundle) {
  Open(L"/send_bundle.htm");
  Run(L"qb_show_window();");
  EXPECT_THAT(Shown("No photos yet"), HasSubstr("Drop photos here."));
  // As the send window hands them over: the JSON text escaped inside a script string.
  Run(L"qb_handle_error( JSON.parse( \"{\\\"file_name\\\":\\\"レシピ.txt\\\","
      L"\\\"type\\\":\\\"unsupported\\\"}\" ) );");
  Run(L"qb_add_to_bundle( JSON.parse( \"{\\\"bundle_guid\\\":\\\"b-1\\\","
      L"\\\"plugin\\\":\\\"DragDrop\\\",\\\"photos\\\":["
      L"{\\\"photo_guid\\\":\\\"p-1\\\",\\\"url\\\":\\\"file:///home/ann/Été 夏.jpg\\\"},"
      L"{\\\"photo_guid\\\":\\\"p-2\\\",\\\"url\\\":\\\"file:///home/ann/Zoë.png\\\"}]}\" ) );");
  std::string shown = Shown("2 photos");
  EXPECT_THAT(shown, HasSubstr("Été 夏.jpg"));
  EXPECT_THAT(shown, HasSubstr("Zoë.png"));
  EXPECT_THAT(shown, HasSubstr("レシピ.txt is not a photo this program can send"));
  // Each photo asks the program for its thumbnail (a request the page has once its answer,
  // here a 404, has come); one that cannot be had shows a blank.
  const std::string thumbnails = "2 /client/thumbnails/p-1.jpg /client/thumbnails/p-2.jpg";
  std::string asked;
  RunUntil([&] {
    asked = Report(
        L"document.querySelectorAll('#photos li').length + ' ' + "
        L"performance.getEntriesByType('resource').map(e => new URL(e.name).pathname)"
        L".filter(p => p.startsWith('/client/thumbnails/')).sort().join(' ')");
    return asked == thumbnails;
  });
  EXPECT_EQ(asked, thumbnails);

  Run(L"qb_create_group( JSON.parse( \"{\\\"contacts\\\":[{\\\"name\\\":\\\"Bob\\\","
      L"\\\"email\\\":\\\"bob@example.com\\\"},{\\\"name\\\":\\\"Team\\\","
      L"\\\"members\\\":[{\\\"email\\\":\\\"zoë@example.com\\\"}]}]}\" ) );");
  EXPECT_EQ(Report(L"document.getElementById('recipients').value"),
            "bob@example.com, zoë@example.com");
  Run(L"document.getElementById('message').value = 'Sommer ☀'; "
      L"document.getElementById('send').click();");
  EXPECT_THAT(Shown("on the way"), HasSubstr("2 photos are on the way."));
  // The bundle, then its line in the history (nothing was kept before).
  ASSERT_TRUE(RunUntil([&] { return client_->posts().size() == 2; }));
  EXPECT_EQ(client_->posts()[0],
            "/client/bundle/send {\"bundle_guid\":\"b-1\",\"plugin\":\"DragDrop\","
            "\"recipients\":\"bob@example.com, zoë@example.com\",\"message\":\"Sommer ☀\","
            "\"summary_data\":{\"photo_count\":2,\"summary_message\":\"Sommer ☀\"},"
            "\"photos\":[{\"photo_guid\":\"p-1\"},{\"photo_guid\":\"p-2\"}]}");
  EXPECT_THAT(client_->posts()[1],
              testing::StartsWith("/client/preferences/history [{\"bundle_guid\":\"b-1\","
                                  "\"recipients\":\"bob@example.com, zoë@example.com\","
                                  "\"message\":\"Sommer ☀\",\"photos\":2,\"sent\":\""));
  EXPECT_THAT(Shown("No photos yet"), Not(HasSubstr("Zoë.png")));
}

// What was sent, to whom, when and how far it got: the kept lines with the program's queue.
TEST_F(ProgramPagesTest, TheHistoryListsTheSentBundlesAndHowFarEachGot) {
  client_->Answer(
      "/client/preferences/history",
      R"([{"bundle_guid":"b3","recipients":"zoë@例え.jp","message":"Fête <b>été</b>",)"
      R"("photos":4,"sent":"2026-06-15T12:00:00.000Z"},)"
      R"({"bundle_guid":"b2","recipients":"bob@example.com","message":"","photos":2,)"
      R"("sent":"2025-03-01T08:00:00.000Z"},)"
      R"({"bundle_guid":"b1","recipients":"ann@example.com","message":"Alt","photos":1,)"
      R"("sent":"2024-01-01T08:00:00.000Z"}])");
  client_->Answer("/client/status_counts",
                  R"([{"bundle_guid":"b3","photos":4,"photos_remaining":3,"errors":0,)"
                  R"("message":"Fête <b>été</b>"},)"
                  R"({"bundle_guid":"b2","photos":2,"photos_remaining":0,"errors":1,"message":""},)"
                  R"({"bundle_guid":"b0","photos":5,"photos_remaining":5,"errors":0,)"
                  R"("message":"Before"}])");
  Open(L"/send_bundle.htm?mode=history");
  Run(L"beacon.showHistory();");
  Shown("Before");
  const std::string lines = Report(
      L"[...document.querySelectorAll('#history-list li')].map(li => "
      L"[...li.children].map(c => c.textContent).join(' | ')).join(' / ')");
  const std::vector<std::string> expected = {"Fête <b>été</b> | 4 photos, to zoë@例え.jp | ",
                                             "| Sending: 1 of 4 photos sent",
                                             "2 photos | to bob@example.com | ",
                                             "| Some photos could not be sent",
                                             "Alt | 1 photo, to ann@example.com | ",
                                             "| Sent",
                                             "Before | 5 photos |  | Sending: 0 of 5 photos sent"};
  std::size_t at = 0;
  for (const std::string& part : expected) {
    const std::size_t found = lines.find(part, at);
    EXPECT_NE(found, std::string::npos) << part << "\nin:\n" << lines;
    at = found == std::string::npos ? at : found + part.size();
  }
  EXPECT_THAT(lines, HasSubstr("2026"));  // when, in the user's own form
  EXPECT_EQ(Report(L"document.querySelectorAll('#history-list .failed').length"), "1");
  // The service's and the user's texts stayed text.
  EXPECT_THAT(Report(L"document.getElementById('history-list').innerHTML"), HasSubstr("&lt;b&gt;"));
}

TEST_F(ProgramPagesTest, TheHistoryIsEmptyAtFirstAndSaysWhenItCannotBeHad) {
  client_->Answer("/client/status_counts", "[]");
  Open(L"/send_bundle.htm?mode=history");
  Run(L"beacon.showHistory();");  // nothing kept yet: the preference is not found
  EXPECT_THAT(Shown("No bundles sent yet."), HasSubstr("No bundles sent yet."));

  client_->Answer("/client/status_counts", "", 404);  // signed out meanwhile
  Run(L"beacon.showHistory();");
  EXPECT_THAT(Shown("could not be loaded"),
              HasSubstr("The history could not be loaded (error 404)."));
}

// The settings sign out through the program, which then closes the window; a refusal says
// so and the button can be used again. A setting the program does not keep is undone.
TEST_F(ProgramPagesTest, TheSettingsSignOutAndSayWhenTheProgramRefuses) {
  client_->Answer("/client/preferences/showStatus", "false");
  client_->Answer("DELETE /client/credentials", "", 999);
  client_->Answer("POST /client/preferences/showStatus", "", 404);
  Open(L"/send_bundle.htm?mode=settings");
  Run(L"beacon.showSettings( 'general' );");
  ASSERT_TRUE(RunUntil(
      [&] { return Report(L"document.getElementById('show-status').checked") == "false"; }));

  Run(L"document.getElementById('show-status').click();");
  EXPECT_THAT(Shown("could not be saved"),
              HasSubstr("The setting could not be saved (error 404)."));
  EXPECT_EQ(Report(L"document.getElementById('show-status').checked"), "false");

  Run(L"document.getElementById('sign-out').click();");
  EXPECT_THAT(Shown("could not sign you out"),
              HasSubstr("Quillbeacon could not sign you out (error 999). Try again."));
  EXPECT_EQ(Report(L"document.getElementById('sign-out').disabled"), "false");

  client_->Answer("DELETE /client/credentials", "", 200);
  Run(L"document.getElementById('sign-out').click();");
  ASSERT_TRUE(RunUntil([&] { return client_->posts().size() == 3; }));
  EXPECT_THAT(client_->posts(),
              ElementsAre("/client/preferences/showStatus true", "DELETE /client/credentials ",
                          "DELETE /client/credentials "));
  EXPECT_EQ(Report(L"document.getElementById('settings-problem').hidden"), "true");
}

TEST_F(ProgramPagesTest, TheAboutPageShowsTheVersion) {
  client_->Answer("/client/profile/version", R"("0.73.886 ")");
  Open(L"/about.htm");
  EXPECT_THAT(Shown("Version"), HasSubstr("Version 0.73.886"));
}

// Two plug-ins as the program lists them: one not installed, one installed at an older version.
constexpr const char* kPlugins =
    R"([{"name":"viewer","display_name":"Photo viewer <b>plug-in</b>",)"
    R"("info_text":"Share from the photo viewer.","version":16908291,"installed":0,)"
    R"("plugin_process":"viewer.exe"},)"
    R"({"name":"mail plug","display_name":"E-mail","info_text":"Send photos by e-mail.",)"
    R"("version":33751045,"installed":33751040,"plugin_process":""}])";

TEST_F(ProgramPagesTest, ThePluginsPageOffersToInstallUpdateAndRemoveEachPlugin) {
  client_->Answer("/client/plugins", kPlugins);
  client_->Answer("POST /client/plugins/viewer",
                  R"({"install_state":"restartable","installed":16908291})");
  client_->Answer("POST /client/plugins/restart/viewer", R"({"install_state":"success"})");
  client_->Answer("DELETE /client/plugins/mail%20plug",
                  R"({"install_state":"success","installed":0})");
  Open(L"/plugins.htm");
  std::string shown = Shown("E-mail");
  // The package's texts stay text.
  EXPECT_THAT(shown, HasSubstr("Photo viewer <b>plug-in</b>"));
  EXPECT_THAT(shown, HasSubstr("Not installed (version 1.2.3 available)"));
  EXPECT_THAT(shown, HasSubstr("Installed: version 2.3.0 (version 2.3.5 available)"));
  EXPECT_EQ(Report(L"[...document.querySelectorAll('button')].map(b => b.textContent)"),
            "Install,Update,Remove");

  // Installed while its program runs: the page offers to restart it.
  Run(L"document.querySelector('button').click();");
  shown = Shown("restart it");
  EXPECT_THAT(shown, HasSubstr("Installed: version 1.2.3"));
  EXPECT_THAT(shown, HasSubstr("viewer.exe is running: restart it"));
  Run(L"[...document.querySelectorAll('button')].find(b => /^Restart/.test(b.textContent))"
      L".click();");
  ASSERT_TRUE(RunUntil([&] { return client_->posts().size() == 2; }));
  Run(L"[...document.querySelectorAll('button')].pop().click();");
  shown = Shown("Not installed (version 2.3.5 available)");
  EXPECT_THAT(shown, HasSubstr("Not installed (version 2.3.5 available)"));
  EXPECT_THAT(client_->posts(),
              ElementsAre("/client/plugins/viewer ", "/client/plugins/restart/viewer ",
                          "DELETE /client/plugins/mail%20plug "));
}

TEST_F(ProgramPagesTest, APluginThatFailsToInstallSaysSoAndCanBeTriedAgain) {
  client_->Answer("/client/plugins", kPlugins);
  client_->Answer("POST /client/plugins/viewer", R"({"install_state":"error"})");
  Open(L"/plugins.htm");
  Shown("E-mail");
  Run(L"document.querySelector('button').click();");
  EXPECT_THAT(Shown("did not work"), HasSubstr("That did not work. Please try again."));
  EXPECT_EQ(Report(L"document.querySelector('button').textContent"), "Install");
}

TEST_F(ProgramPagesTest, TheErrorPageTellsOfflineFromAFailedPage) {
  // Opened by the program while it cannot reach the service.
  Open(L"/error.htm");
  std::string shown = Shown("can't connect");
  EXPECT_THAT(shown, HasSubstr("connects again by itself"));
  EXPECT_THAT(shown, Not(HasSubstr("Try again")));
  EXPECT_THAT(shown, Not(HasSubstr("Error ")));

  // In place of a page that failed, with the browser's error number set in as a window does.
  std::ostringstream error_page;
  ASSERT_TRUE(Resources::LoadContent(L"/error.htm", error_page));
  load_->error_page = error_page.str();
  browser_->CloseBrowser();
  BrowserWindowInfo info;
  browser_ = runtime_->CreateBrowserSync(info, load_, RefusedUrl());
  // It shows under the failed address, where the program runs no script: its title tells.
  EXPECT_TRUE(RunUntil([&] { return load_->title == L"The page could not be loaded"; }))
      << ToUtf8(load_->title);
}

TEST_F(ProgramPagesTest, TheSupportPageOpensTheSupportSiteAndShowsTheVersion) {
  client_->Answer("/client/profile/version", R"("0.73.886 ")");
  Open(L"/zendesk.htm");
  EXPECT_THAT(Shown("0.73.886"), HasSubstr("Your Quillbeacon version: 0.73.886"));
  Run(L"document.getElementById('site').click();");
  ASSERT_TRUE(RunUntil([&] { return !natives_->calls().empty(); }));
  EXPECT_THAT(natives_->calls(), ElementsAre("qb_openServerURL /support"));
}

// A picture of each window's page; tools/screenshot.sh keeps them in QUILLBEACON_SCREENS.
TEST_F(ProgramPagesTest, EachWindowsPageRendersAsAPicture) {
  client_->Answer("/client/profile/version", R"("0.73.886 ")");
  client_->Answer("/client/plugins", kPlugins);
  const char* keep = std::getenv("QUILLBEACON_SCREENS");
  const std::vector<std::pair<std::wstring, std::string>> windows = {
      {L"/about.htm", "about"},
      {L"/error.htm", "error"},
      {L"/connect.htm?type=signin", "connect"},
      {L"/plugins.htm", "plugins"},
      {L"/status.htm", "status"},
      {L"/zendesk.htm", "zendesk"},
      {L"/error_support.htm", "error_support"},
      {L"/send_bundle.htm", "send_bundle"},
  };
  for (const auto& [path, name] : windows) {
    load_->loaded.clear();
    Open(path);
    const std::string png = runtime_->CaptureScreenshot(*browser_);
    ASSERT_GT(png.size(), 8u) << name;
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
    if (keep != nullptr)
      std::ofstream(std::filesystem::path(keep) / (name + ".png"), std::ios::binary) << png;
    browser_->CloseBrowser();
    browser_.reset();
  }
}

}  // namespace
}  // namespace Quillbeacon
