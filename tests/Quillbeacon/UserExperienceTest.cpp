// The user-experience controller inside the application, on the in-process page engine, against
// the fake web service: its start, the windows it opens for each command and state, the data of
// the companion programs in each state, and the end of the program.
#include "Quillbeacon/UserExperience.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/MessagePump.h"
#include "Helpers/MsiPackage.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "LibPlugin/PluginCommon.h"
#include "LibWin32/RegistryKey.h"
#include "Platform/InProcessBrowser/InProcessBrowser.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Windowing/WindowTree.h"
#include "Quillbeacon/Application.h"
#include "Quillbeacon/PluginInstall.h"
#include "Quillbeacon/Service.h"
#include "Quillbeacon/UserData/PreferencesTable.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Quillbeacon/UserExperience/PageEngine.h"
#include "Quillbeacon/UserExperience/PageWindows.h"
#include "Servers/FakeAccounts.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

using Platform::InProcessBrowserRuntime;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Testing::PumpMessages;
using Testing::PumpUntil;

constexpr const char* kEmail = "zoë@example.com";
constexpr const char* kToken = "t0k3n-写真";

// A bundle as the send-photos helper sends it, one photo.
std::wstring BundleText(const std::wstring& name) {
  return L"{\"bundle_guid\":\"6f9619ff-8b86-4011-b42d-00c04fc964ff\",\"photos\":[{\"photo_guid\":"
         L"\"7a9619ff-8b86-4011-b42d-00c04fc964ff\",\"url\":\"file:///home/zoë/" +
         name + L"\"}],\"plugin\":\"nautilus\"}";
}

class UserExperienceTest : public testing::Test {
 protected:
  UserExperienceTest() {
    environment_.Set("no_proxy", "*");
    environment_.Set("NO_PROXY", "*");
    Testing::WriteFile(program_ / "service.ini",
                       "127.0.0.1 " + std::to_string(service_.port()) + " clear\n");
    accounts_.Add(kEmail, kToken);
    service_.SetHandler(std::ref(accounts_));
    PixparcelWindow::ClearQueuedBundles();
    PixparcelWindow::ClearQueuedGroups();
  }
  ~UserExperienceTest() override {
    application_.reset();
    service_.SetHandler(nullptr);
    PixparcelWindow::ClearQueuedBundles();
    PixparcelWindow::ClearQueuedGroups();
  }

  // The application on the in-process engine; signed in with stored credentials when asked.
  void StartApplication(bool stored_credentials) {
    if (stored_credentials)
      Config::SaveCredentials(FromUtf8(kEmail), FromUtf8(kToken));
    application_.emplace(program_environment_,
                         [this](const Environment&) -> std::shared_ptr<Platform::BrowserRuntime> {
                           ++runtimes_made_;
                           return runtime_;
                         });
  }
  void SignIn() {
    StartApplication(true);
    ASSERT_TRUE(PumpUntil([&] { return ux().authorised(); }));
  }
  UserExperience& ux() { return *application_->user_experience(); }

  std::wstring Url(const std::shared_ptr<BasicCefWindow>& window) {
    return runtime_->PageUrl(*window->browser());
  }
  std::vector<std::wstring> Scripts(const std::shared_ptr<BasicCefWindow>& window) {
    return runtime_->Scripts(*window->browser());
  }
  Platform::LRESULT Send(std::uintptr_t kind, const std::wstring& text) {
    const std::string bytes = ToUtf16Le(text);
    Platform::COPYDATASTRUCT data;
    data.dwData = kind;
    data.cbData = static_cast<Platform::DWORD>(bytes.size());
    data.lpData = bytes.data();
    return Platform::SendMessageW(application_->dispatch().window(), Platform::WM_COPYDATA, 0,
                                  reinterpret_cast<Platform::LPARAM>(&data));
  }
  // The window's page has loaded: what waited for it runs.
  void Load(const std::shared_ptr<BasicCefWindow>& window) {
    runtime_->FinishLoad(*window->browser());
  }
  // Closes the window as its user would, and lets the engine tell.
  void CloseByUser(const std::shared_ptr<BasicCefWindow>& window) {
    window->browser()->CloseBrowser();
    runtime_->DoMessageLoopWork();
  }

  // Asks for the open window again, first while another program's window is in front of it,
  // then also with the window minimised: each time the same window comes back restored, as
  // the foreground window and above the other.
  void ExpectAskingAgainBringsItBack(void (UserExperience::*command)(),
                                     const std::function<std::shared_ptr<BasicCefWindow>()>& slot) {
    const std::shared_ptr<BasicCefWindow> window = slot();
    ASSERT_NE(window, nullptr);
    Load(window);
    const auto handle = static_cast<Platform::HWND>(window->browser()->GetWindowHandle());
    Platform::RECT rect;
    ASSERT_TRUE(Platform::GetWindowRect(handle, &rect));
    const Platform::POINT middle{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
    const auto in_front = [&] {
      return Platform::GetAncestor(Platform::WindowFromPoint(middle), Platform::GA_ROOT);
    };
    Platform::RegisterClassW(L"AnotherProgram", 0);
    Platform::HWND other =
        Platform::CreateWindowExW(0, L"AnotherProgram", L"Ein anderes Programm 别的程序",
                                  Platform::WS_CAPTION | Platform::WS_VISIBLE, rect.left, rect.top,
                                  rect.right - rect.left, rect.bottom - rect.top, nullptr,
                                  [](Platform::HWND w, Platform::UINT message,
                                     Platform::WPARAM wParam, Platform::LPARAM lParam) {
                                    return Platform::DefWindowProcW(w, message, wParam, lParam);
                                  });
    ASSERT_NE(other, nullptr);
    const std::unique_ptr<std::remove_pointer_t<Platform::HWND>, bool (*)(Platform::HWND)> gone(
        other, Platform::DestroyWindow);
    for (const bool minimised : {false, true}) {
      SCOPED_TRACE(minimised ? "minimised" : "behind another window");
      Platform::BringWindowToTop(other);
      ASSERT_TRUE(Platform::SetForegroundWindow(other));
      ASSERT_EQ(in_front(), other);
      if (minimised)
        Platform::ShowWindow(handle, Platform::SW_MINIMIZE);
      (ux().*command)();
      EXPECT_EQ(slot(), window);
      EXPECT_FALSE(Platform::IsIconic(handle));
      EXPECT_TRUE(Platform::IsWindowVisible(handle));
      EXPECT_EQ(Platform::GetForegroundWindow(), handle);
      EXPECT_EQ(in_front(), handle);
    }
  }

  Testing::TempEnvironment environment_;
  Testing::TempFolder program_;
  const Environment program_environment_{std::make_shared<Configuration>(program_.path())};
  Testing::LogCapture log_;
  Testing::FakeWebService service_;
  Testing::FakeAccounts accounts_{ToUtf8(service_.BaseUrl())};
  std::shared_ptr<InProcessBrowserRuntime> runtime_ = std::make_shared<InProcessBrowserRuntime>();
  int runtimes_made_ = 0;
  std::optional<Application> application_;
};

TEST_F(UserExperienceTest, TheEngineServesTheProgramsPagesAndScriptExtension) {
  StartApplication(false);
  ASSERT_TRUE(PumpUntil([&] { return Platform::CurrentBrowserRuntime() == runtime_; }));
  EXPECT_TRUE(runtime_->Extensions().count(L"qb"));
  Platform::BrowserRequest request;
  request.url = L"http://client/about.htm";
  const InProcessBrowserRuntime::FetchResult about = runtime_->Fetch(request);
  EXPECT_TRUE(about.served);
  EXPECT_EQ(about.status, 200);
  // The session may end whenever it likes.
  EXPECT_EQ(
      Platform::SendMessageW(application_->dispatch().window(), Platform::WM_QUERYENDSESSION, 0, 0),
      1);
  application_.reset();
  EXPECT_EQ(Platform::CurrentBrowserRuntime(), nullptr);
}

TEST_F(UserExperienceTest, WithoutStoredCredentialsTheSignInWindowOpensAfterTheStart) {
  StartApplication(false);
  // The program is ready once its application is built: the browser starts after that.
  EXPECT_EQ(runtimes_made_, 0);
  EXPECT_EQ(ux().connect_window(), nullptr);  // not at once: 100 ms later
  ASSERT_TRUE(PumpUntil([&] { return ux().connect_window() != nullptr; }));
  EXPECT_EQ(runtimes_made_, 1);
  EXPECT_EQ(Url(ux().connect_window()), L"http://client/connect.htm?type=signin");
  EXPECT_FALSE(ux().authorising());
}

// The plug-in step reads "mode" once and leaves 3 behind; without newer plug-in packages it
// signs in whatever the mode was.
TEST_F(UserExperienceTest, ThePluginModeIsReadOnceAndSetToThree) {
  struct Case {
    std::optional<Platform::DWORD> mode;
  };
  for (const Case& c : {Case{}, Case{0}, Case{1}, Case{2}, Case{7}}) {
    SCOPED_TRACE(c.mode ? std::to_string(*c.mode) : "absent");
    {
      RegistryKey key;
      key.CreateKey(Platform::HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Plugins",
                    Platform::KEY_ALL_ACCESS);
      if (c.mode)
        key.SetDwordValue(L"mode", *c.mode);
    }
    SignIn();
    RegistryKey key;
    key.OpenKey(Platform::HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Plugins", Platform::KEY_READ);
    EXPECT_EQ(key.GetDwordValue(L"mode"), 3u);
    EXPECT_EQ(ux().plugin_window(), nullptr);
    application_.reset();
    Platform::RegDeleteTreeW(Platform::HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Plugins");
  }
}

// The first start after something set "mode" with a plug-in package newer than the installed
// copy: 1 shows the plug-in page instead of signing in, 0 and 2 install silently and sign in.
TEST_F(UserExperienceTest, ThePluginModeWithANewerPackage) {
  const std::filesystem::path packages = PluginPackagesFolder(program_environment_.configuration());
  std::filesystem::create_directories(packages);
  Testing::MsiPackage()
      .Property("PLUGIN_NAME", "firefox")
      .Property("PLUGIN_ELEVATED", "no")
      .Property("ProductName", "Quillbeacon firefox")
      .Property("ProductVersion", "1.2.0")
      .Property("ProductCode", "{6F9619FF-8B86-4011-B42D-00C04FC964FF}")
      .Property("UpgradeCode", "{7A9619FF-8B86-4011-B42D-00C04FC964FF}")
      .HostAlwaysPresent()
      .Build(packages / "firefox.msi");
  const auto set_mode = [](Platform::DWORD mode) {
    RegistryKey key;
    key.CreateKey(Platform::HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Plugins",
                  Platform::KEY_ALL_ACCESS);
    key.SetDwordValue(L"mode", mode);
  };

  set_mode(1);
  StartApplication(true);
  ASSERT_TRUE(PumpUntil([&] { return ux().plugin_window() != nullptr; }));
  EXPECT_EQ(Url(ux().plugin_window()), L"http://client/plugins.htm");
  EXPECT_FALSE(ux().authorising());
  EXPECT_FALSE(ux().authorised());
  // Closing it goes on as a click on the icon: the sign-in page.
  CloseByUser(ux().plugin_window());
  EXPECT_NE(ux().connect_window(), nullptr);
  application_.reset();

  for (Platform::DWORD mode : {0u, 2u}) {
    SCOPED_TRACE(mode);
    set_mode(mode);
    const auto scheduled = [&] {
      const std::vector<std::string> messages = log_.Messages();
      return std::count(messages.begin(), messages.end(),
                        "Scheduling silent plugin install in 5 seconds.");
    };
    const auto before = scheduled();
    SignIn();
    EXPECT_EQ(scheduled(), before + 1);
    EXPECT_EQ(ux().plugin_window(), nullptr);
    application_.reset();
  }
}

// The first sign-in on this machine shows the tour once; the sign-in window goes.
TEST_F(UserExperienceTest, TheFirstSignInShowsTheTourOnce) {
  StartApplication(false);
  ASSERT_TRUE(PumpUntil([&] { return ux().connect_window() != nullptr; }));
  const std::shared_ptr<Platform::BrowserHost> connect = ux().connect_window()->browser();
  application_->service()->Authorize(FromUtf8(kEmail), FromUtf8(kToken));
  ASSERT_TRUE(PumpUntil([&] { return ux().authorised(); }));
  EXPECT_EQ(ux().connect_window(), nullptr);
  EXPECT_TRUE(PumpUntil([&] { return runtime_->IsClosed(*connect); }));
  ASSERT_NE(ux().send_window(), nullptr);
  EXPECT_EQ(Url(ux().send_window()), L"http://client/send_bundle.htm?mode=apptour");
  Load(ux().send_window());
  EXPECT_THAT(Scripts(ux().send_window()), Contains(L"beacon.showTips()"));
  std::wstring tips;
  ASSERT_TRUE(application_->GetUserSession()->preferences().Get(L"show_tips", tips));
  EXPECT_EQ(tips, L"no");
  EXPECT_TRUE(log_.Contains("Scheduling show toast in 30 seconds."));

  // Signing out closes the send window; the next sign-in shows no tour.
  application_->service()->Stop();
  EXPECT_EQ(ux().send_window(), nullptr);
  EXPECT_TRUE(ux().IsSendWindowClosed());
  application_->service()->Authorize(FromUtf8(kEmail), FromUtf8(kToken));
  ASSERT_TRUE(PumpUntil([&] { return ux().authorised(); }));
  EXPECT_EQ(ux().send_window(), nullptr);
}

// Each command opens its own window, one of each kind, reused when open.
TEST_F(UserExperienceTest, EachCommandOpensItsWindowOnceAndReusesIt) {
  SignIn();
  CloseByUser(ux().send_window());  // the tour of the first sign-in
  struct Case {
    const char* name;
    void (UserExperience::*command)();
    std::function<std::shared_ptr<BasicCefWindow>(UserExperience&)> slot;
    std::wstring url;
    std::wstring script;  // the page call made right after, if any
  };
  const Case cases[] = {
      {"about", &UserExperience::ShowAbout, [](UserExperience& u) { return u.about_window(); },
       L"http://client/about.htm", L""},
      {"support", &UserExperience::ShowSupport,
       [](UserExperience& u) { return u.support_window(); }, L"http://client/zendesk.htm", L""},
      {"status", &UserExperience::ShowStatus, [](UserExperience& u) { return u.status_window(); },
       L"http://client/status.htm", L""},
      {"send", &UserExperience::ShowSendWindow, [](UserExperience& u) { return u.send_window(); },
       L"http://client/send_bundle.htm", L"beacon.init(true)"},
      {"history", &UserExperience::ShowHistory, [](UserExperience& u) { return u.send_window(); },
       L"http://client/send_bundle.htm?mode=history", L"beacon.showHistory()"},
      {"settings", &UserExperience::ShowSettings, [](UserExperience& u) { return u.send_window(); },
       L"http://client/send_bundle.htm?mode=settings", L"beacon.showSettings('general','')"},
      {"tray click", &UserExperience::OnTrayClick,
       [](UserExperience& u) { return u.send_window(); },
       L"http://client/send_bundle.htm?mode=empty", L"beacon.init(true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (ux().*c.command)();
    const std::shared_ptr<BasicCefWindow> window = c.slot(ux());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(Url(window), c.url);
    Load(window);
    if (!c.script.empty()) {
      EXPECT_THAT(Scripts(window), Contains(c.script));
    }
    const auto handle = static_cast<Platform::HWND>(window->browser()->GetWindowHandle());
    EXPECT_EQ(Platform::GetForegroundWindow(), handle);
    // Again: the same window, brought to the front.
    Platform::SetForegroundWindow(application_->dispatch().window());
    (ux().*c.command)();
    EXPECT_EQ(c.slot(ux()), window);
    EXPECT_EQ(Platform::GetForegroundWindow(), handle);
    CloseByUser(window);
    EXPECT_EQ(c.slot(ux()), nullptr);
  }
}

// An open send window keeps its page and mode; only the page call is new.
TEST_F(UserExperienceTest, AnOpenSendWindowKeepsItsMode) {
  SignIn();
  const std::shared_ptr<PixparcelWindow> tour = ux().send_window();
  Load(tour);
  ux().ShowHistory();
  EXPECT_EQ(ux().send_window(), tour);
  EXPECT_EQ(Url(tour), L"http://client/send_bundle.htm?mode=apptour");
  EXPECT_THAT(Scripts(tour), Contains(L"beacon.showHistory()"));
}

TEST_F(UserExperienceTest, TheOpenSendWindowAskedForAgainComesBackToTheFront) {
  SignIn();
  ExpectAskingAgainBringsItBack(
      &UserExperience::ShowSendWindow,
      [&]() -> std::shared_ptr<BasicCefWindow> { return ux().send_window(); });
}

TEST_F(UserExperienceTest, TheOpenSignInWindowAskedForAgainComesBackToTheFront) {
  StartApplication(false);
  ASSERT_TRUE(PumpUntil([&] { return ux().connect_window() != nullptr; }));
  ExpectAskingAgainBringsItBack(
      &UserExperience::ShowLogin,
      [&]() -> std::shared_ptr<BasicCefWindow> { return ux().connect_window(); });
}

// A click on the icon while signed out: the error window when offline, the sign-in window and
// a send window to come otherwise, nothing while a sign-in runs.
TEST_F(UserExperienceTest, ATrayClickWhileSignedOutDependsOnTheConnectionAndTheSignIn) {
  StartApplication(false);
  ASSERT_TRUE(PumpUntil([&] { return ux().connect_window() != nullptr; }));
  CloseByUser(ux().connect_window());

  ux().OnInternetDisconnected();
  ux().OnTrayClick();
  ASSERT_NE(ux().error_window(), nullptr);
  EXPECT_EQ(Url(ux().error_window()), L"http://client/error.htm");
  EXPECT_EQ(ux().connect_window(), nullptr);
  EXPECT_FALSE(ux().send_pending());

  ux().OnInternetConnected();
  ux().OnTrayClick();
  EXPECT_NE(ux().connect_window(), nullptr);
  EXPECT_TRUE(ux().send_pending());
  CloseByUser(ux().connect_window());

  ux().OnAuthorizing();
  ux().OnTrayClick();
  EXPECT_EQ(ux().connect_window(), nullptr);

  // The pending send window opens once the user is in.
  application_->service()->Authorize(FromUtf8(kEmail), FromUtf8(kToken));
  ASSERT_TRUE(PumpUntil([&] { return ux().authorised(); }));
  ASSERT_NE(ux().send_window(), nullptr);
  EXPECT_FALSE(ux().send_pending());
}

// A sign-out while a send window is wanted brings the sign-in window back, unless offline.
TEST_F(UserExperienceTest, ASignOutWithASendPendingReopensTheSignInWindow) {
  StartApplication(false);
  ASSERT_TRUE(PumpUntil([&] { return ux().connect_window() != nullptr; }));
  ux().OnTrayClick();
  ASSERT_TRUE(ux().send_pending());
  CloseByUser(ux().connect_window());
  ux().OnLogout();
  EXPECT_NE(ux().connect_window(), nullptr);
  EXPECT_FALSE(ux().send_pending());

  CloseByUser(ux().connect_window());
  ux().OnTrayClick();
  CloseByUser(ux().connect_window());
  ux().OnInternetDisconnected();
  ux().OnLogout();
  EXPECT_EQ(ux().connect_window(), nullptr);
  EXPECT_FALSE(ux().send_pending());
}

// A sign-in at start that the service refuses: the program is signed out and no longer
// signing in, so a click on the icon opens the sign-in window.
TEST_F(UserExperienceTest, AfterARefusedSignInATrayClickOpensTheSignInWindow) {
  Config::SaveCredentials(FromUtf8(kEmail), L"an-old-token");
  StartApplication(false);
  ASSERT_TRUE(PumpUntil([&] { return log_.Contains("Sign-in failed: HTTP 401"); }));
  ASSERT_TRUE(PumpUntil([&] { return log_.Contains("Signed out."); }));
  EXPECT_FALSE(ux().authorising());
  EXPECT_FALSE(ux().authorised());
  EXPECT_EQ(ux().connect_window(), nullptr);
  ux().OnTrayClick();
  ASSERT_NE(ux().connect_window(), nullptr);
  EXPECT_EQ(Url(ux().connect_window()), L"http://client/connect.htm?type=signin");
}

TEST_F(UserExperienceTest, CompanionDataWhileSignedInReachesTheSendWindow) {
  SignIn();
  CloseByUser(ux().send_window());
  // Before the page has loaded the data waits for it; then it reaches the page.
  EXPECT_EQ(Send(kBundleKind, BundleText(L"Été 写真.jpg")), 0);
  const std::shared_ptr<PixparcelWindow> send = ux().send_window();
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(Url(send), L"http://client/send_bundle.htm");
  EXPECT_EQ(Send(kBundleKind, BundleText(L"zwei.jpg")), 0);
  EXPECT_EQ(ux().send_window(), send);
  // Text that cannot be a bundle is refused while the sender still waits for the answer.
  EXPECT_EQ(Send(kBundleKind, L"{\"photos\": "), kDataRefused);
  EXPECT_EQ(PixparcelWindow::queued_bundles().size(), 2u);
  Load(send);
  // Merged into one bundle for the page.
  EXPECT_TRUE(PixparcelWindow::queued_bundles().empty());
  EXPECT_THAT(Scripts(send), Contains(L"beacon.init(true)"));
  EXPECT_THAT(Scripts(send).back(), HasSubstr(L"qb_add_to_bundle"));
  EXPECT_THAT(Scripts(send).back(), HasSubstr(L"Été 写真.jpg"));
  EXPECT_THAT(Scripts(send).back(), HasSubstr(L"zwei.jpg"));

  // Once it has loaded, straight to the page.
  EXPECT_EQ(Send(kBundleKind, BundleText(L"b.jpg")), 0);
  EXPECT_THAT(Scripts(send).back(), HasSubstr(L"qb_add_to_bundle"));
  EXPECT_THAT(Scripts(send).back(), HasSubstr(L"b.jpg"));
  EXPECT_EQ(Send(kGroupKind, L"{\"contacts\":[]}"), 0);
  EXPECT_THAT(Scripts(send).back(), HasSubstr(L"qb_create_group"));
  EXPECT_EQ(ux().send_window(), send);
}

TEST_F(UserExperienceTest, CompanionDataWhileSignedOutWaitsForTheSendWindow) {
  StartApplication(false);
  ASSERT_TRUE(PumpUntil([&] { return ux().connect_window() != nullptr; }));
  CloseByUser(ux().connect_window());
  EXPECT_EQ(Send(kBundleKind, BundleText(L"a.jpg")), 0);
  EXPECT_NE(ux().connect_window(), nullptr);
  EXPECT_TRUE(ux().send_pending());
  EXPECT_EQ(ux().send_window(), nullptr);
  EXPECT_THAT(PixparcelWindow::queued_bundles(), ElementsAre(BundleText(L"a.jpg")));
  // Text that cannot be a bundle is refused while the sender still waits for the answer.
  EXPECT_EQ(Send(kBundleKind, L"{\"photos\": "), kDataRefused);
  EXPECT_THAT(PixparcelWindow::queued_bundles(), ElementsAre(BundleText(L"a.jpg")));
  PixparcelWindow::ClearQueuedBundles();
}

// While a sign-in runs, data waits for its send window; no sign-in window opens over it.
TEST_F(UserExperienceTest, CompanionDataWhileSigningInWaitsWithoutASignInWindow) {
  StartApplication(false);
  ASSERT_TRUE(PumpUntil([&] { return ux().connect_window() != nullptr; }));
  CloseByUser(ux().connect_window());
  ux().OnAuthorizing();
  EXPECT_EQ(Send(kBundleKind, BundleText(L"a.jpg")), 0);
  EXPECT_EQ(Send(kGroupKind, L"{\"contacts\":[]}"), 0);
  EXPECT_EQ(ux().connect_window(), nullptr);
  EXPECT_TRUE(ux().send_pending());
  EXPECT_THAT(PixparcelWindow::queued_bundles(), ElementsAre(BundleText(L"a.jpg")));
  EXPECT_THAT(PixparcelWindow::queued_groups(), ElementsAre(L"{\"contacts\":[]}"));
}

// What waits for a send window is bounded: beyond it the sender hears the refusal, the log
// says why, and what waited already still reaches the window.
TEST_F(UserExperienceTest, CompanionDataBeyondTheQueuesBoundIsRefused) {
  StartApplication(false);
  ASSERT_TRUE(PumpUntil([&] { return ux().connect_window() != nullptr; }));
  const std::wstring big =
      BundleText(std::wstring(PixparcelWindow::kMaxQueuedCharacters / 2, L'é'));
  EXPECT_EQ(Send(kBundleKind, big), 0);
  EXPECT_EQ(Send(kBundleKind, big), kDataRefused);
  EXPECT_TRUE(log_.Contains("The data waiting for the send window is at its bound"));
  EXPECT_EQ(PixparcelWindow::queued_bundles().size(), 1u);
  std::size_t taken = 1;
  while (taken < PixparcelWindow::kMaxQueuedTexts && Send(kGroupKind, L"{\"contacts\":[]}") == 0)
    ++taken;
  EXPECT_EQ(taken, PixparcelWindow::kMaxQueuedTexts);
  EXPECT_EQ(Send(kGroupKind, L"{\"contacts\":[]}"), kDataRefused);
  EXPECT_EQ(Send(kBundleKind, BundleText(L"b.jpg")), kDataRefused);

  application_->service()->Authorize(FromUtf8(kEmail), FromUtf8(kToken));
  ASSERT_TRUE(PumpUntil([&] { return ux().send_window() != nullptr; }));
  Load(ux().send_window());
  EXPECT_TRUE(PixparcelWindow::queued_bundles().empty());
  EXPECT_TRUE(PixparcelWindow::queued_groups().empty());
  const std::vector<std::wstring> scripts = Scripts(ux().send_window());
  EXPECT_EQ(std::count_if(scripts.begin(), scripts.end(),
                          [](const std::wstring& s) { return s.starts_with(L"qb_create_group"); }),
            static_cast<std::ptrdiff_t>(PixparcelWindow::kMaxQueuedTexts - 1));
  EXPECT_EQ(Send(kBundleKind, BundleText(L"b.jpg")), 0);
}

// Without a page engine no window will take the data: the sender hears so at once, and why.
TEST_F(UserExperienceTest, CompanionDataIsRefusedWhenNoWindowCanOpen) {
  Config::SaveCredentials(FromUtf8(kEmail), FromUtf8(kToken));
  application_.emplace(program_environment_,
                       [](const Environment&) -> std::shared_ptr<Platform::BrowserRuntime> {
                         throw std::runtime_error("no display");
                       });
  ASSERT_TRUE(PumpUntil([&] { return ux().authorised(); }));
  EXPECT_EQ(Send(kBundleKind, BundleText(L"a.jpg")), kDataNoWindows);
  EXPECT_EQ(Send(kGroupKind, L"{\"contacts\":[]}"), kDataNoWindows);
  EXPECT_TRUE(log_.Contains("Received data refused: the page engine cannot open windows: "));
  EXPECT_FALSE(log_.Contains("nobody is signed in"));
  EXPECT_TRUE(PixparcelWindow::queued_bundles().empty());
  EXPECT_TRUE(PixparcelWindow::queued_groups().empty());
}

TEST_F(UserExperienceTest, CompanionDataWhileSignedOutAndOfflineIsRefused) {
  StartApplication(false);
  ASSERT_TRUE(PumpUntil([&] { return ux().connect_window() != nullptr; }));
  CloseByUser(ux().connect_window());
  ux().OnInternetDisconnected();
  EXPECT_EQ(Send(kBundleKind, BundleText(L"a.jpg")), kDataRefused);
  EXPECT_EQ(ux().connect_window(), nullptr);
  EXPECT_EQ(ux().error_window(), nullptr);
  EXPECT_FALSE(ux().send_pending());
  EXPECT_TRUE(PixparcelWindow::queued_bundles().empty());
}

// Losing the connection while signed out drops what waited for a sign-in.
TEST_F(UserExperienceTest, TheConnectionLostWhileSignedOutEmptiesTheQueues) {
  StartApplication(false);
  ASSERT_TRUE(PumpUntil([&] { return ux().connect_window() != nullptr; }));
  EXPECT_EQ(Send(kBundleKind, BundleText(L"a.jpg")), 0);
  EXPECT_EQ(Send(kGroupKind, L"{\"contacts\":[]}"), 0);
  ux().OnInternetDisconnected();
  EXPECT_TRUE(PixparcelWindow::queued_bundles().empty());
  EXPECT_TRUE(PixparcelWindow::queued_groups().empty());
}

// Signed in, what waits for the send page is the user's: a lost connection keeps it.
TEST_F(UserExperienceTest, TheConnectionLostWhileSignedInKeepsWhatWaitsForThePage) {
  SignIn();
  CloseByUser(ux().send_window());
  EXPECT_EQ(Send(kBundleKind, BundleText(L"a.jpg")), 0);
  EXPECT_EQ(Send(kGroupKind, L"{\"contacts\":[]}"), 0);
  ux().OnInternetDisconnected();
  EXPECT_EQ(PixparcelWindow::queued_bundles().size(), 1u);
  EXPECT_EQ(PixparcelWindow::queued_groups().size(), 1u);
  Load(ux().send_window());
  EXPECT_THAT(Scripts(ux().send_window()), Contains(HasSubstr(L"a.jpg")));
  EXPECT_THAT(Scripts(ux().send_window()).back(), HasSubstr(L"qb_create_group"));
}

// The log quotes what a task names only in part.
TEST_F(UserExperienceTest, AFailedTaskIsLoggedInPart) {
  SignIn();
  ux().OnProgressError(std::wstring(100000, L'g'));
  EXPECT_TRUE(log_.Contains("A task of bundle ggg"));
  for (const std::string& line : log_.Lines())
    EXPECT_LT(line.size(), 2000u) << line.substr(0, 200);
}

TEST_F(UserExperienceTest, AnUnknownKindIsLoggedAndIgnored) {
  StartApplication(false);
  EXPECT_EQ(Send(2, BundleText(L"a.jpg")), kDataRefused);
  EXPECT_TRUE(log_.Contains("Unrecognized WM_COPYDATA message received and ignored."));
  EXPECT_TRUE(PixparcelWindow::queued_bundles().empty());
}

// Maintenance asks from its worker whether a send window is open.
TEST_F(UserExperienceTest, TheSendWindowIsSeenOpenFromOtherThreads) {
  SignIn();
  const auto closed = [&] {
    return std::async(std::launch::async, [&] { return ux().IsSendWindowClosed(); }).get();
  };
  EXPECT_FALSE(closed());
  ux().RunScriptInSendWindow(L"qb_ping();");
  EXPECT_EQ(Scripts(ux().send_window()).back(), L"qb_ping();");
  CloseByUser(ux().send_window());
  EXPECT_TRUE(closed());
  ux().RunScriptInSendWindow(L"qb_ping();");  // nothing to run it in
}

// The notices of the uploader come from its worker and land on the UI thread.
TEST_F(UserExperienceTest, NoticesFromOtherThreadsReachTheStatusWindow) {
  SignIn();
  ux().ShowStatus();
  const std::shared_ptr<StatusWindow> status = ux().status_window();
  ASSERT_NE(status, nullptr);
  runtime_->FinishLoad(*status->browser());
  const std::size_t before = Scripts(status).size();
  std::async(std::launch::async, [&] { ux().OnUploadProgress(L"b-1", 3); }).get();
  EXPECT_EQ(Scripts(status).size(), before);  // not here: on the UI thread
  ASSERT_TRUE(PumpUntil([&] { return Scripts(status).size() > before; }));
}

TEST_F(UserExperienceTest, TheEndOfTheSessionSignsOutAndEndsTheLoop) {
  SignIn();
  Platform::SendMessageW(application_->dispatch().window(), Platform::WM_ENDSESSION, 0, 0x80000000);
  EXPECT_TRUE(log_.Contains("Exiting - End Session. Reason: 2147483648"));
  EXPECT_FALSE(application_->service()->authorised());
  EXPECT_EQ(ux().send_window(), nullptr);
  Platform::MSG message;
  bool quit = false;
  while (Platform::PeekMessageW(&message)) {
    if (message.message == Platform::WM_QUIT) {
      quit = true;
      break;
    }
    Platform::DispatchMessageW(&message);
  }
  EXPECT_TRUE(quit);
}

// The engine as the program runs it: a runtime of its own for each start, on a clock the test
// moves. The runtimes started are kept for the test to look at.
using namespace std::chrono_literals;

class PageEngineLifeTest : public UserExperienceTest {
 protected:
  ~PageEngineLifeTest() override { application_.reset(); }  // while the clock is in place

  void Start() {
    Config::SaveCredentials(FromUtf8(kEmail), FromUtf8(kToken));
    application_.emplace(program_environment_,
                         [this](const Environment&) -> std::shared_ptr<Platform::BrowserRuntime> {
                           ++tries_;
                           if (failing_)
                             throw std::runtime_error("the browser ended at its start");
                           started_.push_back(std::make_shared<InProcessBrowserRuntime>());
                           return started_.back();
                         });
    ASSERT_TRUE(PumpUntil([&] { return ux().authorised(); }));
  }
  // Signed in once, the tour seen and its window closed: later starts open no window.
  void StartAfterTheTour() {
    Start();
    ASSERT_NE(ux().send_window(), nullptr);
    application_.reset();
    started_.clear();
    Start();
  }

  Testing::ManualClock clock_;
  std::vector<std::shared_ptr<InProcessBrowserRuntime>> started_;
  // While set, every start fails as a browser that cannot start does; counted.
  bool failing_ = false;
  int tries_ = 0;
};

TEST_F(PageEngineLifeTest, TheBrowserRunsWhileAWindowIsOpenAndAWhileAfterTheLast) {
  Start();
  // The first sign-in shows the tour: its window started the engine.
  const std::shared_ptr<PixparcelWindow> tour = ux().send_window();
  ASSERT_NE(tour, nullptr);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(Platform::CurrentBrowserRuntime(), started_[0]);

  // Its user closes it: the engine hears it without any time passing (no step on a timer).
  tour->browser()->CloseBrowser();
  PumpMessages();
  EXPECT_EQ(ux().send_window(), nullptr);

  // A window opened before the end keeps the engine as long as it is open.
  clock_.Advance(PageEngine::kLinger - 1ms);
  PumpMessages();
  ux().ShowAbout();
  ASSERT_NE(ux().about_window(), nullptr);
  clock_.Advance(PageEngine::kLinger * 2);
  PumpMessages();
  EXPECT_EQ(Platform::CurrentBrowserRuntime(), started_[0]);
  ux().about_window()->browser()->CloseBrowser();
  PumpMessages();

  // The end is counted from the last window's close.
  clock_.Advance(PageEngine::kLinger - 1ms);
  PumpMessages();
  EXPECT_EQ(Platform::CurrentBrowserRuntime(), started_[0]);
  clock_.Advance(1ms);
  PumpMessages();
  EXPECT_EQ(Platform::CurrentBrowserRuntime(), nullptr);
  EXPECT_TRUE(log_.Contains("The page engine ends: no window has been open for a while."));
  EXPECT_EQ(started_.size(), 1u);

  // The next window starts another engine, with the program's pages and extension.
  ux().OnTrayClick();
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_EQ(Platform::CurrentBrowserRuntime(), started_[1]);
  const std::shared_ptr<PixparcelWindow> send = ux().send_window();
  ASSERT_NE(send, nullptr);
  EXPECT_THAT(started_[1]->PageUrl(*send->browser()),
              ::testing::StartsWith(L"http://client/send_bundle.htm"));
  EXPECT_TRUE(started_[1]->Extensions().count(L"qb"));
  Platform::BrowserRequest about;
  about.url = L"http://client/about.htm";
  EXPECT_EQ(started_[1]->Fetch(about).status, 200);
}

TEST_F(PageEngineLifeTest, AStartWithNoWindowStartsNoBrowser) {
  StartAfterTheTour();
  PumpMessages();
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(Platform::CurrentBrowserRuntime(), nullptr);
}

// Starts that fail one after another wait longer each time, never a millisecond less; a start
// that shows a window ends the waits.
TEST_F(PageEngineLifeTest, StartsThatKeepFailingWaitLongerEachTime) {
  StartAfterTheTour();
  failing_ = true;
  const int first = tries_;
  // Before each try: none before the first, nor after the first failure.
  const std::chrono::milliseconds waits[] = {0ms, 0ms, 2s, 10s, 60s, 5min, 5min};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i);
    if (waits[i] > 0ms) {
      clock_.Advance(waits[i] - 1ms);
      ux().ShowAbout();
      EXPECT_EQ(tries_, first + static_cast<int>(i)) << "started before its time";
      EXPECT_TRUE(log_.Contains("The page engine does not start yet: the browser failed " +
                                std::to_string(i) + " times in a row"));
      clock_.Advance(1ms);
    }
    ux().ShowAbout();
    EXPECT_EQ(tries_, first + static_cast<int>(i) + 1);
    EXPECT_EQ(ux().about_window(), nullptr);
  }

  failing_ = false;
  clock_.Advance(5min);
  ux().ShowAbout();
  ASSERT_NE(ux().about_window(), nullptr);
  ux().about_window()->browser()->CloseBrowser();
  PumpMessages();
  clock_.Advance(PageEngine::kLinger);
  PumpMessages();
  ASSERT_EQ(Platform::CurrentBrowserRuntime(), nullptr);
  // The next failure is tried again at once.
  failing_ = true;
  ux().ShowAbout();
  ux().ShowAbout();
  EXPECT_EQ(tries_, first + static_cast<int>(std::size(waits)) + 3);
}

// What a companion program hands over while no browser runs starts one, and nothing of it is
// lost meanwhile: it reaches the send window's page once that has loaded.
TEST_F(PageEngineLifeTest, CompanionDataStartsTheBrowserAndReachesTheSendWindow) {
  StartAfterTheTour();
  ASSERT_TRUE(started_.empty());
  EXPECT_EQ(Send(kBundleKind, BundleText(L"Été 写真.jpg")), 0);
  ASSERT_EQ(started_.size(), 1u);
  const std::shared_ptr<PixparcelWindow> send = ux().send_window();
  ASSERT_NE(send, nullptr);
  started_[0]->FinishLoad(*send->browser());
  EXPECT_THAT(started_[0]->Scripts(*send->browser()).back(), HasSubstr(L"Été 写真.jpg"));
}

// A start that no window follows (the sign-in window about to open, which then does not) ends
// like any other.
TEST_F(PageEngineLifeTest, AStartNoWindowFollowsEndsAfterTheLinger) {
  application_.emplace(program_environment_,
                       [this](const Environment&) -> std::shared_ptr<Platform::BrowserRuntime> {
                         started_.push_back(std::make_shared<InProcessBrowserRuntime>());
                         return started_.back();
                       });
  // Without stored credentials the sign-in window is due: the engine starts once the loop runs.
  EXPECT_TRUE(started_.empty());
  PumpMessages();
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(Platform::CurrentBrowserRuntime(), started_[0]);
  clock_.Advance(100ms);  // the start's delay before its first window
  ASSERT_TRUE(PumpUntil([&] { return ux().connect_window() != nullptr; }));
  EXPECT_EQ(started_.size(), 1u);  // the window came up in the engine started for it
  ux().connect_window()->browser()->CloseBrowser();
  PumpMessages();
  clock_.Advance(PageEngine::kLinger);
  PumpMessages();
  EXPECT_EQ(Platform::CurrentBrowserRuntime(), nullptr);
}

}  // namespace
}  // namespace Quillbeacon
