// The page window base and the program's page windows on the in-process runtime: what each
// callback does to the window and the page, without a browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "Platform/InProcessBrowser/InProcessBrowser.h"
#include "Platform/Resources/Resources.h"
#include "Platform/Windowing/Clipboard.h"
#include "Platform/Windowing/Menus.h"
#include "Platform/Windowing/WindowTree.h"
#include "Quillbeacon/UserExperience/PageWindows.h"

namespace Quillbeacon {
namespace {

using namespace Platform;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A PageWindowContext whose answers are fixed, or set through its public fields, and which records
// each controller callback by name in calls. Tests can then check which callbacks reached the
// controller and in what order. LoadContent returns false for any path not put into pages and
// leaves content untouched; the error-page test relies on this once pages is cleared.
class RecordingContext : public PageWindowContext {
 public:
  // The header and credential tests compare against exactly this scheme, host and port. A request
  // that differs only in port or scheme is treated as another site.
  std::wstring ServiceUrl() override { return L"https://service.example:8443/api"; }
  std::wstring UserHeader() override { return user_header; }
  // The target is appended as given, without escaping; the import-site test expects exactly this
  // concatenation as the popup's second address.
  std::wstring BrowserSessionUrl(const std::wstring& target) override {
    return L"https://service.example:8443/session?al=t0ken&to=" + target;
  }
  // The non-ASCII character lets the sign-in test check that the client id reaches the request
  // header unchanged.
  std::wstring ClientId() override { return L"c-ü-1"; }
  // The developer-tools test opens a file address that differs from this folder in letter case,
  // doubled slashes and backslashes, and still expects it to be treated as the program's own tools
  // page.
  std::filesystem::path ProgramFolder() override { return "/opt/Qüillbeacon"; }
  bool LoadContent(const std::wstring& path, std::string& content) override {
    auto found = pages.find(path);
    if (found == pages.end())
      return false;
    content = found->second;
    return true;
  }
  // The address of icon serves as the icon handle. The first test compares both WM_GETICON answers
  // with it, so the window must use this one pointer for the big icon and for the small one.
  void* ProgramIcon() override { return &icon; }
  void ShowSupport() override { calls.push_back("ShowSupport"); }
  void StopValidateCheck() override { calls.push_back("StopValidateCheck"); }
  void MarkVersionsSeen() override { calls.push_back("MarkVersionsSeen"); }
  void OnTrayClick() override { calls.push_back("OnTrayClick"); }

  // Tests clear or replace this between requests. The header test shows that the value sent is
  // read from the context for each request, not kept from when the window opened.
  std::wstring user_header = L"{\"email\":\"ann@example.com\"}";
  std::map<std::wstring, std::string> pages;
  std::vector<std::string> calls;
  // Only its address matters; it is handed out as the program icon.
  int icon = 0;
};

// Each test gets a fresh in-process runtime. SetUp installs it and TearDown removes it, so
// windows, scripts and navigations never carry over from one test to the next.
class PageWindowTest : public ::testing::Test {
 protected:
  // BrowserInitialize has to run before any window is opened; the no-runtime test shows that Open
  // throws otherwise.
  void SetUp() override {
    runtime_ = std::make_shared<InProcessBrowserRuntime>();
    BrowserInitialize(runtime_);
  }
  void TearDown() override { BrowserShutdown(); }

  // The native handle that the runtime gave the browser, cast so the windowing calls can inspect
  // its style, owner, visibility and text.
  static HWND Window(const std::shared_ptr<BasicCefWindow>& window) {
    return static_cast<HWND>(window->browser()->GetWindowHandle());
  }
  // Runs what the runtime has queued (navigations, closes).
  void Step() { runtime_->DoMessageLoopWork(); }
  // The scripts the window has run in its page, in the order they ran.
  std::vector<std::wstring> Scripts(const std::shared_ptr<BasicCefWindow>& window) {
    return runtime_->Scripts(*window->browser());
  }
  // Calls a native function the way the page's script would. In the result, found tells whether
  // the name is registered for that browser, and exception holds the error text, which is empty on
  // success.
  InProcessBrowserRuntime::NativeResult Call(const std::shared_ptr<BasicCefWindow>& window,
                                             const std::wstring& name,
                                             const std::vector<ScriptValue>& arguments) {
    return runtime_->CallNative(*window->browser(), name, arguments);
  }

  // Every window opened in a test shares this one context, so calls builds up across windows; the
  // plugin and status test reads it that way.
  RecordingContext context_;
  std::shared_ptr<InProcessBrowserRuntime> runtime_;
};

TEST_F(PageWindowTest, AWindowOpensHiddenWithItsStyleAndIconAndShowsWhenItsPageHasLoaded) {
  Testing::LogCapture log;
  // A null parent gives a window with no owner, as the check on GW_OWNER below confirms.
  auto about = BasicCefWindow::Open<AboutWindow>(nullptr, context_);
  HWND window = Window(about);
  EXPECT_EQ(runtime_->PageUrl(*about->browser()), L"http://client/about.htm");
  // An about window has a caption and a system menu but no sizing frame and no minimize or
  // maximize box.
  EXPECT_EQ(GetWindowStyle(window), WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN | WS_CLIPSIBLINGS);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(SendMessageW(window, WM_GETICON, ICON_BIG, 0),
            reinterpret_cast<LPARAM>(&context_.icon));
  EXPECT_EQ(SendMessageW(window, WM_GETICON, ICON_SMALL, 0),
            reinterpret_cast<LPARAM>(&context_.icon));
  EXPECT_EQ(GetWindow(window, GW_OWNER), nullptr);

  // The page's title becomes the window text. Both non-ASCII scripts survive, so the title must be
  // carried through as wide text.
  runtime_->ChangeTitle(*about->browser(), L"Über Quillbeacon 写真");
  EXPECT_EQ(GetWindowTextW(window), L"Über Quillbeacon 写真");
  // A finished load with status 200 is what shows the window. It also logs how long the window
  // took to open, naming its page address.
  runtime_->FinishLoad(*about->browser(), 200);
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_TRUE(log.Contains("msecs to open 'http://client/about.htm' window"));

  // CloseBrowser only queues the close. The native window is gone, and the wrapper has dropped its
  // browser, only after the loop runs in Step.
  about->browser()->CloseBrowser();
  Step();
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(about->browser(), nullptr);
}

TEST_F(PageWindowTest, EachProgramWindowHasItsPageAndStyle) {
  struct Case {
    std::shared_ptr<BasicCefWindow> window;
    std::wstring page;
    DWORD style;
  };
  // Each program window in this table adds both clip bits to its listed style.
  const DWORD frame = WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
  // The connect window's page carries type=signin in its query, so it opens in the sign-in state
  // the connect tests start from.
  const Case cases[] = {
      {BasicCefWindow::Open<AboutWindow>(nullptr, context_), L"http://client/about.htm",
       WS_CAPTION | WS_SYSMENU},
      {BasicCefWindow::Open<ErrorWindow>(nullptr, context_), L"http://client/error.htm",
       WS_CAPTION | WS_SYSMENU},
      {BasicCefWindow::Open<ConnectWindow>(nullptr, context_),
       L"http://client/connect.htm?type=signin", WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX},
      {BasicCefWindow::Open<PluginWindow>(nullptr, context_), L"http://client/plugins.htm",
       WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX},
      {BasicCefWindow::Open<StatusWindow>(nullptr, context_), L"http://client/status.htm",
       WS_CAPTION | WS_SYSMENU},
      {BasicCefWindow::Open<ZenDeskWindow>(nullptr, context_), L"http://client/zendesk.htm",
       WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(runtime_->PageUrl(*c.window->browser()), c.page);
    EXPECT_EQ(GetWindowStyle(Window(c.window)), c.style | frame);
  }
}

TEST_F(PageWindowTest, WithoutARuntimeTheWindowCannotBeMade) {
  // With the runtime shut down, Open reports failure by throwing an Exception with this message
  // rather than by returning an empty pointer. TearDown then calls BrowserShutdown a second time.
  BrowserShutdown();
  try {
    BasicCefWindow::Open<AboutWindow>(nullptr, context_);
    FAIL() << "no exception";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "Couldn't CreateBrowserSync");
  }
}

TEST_F(PageWindowTest, APopupsFeaturesDecideItsKindStyleAndModality) {
  // The style the runtime proposes for a new popup. The window then takes away or replaces bits
  // according to the features string it was opened with.
  const DWORD proposed = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
  struct Case {
    std::wstring features;
    DWORD style;
    bool modal;
    bool import_site;
    bool authenticate;
    bool context_menu;
  };
  // Five cases. A size alone gives a fixed dialog frame. modal,borderless gives a bare WS_POPUP
  // and disables the opener. resizable,borderless keeps the caption and drops only the minimize
  // box. service-oath gives a modal ImportSiteWindow. authenticate-service-oath gives a modal
  // AuthenticateViaServiceWindow, and context-menu turns the page's context menu on.
  const Case cases[] = {
      {L"width=300,height=200",
       (proposed & ~(WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) | WS_DLGFRAME, false, false,
       false, false},
      {L"modal,borderless", WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, true, false, false,
       false},
      {L"resizable,borderless", proposed & ~WS_MINIMIZEBOX, false, false, false, false},
      {L"service-oath",
       (proposed & ~(WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) | WS_DLGFRAME, true, true,
       false, false},
      {L"authenticate-service-oath,context-menu",
       (proposed & ~(WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) | WS_DLGFRAME, true, false,
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.features);
    // A fresh opener for each case, so its single open_popup slot starts empty and the previous
    // case's popup cannot be read by mistake.
    auto opener = BasicCefWindow::Open<AboutWindow>(nullptr, context_);
    std::shared_ptr<BrowserHost> browser =
        runtime_->OpenPopup(*opener->browser(), L"http://client/popup.htm", c.features);
    ASSERT_NE(browser, nullptr);
    // The opener keeps its popup's wrapper only as a weak pointer, so it expires once the popup
    // closes, as the check at the end of the loop shows.
    std::shared_ptr<BasicCefWindow> popup = opener->open_popup().lock();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->browser(), browser);
    HWND window = static_cast<HWND>(browser->GetWindowHandle());
    EXPECT_EQ(GetWindowStyle(window), c.style);
    EXPECT_EQ(GetWindow(window, GW_OWNER), Window(opener));
    // A modal popup disables its opener's window for as long as the popup is open.
    EXPECT_EQ(IsWindowEnabled(Window(opener)), !c.modal);
    EXPECT_EQ(dynamic_cast<ImportSiteWindow*>(popup.get()) != nullptr, c.import_site);
    EXPECT_EQ(dynamic_cast<AuthenticateViaServiceWindow*>(popup.get()) != nullptr, c.authenticate);
    EXPECT_EQ(popup->context_menu_enabled(), c.context_menu);

    // Closing the popup gives the opener back: enabled, in front.
    browser->CloseBrowser();
    // After the queued close has run, the opener must be enabled again and brought to the front.
    // Otherwise a modal popup would leave its owner unusable.
    Step();
    EXPECT_TRUE(IsWindowEnabled(Window(opener)));
    EXPECT_EQ(GetForegroundWindow(), Window(opener));
    EXPECT_EQ(opener->open_popup().lock(), nullptr);
  }
}

TEST_F(PageWindowTest, APopupsRequestedBoundsAreApplied) {
  auto opener = BasicCefWindow::Open<AboutWindow>(nullptr, context_);
  std::shared_ptr<BrowserHost> browser = runtime_->OpenPopup(
      *opener->browser(), L"http://client/p.htm", L"left=40,top=50,width=300,height=200");
  RECT rect;
  ASSERT_TRUE(GetWindowRect(static_cast<HWND>(browser->GetWindowHandle()), &rect));
  // Width and height are the outer size, added to left and top: 40 + 300 = 340 and 50 + 200 = 250.
  EXPECT_EQ(rect, (RECT{40, 50, 340, 250}));
}

TEST_F(PageWindowTest, ClosingTheOpenerClosesItsPopup) {
  auto opener = BasicCefWindow::Open<AboutWindow>(nullptr, context_);
  std::shared_ptr<BrowserHost> popup =
      runtime_->OpenPopup(*opener->browser(), L"http://client/p.htm", L"modal");
  opener->browser()->CloseBrowser();
  // Two passes of the loop, so that a close queued while the first pass runs also completes.
  Step();
  Step();
  EXPECT_TRUE(runtime_->IsClosed(*popup));
}

TEST_F(PageWindowTest, ABorderlessPopupIsDraggedByItsTopStripUntilThePageSetsARegion) {
  auto opener = BasicCefWindow::Open<AboutWindow>(nullptr, context_);
  std::shared_ptr<BrowserHost> browser = runtime_->OpenPopup(
      *opener->browser(), L"http://client/p.htm", L"modal,borderless,width=300");
  std::shared_ptr<BasicCefWindow> popup = opener->open_popup().lock();
  runtime_->FinishLoad(*browser);
  EXPECT_TRUE(IsWindowVisible(static_cast<HWND>(browser->GetWindowHandle())));
  // Before the page sets a region, the top 20 pixels drag the window. y = 19 is inside and y = 20
  // is not. x = 300 is already outside a window 300 wide, whose columns run from 0 to 299.
  EXPECT_TRUE(popup->OnLButtonDown({150, 19}));
  EXPECT_FALSE(popup->OnLButtonDown({150, 20}));
  EXPECT_FALSE(popup->OnLButtonDown({300, 5}));

  // A caption bar with a close button cut out of it.
  const ScriptValue::Array regions = {
      ScriptValue::Object{
          {L"left", 0}, {L"top", 0}, {L"right", 300}, {L"bottom", 40}, {L"type", L"add"}},
      ScriptValue::Object{
          {L"left", 260}, {L"top", 0}, {L"right", 300}, {L"bottom", 40}, {L"type", L"remove"}}};
  // Once the page has set a region, it replaces the default strip: (100, 30) lies in the added bar
  // and drags the window, while (270, 10) lies in the removed close-button cut-out.
  EXPECT_TRUE(runtime_->CallNative(*browser, L"setTitlebarRegion", {ScriptValue(regions)})
                  .exception.empty());
  EXPECT_TRUE(popup->OnLButtonDown({100, 30}));
  EXPECT_FALSE(popup->OnLButtonDown({270, 10}));

  // A window with a frame is never dragged by the page.
  EXPECT_TRUE(runtime_->CallNative(*opener->browser(), L"setTitlebarRegion", {ScriptValue(regions)})
                  .exception.empty());
  // The opener has a caption, so it ignores the region it was given and a click at (10, 10) does
  // not start a drag.
  EXPECT_FALSE(opener->OnLButtonDown({10, 10}));
}

TEST_F(PageWindowTest, TheTitlebarNativeChecksItsArguments) {
  auto window = BasicCefWindow::Open<AboutWindow>(nullptr, context_);
  const ScriptValue add = ScriptValue::Object{
      {L"left", 0}, {L"top", 0}, {L"right", 10}, {L"bottom", 10}, {L"type", L"add"}};
  const ScriptValue remove = ScriptValue::Object{
      {L"left", 0}, {L"top", 0}, {L"right", 5}, {L"bottom", 5}, {L"type", L"remove"}};
  struct Case {
    const char* name;
    std::vector<ScriptValue> arguments;
    std::wstring exception;
  };
  // The native takes exactly one argument, an array whose elements are all objects. Any other
  // count gives "incorrect number of arguments", and any other shape gives "incorrect argument
  // type". found is true in every case, because the name is registered on every page window.
  const Case cases[] = {
      {"remove then add", {ScriptValue::Array{remove, add}}, L""},
      {"a plain object", {add}, L"incorrect argument type"},
      {"a number", {ScriptValue(3)}, L"incorrect argument type"},
      {"an element that is no object",
       {ScriptValue::Array{add, ScriptValue(1)}},
       L"incorrect argument type"},
      {"two arguments",
       {ScriptValue::Array{add}, ScriptValue::Array{add}},
       L"incorrect number of arguments"},
      {"none", {}, L"incorrect number of arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessBrowserRuntime::NativeResult result = Call(window, L"setTitlebarRegion", c.arguments);
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.exception, c.exception);
  }
  // "remove then add": only the added rectangle, the removal before it cut nothing.
  Call(window, L"setTitlebarRegion", {ScriptValue::Array{remove, add}});
  ASSERT_NE(window->titlebar_region(), nullptr);
  // (2, 2) lies inside the removal rectangle (0, 0, 5, 5), yet the point is still in the region.
  // The removal was applied to an empty region and did not cut the add that came after it.
  EXPECT_TRUE(window->titlebar_region()->Contains({2, 2}));
  // showContextMenu is not registered on a window opened without the context-menu feature.
  EXPECT_FALSE(Call(window, L"showContextMenu", {1, 2, 3, 4}).found);
}

TEST_F(PageWindowTest, ThePageShowsTheContextMenuOnlyWhereItWasAskedFor) {
  auto window = BasicCefWindow::Open<AboutWindow>(nullptr, context_);
  // The runtime's own menu is always suppressed. Without the feature nothing is passed on to the
  // page either.
  EXPECT_EQ(runtime_->ShowMenu(*window->browser(), {1, 2, 3, 4}), RV_HANDLED);
  EXPECT_THAT(Scripts(window), IsEmpty());

  std::shared_ptr<BrowserHost> browser =
      runtime_->OpenPopup(*window->browser(), L"http://client/p.htm", L"context-menu");
  EXPECT_EQ(runtime_->ShowMenu(*browser, {0x20, 12, 34, 0x48}), RV_HANDLED);
  // With the feature, the four values reach the page's handleBeforeMenu in decimal: 0x20 becomes
  // 32 and 0x48 becomes 72.
  EXPECT_THAT(runtime_->Scripts(*browser), ElementsAre(L"handleBeforeMenu( 32, 12, 34, 72 );"));
  EXPECT_EQ(runtime_->CallNative(*browser, L"showContextMenu", {1, 2, 3}).exception,
            L"incorrect number of arguments");
}

TEST_F(PageWindowTest, TheContextMenuRunsTheChosenEditingCommand) {
  // The menu is built from the resource module, so the module must be loaded and set as the
  // resource instance before the menu is shown.
  HRESMODULE module = LoadResourceModule(RESOURCES_FOLDER);
  ASSERT_NE(module, nullptr);
  SetResourceInstance(module);
  auto window = BasicCefWindow::Open<AboutWindow>(nullptr, context_);
  std::shared_ptr<BrowserHost> browser =
      runtime_->OpenPopup(*window->browser(), L"http://client/p.htm", L"context-menu");
  std::map<UINT, bool> enabled;
  // Instead of showing the menu to a user, the presenter records whether items 3008 to 3012 are
  // enabled and then picks 3009.
  ScopedPopupMenuPresenter user([&](HMENU popup, HWND) -> std::optional<UINT> {
    for (UINT item = 3008; item <= 3012; ++item)
      enabled[item] = (GetMenuState(popup, item, MF_BYCOMMAND) & MF_GRAYED) == 0;
    return 3009u;
  });
  // Copy and select all offered, on an editable field.
  EXPECT_TRUE(runtime_->CallNative(*browser, L"showContextMenu", {0x20, 5, 5, 0x8 | 0x40})
                  .exception.empty());
  // With these flags, only 3009 and 3012 are enabled. Choosing 3009 runs the copy command in the
  // page.
  EXPECT_EQ(enabled, (std::map<UINT, bool>{
                         {3008, false}, {3009, true}, {3010, false}, {3011, false}, {3012, true}}));
  EXPECT_THAT(runtime_->Scripts(*browser), ElementsAre(L"document.execCommand('copy');"));
  SetResourceInstance(nullptr);
  FreeResourceModule(module);
}

TEST_F(PageWindowTest, PasteIsOfferedBesideAFieldOnlyWhileTheClipboardHoldsText) {
  HRESMODULE module = LoadResourceModule(RESOURCES_FOLDER);
  ASSERT_NE(module, nullptr);
  SetResourceInstance(module);
  auto window = BasicCefWindow::Open<AboutWindow>(nullptr, context_);
  std::shared_ptr<BrowserHost> browser =
      runtime_->OpenPopup(*window->browser(), L"http://client/p.htm", L"context-menu");
  bool paste = false;
  // This reads whether item 3010, the paste entry, is enabled, and returns 0 so that no item is
  // chosen.
  ScopedPopupMenuPresenter user([&](HMENU popup, HWND) -> std::optional<UINT> {
    paste = (GetMenuState(popup, 3010, MF_BYCOMMAND) & MF_GRAYED) == 0;
    return 0u;
  });
  struct Case {
    const char* name;
    int type_flags;  // 0x20: in an editable field
    int edit_flags;  // what the page offers (0x10: paste)
    bool text_on_clipboard;
    bool paste_offered;
  };
  // In a field the page's flags decide alone; beside one the clipboard's text adds paste.
  const Case cases[] = {
      {"beside a field, text on the clipboard", 0x1, 0x40, true, true},
      {"beside a field, clipboard empty", 0x1, 0x40, false, false},
      {"in a field, text on the clipboard, page offers no paste", 0x21, 0x40, true, false},
      {"in a field, page offers paste", 0x21, 0x50, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clipboard is emptied before each case, so only a case that puts text on it has text
    // there.
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    if (c.text_on_clipboard)
      SetClipboardData(CF_TEXT, ClipboardData{'G', 'r', 0xC3, 0xBC, 0});
    CloseClipboard();
    EXPECT_TRUE(
        runtime_->CallNative(*browser, L"showContextMenu", {c.type_flags, 5, 5, c.edit_flags})
            .exception.empty());
    EXPECT_EQ(paste, c.paste_offered);
  }
  // Leaves the clipboard empty so that later tests do not find this test's text on it.
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  CloseClipboard();
  SetResourceInstance(nullptr);
  FreeResourceModule(module);
}

TEST_F(PageWindowTest, ConsoleMessagesAreSuppressedInEveryWindow) {
  auto window = BasicCefWindow::Open<AboutWindow>(nullptr, context_);
  std::shared_ptr<BrowserHost> popup =
      runtime_->OpenPopup(*window->browser(), L"https://elsewhere.example/", L"modal");
  // Console output is reported as handled in the window and in its popup alike, even when the
  // popup's page is from another site, and nothing is run in the page because of it.
  for (BrowserHost* browser : {window->browser().get(), popup.get()}) {
    EXPECT_EQ(runtime_->WriteConsole(*browser, L"Grüße", L"http://client/about.htm", 3),
              RV_HANDLED);
  }
  EXPECT_THAT(Scripts(window), IsEmpty());
}

TEST_F(PageWindowTest, ShowSupportReachesTheController) {
  auto window = BasicCefWindow::Open<AboutWindow>(nullptr, context_);
  // The page's showSupport native reaches the context's ShowSupport callback once.
  EXPECT_TRUE(Call(window, L"showSupport", {ScriptValue(1)}).succeeded);
  EXPECT_THAT(context_.calls, ElementsAre("ShowSupport"));
}

TEST_F(PageWindowTest, TheUserHeaderGoesWithTheFirstRequestToTheServiceHostOnly) {
  auto window = BasicCefWindow::Open<AboutWindow>(nullptr, context_);
  // Started by the program itself unless a page is named.
  auto send = [&](const std::wstring& url, const std::wstring& initiator = L"") {
    BrowserRequest request;
    request.url = url;
    request.headers = {{L"Accept", L"*/*"}};
    request.initiator = initiator;
    return runtime_->SendRequest(*window->browser(), request).headers;
  };
  using Headers = std::vector<std::pair<std::wstring, std::wstring>>;
  const Headers plain = {{L"Accept", L"*/*"}};
  // Only the exact scheme, host and port of ServiceUrl can receive the header. Another host,
  // another port or plain http all leave the headers as they were.
  EXPECT_EQ(send(L"https://elsewhere.example:8443/x"), plain);
  EXPECT_EQ(send(L"https://service.example/x"), plain);      // another port
  EXPECT_EQ(send(L"http://service.example:8443/x"), plain);  // another scheme
  // Pages elsewhere, and a page the runtime cannot name.
  EXPECT_EQ(send(L"https://service.example:8443/x", L"https://elsewhere.example:8443"), plain);
  EXPECT_EQ(send(L"https://service.example:8443/x", L"http://service.example:8443"), plain);
  EXPECT_EQ(send(L"https://service.example:8443/x", L"null"), plain);
  context_.user_header.clear();
  EXPECT_EQ(send(L"https://service.example:8443/a"), plain);  // nobody signed in yet
  context_.user_header = L"{\"email\":\"zoë@example.com\"}";
  // The service's own page asks.
  EXPECT_EQ(
      send(L"https://service.example:8443/b", L"https://service.example:8443"),
      (Headers{{L"Accept", L"*/*"}, {L"X-Quillbeacon-User", L"{\"email\":\"zoë@example.com\"}"}}));
  // Without an initiator the request again goes out with its headers unchanged.
  EXPECT_EQ(send(L"https://service.example:8443/c"), plain);
}

// The stored login goes to the service's site only, and over TLS when the service is reached
// so; every other challenge is refused, without a dialog.
TEST_F(PageWindowTest, OnlyTheServicesSiteIsAnsweredWithTheProgramsCredentials) {
  // The runtime passes whether the challenge comes from a proxy, the challenging origin and its
  // realm. The window answers with the stored name and password only for the exact service origin.
  auto window = BasicCefWindow::Open<AboutWindow>(nullptr, context_);
  const auto stored = std::make_pair(std::wstring(L"qb"), std::wstring(L"mulvek"));
  EXPECT_EQ(
      runtime_->Authenticate(*window->browser(), false, L"https://service.example:8443", L"Qb"),
      stored);
  // Every lookalike is refused: another scheme or port, a host with the service's name as a
  // prefix, the opaque origin, an empty origin, and a host with no scheme.
  for (const wchar_t* origin :
       {L"http://service.example:8443", L"https://service.example", L"https://elsewhere.example",
        L"https://service.example.elsewhere.example:8443", L"null", L"", L"service.example"}) {
    EXPECT_EQ(runtime_->Authenticate(*window->browser(), false, origin, L"Qb"), std::nullopt)
        << ToUtf8(origin);
  }
  // Proxy challenges are never answered, even when they come from the service's origin.
  EXPECT_EQ(runtime_->Authenticate(*window->browser(), true, L"https://service.example:8443", L""),
            std::nullopt);  // a proxy
}

TEST_F(PageWindowTest, ALoadErrorShowsTheProgramsErrorPageWithTheErrorNumber) {
  // The program's error page is loaded through LoadContent. The first error_number = 0 is replaced
  // by the load's error code, and the rest of the page is kept byte for byte.
  context_.pages[L"/error.htm"] = "<script>var error_number = 0; var x = 'é';</script>";
  context_.pages[L"/error_support.htm"] = "<p>support</p><script>error_number = 0;</script>";
  auto about = BasicCefWindow::Open<AboutWindow>(nullptr, context_);
  EXPECT_EQ(runtime_->FailLoad(*about->browser(), -102, L"http://127.0.0.1:1/"),
            L"<script>var error_number = -102; var x = 'é';</script>");
  // The ZenDeskWindow loads its error page from /error_support.htm rather than /error.htm.
  auto support = BasicCefWindow::Open<ZenDeskWindow>(nullptr, context_);
  EXPECT_EQ(runtime_->FailLoad(*support->browser(), -105, L"https://support.example/"),
            L"<p>support</p><script>error_number = -105;</script>");

  // Without the page the runtime shows its own text.
  context_.pages.clear();
  // When LoadContent finds no page, FailLoad returns nullopt and the runtime shows its own error
  // text.
  EXPECT_EQ(runtime_->FailLoad(*about->browser(), -102, L"http://127.0.0.1:1/"), std::nullopt);
}

TEST_F(PageWindowTest, TheConnectWindowCallsThePageOnlyWhenItsStateChanges) {
  auto connect = BasicCefWindow::Open<ConnectWindow>(nullptr, context_);
  // The window opened in the sign-in state, so asking for the login view changes nothing and runs
  // no script.
  connect->ShowLogin();
  EXPECT_THAT(Scripts(connect), IsEmpty());
  connect->ShowVerify();
  // A second ShowVerify, in a state that is already verifying, runs no second script.
  connect->ShowVerify();
  EXPECT_THAT(Scripts(connect), ElementsAre(L"showVerify();"));
  // Going from verifying back to login runs showLogin and also stops the validation poll.
  connect->ShowLogin();
  EXPECT_THAT(context_.calls, ElementsAre("StopValidateCheck"));
  connect->ConnectFailed(401);
  // NewUserFailed with an empty detail passes only the code. With code 400 the detail is passed to
  // JSON.parse as a quoted string. With any other code the detail is passed as a plain quoted
  // string.
  connect->NewUserFailed(409, L"");
  connect->NewUserFailed(400, L"[\"email\",\"taken\"]");
  connect->NewUserFailed(500, L"Server trouble");
  EXPECT_THAT(Scripts(connect),
              ElementsAre(L"showVerify();", L"showLogin();", L"connectFailed( 401 );",
                          L"newUserFailed( 409 );",
                          L"newUserFailed( 400, JSON.parse( \"[\\\"email\\\",\\\"taken\\\"]\" ) );",
                          L"newUserFailed( 500, \"Server trouble\" );"));
}

TEST_F(PageWindowTest, TheServicesAnswerReachesTheConnectPageAsTextOnly) {
  // Whatever the service answers stays inside its string literal.
  auto connect = BasicCefWindow::Open<ConnectWindow>(nullptr, context_);
  connect->NewUserFailed(500, L"\" ); steal( document.cookie ); ( \"");
  // Quotes and backslashes are escaped and a newline becomes \n, so in this case the trailing
  // backslash is doubled before the closing quote and the text cannot end the literal early.
  connect->NewUserFailed(500, L"x' ); steal(); ('\nnext line\\");
  // For code 400 the detail is escaped once as a string before JSON.parse sees it, which is why
  // each backslash in the input appears doubled.
  connect->NewUserFailed(400, L"[\"\\\" ) ); steal(); ( \"]");
  EXPECT_THAT(
      Scripts(connect),
      ElementsAre(L"newUserFailed( 500, \"\\\" ); steal( document.cookie ); ( \\\"\" );",
                  L"newUserFailed( 500, \"x' ); steal(); ('\\nnext line\\\\\" );",
                  L"newUserFailed( 400, JSON.parse( \"[\\\"\\\\\\\" ) ); steal(); ( \\\"]\" ) );"));
}

TEST_F(PageWindowTest, ClosingTheConnectWindowStopsThePollOnlyWhileVerifying) {
  auto signing_in = BasicCefWindow::Open<ConnectWindow>(nullptr, context_);
  // A window closed while still in the sign-in state leaves the validation poll alone.
  signing_in->browser()->CloseBrowser();
  Step();
  EXPECT_THAT(context_.calls, IsEmpty());
  auto verifying = BasicCefWindow::Open<ConnectWindow>(nullptr, context_);
  // After ShowVerify, closing the window calls StopValidateCheck once.
  verifying->ShowVerify();
  verifying->browser()->CloseBrowser();
  Step();
  EXPECT_THAT(context_.calls, ElementsAre("StopValidateCheck"));
}

TEST_F(PageWindowTest, ThePluginAndStatusWindowsActOnLoadAndClose) {
  auto plugins = BasicCefWindow::Open<PluginWindow>(nullptr, context_);
  // A finished load of the plugin page marks the versions as seen, and closing the window calls
  // OnTrayClick, in that order.
  runtime_->FinishLoad(*plugins->browser());
  plugins->browser()->CloseBrowser();
  Step();
  EXPECT_THAT(context_.calls, ElementsAre("MarkVersionsSeen", "OnTrayClick"));

  auto status = BasicCefWindow::Open<StatusWindow>(nullptr, context_);
  // A finished load of the status page runs loadBundles first. Each later status call becomes one
  // script, with its bundle id written as an escaped string literal.
  runtime_->FinishLoad(*status->browser());
  status->OnUploadProgress(L"b-1", 3);
  status->OnProgressError(L"b-2");
  status->OnUploadFinished();
  // A bundle id is a page's text: it stays inside its string.
  status->OnProgressError(L"\" ); steal(); ( \"");
  EXPECT_THAT(
      Scripts(status),
      ElementsAre(L"share_status.loadBundles();", L"share_status.onUploadProgress( \"b-1\", 3 );",
                  L"share_status.onProgressError( \"b-2\" );", L"share_status.onUploadFinished();",
                  L"share_status.onProgressError( \"\\\" ); steal(); ( \\\"\" );"));
}

TEST(SupportFormTest, TheFormGainsTheClientsTagsAndLosesItsOwnFields) {
  // The environment variable chosen below tells RewriteSupportForm which Windows version to
  // report.
  Testing::TempEnvironment env;
  struct Case {
    const char* windows;
    std::string body;
    std::string sent;
  };
  // A client tag and the Windows name are appended to set_tags, with a plus sign standing for each
  // space. set_tags is matched regardless of case and keeps its own spelling. client and
  // submitted_from fields are removed. Version 5.0 adds no Windows name. The last case drops empty
  // pairs, writes a==b as a=b and gives a key with no value a trailing equals sign.
  const Case cases[] = {
      {"6.1.7601", "name=Ann&set_tags=help&client=x",
       "name=Ann&set_tags=help+win-client-0.73.886%20+Windows7"},
      {"6.0.6002", "SET_TAGS=a&Submitted_From=web&b=c",
       "SET_TAGS=a+win-client-0.73.886%20+WindowsVista&b=c"},
      {"5.1.2600", "set_tags=x", "set_tags=x+win-client-0.73.886%20+WindowsXP"},
      {"5.0.2195", "set_tags=x", "set_tags=x+win-client-0.73.886%20"},
      {"6.1.7601", "&&a==b&&last", "a=b&last="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    env.Set("QUILLBEACON_WINDOWS_VERSION", c.windows);
    EXPECT_EQ(RewriteSupportForm(c.body), c.sent);
  }
}

TEST_F(PageWindowTest, TheSupportWindowRewritesWhatItPosts) {
  auto support = BasicCefWindow::Open<ZenDeskWindow>(nullptr, context_);
  BrowserRequest request;
  request.method = L"POST";
  request.url = L"https://support.example/tickets";
  // The support window's POST body leaves as RewriteSupportForm produced it, the same result as
  // the first form case.
  request.post_data = {"name=Ann&set_tags=help&client=x"};
  EXPECT_EQ(runtime_->SendRequest(*support->browser(), request).post_data,
            std::vector<std::string>{"name=Ann&set_tags=help+win-client-0.73.886%20+Windows7"});
}

TEST_F(PageWindowTest, AnImportSitePopupSignsInFirstAndWaitsOnSubmittedForms) {
  auto opener = BasicCefWindow::Open<AboutWindow>(nullptr, context_);
  std::shared_ptr<BrowserHost> browser = runtime_->OpenPopup(
      *opener->browser(), L"https://service.example:8443/import/yahoo", L"service-oath");
  auto popup = std::dynamic_pointer_cast<ImportSiteWindow>(opener->open_popup().lock());
  ASSERT_NE(popup, nullptr);
  // The site key is the path segment after /import/ in the address the popup was opened with.
  EXPECT_EQ(popup->site_key(), L"yahoo");
  Step();
  // After one loop pass the popup has been sent through BrowserSessionUrl, which is given the
  // original import address as its target, so the site opens signed in.
  EXPECT_EQ(runtime_->PageUrl(*browser),
            L"https://service.example:8443/session?al=t0ken&to=https://service.example:8443/import/"
            L"yahoo");

  BrowserRequest form;
  form.url = L"https://login.example/submit";
  // A submitted form disables the child web view until its page has loaded, and the finished load
  // then runs the page's AutoSizeWindow.
  runtime_->Browse(*browser, form, NAVTYPE_FORMSUBMITTED);
  HWND web_view = GetWindow(static_cast<HWND>(browser->GetWindowHandle()), GW_CHILD);
  EXPECT_FALSE(IsWindowEnabled(web_view));
  runtime_->FinishLoad(*browser);
  EXPECT_TRUE(IsWindowEnabled(web_view));
  EXPECT_THAT(runtime_->Scripts(*browser), ElementsAre(L"qb.AutoSizeWindow()"));

  // The site's start page sends the window back to where it was opened for.
  BrowserRequest start;
  start.url = L"http://www.yahoo.com/";
  // Navigating to the site's start page sends the popup back to the import address it was opened
  // for.
  runtime_->Browse(*browser, start, NAVTYPE_OTHER);
  Step();
  EXPECT_EQ(runtime_->PageUrl(*browser), L"https://service.example:8443/import/yahoo");
}

// The address that opens the site signed in carries the user's token in its query.
TEST_F(PageWindowTest, APageOpenedSignedInIsLoggedWithoutItsToken) {
  Testing::LogCapture log;
  auto opener = BasicCefWindow::Open<AboutWindow>(nullptr, context_);
  std::shared_ptr<BrowserHost> browser = runtime_->OpenPopup(
      *opener->browser(), L"https://service.example:8443/import/yahoo", L"service-oath");
  Step();
  runtime_->FinishLoad(*browser);
  // The logged address leaves out the query, so the sign-in token in it never appears in the log.
  EXPECT_TRUE(log.Contains("msecs to open 'https://service.example:8443/session' window"));
  EXPECT_FALSE(log.Contains("t0ken"));
}

TEST_F(PageWindowTest, OnlyTheFirstNavigationOfTheServicesSignInCarriesTheClientId) {
  auto opener = BasicCefWindow::Open<AboutWindow>(nullptr, context_);
  std::shared_ptr<BrowserHost> browser = runtime_->OpenPopup(
      *opener->browser(), L"https://service.example:8443/auth", L"authenticate-service-oath");
  Step();
  BrowserRequest next;
  next.url = L"https://service.example:8443/next";
  runtime_->Browse(*browser, next, NAVTYPE_LINKCLICKED);
  // The runtime records every navigation the popup made, in order, with its headers.
  const std::vector<BrowserRequest> navigations = runtime_->Navigations(*browser);
  ASSERT_EQ(navigations.size(), 2u);
  EXPECT_EQ(navigations[0].url, L"https://service.example:8443/auth");
  using Headers = std::vector<std::pair<std::wstring, std::wstring>>;
  EXPECT_EQ(navigations[0].headers,
            (Headers{{L"X-Quillbeacon-User", L"{ \"client_id\":\"c-ü-1\"}"}}));
  EXPECT_THAT(navigations[1].headers, IsEmpty());
}

TEST_F(PageWindowTest, TheDeveloperToolsPageBecomesItsOwnWindowWithTheRuntimesMenu) {
  auto opener = BasicCefWindow::Open<AboutWindow>(nullptr, context_);
  std::shared_ptr<BrowserHost> browser = runtime_->OpenPopup(
      *opener->browser(), L"file:///OPT/qüillbeacon//resources\\inspector/devtools.html", L"");
  // For the tools page the runtime's own menu is allowed to show, and the opener keeps no wrapper
  // for the popup.
  EXPECT_EQ(runtime_->ShowMenu(*browser, {0, 0, 0, 0}), RV_CONTINUE);
  EXPECT_EQ(opener->open_popup().lock(), nullptr);
}

}  // namespace
}  // namespace Quillbeacon
