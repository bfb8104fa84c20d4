// The send window (PixparcelWindow.cpp) in the real page engine, on a virtual X server of the
// test's own: it opens where the pointer is; files dropped on it reach the window's drop handling
// with their absolute paths, and the window stays on its page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "Helpers/Xvfb.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/Com.h"
#include "Platform/Chromium/ChromiumBrowser.h"
#include "Quillbeacon/UserExperience/PixparcelWindow.h"
#include "Servers/StringBodyHandler.h"

namespace Quillbeacon {
namespace {

using namespace Platform;

// A send page that shows in its title what the window handed it.
constexpr const char* kSendPage = R"(<!doctype html><meta charset="utf-8"><title>loading</title>
<body style="margin:0;width:600px;height:400px">drop here<script>
var errors = [];
function qb_show_window() {
  document.title = 'shown';
  requestAnimationFrame(function () { requestAnimationFrame(function () {
    document.title = 'ready';
  }); });
}
function qb_handle_error(e) { errors.push(e.type + ':' + e.file_name); }
function qb_add_to_bundle(b) {
  document.title = b.plugin + ' ' + b.photos.length + ' ' + errors.join(',');
}
</script>)";

class Pages : public BrowserSchemeHandlerFactory {
 public:
  class Handler : public Testing::StringBodyHandler {
   public:
    bool ProcessRequest(const BrowserRequest& request, std::wstring&, BrowserResponse& response,
                        std::int64_t& length) override {
      const bool send = request.url.starts_with(L"http://client/send_bundle.htm");
      response.status = send ? 200 : 404;
      response.mime_type = L"text/html";
      length = Serve(send ? kSendPage : "<title>missing</title>");
      return true;
    }
  };
  std::shared_ptr<BrowserSchemeHandler> Create(const std::wstring&, const std::wstring&) override {
    return std::make_shared<Handler>();
  }
};

class Context : public PageWindowContext, public SendWindowContext {
 public:
  std::wstring ServiceUrl() override { return L"http://127.0.0.1:1"; }
  std::wstring UserHeader() override { return L""; }
  std::wstring BrowserSessionUrl(const std::wstring& target) override { return target; }
  std::wstring ClientId() override { return L"c-1"; }
  std::filesystem::path ProgramFolder() override { return "/nowhere"; }
  bool LoadContent(const std::wstring&, std::string&) override { return false; }
  void* ProgramIcon() override { return nullptr; }
  void ShowSupport() override {}
  void StopValidateCheck() override {}
  void MarkVersionsSeen() override {}
  void OnTrayClick() override {}
  std::shared_ptr<UserSession> Session() override { return nullptr; }
  ConnectionWatch* Monitor() override { return nullptr; }
  void ShowStatus() override {}
};

class SendWindowDropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/lib/chromium/chromium", X_OK) != 0 || !Testing::Xvfb::Available())
      GTEST_SKIP() << "chromium or Xvfb is not installed";
    display_ = std::make_unique<Testing::Xvfb>(env_);
    ChromiumBrowserOptions options;
    options.profile_folder = env_.home() / "profile";
    options.extra_arguments = {"--test-type"};
    runtime_ = std::make_shared<ChromiumBrowserRuntime>(options);
    runtime_->RegisterScheme(L"http", L"client", true, std::make_shared<Pages>());
    BrowserInitialize(runtime_);
  }
  void TearDown() override {
    if (runtime_)
      BrowserShutdown();
    runtime_.reset();
    display_.reset();
  }

  // Steps the runtime until the condition holds; false after 30 s.
  template <typename Condition>
  bool StepUntil(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      runtime_->WaitForWork(50);
      runtime_->DoMessageLoopWork();
    }
    return true;
  }
  // The title the page's window has on the screen.
  bool Titled(const std::string& title) {
    return StepUntil([&] { return display_->Find(title).has_value(); });
  }

  // A dropped file the browser opened itself shows in a window of its own, with tabs, whose
  // title ends in the browser's name.
  bool OpenedAFile() const { return display_->Tree().find(" - Chromium\"") != std::string::npos; }

  Testing::TempEnvironment env_;
  Testing::TempFolder photos_;
  std::unique_ptr<Testing::Xvfb> display_;
  std::shared_ptr<ChromiumBrowserRuntime> runtime_;
  Win32::CoInit com_{COINIT_APARTMENTTHREADED};
  Context context_;
};

TEST_F(SendWindowDropTest, TheWindowOpensAtThePointerWhollyOnTheScreen) {
  struct Case {
    int pointer_x, pointer_y;
    int x, y;  // where the window stands
  };
  // The window is 640 by 480: near the screen's far corner it is moved back onto the screen.
  const Case cases[] = {{300, 200, 300, 200},
                        {Testing::Xvfb::kWidth - 10, Testing::Xvfb::kHeight - 10,
                         Testing::Xvfb::kWidth - 640, Testing::Xvfb::kHeight - 480}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pointer_x) + "," + std::to_string(c.pointer_y));
    display_->MovePointer(c.pointer_x, c.pointer_y);
    auto window = BasicCefWindow::Open<PixparcelWindow>(nullptr, context_, context_, kSendBundle);
    std::optional<Testing::Xvfb::Window> shown;
    ASSERT_TRUE(StepUntil([&] {
      shown = display_->Find("ready");
      return shown && shown->x >= 0;
    })) << display_->Tree();
    EXPECT_EQ(shown->x, c.x);
    EXPECT_EQ(shown->y, c.y);
    EXPECT_EQ(shown->width, 640);
    bool closed = false;
    window->SetOnClose([&] { closed = true; });
    window->browser()->CloseBrowser();
    ASSERT_TRUE(StepUntil([&] { return closed && !display_->Find("ready"); }));
  }
}

TEST_F(SendWindowDropTest, DroppedFilesReachTheWindowWithTheirPathsAndThePageStays) {
  Testing::LogCapture log;
  const std::wstring folder = FromPath(photos_.path());
  const std::wstring summer = folder + L"/Été 夏 #1.jpg";
  const std::wstring zoe = folder + L"/Zoë's фото.PNG";
  const std::wstring notes = folder + L"/レシピ.txt";
  for (const std::wstring& path : {summer, zoe, notes})
    Testing::WriteFile(ToPath(path), "bytes");

  auto window = BasicCefWindow::Open<PixparcelWindow>(nullptr, context_, context_, kSendBundle);
  ASSERT_TRUE(Titled("ready")) << display_->Tree();
  ASSERT_TRUE(window->page_loaded());

  runtime_->DropFiles(*window->browser(), {summer, zoe, notes}, 100, 100);
  ASSERT_TRUE(Titled("DragDrop 2 unsupported:レシピ.txt")) << display_->Tree();
  for (const std::wstring& path : {summer, zoe, notes})
    EXPECT_TRUE(log.Contains("Adding \"" + ToUtf8(path) + "\" to the bundle.")) << ToUtf8(path);
  EXPECT_TRUE(log.Contains("3 photos added."));

  // Still the send page, running the window's scripts; no window opened a dropped file.
  EXPECT_EQ(window->browser()->GetMainFrame()->GetURL(), L"http://client/send_bundle.htm");
  window->RunScript(L"document.title = 'still the send page';");
  EXPECT_TRUE(Titled("still the send page"));
  EXPECT_FALSE(OpenedAFile()) << display_->Tree();
}

TEST_F(SendWindowDropTest, ADropOnAPageFromElsewhereNeitherReachesTheProgramNorOpensTheFile) {
  Testing::LogCapture log;
  const std::wstring photo = FromPath(photos_.path()) + L"/Ça 写真.jpg";
  Testing::WriteFile(ToPath(photo), "bytes");
  auto window = BasicCefWindow::Open<PixparcelWindow>(nullptr, context_, context_, kSendBundle);
  ASSERT_TRUE(Titled("ready")) << display_->Tree();
  window->browser()->GetMainFrame()->LoadURL(
      L"data:text/html,<title>elsewhere</title><body style='height:400px'>");
  ASSERT_TRUE(Titled("elsewhere")) << display_->Tree();

  runtime_->DropFiles(*window->browser(), {photo}, 100, 100);
  // The window's next page shows only after the browser has done what the drop made it do.
  window->GetMainFrame()->LoadURL(L"data:text/html,<title>after the drop</title>");
  ASSERT_TRUE(Titled("after the drop")) << display_->Tree();
  EXPECT_FALSE(log.Contains("to the bundle."));
  EXPECT_FALSE(OpenedAFile()) << display_->Tree();
}

}  // namespace
}  // namespace Quillbeacon
