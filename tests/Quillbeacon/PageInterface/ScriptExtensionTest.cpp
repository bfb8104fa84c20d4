// The "qb" natives as a page calls them: the actions they ask of the program, the desktop's
// opener (a recording stand-in) and the sound player (a recording model).

#include "Quillbeacon/PageInterface/ScriptExtension.h"

#include "ClientFilterFixture.h"
#include "LibCommon/Exceptions.h"
#include "Platform/Chromium/ChromiumBrowser.h"
#include "Platform/Resources/Resources.h"
#include "Platform/Sound/Sound.h"
#include "Servers/StringBodyHandler.h"

namespace Quillbeacon::ClientFilterTesting {
namespace {

namespace fs = std::filesystem;
using Platform::ScriptValue;

// Records each play as one line of text. A wave is written as its size and first four bytes, so
// tests can compare without the whole wave. The mutex guards the list so that recording and
// TakePlayed can run on different threads.
class RecordingPlayer : public Platform::SoundPlayer {
 public:
  bool PlayFile(const fs::path& file) override {
    std::lock_guard hold(lock_);
    played_.push_back("file " + file.string());
    return true;
  }
  bool PlayWave(std::string wave) override {
    std::lock_guard hold(lock_);
    played_.push_back("wave " + std::to_string(wave.size()) + " " + wave.substr(0, 4));
    return true;
  }
  // Swaps the list out, so each check sees only the plays since the previous one.
  std::vector<std::string> TakePlayed() {
    std::lock_guard hold(lock_);
    return std::exchange(played_, {});
  }

 private:
  std::mutex lock_;
  std::vector<std::string> played_;
};

class ScriptExtensionTest : public ClientFilterTest {
 protected:
  // The opener is set to RECORDING_OPENER, and Opened reads its arguments back from record_. The
  // sound player is replaced, with the previous one kept for the destructor. The resource module
  // supplies the sounds that qb_playSound plays from resources.
  ScriptExtensionTest() {
    environment_.Set("QUILLBEACON_OPENER", RECORDING_OPENER);
    environment_.Set("QUILLBEACON_OPENER_RECORD", record_.string());
    previous_player_ = Platform::SetSoundPlayer(player_);
    module_ = Platform::LoadResourceModule(RESOURCES_FOLDER);
    Platform::SetResourceInstance(module_);
  }
  // Undone in reverse: the resource instance is cleared before the module it refers to is freed,
  // and the previous player is put back.
  ~ScriptExtensionTest() override {
    Platform::SetResourceInstance(nullptr);
    Platform::FreeResourceModule(module_);
    Platform::SetSoundPlayer(previous_player_);
  }

  // Each action records into calls_ instead of acting. create_user throws for "fail", so a
  // native's failure can be tested.
  quillbeacon_extension Extension() {
    quillbeacon_extension::Actions actions;
    actions.run_script_in_send_window = [this](const std::wstring& s) {
      calls_.push_back(L"run " + s);
    };
    actions.create_user = [this](const std::wstring& s) {
      if (s == L"fail")
        Raise(Exception(L"Bad sign-up"));
      calls_.push_back(L"create " + s);
    };
    actions.open_browser_session = [this](const std::wstring& s) {
      calls_.push_back(L"session " + s);
      return true;
    };
    actions.session = [] { return Application::GetSnapshot().session; };
    return quillbeacon_extension(program_environment_, actions);
  }

  struct Result {
    bool answer;
    std::wstring exception;
  };
  // Every native is expected to leave the return value undefined; the answer and the exception
  // text are what a page receives.
  Result Call(quillbeacon_extension& extension, const std::wstring& name,
              std::vector<ScriptValue> arguments) {
    ScriptValue retval;
    Result result{false, L""};
    result.answer = extension.Execute(name, arguments, retval, result.exception);
    EXPECT_TRUE(retval.IsUndefined()) << ToUtf8(name);
    return result;
  }

  // What the opener was handed, argument by argument; empty when it was not started.
  std::vector<std::string> Opened() {
    std::vector<std::string> arguments;
    // The record may appear after the call returns, so it is polled for; if it never appears, the
    // opener was not started.
    if (!Testing::Eventually([&] { return fs::exists(record_); }))
      return arguments;
    std::string text = Testing::ReadFile(record_);
    // Removed so that the next call's arguments are not mixed with these.
    fs::remove(record_);
    // Arguments are NUL-terminated: "a\0b\0" yields "a" and "b".
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\0', at);
      arguments.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return arguments;
  }

  const fs::path record_ = environment_.home() / "opened";
  std::shared_ptr<RecordingPlayer> player_ = std::make_shared<RecordingPlayer>();
  std::shared_ptr<Platform::SoundPlayer> previous_player_;
  Platform::HRESMODULE module_ = nullptr;
  std::vector<std::wstring> calls_;
};

TEST_F(ScriptExtensionTest, NativesByNameAndArgumentCount) {
  auto extension = Extension();
  struct Case {
    std::wstring name;
    std::vector<ScriptValue> arguments;
    bool answer;
    std::wstring call;  // empty: none
  };
  // A wrong argument count, or a number where text is expected, makes a native answer false with
  // no exception and no action. Non-ASCII text reaches the action unchanged.
  const std::vector<Case> cases = {
      {L"qb_invokeOnSendWindow", {L"beacon.init('é');"}, true, L"run beacon.init('é');"},
      {L"qb_invokeOnSendWindow", {}, false, L""},
      {L"qb_invokeOnSendWindow", {L"a", L"b"}, false, L""},
      {L"qb_createUser",
       {LR"({"email":"zoë@example.com"})"},
       true,
       LR"(create {"email":"zoë@example.com"})"},
      {L"qb_createUser", {}, false, L""},
      {L"qb_openServerURLAuthenticated", {L"/photos?x=写真"}, true, L"session /photos?x=写真"},
      {L"qb_openServerURLAuthenticated", {L"/a", 1}, false, L""},
      {L"qb_playSound", {}, false, L""},
      {L"qb_openMyPhotos", {L"x"}, false, L""},
      {L"qb_openServerURL", {}, false, L""},
  };
  for (const Case& c : cases) {
    calls_.clear();
    const Result result = Call(extension, c.name, c.arguments);
    EXPECT_EQ(result.answer, c.answer) << ToUtf8(c.name);
    EXPECT_EQ(result.exception, L"") << ToUtf8(c.name);
    EXPECT_EQ(calls_,
              c.call.empty() ? std::vector<std::wstring>{} : std::vector<std::wstring>{c.call})
        << ToUtf8(c.name);
  }
  EXPECT_TRUE(Opened().empty());  // neither wrong call started the opener
  EXPECT_TRUE(player_->TakePlayed().empty());
}

TEST_F(ScriptExtensionTest, FailuresComeBackAsTheExceptionText) {
  auto extension = Extension();
  // An unknown name answers false with the text "function not found", which is also logged.
  const Result unknown = Call(extension, L"qb_nothing", {});
  EXPECT_FALSE(unknown.answer);
  EXPECT_EQ(unknown.exception, L"function not found");
  EXPECT_TRUE(log_.Contains("EXCEPTION: 'function not found'"));
  const Result failed = Call(extension, L"qb_createUser", {L"fail"});
  EXPECT_FALSE(failed.answer);
  EXPECT_EQ(failed.exception, L"Bad sign-up");
  EXPECT_TRUE(log_.Contains("native qb_createUser() invoked."));
}

// A page names a path of the service's site only: nothing it writes changes the host, the
// scheme, or what the opener is asked to do.
TEST_F(ScriptExtensionTest, ServicePagesOpenOnTheServicesSiteOnly) {
  auto extension = Extension();
  // The page's path is appended to the configured service URL exactly as written, including
  // spaces, non-ASCII text and "$(id)".
  const std::string base = ToUtf8(program_environment_.configuration().http_service_url());
  ASSERT_EQ(Call(extension, L"qb_openServerURL", {L"/help/Zoë 写真?a=1&b=$(id)"}).answer, true);
  EXPECT_EQ(Opened(), std::vector<std::string>{base + "/help/Zoë 写真?a=1&b=$(id)"});
  // Refused forms include an empty path, a path without a leading slash, schemes, an option-like
  // "--help", a newline, paths that start with two slashes or backslashes, backslash "..", and an
  // unpaired surrogate. Both natives give the same text and call nothing.
  for (const std::wstring& bad :
       {std::wstring(), std::wstring(L"evil.example/x"), std::wstring(L"@evil.example/x"),
        std::wstring(L"javascript:x"), std::wstring(L"--help"), std::wstring(L"/a\nb"),
        std::wstring(L"//evil.example/x"), std::wstring(L"/\\evil.example/x"),
        std::wstring(L"\\\\evil.example/x"), std::wstring(L"/a\\..\\..\\x"),
        L"/a" + std::wstring(1, wchar_t(0xD800))}) {
    for (const wchar_t* native : {L"qb_openServerURL", L"qb_openServerURLAuthenticated"}) {
      calls_.clear();
      const Result result = Call(extension, native, {bad});
      EXPECT_FALSE(result.answer) << ToUtf8Lenient(bad);
      EXPECT_EQ(result.exception, L"not a path of the service") << ToUtf8Lenient(bad);
      EXPECT_TRUE(calls_.empty());
    }
  }
  EXPECT_FALSE(fs::exists(record_));
}

// The program's page in the browser: what it is told when it names a place elsewhere.
constexpr const char* kSessionPage = R"(<meta charset="utf-8"><script>
  var told = [];
  ['//evil.example/x', '/\\evil.example/x', '/photos?x=写真'].forEach(function (path) {
    try { told.push(String(qb_openServerURLAuthenticated(path))); }
    catch (e) { told.push(e.message); }
  });
  document.title = told.join(' | ');
  </script>)";

// Acts as both factory and handler: each Create gives a new SessionPage that serves kSessionPage
// as HTML.
class SessionPage : public Testing::StringBodyHandler,
                    public Platform::BrowserSchemeHandlerFactory {
 public:
  bool ProcessRequest(const Platform::BrowserRequest&, std::wstring&,
                      Platform::BrowserResponse& response, std::int64_t& length) override {
    response.status = 200;
    response.mime_type = L"text/html";
    length = Serve(kSessionPage);
    return true;
  }
  std::shared_ptr<Platform::BrowserSchemeHandler> Create(const std::wstring&,
                                                         const std::wstring&) override {
    return std::make_shared<SessionPage>();
  }
};

// Keeps the latest title, into which the page writes its results.
class TitleClient : public Platform::BrowserClient {
 public:
  Platform::BrowserRetVal HandleTitleChange(const std::shared_ptr<Platform::BrowserHost>&,
                                            const std::wstring& text) override {
    title = text;
    return Platform::RV_CONTINUE;
  }
  std::wstring title;
};

// The same through the browser: a page of the program's that names a place elsewhere is told
// so, and the session opens only for the service's own path.
TEST_F(ScriptExtensionTest, APageInTheBrowserOpensTheSessionForAServicePathOnly) {
  Platform::ChromiumBrowserOptions options;
  // The test is skipped when the Chromium program is not executable.
  if (::access(options.program.c_str(), X_OK) != 0)
    GTEST_SKIP() << "chromium is not installed";
  options.headless = true;
  options.profile_folder = environment_.home() / "profile";
  options.answer_timeout_ms = static_cast<int>(Testing::Scaled(std::chrono::seconds(15)).count());
  Platform::ChromiumBrowserRuntime runtime(options);
  runtime.RegisterScheme(L"http", L"client", true, std::make_shared<SessionPage>());
  // Only qb_openServerURLAuthenticated is declared to the page.
  runtime.RegisterExtension(L"qb", L"native function qb_openServerURLAuthenticated();",
                            std::make_shared<quillbeacon_extension>(Extension()));
  auto client = std::make_shared<TitleClient>();
  runtime.CreateBrowserSync({}, client, L"http://client/session.htm");
  const auto deadline =
      std::chrono::steady_clock::now() + Testing::Scaled(std::chrono::seconds(30));
  // Pumps the message loop until the joined results appear in the title, or the scaled deadline
  // passes.
  while (client->title.find(L" | ") == std::wstring::npos &&
         std::chrono::steady_clock::now() < deadline) {
    runtime.WaitForWork(50);
    runtime.DoMessageLoopWork();
  }
  // The two refused paths come back as the exception message; the accepted one returns undefined
  // and is the only one that reaches open_browser_session.
  EXPECT_EQ(client->title, L"not a path of the service | not a path of the service | undefined");
  EXPECT_EQ(calls_, std::vector<std::wstring>{L"session /photos?x=写真"});
  runtime.Shutdown();
}

TEST_F(ScriptExtensionTest, MyPhotosIsThePicturesFolder) {
  const fs::path pictures = environment_.home() / "Bilder Ünïcode 写真";
  fs::create_directories(pictures);
  fs::create_directories(environment_.home() / ".config");
  // The pictures folder is named in user-dirs.dirs through $HOME, with spaces and non-ASCII, and
  // XDG_CONFIG_HOME points to it.
  Testing::WriteFile(environment_.home() / ".config" / "user-dirs.dirs",
                     "XDG_PICTURES_DIR=\"$HOME/Bilder Ünïcode 写真\"\n");
  environment_.Set("XDG_CONFIG_HOME", (environment_.home() / ".config").string());
  auto extension = Extension();
  EXPECT_TRUE(Call(extension, L"qb_openMyPhotos", {}).answer);
  EXPECT_EQ(Opened(), std::vector<std::string>{pictures.string()});
  // A missing folder is nobody's error.
  fs::remove(pictures);
  // With the folder removed the native still answers true, but the opener is not started.
  EXPECT_TRUE(Call(extension, L"qb_openMyPhotos", {}).answer);
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(ScriptExtensionTest, SoundsOfTheProgramFolderOrItsOwn) {
  // A file in the program folder, and one just outside it, which must not be reachable.
  Testing::WriteFile(program_ / "ding é.wav", "RIFF");
  Testing::WriteFile(program_.path().parent_path() / "outside.wav", "RIFF");
  auto extension = Extension();
  // The expected wave line uses the size of WAVE/4000.wav, the file that "send.wav" is played
  // from.
  const std::string wave_4000 =
      std::to_string(fs::file_size(fs::path(RESOURCES_FOLDER) / "WAVE" / "4000.wav"));
  struct Case {
    std::wstring name;
    std::string played;  // empty: nothing
  };
  // Expected results: only a bare name in the program folder plays as a file, and "send.wav" plays
  // the resource wave. Unknown names, "..", absolute paths and invalid code points play nothing
  // but still answer true.
  const std::vector<Case> cases = {
      {L"ding é.wav", "file " + (program_ / "ding é.wav").string()},
      {L"send.wav", "wave " + wave_4000 + " RIFF"},
      {L"other.wav", ""},
      {L"../outside.wav", ""},
      {FromPath(program_ / "ding é.wav"), ""},
      // A page's string may hold what no file name can: nothing plays, and the page is answered.
      {std::wstring(1, wchar_t(0xD800)), ""},
      {L"ding" + std::wstring(1, wchar_t(0xDC00)) + L".wav", ""},
      {std::wstring(1, wchar_t(0x110000)), ""},
  };
  for (const Case& c : cases) {
    const Result result = Call(extension, L"qb_playSound", {c.name});
    EXPECT_TRUE(result.answer) << ToUtf8Lenient(c.name);
    EXPECT_EQ(result.exception, L"") << ToUtf8Lenient(c.name);
    EXPECT_EQ(player_->TakePlayed(),
              c.played.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.played})
        << ToUtf8Lenient(c.name);
  }
  EXPECT_TRUE(log_.Contains("Playing from resources."));
}

TEST_F(ScriptExtensionTest, OnlyTheTextTrueOfTheUsersPreferencePlays) {
  // Starts with a user session, whose preference decides whether sounds play.
  Start(true);
  auto extension = Extension();
  const std::vector<std::pair<std::wstring, bool>> cases = {
      {L"", true}, {L"true", true}, {L"false", false}, {L"TRUE", false}};
  for (const auto& [preference, plays] : cases) {
    // The first case leaves the preference unset, which plays; after that only the exact text
    // "true" plays, and "TRUE" does not.
    if (!preference.empty())
      application_->GetUserSession()->preferences().Set(L"playSounds", preference);
    EXPECT_TRUE(Call(extension, L"qb_playSound", {L"send.wav"}).answer);
    EXPECT_EQ(player_->TakePlayed().size(), plays ? 1u : 0u) << ToUtf8(preference);
  }
}

// Installed from the program's own "framework/qb.js", the natives answer a page's calls.
TEST(ScriptExtensionInstallTest, PagesCallTheNativesOfTheProgramsScript) {
  Testing::TempEnvironment environment;
  auto runtime = std::make_shared<Platform::InProcessBrowserRuntime>();
  Platform::BrowserInitialize(runtime);
  // Installs from the program's framework/qb.js and registers it as the "qb" extension.
  install_javascript_api(Application::GetPageHost());
  ASSERT_EQ(runtime->Extensions().count(L"qb"), 1u);
  EXPECT_NE(runtime->Extensions().at(L"qb").find(L"native function qb_playSound();"),
            std::wstring::npos);
  const auto page = runtime->CreateBrowserSync({}, std::make_shared<Platform::BrowserClient>(),
                                               L"http://client/connect.htm");
  // Only what the script declares reaches the extension.
  EXPECT_FALSE(runtime->CallNative(*page, L"qb_nothing", {}).found);
  // A declared native given the wrong arguments is found but fails, with no exception text.
  const auto wrong = runtime->CallNative(*page, L"qb_openMyPhotos", {L"x"});
  EXPECT_TRUE(wrong.found);
  EXPECT_FALSE(wrong.succeeded);
  EXPECT_EQ(wrong.exception, L"");
  Platform::BrowserShutdown();
}

// Content without the extension's script: the engine gets no extension, and the start that
// asked for it fails with the reason, in the log too.
TEST(ScriptExtensionInstallTest, WithoutTheScriptNothingIsRegisteredAndTheStartFails) {
  Testing::TempEnvironment environment;
  Testing::TempFolder empty;
  Testing::LogCapture log;
  auto runtime = std::make_shared<Platform::InProcessBrowserRuntime>();
  Platform::BrowserInitialize(runtime);
  // Content over an empty folder has no framework/qb.js, so the install throws, registers nothing,
  // and logs the reason.
  ProgramContent content(empty.path());
  try {
    install_javascript_api(Application::GetPageHost(), content);
    ADD_FAILURE() << "installed without its script";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "framework/qb.js missing.");
  }
  EXPECT_EQ(runtime->Extensions().count(L"qb"), 0u);
  EXPECT_TRUE(log.Contains("framework/qb.js missing."));
  Platform::BrowserShutdown();
}

// Without a sound server nothing is heard and nothing fails.
TEST(DesktopSoundTest, PlayingWithoutASoundServerFailsQuietly) {
  Testing::TempEnvironment environment;
  // PULSE_SERVER names a socket that does not exist, so there is no server. Both calls must return
  // without throwing.
  environment.Set("PULSE_SERVER", "unix:" + (environment.home() / "no-server").string());
  const auto player = Platform::MakeDesktopSoundPlayer();
  player->PlayWave(std::string("RIFF\0\0\0\0WAVE", 12));
  player->PlayFile(environment.home() / "none.wav");
}

}  // namespace
}  // namespace Quillbeacon::ClientFilterTesting
