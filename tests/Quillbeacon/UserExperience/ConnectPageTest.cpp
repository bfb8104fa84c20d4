// The program's own sign-in page, from the page archive the build packs, in headless chromium.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "Platform/Browser/ChromiumBrowser.h"
#include "Quillbeacon/UserExperience/ResourceFilter.h"
#include "Quillbeacon/UserExperience/SchemeHandler.h"
#include "support/TempFolder.h"
#include "support/WaitScale.h"

namespace Quillbeacon {
namespace {

using namespace Platform;

// Only the resource filter answers; the other slots answer nothing.
class ResourcesOnly : public BrowserSchemeHandlerFactory {
 public:
  // Each call builds a new handler with a new ResourceFilter, so no state carries from one request
  // to the next.
  std::shared_ptr<BrowserSchemeHandler> Create(const std::wstring&, const std::wstring&) override {
    return std::make_shared<SchemeHandler::TaskHandler>(nullptr, nullptr,
                                                        std::make_shared<ResourceFilter>());
  }
};

// Holds what the wait loop below polls: loads counts every finished load of any frame, and title
// keeps only the latest title the page set.
class LoadRecorder : public BrowserClient {
 public:
  BrowserRetVal HandleLoadEnd(const std::shared_ptr<BrowserHost>&,
                              const std::shared_ptr<BrowserFrame>&, int) override {
    ++loads;
    return RV_CONTINUE;
  }
  BrowserRetVal HandleTitleChange(const std::shared_ptr<BrowserHost>&,
                                  const std::wstring& text) override {
    title = text;
    return RV_CONTINUE;
  }
  int loads = 0;
  std::wstring title;
};

TEST(ConnectPageTest, TheSignInPageLoadsFromTheBuiltArchiveAndRenders) {
  ChromiumBrowserOptions options;
  // A machine without an executable browser at the default program path skips the test instead of
  // failing it.
  if (::access(options.program.c_str(), X_OK) != 0)
    GTEST_SKIP() << "chromium is not installed";
  Testing::TempEnvironment env;
  options.profile_folder = env.home() / "profile";
  // The answer timeout grows with the same wait scale as the deadline below, so slow machines
  // stretch both together.
  options.answer_timeout_ms = static_cast<int>(Testing::Scaled(std::chrono::seconds(15)).count());
  ChromiumBrowserRuntime runtime(options);
  runtime.RegisterScheme(L"http", L"client", true, std::make_shared<ResourcesOnly>());
  auto client = std::make_shared<LoadRecorder>();
  std::shared_ptr<BrowserHost> browser =
      runtime.CreateBrowserSync({}, client, L"http://client/connect.htm");
  ASSERT_NE(browser, nullptr);
  const auto deadline =
      std::chrono::steady_clock::now() + Testing::Scaled(std::chrono::seconds(30));
  // Both conditions are needed: a load can end before the page's title has reached the client.
  // Each pass waits for work and then runs it on this thread, which is where the recorder's
  // callbacks run.
  while ((client->loads == 0 || client->title != L"Sign in") &&
         std::chrono::steady_clock::now() < deadline) {
    runtime.WaitForWork(100);
    runtime.DoMessageLoopWork();
  }
  // This is an assertion, so a page that never loaded stops here rather than also reporting a
  // title mismatch.
  ASSERT_GT(client->loads, 0);
  EXPECT_EQ(client->title, L"Sign in");
  const std::string png = runtime.CaptureScreenshot(*browser);
  ASSERT_GT(png.size(), 8u);
  // The eight-byte PNG signature; a capture that returns other data fails here.
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // tools/screenshot.sh keeps the picture.
  if (const char* keep = std::getenv("QUILLBEACON_SCREENSHOT"))
    std::ofstream(keep, std::ios::binary) << png;
}

}  // namespace
}  // namespace Quillbeacon
