// The send window (PixparcelWindow.cpp) in the real page engine, on a virtual X server of the
// test's own: it opens where the pointer is; files dropped on it reach the window's drop handling
// with their absolute paths, and the window stays on its page.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "Helpers/Xvfb.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/Com.h"
#include "PageWindowFixture.h"
#include "Quillbeacon/UserExperience/PixparcelWindow.h"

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

class SendWindowDropTest : public Testing::ChromiumWindowTest {
 protected:
  void BeforeBrowser(ChromiumBrowserOptions&) override {
    pages_->pages[L"/send_bundle.htm"] = kSendPage;
  }

  // The page's window has the title on the screen.
  bool Titled(const std::string& title) {
    return WindowWhen(title, [](const Testing::Xvfb::Window&) { return true; }).has_value();
  }

  // A dropped file the browser opened itself shows in a window of its own, with tabs, whose
  // title ends in the browser's name.
  bool OpenedAFile() const { return display_->Tree().find(" - Chromium\"") != std::string::npos; }

  Testing::TempFolder photos_;
  Win32::CoInit com_{COINIT_APARTMENTTHREADED};
  Testing::SendWindowTestContext context_;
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
