// Page windows as real windows: the Chromium runtime on a virtual X server of the test's own,
// each window read back from the server as the desktop sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Helpers/Png.h"
#include "Helpers/TempFolder.h"
#include "Helpers/Xvfb.h"
#include "LibCommon/Unicode.h"
#include "PageWindowFixture.h"
#include "Platform/Chromium/ChromiumBrowser.h"
#include "Platform/Resources/Resources.h"
#include "Platform/Windowing/Icons.h"
#include "Quillbeacon/Environment/Environment.h"
#include "Quillbeacon/UserExperience.h"
#include "Quillbeacon/UserExperience/PageWindows.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

using namespace Platform;
using Testing::TestWindow;

// The program with its error page, its icon as the test sets it, and the user's header.
class Context : public Testing::PageWindowTestContext {
 public:
  Context() { user_header = L"{\"email\":\"zoë@example.com\"}"; }
  bool LoadContent(const std::wstring& path, std::string& content) override {
    if (path != L"/error.htm")
      return false;
    content =
        "<title>Fehler beim Laden</title><script>var error_number = 0;"
        "document.title += ' ' + error_number;</script>";
    return true;
  }
};

class PageWindowDisplayTest : public Testing::ChromiumWindowTest {
 protected:
  void BeforeBrowser(ChromiumBrowserOptions& options) override {
    context_.service_url = service_.BaseUrl();
    pages_->pages[L"/one.htm"] = "<title>Window one</title><p>one</p>";
    pages_->pages[L"/two.htm"] = "<title>Second window</title><p>two</p>";
    options.observed_origins = {service_.BaseUrl()};
    // The foreign site is on the internet, as the sites that links lead to are.
    options.extra_arguments.push_back(
        "--ip-address-space-overrides=127.0.0.1:" + std::to_string(foreign_.port()) + "=public");
  }

  // The ids of the screen's top-level windows: a menu of the browser's own would be one more.
  std::vector<std::string> WindowIds() const {
    std::vector<std::string> ids;
    std::istringstream tree(display_->Tree());
    for (std::string line; std::getline(tree, line);) {
      const std::size_t id = line.find("0x");
      if (id != std::string::npos && line.find("Window id") == std::string::npos)
        ids.push_back(line.substr(id, line.find(' ', id) - id));
    }
    return ids;
  }

  // Clicks the button (1 left, 3 right) at the point until the condition holds: a click that comes
  // while the page is still being put on the screen may be lost. False when it never does.
  template <typename Condition>
  bool ClickUntil(int button, int x, int y, Condition done) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      display_->Click(x, y, button);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < deadline) {
        if (done())
          return true;
        runtime_->WaitForWork(50);
        runtime_->DoMessageLoopWork();
      }
    }
    return done();
  }

  // Gives the windows the program's icon, read from its resources as the program reads it; its
  // images, none when it cannot be read.
  std::vector<IconImage> UseTheProgramsIcon() {
    module_.reset(LoadResourceModule(RESOURCES_FOLDER));
    icon_.reset(module_ ? LoadIconW(module_.get(), 1000) : nullptr);
    context_.icon = icon_.get();
    return icon_ ? GetIconImages(icon_.get()) : std::vector<IconImage>();
  }

  // Whether the window shows one of the images, but for the rounding of the browser's
  // premultiplied colours.
  bool ShowsIcon(const std::string& id, const std::vector<IconImage>& images) const {
    auto same = [](const IconImage& image, const Testing::Xvfb::Icon& on_screen) {
      if (image.width != on_screen.width || image.height != on_screen.height)
        return false;
      for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        const std::uint32_t a = image.pixels[i], b = on_screen.pixels[i];
        for (int shift : {0, 8, 16}) {
          const int left = static_cast<int>((a >> shift & 0xFF) * (a >> 24) / 255);
          const int right = static_cast<int>((b >> shift & 0xFF) * (b >> 24) / 255);
          if (std::abs(left - right) > 2)
            return false;
        }
        if (std::abs(static_cast<int>(a >> 24) - static_cast<int>(b >> 24)) > 1)
          return false;
      }
      return true;
    };
    for (const Testing::Xvfb::Icon& on_screen : display_->Icons(id)) {
      for (const IconImage& image : images) {
        if (same(image, on_screen))
          return true;
      }
    }
    return false;
  }

  Testing::FakeWebService service_;
  Testing::FakeWebService foreign_;  // a site elsewhere that a link led to
  Context context_;
  std::unique_ptr<std::remove_pointer_t<HRESMODULE>, decltype(&FreeResourceModule)> module_{
      nullptr, FreeResourceModule};
  std::unique_ptr<IconObject, decltype(&DestroyIcon)> icon_{nullptr, DestroyIcon};
};

TEST_F(PageWindowDisplayTest, AWindowIsTopLevelWithItsTitleAndSizeMovesHidesAndCloses) {
  auto window = BasicCefWindow::Open<TestWindow>(nullptr, context_, L"/one.htm");
  // The page has loaded: it runs the program's scripts from now on.
  ASSERT_TRUE(StepUntil([&] {
    return window->title == L"Window one" && window->loaded == L"http://client/one.htm";
  }));
  EXPECT_EQ(window->last_status, 200);
  window->browser()->SetWindowBounds(120, 90, 500, 400);
  std::optional<Testing::Xvfb::Window> shown = WindowWhen(
      "Window one", [](const auto& w) { return w.viewable && w.width == 500 && w.x == 120; });
  ASSERT_TRUE(shown) << "no window with the page's title in:\n" << display_->Tree();
  EXPECT_EQ(shown->height, 400);
  EXPECT_EQ(shown->y, 90);

  // A title that script sets later: on the screen, and to the window in its own characters.
  window->RunScript(L"document.title = 'Later title';");
  EXPECT_TRUE(WindowNamed("Later title"));
  window->RunScript(L"document.title = 'Später gesetzt 写真';");
  EXPECT_TRUE(StepUntil([&] { return window->title == L"Später gesetzt 写真"; }));
  window->RunScript(L"document.title = 'Later title';");

  // Hidden: out of the screen's sight; shown again where it was.
  window->browser()->ShowWindow(false);
  EXPECT_TRUE(WindowWhen("Later title", [](const auto& w) { return w.x + w.width <= 0; }));
  window->browser()->ShowWindow(true);
  EXPECT_TRUE(WindowWhen("Later title", [](const auto& w) { return w.x == 120; }));

  bool closed = false;
  window->SetOnClose([&] { closed = true; });
  window->browser()->CloseBrowser();
  ASSERT_TRUE(StepUntil([&] { return closed; }));
  EXPECT_TRUE(StepUntil([&] { return !display_->Find("Later title"); }));
}

// The plug-in window, telling the test of every load that ends in it.
class WatchedPluginWindow : public PluginWindow {
 public:
  using PluginWindow::PluginWindow;
  Platform::BrowserRetVal HandleLoadEnd(const BrowserPtr& browser, const FramePtr& frame,
                                        int http_status) override {
    loads.push_back(frame ? frame->GetURL() : L"?");
    return PluginWindow::HandleLoadEnd(browser, frame, http_status);
  }
  std::vector<std::wstring> loads;
};

TEST_F(PageWindowDisplayTest, AWindowShowsOnlyOnceItsOwnPageHasLoaded) {
  pages_->pages[L"/plugins.htm"] = "<title>Plug-ins</title><p>plug-ins</p>";
  pages_->Hold(L"/plugins.htm");
  auto plugins = BasicCefWindow::Open<WatchedPluginWindow>(nullptr, context_);
  // The engine's empty start page has loaded, and the page is asked for.
  ASSERT_TRUE(
      StepUntil([&] { return !plugins->loads.empty() && pages_->Requested(L"/plugins.htm"); }));
  EXPECT_EQ(context_.versions_seen, 0) << "the versions were never on show";
  // Another window shown: the browser has done what the program asked before.
  auto other = BasicCefWindow::Open<TestWindow>(nullptr, context_, L"/one.htm");
  ASSERT_TRUE(WindowNamed("Window one"));
  for (const Testing::Xvfb::Window& visible : display_->Visible()) {
    EXPECT_EQ(visible.id, display_->Find("Window one")->id)
        << "a window stands on the screen before its page has loaded\n"
        << display_->Tree();
  }

  pages_->Release();
  EXPECT_TRUE(StepUntil([&] { return context_.versions_seen == 1; }));
  EXPECT_TRUE(WindowWhen("Plug-ins", [](const auto& w) { return w.viewable && w.x == 100; }));
}

TEST_F(PageWindowDisplayTest, TheProgramsWindowsShowItsIconAndItsClass) {
  // The browser as the program starts it.
  BrowserShutdown();
  env_.Unset("QUILLBEACON_CHROMIUM");
  Testing::TempFolder program;
  const Environment environment(std::make_shared<Configuration>(program.path()));
  runtime_ =
      std::dynamic_pointer_cast<ChromiumBrowserRuntime>(UserExperience::StartChromium(environment));
  ASSERT_NE(runtime_, nullptr);
  runtime_->RegisterScheme(L"http", L"client", true, pages_);
  BrowserInitialize(runtime_);
  const std::vector<IconImage> images = UseTheProgramsIcon();
  ASSERT_FALSE(images.empty());

  // The program's page and one from elsewhere, with an icon of its own.
  auto window = BasicCefWindow::Open<TestWindow>(nullptr, context_, L"/one.htm");
  service_.SetHandler([](const Testing::RecordedRequest& request) {
    if (request.path == "/site.png") {
      return Testing::FakeAnswer()
          .WithHeader("Content-Type", "image/png")
          .WithBody(Testing::MakePng(16, 16, std::vector<std::uint32_t>(256, 0xFF00C000)));
    }
    return Testing::FakeAnswer()
        .WithHeader("Content-Type", "text/html")
        .WithBody("<title>Elsewhere</title><link rel=icon href=/site.png>");
  });
  auto site = std::make_shared<TestWindow>(context_, L"");
  site->CreateBrowser(nullptr, service_.BaseUrl() + L"/", kDialogStyle, 0);
  for (const char* title : {"Window one", "Elsewhere"}) {
    SCOPED_TRACE(title);
    std::optional<Testing::Xvfb::Window> shown = WindowNamed(title);
    ASSERT_TRUE(shown) << display_->Tree();
    // Both names a task bar may group and name the window by.
    EXPECT_EQ(display_->Property(shown->id, "WM_CLASS"),
              "WM_CLASS(STRING) = \"Quillbeacon\", \"Quillbeacon\"\n");
    // The program's icon in one of the sizes it comes in.
    auto ours = [&] { return ShowsIcon(shown->id, images); };
    EXPECT_TRUE(StepUntil(ours)) << display_->Icons(shown->id).size() << " images";
  }
}

// A page from elsewhere in a program window opens a window only on a click, as in any browser,
// and what it opens is the browser's plain window: the page's own icon, none of the features
// the program's pages ask for.
TEST_F(PageWindowDisplayTest, APageFromElsewhereOpensAWindowOnlyOnAClickAndNeverOneOfOurs) {
  const std::vector<IconImage> images = UseTheProgramsIcon();
  ASSERT_FALSE(images.empty());
  const IconImage green{16, 16, std::vector<std::uint32_t>(256, 0xFF00C000)};
  foreign_.SetAnswer("/site.png", Testing::FakeAnswer()
                                      .WithHeader("Content-Type", "image/png")
                                      .WithBody(Testing::MakePng(16, 16, green.pixels)));
  foreign_.SetAnswer("/opened.htm",
                     Testing::FakeAnswer()
                         .WithHeader("Content-Type", "text/html")
                         .WithBody("<meta charset=utf-8><title>Aufgemacht 写真</title>"
                                   "<link rel=icon href=/site.png>"));
  // Thirty windows at once, then one on each click: as the program's popups would be, with no
  // frame and holding their opener.
  foreign_.SetAnswer(
      "/flood.htm",
      Testing::FakeAnswer()
          .WithHeader("Content-Type", "text/html")
          .WithBody("<meta charset=utf-8><title>Flood</title>"
                    "<body style='margin:0;height:100vh' onclick=\"window.open('/opened.htm', "
                    "'one', 'left=600,top=100,width=300,height=200,modal,borderless');"
                    "document.title = 'Clicked ' + (++clicks);\">"
                    "<script>var clicks = 0, opened = 0;"
                    "for (var i = 0; i < 30; ++i)"
                    "  if (window.open('/flooded.htm?' + i, '_blank', 'width=200,height=100,"
                    "borderless')) ++opened;"
                    "document.title = 'Flood ' + opened;</script>"));
  const auto asked = [&](const std::string& path) {
    std::size_t count = 0;
    for (const Testing::RecordedRequest& request : foreign_.Requests())
      count += request.path == path ? 1 : 0;
    return count;
  };

  auto window = std::make_shared<TestWindow>(context_, L"");
  window->CreateBrowser(nullptr, foreign_.BaseUrl() + L"/flood.htm", kDialogStyle, 0);
  ASSERT_TRUE(StepUntil([&] { return window->title.starts_with(L"Flood "); }));
  EXPECT_EQ(window->title, L"Flood 0");
  window->browser()->SetWindowBounds(100, 100, 400, 300);
  window->browser()->ShowWindow(true);
  ASSERT_TRUE(WindowNamed("Flood 0"));
  ASSERT_TRUE(ClickUntil(1, 300, 250, [&] { return window->title == L"Clicked 1"; }));
  std::optional<Testing::Xvfb::Window> opened = WindowNamed("Aufgemacht 写真");
  ASSERT_TRUE(opened) << display_->Tree();
  EXPECT_TRUE(StepUntil([&] { return ShowsIcon(opened->id, {green}); }))
      << display_->Icons(opened->id).size() << " images";
  EXPECT_FALSE(ShowsIcon(opened->id, images));
  // Not modal: the opener still takes the user's clicks.
  EXPECT_TRUE(ClickUntil(1, 300, 250, [&] { return window->title == L"Clicked 2"; }));
  EXPECT_EQ(asked("/flooded.htm"), 0u);
}

TEST_F(PageWindowDisplayTest, TwoWindowsAreOpenAtOnce) {
  auto one = BasicCefWindow::Open<TestWindow>(nullptr, context_, L"/one.htm");
  auto two = BasicCefWindow::Open<TestWindow>(nullptr, context_, L"/two.htm");
  EXPECT_TRUE(WindowNamed("Window one")) << display_->Tree();
  EXPECT_TRUE(WindowNamed("Second window"));
  two->Activate();
  EXPECT_TRUE(WindowNamed("Second window"));
}

TEST_F(PageWindowDisplayTest, TheServiceGetsTheUserHeaderOnceAndAuthenticationIsAnswered) {
  service_.SetHandler([](const Testing::RecordedRequest& request) {
    if (request.path == "/secret" && request.Header("Authorization") != "Basic cWI6bXVsdmVr") {
      return Testing::FakeAnswer()
          .WithStatus(401)
          .WithHeader("WWW-Authenticate", "Basic realm=\"Qb\"")
          .WithHeader("Content-Type", "text/html")
          .WithBody("<title>refused</title>");
    }
    return Testing::FakeAnswer()
        .WithHeader("Content-Type", "text/html")
        .WithBody("<title>Service " + request.path + "</title><img src='/picture.png'>");
  });
  auto window = std::make_shared<TestWindow>(context_, L"");
  window->CreateBrowser(nullptr, service_.BaseUrl() + L"/page", kDialogStyle, 0);
  EXPECT_TRUE(WindowNamed("Service /page"));
  window->browser()->GetMainFrame()->LoadURL(service_.BaseUrl() + L"/secret");
  EXPECT_TRUE(WindowNamed("Service /secret"));

  std::vector<std::string> headers;
  for (const Testing::RecordedRequest& request : service_.Requests())
    headers.push_back(request.path + ":" + request.Header("X-Quillbeacon-User"));
  ASSERT_GE(headers.size(), 3u);
  EXPECT_EQ(headers[0], "/page:{\"email\":\"zoë@example.com\"}");
  for (std::size_t i = 1; i < headers.size(); ++i)
    EXPECT_EQ(headers[i].substr(headers[i].find(':')), ":") << headers[i];
}

// A site elsewhere that a service's page shows a picture of asks for a login: it gets none, the
// window asks the user for none, and the page goes on without the picture.
TEST_F(PageWindowDisplayTest, AnotherSiteIsRefusedTheStoredLogin) {
  foreign_.SetAnswer("/bild.png", Testing::FakeAnswer()
                                      .WithStatus(401)
                                      .WithHeader("WWW-Authenticate", "Basic realm=\"Qb\"")
                                      .WithBody("refused"));
  service_.SetAnswer("/page", Testing::FakeAnswer()
                                  .WithHeader("Content-Type", "text/html")
                                  .WithBody("<title>Service</title><img src='" +
                                            ToUtf8(foreign_.Url(L"/bild.png")) +
                                            "' onerror=\"document.title = 'Ohne Bild'\">"));
  auto window = std::make_shared<TestWindow>(context_, L"");
  window->CreateBrowser(nullptr, service_.Url(L"/page"), kDialogStyle, 0);
  EXPECT_TRUE(WindowNamed("Ohne Bild"));
  const std::vector<Testing::RecordedRequest> asked = foreign_.Requests();
  ASSERT_FALSE(asked.empty());
  for (const Testing::RecordedRequest& request : asked)
    EXPECT_FALSE(request.HasHeader("Authorization")) << request.Header("Authorization");
}

// The service's pages asked for from the request `from` on, each with the user it was asked
// for.
std::vector<std::string> UserHeaders(const Testing::FakeWebService& service, std::size_t from) {
  std::vector<std::string> headers;
  const std::vector<Testing::RecordedRequest> requests = service.Requests();
  for (std::size_t i = from; i < requests.size(); ++i) {
    const Testing::RecordedRequest& request = requests[i];
    if (request.path != "/favicon.ico")
      headers.push_back(request.path + ":" + request.Header("X-Quillbeacon-User"));
  }
  return headers;
}

// A page from elsewhere sends a program's window to the service in each way it can: from a
// popup the program's page opened, by a redirect where the program's page led, from its frame
// inside the program's page on a click. The service sees none of these as the user's; what
// the program's page itself asks for is.
TEST_F(PageWindowDisplayTest, ANavigationAPageFromElsewhereStartsCarriesNoUserHeader) {
  const std::string service = ToUtf8(service_.BaseUrl());
  const std::string foreign = ToUtf8(foreign_.BaseUrl());
  service_.SetHandler([](const Testing::RecordedRequest& request) {
    return Testing::FakeAnswer()
        .WithHeader("Content-Type", "text/html")
        .WithBody("<title>Service " + request.path + "</title>");
  });
  foreign_.SetAnswer("/opener.htm", Testing::FakeAnswer()
                                        .WithHeader("Content-Type", "text/html")
                                        .WithBody("<script>opener.location = '" + service +
                                                  "/from-popup';</script>"));
  foreign_.SetAnswer("/redirect", Testing::FakeAnswer().WithStatus(302).WithHeader(
                                      "Location", service + "/redirected"));
  foreign_.SetAnswer(
      "/frame.htm", Testing::FakeAnswer()
                        .WithHeader("Content-Type", "text/html")
                        .WithBody("<body style='margin:0;height:100vh' onclick=\"top.location = '" +
                                  service + "/from-frame'\">Klick hier</body>"));
  pages_->pages[L"/opens.htm"] = "<title>Opens</title>";
  pages_->pages[L"/leaves.htm"] = "<title>Leaves</title>";
  pages_->pages[L"/framed.htm"] =
      "<title>Framed</title><style>body{margin:0}</style><iframe src='" + foreign +
      "/frame.htm' style='position:fixed;left:0;top:0;width:100%;height:100%;border:0'></iframe>";
  pages_->pages[L"/own.htm"] = "<title>Own</title>";

  struct Case {
    const char* what;
    const wchar_t* page;
    const char* title;
    std::function<void(TestWindow&)> act;
    std::string expected;  // what the service saw, and the user it was asked for by
  };
  const std::string user = "{\"email\":\"zoë@example.com\"}";
  const auto opens_popup = [&](TestWindow& window) {
    window.RunScript(FromUtf8("window.open('" + foreign + "/opener.htm');"));
  };
  // The page moves on only once its window is seen, or its own title may never reach the screen.
  const auto goes_to = [](std::string url) {
    return [url](TestWindow& window) { window.RunScript(FromUtf8("location = '" + url + "';")); };
  };
  const std::vector<Case> cases = {
      {"a popup sets its opener's address", L"/opens.htm", "Opens", opens_popup, "/from-popup:"},
      // No request left for the program's own move to an anchor: none that comes later is it.
      {"the same after the program moved its page to an anchor", L"/opens.htm", "Opens",
       [&](TestWindow& window) {
         window.browser()->GetMainFrame()->LoadURL(L"http://client/opens.htm#unten");
         opens_popup(window);
       },
       "/from-popup:"},
      {"a site where the page led redirects", L"/leaves.htm", "Leaves",
       goes_to(foreign + "/redirect"), "/redirected:"},
      {"a frame sets the top's address on a click", L"/framed.htm", "Framed",
       [&](TestWindow&) {
         const std::size_t before = service_.Requests().size();
         ClickUntil(1, 300, 250, [&] { return service_.Requests().size() > before; });
       },
       "/from-frame:"},
      {"the program's page goes to the service", L"/own.htm", "Own", goes_to(service + "/own"),
       "/own:" + user},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = service_.Requests().size();
    auto window = BasicCefWindow::Open<TestWindow>(nullptr, context_, c.page);
    ASSERT_TRUE(
        StepUntil([&] { return window->loaded == std::wstring(L"http://client") + c.page; }));
    window->browser()->SetWindowBounds(100, 100, 400, 300);
    window->browser()->ShowWindow(true);
    ASSERT_TRUE(WindowNamed(c.title));
    if (c.act)
      c.act(*window);
    ASSERT_TRUE(StepUntil([&] { return !UserHeaders(service_, before).empty(); }))
        << display_->Tree();
    EXPECT_TRUE(StepUntil([&] { return window->title.starts_with(L"Service"); }));
    EXPECT_EQ(UserHeaders(service_, before), std::vector<std::string>{c.expected});
    window->browser()->CloseBrowser();
  }
}

TEST_F(PageWindowDisplayTest, ALoadErrorShowsTheProgramsErrorPage) {
  std::wstring url;
  {
    Testing::FakeWebService gone;  // its port refuses once it has ended
    url = gone.BaseUrl() + L"/";
  }
  auto window = std::make_shared<TestWindow>(context_, L"");
  window->CreateBrowser(nullptr, url, kDialogStyle, 0);
  EXPECT_TRUE(WindowNamed("Fehler beim Laden -102"));
}

// A page of the program's that records what the window's edit menu asks of it in its title.
constexpr const char* kFieldPage =
    "<title>Field</title><style>body{margin:0}</style>"
    "<textarea style='position:fixed;left:0;top:0;width:100%;height:100%'></textarea>"
    "<script>function handleBeforeMenu(t, x, y, e) {"
    "  document.title = ['menu', t, x, y, e].join(' '); }</script>";

// A window that offers its edit menu from the start, as the send window does.
class EditWindow : public TestWindow {
 public:
  EditWindow(PageWindowContext& context, std::wstring page) : TestWindow(context, std::move(page)) {
    EnableContextMenu();
  }
};

// A field on the left, text on the right. The title tells whether a menu is on the page (an
// element added to it), how much of the field is selected, what it holds and, once it has
// been, that the field was copied.
constexpr const char* kEditPage =
    "<meta charset='utf-8'><title>Edit</title><style>body{margin:0}</style>"
    "<textarea style='position:fixed;left:0;top:0;width:50%;height:100%'>Grüße 写真</textarea>"
    "<p style='position:fixed;left:50%;top:0;width:50%;height:100%;margin:0'>text</p>"
    "<script>function handleBeforeMenu(t, x, y, e) {"
    "  document.title = ['menu', t, x, y, e].join(' '); }"
    "var f = document.querySelector('textarea'), copied = [];"
    "function update() {"
    "  document.title = [document.documentElement.children.length > 2 ? 'open' : 'closed',"
    "                    f.selectionEnd - f.selectionStart, f.value].concat(copied).join(' | '); }"
    "document.addEventListener('copy', function () { copied = ['copied']; update(); });"
    "new MutationObserver(update).observe(document.documentElement, {childList: true});"
    "['select', 'input', 'keyup', 'mouseup'].forEach(function (e) {"
    "  f.addEventListener(e, update); });"
    "document.addEventListener('selectionchange', update);</script>";

TEST_F(PageWindowDisplayTest, AFieldOfAWindowWithTheEditMenuGetsTheEditCommandsOnly) {
  HRESMODULE module = LoadResourceModule(RESOURCES_FOLDER);
  ASSERT_NE(module, nullptr);
  SetResourceInstance(module);
  pages_->pages[L"/edit.htm"] = kEditPage;
  auto window = BasicCefWindow::Open<EditWindow>(nullptr, context_, L"/edit.htm");
  ASSERT_TRUE(StepUntil(
      [&] { return window->title == L"Edit" && window->loaded == L"http://client/edit.htm"; }));
  window->browser()->SetWindowBounds(100, 80, 400, 300);
  ASSERT_TRUE(WindowWhen("Edit", [](const auto& w) { return w.viewable && w.x == 100; }));
  // A menu of the browser's own would be a window of its own on the screen.
  const auto on_screen = [&] {
    std::vector<std::string> ids;
    for (const Testing::Xvfb::Window& shown : display_->Visible())
      ids.push_back(shown.id);
    return ids;
  };
  const std::vector<std::string> windows = on_screen();

  // Beside the field the page decides.
  ASSERT_TRUE(ClickUntil(3, 400, 200, [&] { return !window->menus.empty(); }));
  EXPECT_TRUE(WindowNamed("menu 1 400 200 64"));

  // In the field (below its text, so nothing is selected) the edit menu opens on the page, and
  // the page is not asked. The keys run what it offers: paste and select all.
  ASSERT_TRUE(ClickUntil(3, 150, 150, [&] { return window->title == L"open | 0 | Grüße 写真"; }));
  EXPECT_EQ(on_screen(), windows) << display_->Tree();
  display_->Keys("Up");  // from the end: "Select all"
  display_->Keys("Return");
  EXPECT_TRUE(WindowNamed("closed | 8 | Grüße 写真")) << display_->Tree();

  // With a selection it offers cut, copy, paste, delete, select all; copy goes to the
  // browser's clipboard, and paste takes it from there, as only the browser's own commands can.
  display_->Keys("shift+F10");
  ASSERT_TRUE(WindowNamed("open | 8 | Grüße 写真"));
  display_->Keys("Down");
  display_->Keys("Down");
  display_->Keys("Return");
  ASSERT_TRUE(WindowNamed("closed | 8 | Grüße 写真 | copied"));
  display_->Keys("End");
  ASSERT_TRUE(WindowNamed("closed | 0 | Grüße 写真 | copied"));
  display_->Keys("shift+F10");
  ASSERT_TRUE(WindowNamed("open | 0 | Grüße 写真 | copied"));
  display_->Keys("Down");
  display_->Keys("Return");
  EXPECT_TRUE(WindowNamed("closed | 0 | Grüße 写真Grüße 写真 | copied"));

  // With the mouse: a click on a disabled command leaves the menu open, one on paste runs it.
  // Rows are 26 pixels high below a 5-pixel edge, the menu's corner at the click.
  ASSERT_TRUE(ClickUntil(
      3, 150, 150, [&] { return window->title == L"open | 0 | Grüße 写真Grüße 写真 | copied"; }));
  display_->Click(190, 150 + 5 + 13, 1);           // "Cut"
  display_->Click(190, 150 + 5 + 2 * 26 + 13, 1);  // "Paste"
  EXPECT_TRUE(WindowNamed("closed | 0 | Grüße 写真Grüße 写真Grüße 写真 | copied"));

  // Escape closes it and leaves the field as it was.
  display_->Keys("shift+F10");
  ASSERT_TRUE(WindowNamed("open | 0 | Grüße 写真Grüße 写真Grüße 写真 | copied"));
  display_->Keys("Escape");
  EXPECT_TRUE(WindowNamed("closed | 0 | Grüße 写真Grüße 写真Grüße 写真 | copied"));

  // The page heard of none of it.
  EXPECT_EQ(window->menus.size(), 1u);
  SetResourceInstance(nullptr);
  FreeResourceModule(module);
}

TEST_F(PageWindowDisplayTest, WithoutTheEditMenuARightClickMakesNoPageCall) {
  pages_->pages[L"/field.htm"] = kFieldPage;
  auto window = BasicCefWindow::Open<TestWindow>(nullptr, context_, L"/field.htm");
  ASSERT_TRUE(StepUntil(
      [&] { return window->title == L"Field" && window->loaded == L"http://client/field.htm"; }));
  window->browser()->SetWindowBounds(100, 80, 400, 300);
  ASSERT_TRUE(WindowWhen("Field", [](const auto& w) { return w.viewable && w.x == 100; }));
  const std::vector<std::string> windows = WindowIds();

  ASSERT_TRUE(ClickUntil(3, 300, 250, [&] { return !window->menus.empty(); }));
  // Scripts reach the page in order: a page call for the menu would have come first.
  window->RunScript(L"document.title = 'after ' + document.title;");
  EXPECT_TRUE(WindowNamed("after Field"));
  EXPECT_EQ(WindowIds(), windows) << "a window of the browser's own menu opened";
}

TEST_F(PageWindowDisplayTest, ConsoleMessagesAndUncaughtErrorsReachTheWindowFromEveryPage) {
  pages_->pages[L"/console.htm"] =
      "<meta charset='utf-8'><title>Console</title>\n"
      "<script>\n"
      "console.log('Grüße aus 写真', 42);\n"
      "throw new Error('kaputt');\n"
      "</script>";
  auto window = BasicCefWindow::Open<TestWindow>(nullptr, context_, L"/console.htm");
  ASSERT_TRUE(StepUntil([&] { return window->console.size() >= 2; }));
  EXPECT_EQ(window->console[0], L"Grüße aus 写真 42 @http://client/console.htm:3");
  EXPECT_EQ(window->console[1], L"Uncaught Error: kaputt @http://client/console.htm:4");

  // A page from elsewhere: its console is heard, its right clicks are not.
  service_.SetHandler([](const Testing::RecordedRequest&) {
    return Testing::FakeAnswer()
        .WithHeader("Content-Type", "text/html")
        .WithBody(kFieldPage + std::string("<script>addEventListener('contextmenu', function () {"
                                           " console.log('right click'); });</script>"));
  });
  auto site = std::make_shared<TestWindow>(context_, L"");
  site->CreateBrowser(nullptr, service_.BaseUrl() + L"/site", kDialogStyle, 0);
  site->EnableContextMenu();
  ASSERT_TRUE(StepUntil(
      [&] { return site->title == L"Field" && site->loaded == service_.BaseUrl() + L"/site"; }));
  site->browser()->SetWindowBounds(100, 80, 400, 300);
  ASSERT_TRUE(WindowWhen("Field", [](const auto& w) { return w.viewable && w.x == 100; }));
  ASSERT_TRUE(ClickUntil(3, 300, 250, [&] { return !site->console.empty(); }));
  EXPECT_EQ(site->console[0].substr(0, 12), L"right click ");
  EXPECT_TRUE(site->menus.empty());
}

TEST_F(PageWindowDisplayTest, APopupOpensWhereThePageAskedWithItsFeatures) {
  pages_->pages[L"/popup.htm"] =
      "<title>Popup window</title><p>popup</p>"
      "<script>function handleBeforeMenu() { document.title = 'Popup menu'; }</script>";
  auto opener = BasicCefWindow::Open<TestWindow>(nullptr, context_, L"/one.htm");
  ASSERT_TRUE(StepUntil([&] {
    return opener->title == L"Window one" && opener->loaded == L"http://client/one.htm";
  }));
  opener->browser()->SetWindowBounds(40, 40, 600, 500);
  ASSERT_TRUE(WindowWhen("Window one", [](const auto& w) { return w.viewable && w.x == 40; }));

  opener->RunScript(
      L"window.open('/popup.htm', 'p', "
      L"'left=200,top=150,width=320,height=240,modal,context-menu');");
  std::optional<Testing::Xvfb::Window> popup = WindowWhen("Popup window", [](const auto& w) {
    return w.viewable && w.x == 200 && w.y == 150 && w.width == 320 && w.height == 240;
  });
  EXPECT_TRUE(popup) << display_->Tree();
  std::shared_ptr<BasicCefWindow> window = opener->open_popup().lock();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->context_menu_enabled());
  EXPECT_TRUE(window->browser()->IsPopup());

  // The popup's edit menu, from a right click in it.
  EXPECT_TRUE(ClickUntil(3, 360, 300, [&] { return display_->Find("Popup menu").has_value(); }));

  // Modal: the opener takes no input while the popup is open.
  display_->Click(100, 500, 3);

  // Closing the popup gives the opener back. A click the opener had taken while the popup was
  // open would reach it before the ones after.
  window->browser()->CloseBrowser();
  EXPECT_TRUE(StepUntil([&] { return opener->open_popup().expired(); }));
  EXPECT_TRUE(StepUntil([&] { return !display_->Find("Popup menu"); }));
  EXPECT_TRUE(WindowNamed("Window one"));
  ASSERT_TRUE(ClickUntil(3, 560, 480, [&] { return !opener->menus.empty(); }));
  EXPECT_EQ(opener->menus.front().x, 560);
}

}  // namespace
}  // namespace Quillbeacon

namespace Quillbeacon {
namespace {

// The same windows on a desktop with a window manager.
class PageWindowDesktopTest : public PageWindowDisplayTest {
 protected:
  bool WithWindowManager() const override { return true; }
};

TEST_F(PageWindowDesktopTest, NothingOfTheBrowserShowsBeforeAWindowOfTheProgramsDoes) {
  runtime_->WaitUntilStarted();
  auto window = BasicCefWindow::Open<TestWindow>(nullptr, context_, L"/one.htm");
  ASSERT_TRUE(StepUntil([&] { return window->loaded == L"http://client/one.htm"; }));
  std::optional<Testing::Xvfb::Window> shown =
      WindowWhen("Window one", [](const auto& w) { return w.viewable && w.x >= 0 && w.y >= 0; });
  ASSERT_TRUE(shown) << display_->Tree();
  // Only the window's frame shows: the window it is in covers everything the screen shows.
  for (const Testing::Xvfb::Window& visible : display_->Visible()) {
    EXPECT_TRUE(visible.x <= shown->x && visible.y <= shown->y &&
                visible.x + visible.width >= shown->x + shown->width &&
                visible.y + visible.height >= shown->y + shown->height)
        << visible.id << " " << visible.width << "x" << visible.height << "+" << visible.x << "+"
        << visible.y << " shows beside the window\n"
        << display_->Tree();
  }
}

// A window the user minimised comes back on the screen when the program activates it, as it
// does with a window asked for again.
TEST_F(PageWindowDesktopTest, AnActivatedWindowComesBackFromMinimised) {
  auto window = BasicCefWindow::Open<TestWindow>(nullptr, context_, L"/one.htm");
  // Shown by the program once its page has loaded, not only waiting out of sight.
  ASSERT_TRUE(StepUntil([&] { return window->loaded == L"http://client/one.htm"; }));
  std::optional<Testing::Xvfb::Window> shown =
      WindowWhen("Window one", [](const auto& w) { return w.viewable && w.x >= 0 && w.y >= 0; });
  ASSERT_TRUE(shown) << display_->Tree();
  display_->Minimise(shown->id);
  ASSERT_TRUE(WindowWhen("Window one", [](const auto& w) { return !w.viewable; }))
      << display_->Tree();
  window->Activate();
  EXPECT_TRUE(WindowNamed("Window one")) << display_->Tree();
}

}  // namespace
}  // namespace Quillbeacon
