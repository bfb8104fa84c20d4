// The send window (PixparcelWindow.cpp) on the in-process runtime: what reaches its page, in which
// order, from the companion programs, drops and the controller, before and after the page has
// loaded.
#include "Quillbeacon/UserExperience/PixparcelWindow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Helpers/LogCapture.h"
#include "Helpers/MessagePump.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Text.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/Com.h"
#include "PageWindowFixture.h"
#include "Platform/InProcessBrowser/InProcessBrowser.h"
#include "Platform/Shell/DragDrop.h"
#include "Platform/Windowing/Input.h"
#include "Platform/Windowing/WindowTree.h"
#include "Quillbeacon/Application.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/Environment/Environment.h"
#include "Quillbeacon/InternetMonitor.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using namespace Platform;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The JSON text a page call hands the page: between the call's quotes, unescaped.
std::wstring CallArgument(const std::wstring& script) {
  // A page call has the shape name( JSON.parse( "..." ) ); the first "( \"" and the last "\" )"
  // bound the quoted JSON text, and +3 skips past the opening marker.
  const std::size_t open = script.find(L"( \"");
  const std::size_t close = script.rfind(L"\" )");
  std::wstring text;
  for (std::size_t i = open + 3; i < close; ++i) {
    // Each backslash is dropped and the character after it is kept as it is, undoing one level of
    // escaping. For example, \" becomes " and \\\" becomes \", which stays a JSON escape inside
    // the text.
    if (script[i] == L'\\')
      ++i;
    text += script[i];
  }
  return text;
}

// Returns bundle text, not an object, because the window and the queue take strings. The photo
// GUIDs look like "p0-b-1" and are unique across bundles with different GUIDs.
std::wstring Bundle(const std::wstring& guid, const std::wstring& plugin,
                    const std::vector<std::wstring>& urls) {
  json::Object bundle;
  bundle[L"bundle_guid"] = guid;
  bundle[L"plugin"] = plugin;
  json::Array photos;
  for (const std::wstring& url : urls) {
    json::Object photo;
    photo[L"photo_guid"] = L"p" + std::to_wstring(photos.Size()) + L"-" + guid;
    photo[L"url"] = url;
    photos.Insert(photo);
  }
  bundle[L"photos"] = photos;
  return json::ToString(bundle);
}

std::vector<std::wstring> PhotoUrls(const json::Object& bundle) {
  std::vector<std::wstring> urls;
  const json::Array photos = bundle[L"photos"].AsArray();
  for (std::size_t i = 0; i < photos.Size(); ++i)
    urls.push_back(photos[i][L"url"].AsString());
  return urls;
}

// The in-process runtime records every script a window runs. The window's bundle and group queues
// are static and outlive windows, so the destructor empties them before shutting the browser down;
// otherwise they would carry into the next test.
class PixparcelWindowTest : public ::testing::Test {
 protected:
  PixparcelWindowTest() {
    context_.service_url = L"https://service.example/api";
    context_.program_folder = "/opt/Quillbeacon";
    runtime_ = std::make_shared<InProcessBrowserRuntime>();
    BrowserInitialize(runtime_);
    Testing::WriteFile(folder_ / ToPath(L"Été 夏.jpg"), "jpeg");
    Testing::WriteFile(folder_ / ToPath(L"Zoë.png"), "png");
    Testing::WriteFile(folder_ / ToPath(L"レシピ.txt"), "text");
    fs::create_symlink(ToPath(L"Été 夏.jpg"), folder_ / ToPath(L"lien vers été.jpg"));
    // "broken.jpg" points at a file that never exists, so resolving it fails.
    fs::create_symlink("gone.jpg", folder_ / "broken.jpg");
  }
  // The queues are cleared first, while the runtime they might touch is still initialised.
  ~PixparcelWindowTest() override {
    PixparcelWindow::ClearQueuedBundles();
    PixparcelWindow::ClearQueuedGroups();
    BrowserShutdown();
  }

  std::shared_ptr<PixparcelWindow> Open(SendWindowMode mode = kSendBundle) {
    return BasicCefWindow::Open<PixparcelWindow>(nullptr, context_, context_, mode);
  }
  std::wstring Path(const std::wstring& name) { return FromPath(folder_.path()) + L"/" + name; }
  std::wstring Url(const std::wstring& name) { return L"file://" + Path(name); }
  std::vector<std::wstring> Scripts(const PixparcelWindow& window) {
    return runtime_->Scripts(*window.browser());
  }
  // FinishLoad simulates the page load. Until it is called, the tests expect calls meant for the
  // page to be held back or dropped.
  void Load(const PixparcelWindow& window) { runtime_->FinishLoad(*window.browser()); }

  Testing::TempFolder folder_;
  Win32::CoInit com_{COINIT_APARTMENTTHREADED};
  Testing::SendWindowTestContext context_;
  std::shared_ptr<InProcessBrowserRuntime> runtime_;
};

// Each mode adds its own query to the same page. Every window's top-left corner lands on the
// cursor and has a caption, a system menu and a minimise box.
TEST_F(PixparcelWindowTest, EachModeOpensItsPageWhereThePointerIs) {
  const std::pair<SendWindowMode, std::wstring> cases[] = {
      {kSendBundle, L"http://client/send_bundle.htm"},
      {kSendEmpty, L"http://client/send_bundle.htm?mode=empty"},
      {kSendAppTour, L"http://client/send_bundle.htm?mode=apptour"},
      {kSendSettings, L"http://client/send_bundle.htm?mode=settings"},
      {kSendHistory, L"http://client/send_bundle.htm?mode=history"},
      {kSendPlugins, L"http://client/send_bundle.htm?mode=plugins"},
  };
  // The cursor is set once before the loop, so every window in the loop is expected at 321,123.
  SetCursorPos(321, 123);
  for (const auto& [mode, url] : cases) {
    SCOPED_TRACE(ToUtf8(url));
    auto window = Open(mode);
    EXPECT_EQ(runtime_->PageUrl(*window->browser()), url);
    const auto handle = static_cast<HWND>(window->browser()->GetWindowHandle());
    RECT rect{};
    ASSERT_TRUE(GetWindowRect(handle, &rect));
    EXPECT_EQ(rect.left, 321);
    EXPECT_EQ(rect.top, 123);
    // The mask checks only that all three style bits are set and ignores any others.
    EXPECT_EQ(GetWindowStyle(handle) & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX),
              WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
    EXPECT_TRUE(window->context_menu_enabled());
  }
}

// Arrivals before the load are one queued bundle, then a bundle, a group and Init on the unloaded
// window. Both bundles sit in the static queue, so two bundles and one group are waiting.
TEST_F(PixparcelWindowTest, WhatArrivesBeforeTheLoadIsReplayedInOrderWithTheBundlesMerged) {
  PixparcelWindow::QueueBundle(
      Bundle(L"b-1", L"Outlook", {L"http://a/1.jpg", L"http://a/2.jpg", L"http://a/3.jpg"}));
  auto window = Open();
  window->AddToBundle(Bundle(L"b-2", L"Pixparcel", {L"http://b/4.jpg", L"http://b/5.jpg"}));
  window->AddGroup(L"{\"group\":\"Fré \\\"Ami\\\"\"}");
  window->Init();
  window->HandleError(L"p-9", L"/home/ann/x.jpg", L"too_big");  // dropped: nothing shows it
  EXPECT_THAT(Scripts(*window), IsEmpty());
  EXPECT_THAT(PixparcelWindow::queued_bundles(), SizeIs(2));
  EXPECT_THAT(PixparcelWindow::queued_groups(), SizeIs(1));

  Load(*window);
  const std::vector<std::wstring> scripts = Scripts(*window);
  // The four scripts are show, init, one merged bundle and the group; the two bundles arrive as a
  // single call.
  ASSERT_THAT(scripts, SizeIs(4));
  EXPECT_EQ(scripts[0], L"qb_show_window();");
  EXPECT_EQ(scripts[1], L"beacon.init(true)");
  EXPECT_TRUE(scripts[2].starts_with(L"qb_add_to_bundle( JSON.parse( \""));
  EXPECT_TRUE(scripts[2].ends_with(L"\" ) );"));
  // The merged bundle keeps the first bundle's GUID and plugin and appends the photos in arrival
  // order, 3 + 2 = 5.
  const json::Object merged = json::Parse(CallArgument(scripts[2]));
  EXPECT_EQ(merged[L"bundle_guid"].AsString(), L"b-1");
  EXPECT_EQ(merged[L"plugin"].AsString(), L"Outlook");
  EXPECT_THAT(PhotoUrls(merged),
              ElementsAre(L"http://a/1.jpg", L"http://a/2.jpg", L"http://a/3.jpg",
                          L"http://b/4.jpg", L"http://b/5.jpg"));
  // The group text's own \" is escaped once more for the JavaScript string, so each of its quotes
  // appears as \\\" inside the call.
  EXPECT_EQ(scripts[3],
            L"qb_create_group( JSON.parse( \"{\\\"group\\\":\\\"Fré "
            L"\\\\\\\"Ami\\\\\\\"\\\"}\" ) );");
  EXPECT_THAT(PixparcelWindow::queued_bundles(), IsEmpty());
  EXPECT_THAT(PixparcelWindow::queued_groups(), IsEmpty());
  EXPECT_TRUE(IsWindowVisible(static_cast<HWND>(window->browser()->GetWindowHandle())));
}

// A window closed before its page loads leaves the queue alone. The next loaded window then gets
// three scripts: show, the bundle and the group.
TEST_F(PixparcelWindowTest, TheQueuesOutliveWindowsUntilEmptied) {
  PixparcelWindow::QueueBundle(Bundle(L"b-1", L"Pixparcel", {L"http://a/1.jpg"}));
  PixparcelWindow::QueueGroup(L"{\"group\":1}");
  {
    auto closed = Open();
    closed->browser()->CloseBrowser();
    // The close only takes effect once the runtime's message loop has processed it.
    runtime_->DoMessageLoopWork();
  }
  EXPECT_THAT(PixparcelWindow::queued_bundles(), SizeIs(1));
  auto window = Open();
  Load(*window);
  EXPECT_THAT(Scripts(*window), SizeIs(3));

  PixparcelWindow::QueueBundle(Bundle(L"b-2", L"Pixparcel", {L"http://a/2.jpg"}));
  PixparcelWindow::QueueGroup(L"{\"group\":2}");
  // Clearing the queues after queueing means the next window gets only the show call.
  PixparcelWindow::ClearQueuedBundles();
  PixparcelWindow::ClearQueuedGroups();
  auto next = Open();
  Load(*next);
  EXPECT_THAT(Scripts(*next), ElementsAre(L"qb_show_window();"));
}

// Of the four queued texts, the first is cut off and fails to parse, the third is an array and not
// a bundle, and the fourth has "photos" that is not a list. Only b-2 reaches the page.
TEST_F(PixparcelWindowTest, AnInvalidBundleTextIsLoggedAndDropped) {
  Testing::LogCapture log;
  PixparcelWindow::QueueBundle(L"{\"bundle_guid\": ");
  PixparcelWindow::QueueBundle(Bundle(L"b-2", L"Pixparcel", {L"http://a/2.jpg"}));
  PixparcelWindow::QueueBundle(L"[1, 2]");
  // Valid text that is no bundle: "photos" that is not a list adds nothing.
  PixparcelWindow::QueueBundle(L"{\"bundle_guid\":\"b-3\",\"photos\":{}}");
  auto window = Open();
  Load(*window);
  EXPECT_TRUE(log.Contains("json::Parse error"));
  EXPECT_TRUE(log.Contains("A queued bundle was dropped"));
  const std::vector<std::wstring> scripts = Scripts(*window);
  // The two scripts are the show call and b-2's bundle.
  ASSERT_THAT(scripts, SizeIs(2));
  EXPECT_EQ(json::Parse(CallArgument(scripts[1]))[L"bundle_guid"].AsString(), L"b-2");

  // A direct call with bad text throws instead of logging, and it adds no script.
  EXPECT_THROW(window->AddToBundle(L"not json"), json::ParseException);
  EXPECT_THAT(Scripts(*window), SizeIs(2));
  // Before its page has loaded, a window refuses it as well, rather than queue it.
  auto loading = Open();
  EXPECT_THROW(loading->AddToBundle(L"{\"photos\": "), json::ParseException);
  EXPECT_THAT(PixparcelWindow::queued_bundles(), IsEmpty());
}

// The checks run before the page sees the bundle: the link is resolved, broken.jpg is reported as
// invalid and レシピ.txt as unsupported. Both errors reach the page before the remaining three
// photos.
TEST_F(PixparcelWindowTest, ChecksReportToThePageAndThePageGetsWhatIsLeft) {
  auto window = Open();
  Load(*window);
  window->AddToBundle(Bundle(L"b-1", L"Pixparcel",
                             {Url(L"lien vers été.jpg"), Url(L"broken.jpg"), Url(L"レシピ.txt"),
                              Url(L"Zoë.png"), L"http://example.com/a.exe"}));
  const std::vector<std::wstring> scripts = Scripts(*window);
  ASSERT_THAT(scripts, SizeIs(4));
  // file_name is only the last path component of the URL.
  EXPECT_EQ(scripts[1],
            L"qb_handle_error( JSON.parse( \"{\\\"file_name\\\":\\\"broken.jpg\\\","
            L"\\\"type\\\":\\\"invalid\\\"}\" ) );");
  EXPECT_EQ(scripts[2],
            L"qb_handle_error( JSON.parse( \"{\\\"file_name\\\":\\\"レシピ.txt\\\","
            L"\\\"type\\\":\\\"unsupported\\\"}\" ) );");
  const json::Object bundle = json::Parse(CallArgument(scripts[3]));
  EXPECT_THAT(PhotoUrls(bundle),
              ElementsAre(Url(L"Été 夏.jpg"), Url(L"Zoë.png"), L"http://example.com/a.exe"));
}

// Photos or a group arriving at a window behind another bring it to the front; what merely
// waits for the page does not.
TEST_F(PixparcelWindowTest, WhatArrivesBringsTheWindowToTheFront) {
  // "other" is opened but never loaded, and it is left that way through the test.
  auto window = Open();
  Load(*window);
  auto other = Open();
  const auto handle = static_cast<HWND>(window->browser()->GetWindowHandle());
  const auto other_handle = static_cast<HWND>(other->browser()->GetWindowHandle());
  const std::function<void()> arrivals[] = {
      [&] { window->AddToBundle(Bundle(L"b-1", L"Pixparcel", {L"http://a/1.jpg"})); },
      [&] { window->AddGroup(L"{\"group\":\"Zoë\"}"); },
  };
  for (const auto& arrive : arrivals) {
    // "other" is put in front again on each pass, so each arrival has to bring the window back on
    // its own.
    SetForegroundWindow(other_handle);
    ASSERT_EQ(GetForegroundWindow(), other_handle);
    arrive();
    EXPECT_EQ(GetForegroundWindow(), handle);
  }
  // Because "other" has not loaded, its bundle only waits in the queue and must not pull it to the
  // front.
  SetForegroundWindow(handle);
  other->AddToBundle(Bundle(L"b-2", L"Pixparcel", {L"http://a/2.jpg"}));
  EXPECT_EQ(GetForegroundWindow(), handle);
}

// photo_guid is included only when it is not empty. file_name is the last component of either a
// file URL or a plain path, and its quotes are escaped twice, once for JSON and once for the
// script string.
TEST_F(PixparcelWindowTest, ErrorsNameTheFileAndThePhotoWhenThereIsOne) {
  auto window = Open();
  Load(*window);
  window->HandleError(L"p-1", L"file:///home/ann/Été/夏.jpg", L"too_big");
  window->HandleError(L"", L"/home/ann/a \"b\".jpg", L"unsupported");
  EXPECT_THAT(Scripts(*window),
              ElementsAre(L"qb_show_window();",
                          L"qb_handle_error( JSON.parse( \"{\\\"photo_guid\\\":\\\"p-1\\\","
                          L"\\\"file_name\\\":\\\"夏.jpg\\\",\\\"type\\\":\\\"too_big\\\"}\" ) );",
                          L"qb_handle_error( JSON.parse( \"{\\\"file_name\\\":\\\"a "
                          L"\\\\\\\"b\\\\\\\".jpg\\\",\\\"type\\\":\\\"unsupported\\\"}\" ) );"));
}

// After the load, each call becomes one script at once, in call order.
TEST_F(PixparcelWindowTest, PageCallsAfterTheLoadGoStraightToThePage) {
  auto window = Open();
  Load(*window);
  window->Init();
  window->ShowHistory();
  window->ShowGeneralSettings();
  window->ShowPluginSettings();
  window->ShowTips();
  window->AddGroup(L"{\"id\":\"g\"}");
  EXPECT_THAT(Scripts(*window),
              ElementsAre(L"qb_show_window();", L"beacon.init(true)", L"beacon.showHistory()",
                          L"beacon.showSettings('general','')",
                          L"beacon.showSettings('plugins','')", L"beacon.showTips()",
                          L"qb_create_group( JSON.parse( \"{\\\"id\\\":\\\"g\\\"}\" ) );"));
  // A native call from the page, "showStatus", ends up counted in the test context.
  EXPECT_TRUE(runtime_->CallNative(*window->browser(), L"showStatus", {}).succeeded);
  EXPECT_EQ(context_.status_shown, 1);
}

// A drop is added whole when at least one name has a supported extension, and the checks then
// report the rest. A drop with none is only logged.
TEST_F(PixparcelWindowTest, DropsOfFilesWithASupportedOneAreAddedWhole) {
  Testing::LogCapture log;
  auto window = Open();
  // Before the load the window takes no drop.
  EXPECT_EQ(runtime_->DropFiles(*window->browser(), {Path(L"Été 夏.jpg")}), RV_CONTINUE);
  Load(*window);

  // notes.txt does not exist; the decision rests on the names alone.
  runtime_->DropFiles(*window->browser(), {Path(L"レシピ.txt"), Path(L"notes.txt")});
  EXPECT_TRUE(log.Contains("No supported file names found."));
  EXPECT_THAT(Scripts(*window), SizeIs(1));

  // The doubled slash still gives the single-slash URL checked below.
  runtime_->DropFiles(*window->browser(),
                      {Path(L"レシピ.txt"), FromPath(folder_.path()) + L"//Été 夏.jpg"});
  EXPECT_TRUE(log.Contains("Found a supported extension."));
  EXPECT_TRUE(log.Contains("Adding \"" + ToUtf8(Path(L"レシピ.txt")) + "\" to the bundle."));
  EXPECT_TRUE(log.Contains("2 photos added."));
  const std::vector<std::wstring> scripts = Scripts(*window);
  ASSERT_THAT(scripts, SizeIs(3));
  EXPECT_EQ(scripts[1],
            L"qb_handle_error( JSON.parse( \"{\\\"file_name\\\":\\\"レシピ.txt\\\","
            L"\\\"type\\\":\\\"unsupported\\\"}\" ) );");
  // Dropped files get a new bundle with fresh GUIDs and the plugin "DragDrop"; the .txt file is
  // removed by the checks, not by the drop.
  const json::Object bundle = json::Parse(CallArgument(scripts[2]));
  EXPECT_TRUE(IsGuidText(bundle[L"bundle_guid"].AsString()));
  EXPECT_EQ(bundle[L"plugin"].AsString(), L"DragDrop");
  EXPECT_THAT(PhotoUrls(bundle), ElementsAre(Url(L"Été 夏.jpg")));
  EXPECT_TRUE(IsGuidText(bundle[L"photos"][0][L"photo_guid"].AsString()));

  // A page from elsewhere in the window takes no drop.
  BrowserRequest elsewhere;
  elsewhere.url = L"http://example.com/";
  // Once the window has navigated away from the send page, drops go back to RV_CONTINUE and add no
  // script.
  runtime_->Browse(*window->browser(), elsewhere, NAVTYPE_LINKCLICKED);
  ASSERT_EQ(runtime_->PageUrl(*window->browser()), L"http://example.com/");
  EXPECT_EQ(runtime_->DropFiles(*window->browser(), {Path(L"Zoë.png")}), RV_CONTINUE);
  EXPECT_THAT(Scripts(*window), SizeIs(3));
}

TEST_F(PixparcelWindowTest, ADragFromAnotherProgramReachesTheLoadedWindow) {
  auto window = Open();
  const auto handle = static_cast<HWND>(window->browser()->GetWindowHandle());
  // Someone registered first: the window takes the registration over.
  DropTarget other;
  // The window is expected to take over this earlier registration when it loads.
  other.Register(handle);
  Load(*window);

  IDataObject* data = CreateFileDataObject({Path(L"Zoë.png")});
  {
    DragSession drag(data, DROPEFFECT_COPY | DROPEFFECT_MOVE);
    // The source offers copy or move, and the window accepts copy.
    EXPECT_EQ(drag.Enter(handle, 0, POINTL{5, 5}), DROPEFFECT_COPY);
    EXPECT_EQ(drag.Drop(0, POINTL{5, 5}), DROPEFFECT_COPY);
  }
  // The data object is released only after the drag session scope has ended.
  data->Release();
  const std::vector<std::wstring> scripts = Scripts(*window);
  ASSERT_THAT(scripts, SizeIs(2));
  EXPECT_THAT(PhotoUrls(json::Parse(CallArgument(scripts[1]))), ElementsAre(Url(L"Zoë.png")));

  window->browser()->CloseBrowser();
  runtime_->DoMessageLoopWork();
  // The window let its registration go.
  EXPECT_NE(RevokeDragDrop(handle), S_OK);
}

// The fake service answers with a user object while up_ is true and with a 500 otherwise.
// service.ini points the program folder at the fake service's local port, and both proxy variables
// are set to "*" so the requests go straight to it.
class SignedInSendWindowTest : public PixparcelWindowTest {
 protected:
  SignedInSendWindowTest() {
    environment_.Set("no_proxy", "*");
    environment_.Set("NO_PROXY", "*");
    service_.SetHandler([this](const Testing::RecordedRequest&) {
      return up_ ? Testing::FakeAnswer().WithBody("{\"user\":{}}")
                 : Testing::FakeAnswer().WithStatus(500).WithBody("down");
    });
    Testing::WriteFile(program_ / "service.ini",
                       "127.0.0.1 " + std::to_string(service_.port()) + " clear");
  }

  Testing::TempEnvironment environment_;
  Testing::FakeWebService service_;
  Testing::TempFolder program_;
  // up_ is atomic because the service's handler reads it while the test body changes it.
  std::atomic<bool> up_{false};
  Dispatch dispatch_;
};

// The photo arrives through a link, and the cached file holds the target's bytes, "jpeg". The
// window is closed and the message loop run before the session is released.
TEST_F(SignedInSendWindowTest, ThePhotosGoToTheUsersImageCache) {
  const Environment environment{std::make_shared<Configuration>(program_.path())};
  json::Object user;
  user[L"email"] = L"ann@example.com";
  user[L"token"] = L"t";
  user[L"auto_login_token"] = L"al";
  user[L"name"] = L"Ann";
  json::Object book;
  book[L"uri"] = service_.Url(L"/api/address_book");
  user[L"address_book"] = book;
  context_.session = std::make_shared<UserSession>(user, dispatch_, environment);
  auto window = Open();
  Load(*window);
  const std::wstring photo = L"0b6f1c1e-1111-4a4a-9a9a-000000000001";
  window->AddToBundle(
      L"{\"bundle_guid\":\"0b6f1c1e-1111-4a4a-9a9a-0000000000b1\","
      L"\"plugin\":\"Pixparcel\",\"photos\":[{\"photo_guid\":\"" +
      photo + L"\",\"url\":\"" + Url(L"lien vers été.jpg") + L"\"}]}");
  const std::wstring cached = context_.session->LoadImage(photo);
  EXPECT_EQ(Testing::ReadFile(ToPath(cached)), "jpeg");
  window->browser()->CloseBrowser();
  runtime_->DoMessageLoopWork();
  context_.session.reset();
}

// Two monitorInternet calls register a single observer. When the check finds the service up, the
// page gets handleReconnected() and the observer is removed.
TEST_F(SignedInSendWindowTest, TheConnectionWatchIsAskedForOnceAndEndsWithTheWindow) {
  InternetMonitor monitor(
      dispatch_, [] { return nullptr; }, service_.BaseUrl(), Environment::Default(),
      [](AddressChangeCallback) { return std::make_unique<AddressChangeWatcher>(); });
  context_.monitor = &monitor;
  auto window = Open();
  Load(*window);
  EXPECT_TRUE(runtime_->CallNative(*window->browser(), L"monitorInternet", {}).succeeded);
  EXPECT_TRUE(runtime_->CallNative(*window->browser(), L"monitorInternet", {1}).succeeded);
  EXPECT_EQ(monitor.observer_count(), 1u);
  EXPECT_TRUE(monitor.running());

  up_ = true;
  monitor.CheckNow();
  // The reconnect result arrives asynchronously, so messages are pumped until the second script
  // appears.
  ASSERT_TRUE(Testing::PumpUntil([&] { return Scripts(*window).size() == 2; }));
  EXPECT_EQ(Scripts(*window)[1], L"handleReconnected()");
  EXPECT_EQ(monitor.observer_count(), 0u);
  ASSERT_TRUE(Testing::PumpUntil([&] { return !monitor.checking(); }));

  // A second watch, and the window closes while it is on.
  up_ = false;
  EXPECT_TRUE(runtime_->CallNative(*window->browser(), L"monitorInternet", {}).succeeded);
  EXPECT_EQ(monitor.observer_count(), 1u);
  // The host is kept so its scripts can still be read after the window closes; closing removes the
  // second observer without adding a script.
  const std::shared_ptr<BrowserHost> host = window->browser();
  host->CloseBrowser();
  runtime_->DoMessageLoopWork();
  EXPECT_EQ(monitor.observer_count(), 0u);
  EXPECT_THAT(runtime_->Scripts(*host), SizeIs(2));
}

}  // namespace
}  // namespace Quillbeacon
