/*
 * Tests the in-process browser runtime through its test hooks, using a client that records what it
 * hears and answers as the program's windows do. The client binds an echoing native into each
 * page, records popup features, load status and close counts, and writes its own error page text.
 * CallNative calls a native by name for a browser's page. The checks show that natives answer
 * while the main frame is on the client's pages and are refused once it has navigated elsewhere.
 * Window closes reach the client during DoMessageLoopWork, and Shutdown closes the windows still
 * open.
 */
#include <gtest/gtest.h>

#include "Platform/Browser/Browser.h"
#include "Platform/InProcessBrowser/InProcessBrowser.h"

namespace Quillbeacon::Platform {
namespace {

// Answers "echo" with its arguments and throws for "fail".
class EchoNatives : public NativeHandler {
 public:
  bool Execute(const std::wstring& name, const std::vector<ScriptValue>& arguments,
               ScriptValue& retval, std::wstring& exception) override {
    // Counts every call, failing ones included, so a test can show that a refused call never got
    // here.
    ++calls;
    if (name == L"fail") {
      exception = L"it failed";
      return false;
    }
    // Any name other than fail echoes its arguments as one array: {1, L"a"} comes back as Array{1,
    // L"a"}.
    retval = ScriptValue(ScriptValue::Array(arguments));
    return true;
  }
  int calls = 0;
};

// Records the callbacks it hears and answers as the program's windows do.
class RecordingClient : public BrowserClient {
 public:
  BrowserRetVal HandleBeforeCreated(const std::shared_ptr<BrowserHost>& parent, BrowserWindowInfo&,
                                    bool, const PopupFeatures& popup_features,
                                    std::shared_ptr<BrowserClient>&, std::wstring& url) override {
    // Only popups have a parent, so the first window's creation leaves features and popup_url
    // empty.
    if (parent) {
      features = popup_features;
      popup_url = url;
    }
    return RV_CONTINUE;
  }
  BrowserRetVal HandleLoadEnd(const std::shared_ptr<BrowserHost>&,
                              const std::shared_ptr<BrowserFrame>&, int status) override {
    load_end_status = status;
    return RV_CONTINUE;
  }
  BrowserRetVal HandleLoadError(const std::shared_ptr<BrowserHost>&,
                                const std::shared_ptr<BrowserFrame>&, int code, const std::wstring&,
                                std::wstring& text) override {
    // The error page becomes text naming the code: -105 gives <p>error -105</p>.
    text = L"<p>error " + std::to_wstring(code) + L"</p>";
    return RV_HANDLED;
  }
  BrowserRetVal HandleJSBinding(const std::shared_ptr<BrowserHost>&,
                                const std::shared_ptr<BrowserFrame>&,
                                ScriptWindow& window) override {
    // Every page this client binds gets echo backed by the same natives object, so one counter
    // covers all its windows.
    window.SetFunction(L"echo", natives);
    return RV_CONTINUE;
  }
  BrowserRetVal HandleBeforeWindowClose(const std::shared_ptr<BrowserHost>&) override {
    ++closed;
    return RV_CONTINUE;
  }

  std::shared_ptr<EchoNatives> natives = std::make_shared<EchoNatives>();
  PopupFeatures features;
  std::wstring popup_url;
  int load_end_status = 0;
  int closed = 0;
};

TEST(InProcessBrowserTest, NativesAnswerClientPagesOnly) {
  InProcessBrowserRuntime runtime;
  auto extension = std::make_shared<EchoNatives>();
  // The extension declares only fail, and echo comes from the client's binding, so the calls below
  // reach both kinds of native.
  ASSERT_TRUE(runtime.RegisterExtension(L"qb", L"native function fail();", extension));
  auto client = std::make_shared<RecordingClient>();
  std::shared_ptr<BrowserHost> browser =
      runtime.CreateBrowserSync({}, client, L"http://client/send_bundle.htm");

  InProcessBrowserRuntime::NativeResult echoed = runtime.CallNative(*browser, L"echo", {1, L"a"});
  EXPECT_TRUE(echoed.succeeded);
  EXPECT_EQ(echoed.retval, ScriptValue(ScriptValue::Array{1, L"a"}));
  InProcessBrowserRuntime::NativeResult failed = runtime.CallNative(*browser, L"fail", {});
  EXPECT_FALSE(failed.succeeded);
  EXPECT_EQ(failed.exception, L"it failed");
  // A name that is neither bound nor declared is reported as not found rather than as a failure.
  EXPECT_FALSE(runtime.CallNative(*browser, L"missing", {}).found);

  // A page that navigated away from the program's pages reaches no native.
  browser->GetMainFrame()->LoadURL(L"http://example.com/");
  runtime.DoMessageLoopWork();
  // Calls so far are summed over both natives, so the last check shows the refused calls reached
  // neither.
  const int calls = client->natives->calls + extension->calls;
  InProcessBrowserRuntime::NativeResult denied = runtime.CallNative(*browser, L"echo", {});
  EXPECT_FALSE(denied.succeeded);
  EXPECT_EQ(denied.exception, L"Access denied");
  // The refusal also replaces fail's own exception text.
  EXPECT_EQ(runtime.CallNative(*browser, L"fail", {}).exception, L"Access denied");
  EXPECT_EQ(client->natives->calls + extension->calls, calls);
}

TEST(InProcessBrowserTest, PopupsLoadsScriptsAndClose) {
  InProcessBrowserRuntime runtime;
  auto client = std::make_shared<RecordingClient>();
  std::shared_ptr<BrowserHost> browser =
      runtime.CreateBrowserSync({}, client, L"http://client/status.htm");
  // The feature string holds width=300 and modal, but only modal lands in additional_features.
  std::shared_ptr<BrowserHost> popup =
      runtime.OpenPopup(*browser, L"http://client/about.htm", L"width=300,modal");
  ASSERT_NE(popup, nullptr);
  EXPECT_TRUE(popup->IsPopup());
  EXPECT_EQ(client->popup_url, L"http://client/about.htm");
  EXPECT_EQ(client->features.additional_features, std::vector<std::wstring>{L"modal"});

  // FinishLoad hands its status to HandleLoadEnd unchanged.
  runtime.FinishLoad(*browser, 200);
  EXPECT_EQ(client->load_end_status, 200);
  // FailLoad returns the text that HandleLoadError wrote for the code.
  EXPECT_EQ(runtime.FailLoad(*browser, -105, L"http://nowhere/"), L"<p>error -105</p>");

  browser->GetMainFrame()->ExecuteJavaScript(L"showLogin();", L"", 0);
  // Scripts returns the scripts run in the main frame, in order.
  EXPECT_EQ(runtime.Scripts(*browser), std::vector<std::wstring>{L"showLogin();"});

  browser->CloseBrowser();
  EXPECT_EQ(client->closed, 0);  // only during a step
  runtime.DoMessageLoopWork();
  EXPECT_EQ(client->closed, 1);
  runtime.Shutdown();
  EXPECT_EQ(client->closed, 2);  // the popup too
}

}  // namespace
}  // namespace Quillbeacon::Platform
