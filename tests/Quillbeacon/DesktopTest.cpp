// The whole program as a user meets it on a desktop: chromium windows on a private X server, the
// icon and the notifications on a private session bus with a test tray and notification server,
// the send-photos helper as a process of its own, against the fake web service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Helpers/DbusDaemon.h"
#include "Helpers/FakeDesktop.h"
#include "Helpers/Jpeg.h"
#include "Helpers/KernelChildProcess.h"
#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/MessagePump.h"
#include "Helpers/TempFolder.h"
#include "Helpers/WaitScale.h"
#include "Helpers/Xvfb.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "LibWin32/Com.h"
#include "LibWin32/Gdiplus.h"
#include "LibWin32/RegistryKey.h"
#include "Platform/Chromium/ChromiumBrowser.h"
#include "Platform/Posix/Spawn.h"
#include "Platform/Shell/SessionNotifyArea.h"
#include "Platform/Windowing/CrossProcess.h"
#include "Quillbeacon/Application.h"
#include "Quillbeacon/Service.h"
#include "Quillbeacon/UserData/ImageCache.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Quillbeacon/UserExperience.h"
#include "Quillbeacon/UserExperience/PageEngine.h"
#include "Quillbeacon/UserExperience/PageWindows.h"
#include "Servers/FakeAccounts.h"
#include "Servers/FakeBundles.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

using Testing::PumpUntil;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";
constexpr const char* kEmail = "zoë@example.com";
constexpr const char* kToken = "t0k3n";
constexpr const char* kPassword = "pässwort";

class DesktopTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0 || !Testing::Xvfb::Available())
      GTEST_SKIP() << "chromium or Xvfb is not installed";
    environment_.Set("no_proxy", "*");
    environment_.Set("NO_PROXY", "*");
    environment_.Set("QUILLBEACON_CHROMIUM", kChromium);
    display_ = std::make_unique<Testing::Xvfb>(environment_);
    bus_ = std::make_unique<Testing::DbusDaemon>();
    desktop_ = std::make_unique<Testing::FakeDesktop>(bus_->address());
    desktop_->StartWatcher().get();
    desktop_->StartNotifications(false).get();
    notification_area_ = std::make_unique<Platform::SessionNotifyArea>(bus_->address());
    com_.emplace(Platform::COINIT_APARTMENTTHREADED | Platform::COINIT_DISABLE_OLE1DDE);

    Testing::WriteFile(program_ / "service.ini",
                       "127.0.0.1 " + std::to_string(service_.port()) + " clear\n");
    accounts_.Add(kEmail, kToken);
    accounts_.SetPassword(kEmail, kPassword);
    service_.SetHandler([this](const Testing::RecordedRequest& request) {
      Testing::FakeAnswer answer = accounts_(request);
      return answer.status == 404 ? bundles_(request) : answer;
    });
    // The send-photos helper finds the program's window from its own process.
    ASSERT_TRUE(Platform::ShareWindowClass(L"quillbeacon_service"));
    RegistryKey key;
    key.CreateKey(Platform::HKEY_CURRENT_USER, L"Software\\Quillbeacon", Platform::KEY_ALL_ACCESS);
    key.SetStringValue(L"ButtonPluginPath",
                       FromPath(std::filesystem::path(PIXPARCEL).parent_path() / "none.so"));
  }
  void TearDown() override {
    application_.reset();
    com_.reset();
    service_.SetHandler(nullptr);
    notification_area_.reset();
    desktop_.reset();
  }

  UserExperience& ux() { return *application_->user_experience(); }
  bool Shows(const std::string& title) {
    const std::optional<Testing::Xvfb::Window> window = display_->Find(title);
    return window && window->viewable;
  }
  // The helper in a process of its own, while this thread answers the program's messages.
  int RunPixparcel(const std::vector<std::string>& photos) {
    std::vector<std::string> argv = {PIXPARCEL};
    argv.insert(argv.end(), photos.begin(), photos.end());
    auto run = std::async(std::launch::async, [argv] { return Testing::Run(argv, 30s); });
    EXPECT_TRUE(PumpUntil([&] { return run.wait_for(0s) == std::future_status::ready; }));
    return run.get().exit_code;
  }
  // What the program logged so far, and the requests the service saw, for a failed wait.
  std::string LogText() const {
    std::string all;
    for (const std::string& line : log_.Messages())
      all += line + "\n";
    for (const Testing::RecordedRequest& request : service_.Requests())
      all += "service: " + request.method + " " + request.path + "\n";
    return all;
  }
  // The URLs of the photos the signed-in user's cache holds, by photo id.
  std::map<std::wstring, std::wstring> CachedPhotos() {
    std::map<std::wstring, std::wstring> photos;
    const std::shared_ptr<UserSession> session = application_->GetUserSession();
    if (!session)
      return photos;
    ImageCacheTable table(session->database());
    for (std::int32_t status : {kImageQueued, kImageBusy, kImageCached}) {
      table.ForEachWithStatus(status, [&](const std::wstring& id) { photos[id] = L""; });
    }
    for (auto& [id, url] : photos)
      url = table.QueryUrl(id);
    return photos;
  }

  Testing::TempEnvironment environment_;
  Testing::TempFolder program_;
  const Environment program_environment_{std::make_shared<Configuration>(program_.path())};
  Testing::LogCapture log_;
  std::unique_ptr<Testing::Xvfb> display_;
  std::unique_ptr<Testing::DbusDaemon> bus_;
  std::unique_ptr<Testing::FakeDesktop> desktop_;
  std::unique_ptr<Platform::SessionNotifyArea> notification_area_;
  Testing::FakeWebService service_;
  Testing::FakeAccounts accounts_{ToUtf8(service_.BaseUrl())};
  Testing::FakeBundles bundles_{accounts_};
  // As the program's UI thread: the shortcut check resolves links through COM.
  std::optional<Win32::CoInit> com_;
  // As the program: screen-size copies are made by the image library.
  GdiplusLibrary gdiplus_;
  std::optional<Application> application_;
};

TEST_F(DesktopTest, SignInReceivePhotosFromTheHelperSendThemAndHearTheyAreBackedUp) {
  application_.emplace(program_environment_);
  // Signed out: the sign-in window, and the icon in the tray.
  ASSERT_TRUE(PumpUntil([&] { return Shows("Sign in"); })) << display_->Tree() << LogText();
  EXPECT_TRUE(desktop_->ItemPresent().get());
  // The title shows while the page is still loading, before the program knows the page for
  // its own; a script sent then reaches no page and is not run. The page acts once loaded.
  ASSERT_TRUE(PumpUntil([&] {
    return log_.Contains("msecs to open 'http://client/connect.htm?type=signin' window");
  })) << LogText();

  // The page signs in.
  ux().connect_window()->RunScript(
      L"fetch('/client/credentials', {method: 'POST', headers: {'Content-Type': "
      L"'application/json'}, body: JSON.stringify({username: '" +
      FromUtf8(kEmail) + L"', password: '" + FromUtf8(kPassword) + L"', user_token: ''})});");
  ASSERT_TRUE(PumpUntil([&] { return ux().authorised(); })) << LogText();
  // The first sign-in: the send window with the tour, the sign-in window gone.
  ASSERT_TRUE(PumpUntil([&] { return Shows("Send photos") && !Shows("Sign in"); }));
  ASSERT_TRUE(PumpUntil([&] { return ux().send_window()->page_loaded(); }));

  // The helper hands over three photos: one named in other scripts, one a link, one not a
  // photo. The window takes the two photos (the link as its target) and reports the third.
  const Testing::TempFolder photos;
  const std::string jpeg = Testing::MakeJpeg(2400, 1800, 300000);  // over the small size
  const std::filesystem::path summer = photos.path() / "Été 写真.jpg";
  const std::filesystem::path target = photos.path() / "target.jpg";
  const std::filesystem::path link = photos.path() / "link.jpg";
  const std::filesystem::path notes = photos.path() / "notes.txt";
  Testing::WriteFile(summer, jpeg);
  Testing::WriteFile(target, jpeg);
  std::filesystem::create_symlink(target, link);
  Testing::WriteFile(notes, "not a photo");
  EXPECT_EQ(RunPixparcel({summer.string(), link.string(), notes.string()}), 0);
  ASSERT_TRUE(PumpUntil([&] { return CachedPhotos().size() == 2; })) << LogText();
  std::set<std::wstring> urls;
  for (const auto& [id, url] : CachedPhotos())
    urls.insert(url);
  EXPECT_THAT(urls,
              UnorderedElementsAre(L"file://" + FromPath(summer), L"file://" + FromPath(target)));

  // The page sends them; both sizes of each photo arrive.
  std::wstring list;
  for (const auto& [id, url] : CachedPhotos())
    list += (list.empty() ? L"" : L",") + std::wstring(L"{\"photo_guid\":\"") + id + L"\"}";
  ux().send_window()->RunScript(
      L"fetch('/client/bundle/send', {method: 'POST', headers: {'Content-Type': "
      L"'application/json'}, body: JSON.stringify({bundle_guid: "
      L"'6f9619ff-8b86-4011-b42d-00c04fc964ff', summary_data: {photo_count: 2, "
      L"summary_message: 'Sommer'}, recipients: 'bob@example.com', photos: [" +
      list + L"]})});");
  ASSERT_TRUE(PumpUntil([&] { return bundles_.Photos().size() == 4; }))
      << bundles_.Photos().size() << "\n"
      << LogText();
  std::set<std::string> types;
  for (const auto& [key, photo] : bundles_.Photos())
    types.insert(key.second);
  EXPECT_EQ(types.size(), 2u);

  // The icon went through uploading and backing up; the notice of the backup arrives, and a
  // click on it shows the history.
  ASSERT_TRUE(PumpUntil([&] {
    for (const Testing::FakeDesktop::Notification& notification : desktop_->notifications()) {
      if (notification.body.find("All shared photos backed up!") != std::string::npos)
        return true;
    }
    return false;
  }));
  EXPECT_TRUE(log_.Contains("Backing up full-size photos."));
  EXPECT_TRUE(log_.Contains("Sending bundle 6f9619ff-8b86-4011-b42d-00c04fc964ff"));
  ASSERT_TRUE(PumpUntil([&] { return log_.Contains("Uploads idle."); }));
  // The user has closed the send window meanwhile: the click opens it on the history.
  ux().send_window()->browser()->CloseBrowser();
  ASSERT_TRUE(PumpUntil([&] { return ux().send_window() == nullptr; }));
  for (const Testing::FakeDesktop::Notification& notification : desktop_->notifications()) {
    if (notification.body.find("All shared photos backed up!") == std::string::npos)
      continue;
    std::future<void> clicked = desktop_->Click(notification);
    ASSERT_TRUE(PumpUntil([&] { return clicked.wait_for(0s) == std::future_status::ready; }));
    break;
  }
  ASSERT_TRUE(PumpUntil([&] { return ux().send_window() != nullptr; }));
  EXPECT_EQ(ux().send_window()->mode(), kSendHistory);
  EXPECT_TRUE(PumpUntil([&] { return Shows("Send photos"); }));

  application_->service()->Stop();
  EXPECT_EQ(ux().send_window(), nullptr);
}

// The sign-in window's own state in its title, which the X server shows: the tries so far,
// whether it is busy, whether the form can be sent, and the lines under it.
constexpr const wchar_t* kSignInReporter =
    L"var tries = 0;"
    L"document.getElementById('signin').addEventListener('submit', function () { ++tries; });"
    L"setInterval(function () {"
    L"  document.title = tries + ' ' + (document.getElementById('busy').hidden ? 'ready' : 'busy')"
    L"      + ' ' + (document.querySelector('#signin button[type=submit]').disabled ? 'locked' :"
    L"               'open') + ' ' + document.getElementById('errors').textContent;"
    L"}, 50);";

// The user types an address and a password into the sign-in window and sends the form.
std::wstring SignInScript(const std::string& password) {
  return L"document.getElementById('signin-email').value = '" + FromUtf8(kEmail) + L"';" +
         L"document.getElementById('signin-password').value = '" + FromUtf8(password) + L"';" +
         L"document.querySelector('#signin button[type=submit]').click();";
}

// Each way the program turns a sign-in down reaches the window, which says why and takes the
// form again: the service refuses the password or answers an error, the connection ends
// without an answer, or the password passes and the service then refuses the user.
TEST_F(DesktopTest, ARefusedSignInSaysWhyAndTheWindowTakesTheFormAgain) {
  // Shared with the handler: the program still asks the service while the fixture ends it,
  // after this body's locals are gone.
  struct Fault {
    std::mutex lock;
    std::string now;
  };
  const auto shared_fault = std::make_shared<Fault>();
  std::mutex& fault_lock = shared_fault->lock;
  std::string& fault = shared_fault->now;
  service_.SetHandler([this, shared_fault](const Testing::RecordedRequest& request) {
    std::string now;
    {
      std::lock_guard guard(shared_fault->lock);
      now = shared_fault->now;
    }
    const bool verify = request.path == "/api/user/verify";
    if (verify && now == "403")
      return Testing::FakeAnswer().WithStatus(403).WithBody("{}");
    if (verify && now == "999")
      return Testing::FakeAnswer().WithStatus(999).WithBody("{}");
    if (verify && now == "no answer")
      return Testing::FakeAnswer().Dropped();
    if (request.path == "/" && now == "user refused")
      return Testing::FakeAnswer().WithStatus(401).WithBody("{}");
    Testing::FakeAnswer answer = accounts_(request);
    return answer.status == 404 ? bundles_(request) : answer;
  });
  application_.emplace(program_environment_);
  ASSERT_TRUE(PumpUntil([&] {
    return log_.Contains("msecs to open 'http://client/connect.htm?type=signin' window");
  })) << LogText();
  ux().connect_window()->RunScript(kSignInReporter);
  ASSERT_TRUE(PumpUntil([&] { return Shows("0 ready open"); })) << display_->Tree() << LogText();

  struct Try {
    std::string fault;
    std::string password;
    std::string shown;
  };
  const std::string wrong = "The e-mail address or the password is not right.";
  const std::string no_connection =
      "There is no connection to Quillbeacon. Check your internet connection and try again.";
  const std::vector<Try> tries = {
      {"", "falsch", wrong},
      {"403", kPassword, wrong},
      {"999", kPassword, no_connection},
      {"no answer", kPassword, no_connection},
      {"user refused", kPassword, wrong},
  };
  int count = 0;
  for (const Try& item : tries) {
    SCOPED_TRACE(item.fault.empty() ? "wrong password" : item.fault);
    {
      std::lock_guard guard(fault_lock);
      fault = item.fault;
    }
    ux().connect_window()->RunScript(SignInScript(item.password));
    const std::string expected = std::to_string(++count) + " ready open " + item.shown;
    EXPECT_TRUE(PumpUntil([&] { return Shows(expected); })) << display_->Tree() << LogText();
    EXPECT_FALSE(ux().authorising());
    EXPECT_FALSE(ux().authorised());
  }
  // The right password then signs in, and the window goes.
  {
    std::lock_guard guard(fault_lock);
    fault.clear();
  }
  ux().connect_window()->RunScript(SignInScript(kPassword));
  ASSERT_TRUE(PumpUntil([&] { return ux().authorised(); })) << LogText();
  EXPECT_TRUE(PumpUntil([&] { return ux().connect_window() == nullptr; }));
}

// With the service down, the sign-in window says there is no connection and takes the form
// again.
TEST_F(DesktopTest, ASignInWhileTheServiceIsDownSaysSo) {
  const Testing::ClosedPort closed;
  Testing::WriteFile(program_ / "service.ini",
                     "127.0.0.1 " + std::to_string(closed.port()) + " clear\n");
  application_.emplace(program_environment_);
  ASSERT_TRUE(PumpUntil([&] {
    return log_.Contains("msecs to open 'http://client/connect.htm?type=signin' window");
  })) << LogText();
  ux().connect_window()->RunScript(kSignInReporter);
  ux().connect_window()->RunScript(SignInScript(kPassword));
  EXPECT_TRUE(PumpUntil([&] {
    return Shows(
        "1 ready open There is no connection to Quillbeacon. Check your internet connection "
        "and try again.");
  })) << display_->Tree()
      << LogText();
}

// What the user sent shows in the history of the send window, to whom and how far it got; the
// settings sign out, and the sign-in window follows.
TEST_F(DesktopTest, TheHistoryShowsWhatWasSentAndTheSettingsSignOut) {
  Config::SaveCredentials(FromUtf8(kEmail), FromUtf8(kToken));
  application_.emplace(program_environment_);
  ASSERT_TRUE(PumpUntil([&] { return ux().authorised(); })) << LogText();
  ASSERT_TRUE(PumpUntil([&] { return ux().send_window() && ux().send_window()->page_loaded(); }))
      << LogText();

  // A photo from the helper, addressed and sent from the window as its user does.
  const Testing::TempFolder photos;
  const std::filesystem::path summer = photos.path() / "Été 写真.jpg";
  Testing::WriteFile(summer, Testing::MakeJpeg(64, 48));
  EXPECT_EQ(RunPixparcel({summer.string()}), 0);
  ASSERT_TRUE(PumpUntil([&] { return CachedPhotos().size() == 1; })) << LogText();
  ux().send_window()->RunScript(
      L"(function wait() {"
      L"  if (document.getElementById('send').disabled) return setTimeout(wait, 20);"
      L"  document.getElementById('recipients').value = 'bob@example.com, zoë@例え.jp';"
      L"  document.getElementById('message').value = 'Sommer ☀';"
      L"  document.getElementById('send').click();"
      L"})();");
  ASSERT_TRUE(PumpUntil([&] { return bundles_.Closed().size() == 1; })) << LogText();

  // The history, asked for until the bundle's last photo is up.
  ux().ShowHistory();
  ux().send_window()->RunScript(
      L"setInterval(function () {"
      L"  document.title = 'History: ' + [...document.querySelectorAll('#history-list li')]"
      L"      .map(li => li.querySelector('.title').textContent + ' | ' +"
      L"                 li.querySelector('.state').textContent + ' | ' +"
      L"                 li.querySelector('.details').textContent).join(' / ');"
      L"}, 50);");
  const std::string sent = "History: Sommer ☀ | Sent | 1 photo, to bob@example.com, zoë@例え.jp";
  EXPECT_TRUE(PumpUntil([&] {
    if (Shows(sent))
      return true;
    ux().ShowHistory();
    return false;
  })) << display_->Tree()
      << LogText();

  // Sign out from the settings.
  ux().ShowSettings();
  ux().send_window()->RunScript(L"document.getElementById('sign-out').click();");
  ASSERT_TRUE(PumpUntil([&] { return !ux().authorised(); })) << LogText();
  EXPECT_TRUE(PumpUntil([&] { return ux().send_window() == nullptr; }));
  EXPECT_TRUE(PumpUntil([&] { return Shows("Sign in"); })) << display_->Tree() << LogText();
  EXPECT_EQ(application_->GetUserSession(), nullptr);
  std::wstring email;
  std::wstring token;
  EXPECT_FALSE(Config::LoadCredentials(email, token));
}

// Data that arrives while nobody is signed in and there is no connection is refused, and the
// helper says so.
TEST_F(DesktopTest, TheHelperHearsWhenNobodyCanTakeItsPhotos) {
  application_.emplace(program_environment_);
  ASSERT_TRUE(PumpUntil([&] { return Shows("Sign in"); }));
  ux().OnInternetDisconnected();
  const Testing::TempFolder photos;
  Testing::WriteFile(photos.path() / "a.jpg", Testing::MakeJpeg(8, 8));
  EXPECT_EQ(RunPixparcel({(photos.path() / "a.jpg").string()}), 1);
  EXPECT_TRUE(PixparcelWindow::queued_bundles().empty());
}

// A browser that dies (a crash, the out-of-memory killer) is reaped, and the next hand-over
// starts another that shows the window: nothing that waited for a window is lost.
TEST_F(DesktopTest, AfterTheBrowserDiesTheNextHandOverStartsAnother) {
  application_.emplace(program_environment_);
  ASSERT_TRUE(PumpUntil([&] { return Shows("Sign in"); })) << LogText();
  const Testing::TempFolder photos;
  Testing::WriteFile(photos.path() / "Été 写真.jpg", Testing::MakeJpeg(8, 8));
  const std::string photo = (photos.path() / "Été 写真.jpg").string();
  // Signed out: it waits for the send window of the sign-in.
  EXPECT_EQ(RunPixparcel({photo}), 0);
  EXPECT_EQ(PixparcelWindow::queued_bundles().size(), 1u);

  const auto chromium = std::dynamic_pointer_cast<Platform::ChromiumBrowserRuntime>(
      Platform::CurrentBrowserRuntime());
  ASSERT_NE(chromium, nullptr);
  const pid_t first = chromium->process_id();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(PumpUntil([&] { return log_.Contains("The page engine failed"); })) << LogText();
  // Reaped: not even a zombie of it is left.
  EXPECT_EQ(::kill(first, 0), -1);
  EXPECT_EQ(ux().connect_window(), nullptr);
  EXPECT_EQ(PixparcelWindow::queued_bundles().size(), 1u);

  // Taken: the browser's cold start may keep the answer past the channel's bound on a busy
  // machine (the helper's 2), but never refused (1).
  EXPECT_NE(RunPixparcel({photo}), 1) << LogText();
  ASSERT_TRUE(PumpUntil([&] { return Shows("Sign in"); })) << display_->Tree() << LogText();
  const auto second = std::dynamic_pointer_cast<Platform::ChromiumBrowserRuntime>(
      Platform::CurrentBrowserRuntime());
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->process_id(), first);
  EXPECT_EQ(PixparcelWindow::queued_bundles().size(), 2u);
  PixparcelWindow::ClearQueuedBundles();
}

// A profile folder that another browser holds makes every start end at once: the log names
// that browser, the starts that fail one after another wait longer each time, and the helper
// hears that the program cannot show its windows, not that nobody is signed in. Once the other
// browser has gone the next try shows the window.
TEST_F(DesktopTest, StartsThatKeepFailingWaitAndTheHelperHearsWhy) {
  Testing::ManualClock clock;
  const std::filesystem::path profile =
      program_environment_.configuration().data_folder() / "Browser";
  std::filesystem::create_directories(profile);
  Platform::SpawnOptions other;
  other.program = kChromium;
  other.arguments = {"--user-data-dir=" + profile.string(), "--no-first-run",
                     "--no-default-browser-check", "--disable-gpu", "about:blank"};
  if (::geteuid() == 0)
    other.arguments.push_back("--no-sandbox");
  // Ended by the test, or when it stops early.
  struct Holder {
    ~Holder() { End(); }
    void End() {
      if (pid > 0 && ::kill(pid, SIGTERM) == 0) {
        int status = 0;
        Platform::WaitForChild(pid, status);
      }
      pid = 0;
    }
    pid_t pid;
  } running{Platform::Spawn(other)};
  const pid_t holder = running.pid;
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(PumpUntil([&] {
    std::error_code error;
    return std::filesystem::is_symlink(profile / "SingletonLock", error);
  })) << "the other browser took no hold of the profile";

  application_.emplace(program_environment_);
  clock.Advance(100ms);  // the start's delay before its first window
  const std::string why = "another browser (process " + std::to_string(holder) + ")";
  ASSERT_TRUE(PumpUntil([&] { return log_.Contains(why); })) << LogText();

  const Testing::TempFolder photos;
  Testing::WriteFile(photos.path() / "a.jpg", Testing::MakeJpeg(8, 8));
  const std::string photo = (photos.path() / "a.jpg").string();
  // Right after one failure the next start is tried at once (a hand-over that then waits for
  // its window); after the second the starts wait, and the helper hears why it is refused.
  std::vector<int> exits;
  for (int attempt = 0; attempt < 3 && (exits.empty() || exits.back() != 1); ++attempt) {
    ASSERT_TRUE(PumpUntil([&] { return Platform::CurrentBrowserRuntime() == nullptr; }))
        << LogText();
    exits.push_back(RunPixparcel({photo}));
  }
  EXPECT_EQ(exits.back(), 1);
  EXPECT_TRUE(
      log_.Contains("Received data refused: the page engine cannot open windows: the "
                    "browser failed 2 times in a row; it is tried again in 2 s."))
      << LogText();
  EXPECT_EQ(Platform::CurrentBrowserRuntime(), nullptr);

  running.End();
  clock.Advance(PageEngine::kRetryDelays[1]);
  EXPECT_NE(RunPixparcel({photo}), 1) << LogText();  // taken, as above
  ASSERT_TRUE(PumpUntil([&] { return Shows("Sign in"); })) << display_->Tree() << LogText();
  PixparcelWindow::ClearQueuedBundles();
  application_.reset();  // while the clock is in place
}

// The browser runs only while a window needs it: it ends a while after the last window has
// closed, and the next window starts it again and comes up.
TEST_F(DesktopTest, TheBrowserEndsAfterTheLastWindowAndTheNextWindowStartsItAgain) {
  Testing::ManualClock clock;
  application_.emplace(program_environment_);
  // Signed out: the sign-in window is due, and the browser starts for it once the loop runs.
  ASSERT_TRUE(PumpUntil([] { return Platform::CurrentBrowserRuntime() != nullptr; }));
  const auto first = std::dynamic_pointer_cast<Platform::ChromiumBrowserRuntime>(
      Platform::CurrentBrowserRuntime());
  ASSERT_NE(first, nullptr);
  const int first_browser = first->process_id();
  clock.Advance(100ms);  // the start's delay before its first window
  ASSERT_TRUE(PumpUntil([&] { return Shows("Sign in"); })) << display_->Tree() << LogText();

  // Its user closes it; the browser lives on for a while, then ends.
  ux().connect_window()->browser()->CloseBrowser();
  ASSERT_TRUE(PumpUntil([&] { return ux().connect_window() == nullptr && !Shows("Sign in"); }));
  EXPECT_EQ(Platform::CurrentBrowserRuntime(), first);
  clock.Advance(PageEngine::kLinger);
  ASSERT_TRUE(PumpUntil([&] { return Platform::CurrentBrowserRuntime() == nullptr; })) << LogText();
  EXPECT_EQ(::kill(first_browser, 0), -1);  // ended and reaped

  // A click on the icon wants the sign-in window again: a new browser shows it.
  ux().OnTrayClick();
  ASSERT_TRUE(PumpUntil([&] { return Shows("Sign in"); })) << display_->Tree() << LogText();
  const auto second = std::dynamic_pointer_cast<Platform::ChromiumBrowserRuntime>(
      Platform::CurrentBrowserRuntime());
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->process_id(), first_browser);
  // Its page is the program's, served as before.
  ASSERT_TRUE(PumpUntil([&] {
    return log_.Contains("msecs to open 'http://client/connect.htm?type=signin' window");
  })) << LogText();
  application_.reset();  // while the clock is in place
}

}  // namespace
}  // namespace Quillbeacon
