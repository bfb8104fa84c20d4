// A page in headless chromium signs in and sends a bundle through "/client/", the program's own
// API, and the application's uploader delivers it to the fake web service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Chromium/ChromiumBrowser.h"
#include "Quillbeacon/PageInterface/BundleSendFixture.h"
#include "Quillbeacon/PageInterface/SchemeHandler.h"

namespace Quillbeacon::BundleSendTesting {
namespace {

using namespace Platform;

// The test's page: it signs in with the e-mail and password, waits until the program has a
// signed-in user, and then sends what `send` is given. It reports each outcome with a request
// of its own, "/report/" + the text (the browser's notices of title changes come late or never).
constexpr const char* kPagePath = "/send_test.htm";
constexpr const char* kPage = R"(<!doctype html>
<html><head><title>Send</title><script>
function report(text) {
  fetch("/report/" + encodeURIComponent(text));
}
function post(route, body) {
  return fetch("/client" + route, {method: "POST", headers: {"Content-Type": "application/json"},
                                   body: JSON.stringify(body)}).then(answer => answer.status);
}
async function signIn() {
  const status = await post("/credentials", {username: "@EMAIL@", password: "@PASSWORD@",
                                              user_token: ""});
  if (status !== 200) {
    report("sign-in failed " + status);
    return;
  }
  for (;;) {
    const answer = await fetch("/client/profile/username");
    if (answer.status === 200) {
      report("signed in " + await answer.json());
      return;
    }
    await new Promise(done => setTimeout(done, 50));
  }
}
async function send(bundle) {
  report("sent " + await post("/bundle/send", bundle));
}
signIn().catch(error => report("failed " + error));
</script></head><body></body></html>
)";

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Serves the test's page where the packaged resources would be, and keeps what it reports.
class TestPage : public SchemeFilter {
 public:
  bool operator()(SchemeRequest& request, SchemeResponse& response) override {
    constexpr std::wstring_view kReport = L"/report/";
    if (request.url.path.starts_with(kReport)) {
      std::lock_guard guard(mutex_);
      report_ = Unescaped(ToUtf8(request.url.path.substr(kReport.size())));
      response.status = 200;
      return true;
    }
    if (request.url.path != FromUtf8(kPagePath))
      return false;
    response.body << Replaced(Replaced(kPage, "@EMAIL@", kEmail), "@PASSWORD@", kPassword);
    response.content_type = L"text/html";
    response.status = 200;
    return true;
  }
  std::string report() const {
    std::lock_guard guard(mutex_);
    return report_;
  }

 private:
  // What encodeURIComponent made of the text.
  static std::string Unescaped(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1]) != 0 &&
          std::isxdigit(text[i + 2]) != 0) {
        plain += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        plain += text[i];
      }
    }
    return plain;
  }

  mutable std::mutex mutex_;
  std::string report_;
};

// The application's service and client filters, and the test's page.
class Factory : public BrowserSchemeHandlerFactory {
 public:
  Factory(Application& application, std::shared_ptr<TestPage> page)
      : application_(application), page_(std::move(page)) {}
  std::shared_ptr<BrowserSchemeHandler> Create(const std::wstring&, const std::wstring&) override {
    const std::shared_ptr<SchemeHandler> handler = application_.scheme_handler();
    return std::make_shared<SchemeHandler::TaskHandler>(handler->service_filter(),
                                                        handler->client_filter(), page_);
  }

 private:
  Application& application_;
  std::shared_ptr<TestPage> page_;
};

class BundleSendPageTest : public BundleSendTest {
 protected:
  // Runs the browser's and the application's work until the condition holds or a minute passed.
  bool RunUntil(ChromiumBrowserRuntime& runtime, const std::function<bool()>& condition) {
    const auto deadline =
        std::chrono::steady_clock::now() + Testing::Scaled(std::chrono::minutes(1));
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      runtime.WaitForWork(20);
      runtime.DoMessageLoopWork();
      Testing::PumpMessages();
    }
    return true;
  }

  // For a failure: what the page reported, what reached the service, and the program's log.
  std::string Progress(const TestPage& page) const {
    std::string text = "page: '" + page.report() + "'\nservice:";
    for (const auto& arrival : bundles_.Arrivals())
      text += " " + arrival.route + " " + arrival.type;
    text += "\nlog:\n";
    for (const std::string& line : log_.Lines())
      text += line + "\n";
    return text;
  }
};

TEST_F(BundleSendPageTest, APageSignsInAndSendsTwoPhotosThatArriveAtBothSizes) {
  ChromiumBrowserOptions options;
  if (::access(options.program.c_str(), X_OK) != 0)
    GTEST_SKIP() << "chromium is not installed";
  options.profile_folder = environment_.home() / "profile";
  StartApplication();
  ChromiumBrowserRuntime runtime(options);
  auto page = std::make_shared<TestPage>();
  runtime.RegisterScheme(L"http", L"client", true, std::make_shared<Factory>(*application_, page));
  auto client = std::make_shared<BrowserClient>();
  std::shared_ptr<BrowserHost> browser =
      runtime.CreateBrowserSync({}, client, Application::GetClientUrl(FromUtf8(kPagePath)));
  ASSERT_NE(browser, nullptr);

  ASSERT_TRUE(RunUntil(runtime, [&] {
    return page->report().rfind("signed in", 0) == 0 || page->report().rfind("fail", 0) == 0;
  })) << Progress(*page);
  ASSERT_EQ(page->report(), "signed in " + std::string(kEmail));
  ASSERT_TRUE(RunUntil(runtime, [&] { return application_->service()->uploader() != nullptr; }))
      << Progress(*page);
  // The password was checked by the service, and the program signed in with the token.
  EXPECT_EQ(application_->GetUserSession()->user_token(), FromUtf8(kToken));

  // What the send window does with every bundle that arrives, before its page sends it.
  CachePhotos({kPhotoA, kPhotoB});
  browser->GetMainFrame()->ExecuteJavaScript(
      FromUtf8("send(" + BundleJson(kBundle, {kPhotoA, kPhotoB}) + ")"), L"", 0);
  ASSERT_TRUE(RunUntil(runtime, [&] { return page->report().rfind("sent", 0) == 0; }))
      << Progress(*page);
  EXPECT_EQ(page->report(), "sent 200");
  ASSERT_TRUE(RunUntil(runtime, [&] {
    return Delivered(kBundle, {kPhotoA, kPhotoB});
  })) << Progress(*page);
  ExpectPhotos({kPhotoA, kPhotoB});

  // A page's body goes to the service with its type, whatever case the page wrote the header's
  // name in.
  browser->GetMainFrame()->ExecuteJavaScript(
      L"fetch('/service/api/notes', {method: 'POST', headers: {'content-type': "
      L"'application/json'}, body: '{}'}).then(answer => report('noted ' + answer.status));",
      L"", 0);
  ASSERT_TRUE(RunUntil(runtime, [&] { return page->report().rfind("noted", 0) == 0; }))
      << Progress(*page);
  EXPECT_NE(page->report(), "noted 400");
  std::string type = "(not sent)";
  for (const Testing::RecordedRequest& request : service_.Requests()) {
    if (request.path == "/api/notes")
      type = request.Header("Content-Type");
  }
  EXPECT_EQ(type, "application/json");
  browser->CloseBrowser();
  runtime.Shutdown();
}

}  // namespace
}  // namespace Quillbeacon::BundleSendTesting
