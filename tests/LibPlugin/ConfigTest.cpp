/*
 * Checks how Configuration and the static Config functions read the service endpoint from
 * service.ini, derive and keep URLs and folders, pick the importer from the machine registry's
 * bitness keys, read the install folder, match image extensions, store and erase credentials, and
 * switch run-at-startup on and off. Each test gets a fixture with its own temporary home, registry
 * and program folder and a log capture, so keys and files made in one test are not seen by the
 * next. Registry state is prepared with the StoredString and StoreString helpers, and
 * RegSetKeyAccessDenied makes a key unreadable to force the failure paths. Failures that Config
 * swallows are checked through the captured log text and levels.
 */
#include "LibPlugin/Config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/RegistryKey.h"
#include "Platform/Registry/Registry.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using namespace Platform;
using ::testing::Contains;
using ::testing::HasSubstr;
using Testing::ReadFile;
using Testing::WriteFile;

// Per-user key holding the credentials and the plugin path that install_folder reads.
constexpr const wchar_t* kProgramKey = L"Software\\Quillbeacon";
// Per-user Run key; its Quillbeacon value is what IsRunAtStartup compares with the quoted program
// path.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Saved as the cookie; CredentialFailuresAreLoggedWithoutTheToken checks that this text never
// reaches the log file.
constexpr const char* kCookie = "secret-token-7f3a";

// Full path of the running test binary, read through the /proc link; the Run value and the desktop
// entry are expected to quote exactly this path.
std::wstring ProgramPath() {
  return FromPath(fs::read_symlink("/proc/self/exe"));
}

// Any Exception (missing key, missing value or denied access) becomes nullopt, so a test can
// assert that a value is absent.
std::optional<std::wstring> StoredString(const wchar_t* key_name, const wchar_t* value) {
  try {
    RegistryKey key;
    key.OpenKey(HKEY_CURRENT_USER, key_name, KEY_READ);
    return key.GetStringValue(value);
  } catch (const Exception&) {
    return std::nullopt;
  }
}

// Opens the key with full access, creating it if needed; failures are not caught, so a broken
// setup step fails the test right there.
void StoreString(const wchar_t* key_name, const wchar_t* value, const std::wstring& text) {
  RegistryKey key;
  key.CreateKey(HKEY_CURRENT_USER, key_name, KEY_ALL_ACCESS);
  key.SetStringValue(value, text);
}

// Every test gets its own home, registry, program folder and configuration of that folder.
class ConfigTest : public ::testing::Test {
 protected:
  // Goes into the program folder that config_ was built on.
  void WriteServiceIni(const std::string& text) { WriteFile(program_ / "service.ini", text); }
  // Desktop entry that run_at_startup(true) is expected to write under the temporary home.
  fs::path AutostartEntry() const {
    return environment_.home() / ".config/autostart/Quillbeacon.desktop";
  }

  Testing::TempEnvironment environment_;
  Testing::TempFolder program_;
  Testing::LogCapture log_;
  // Declared after program_ so that program_.path() is valid when config_ is built, since members
  // are built in declaration order.
  Configuration config_{program_.path()};
};

TEST_F(ConfigTest, ServiceSettingsFromServiceIni) {
  struct Case {
    // nullopt means no service.ini at all; an empty string means an empty file.
    std::optional<std::string> file;
    std::wstring host, port;
    bool ssl;
    std::wstring http_url, service_url;
  };
  const Case cases[] = {
      {std::nullopt, L"www.quillbeacon.com", L"", true, L"http://www.quillbeacon.com",
       L"https://www.quillbeacon.com"},
      {"", L"www.quillbeacon.com", L"", true, L"http://www.quillbeacon.com",
       L"https://www.quillbeacon.com"},
      {"h.test", L"h.test", L"", true, L"http://h.test", L"https://h.test"},
      {"h.test 8080 clear", L"h.test", L"8080", false, L"http://h.test:8080",
       L"http://h.test:8080"},
      {"h.test 8080 ssl", L"h.test", L"8080", true, L"http://h.test:8080", L"https://h.test"},
      {"h.test 8080 CLEAR", L"h.test", L"8080", true, L"http://h.test:8080", L"https://h.test"},
      {"h.test 8080 other", L"h.test", L"8080", true, L"http://h.test:8080", L"https://h.test"},
      {"\n\t127.0.0.1\r\n 8080\v\fclear extra", L"127.0.0.1", L"8080", false,
       L"http://127.0.0.1:8080", L"http://127.0.0.1:8080"},
      // One character per byte, whatever the bytes are.
      {"h\xe9.test", L"h\u00e9.test", L"", true, L"http://h\u00e9.test", L"https://h\u00e9.test"},
  };
  for (const Case& c : cases) {
    const std::string name = c.file ? "\"" + *c.file + "\"" : "no file";
    // The previous row's file is removed first, so a nullopt row really sees no file.
    fs::remove(program_ / "service.ini");
    if (c.file)
      WriteServiceIni(*c.file);
    // The outputs start at values no row expects, so a row passes only if LoadServiceSettings
    // overwrites all three.
    std::wstring host = L"x", port = L"x";
    bool ssl = !c.ssl;
    config_.LoadServiceSettings(host, port, ssl);
    EXPECT_EQ(host, c.host) << name;
    EXPECT_EQ(port, c.port) << name;
    EXPECT_EQ(ssl, c.ssl) << name;
    // The Make functions give a new result for each row's file, unlike the kept accessors tested
    // below.
    EXPECT_EQ(config_.MakeHttpServiceUrl(), c.http_url) << name;
    EXPECT_EQ(config_.MakeServiceUrl(), c.service_url) << name;
  }
}

// With TLS on, every kept URL uses https without the port, http_service_url included. The first
// call fixes them for the life of config_.
TEST_F(ConfigTest, KeptUrlsFollowTheTlsSetting) {
  WriteServiceIni("h.test 8443 ssl");
  EXPECT_EQ(config_.service_url(), L"https://h.test");
  // The browser session and the update list carry secrets or code: never plain http with TLS on.
  EXPECT_EQ(config_.http_service_url(), L"https://h.test");
  EXPECT_EQ(config_.update_url(), L"https://h.test/update/updates.txt");

  // Kept for the rest of the run.
  WriteServiceIni("other.test 80 clear");
  // The second file names another host in clear mode, yet both URLs stay as first computed.
  EXPECT_EQ(config_.service_url(), L"https://h.test");
  EXPECT_EQ(config_.update_url(), L"https://h.test/update/updates.txt");
}

// In clear mode all three kept URLs use http and keep the port. update_url appends
// /update/updates.txt to the service URL.
TEST_F(ConfigTest, KeptUrlsOfALocalClearService) {
  WriteServiceIni("127.0.0.1 8080 clear");
  EXPECT_EQ(config_.service_url(), L"http://127.0.0.1:8080");
  EXPECT_EQ(config_.http_service_url(), L"http://127.0.0.1:8080");
  EXPECT_EQ(config_.update_url(), L"http://127.0.0.1:8080/update/updates.txt");
}

// data_folder is XDG_DATA_HOME joined with Quillbeacon, and cache_folder is its cache subfolder.
TEST_F(ConfigTest, Folders) {
  const fs::path data_home = environment_.home() / "data";
  environment_.Set("XDG_DATA_HOME", data_home.string());
  EXPECT_EQ(config_.program_folder(), program_.path());
  EXPECT_EQ(config_.data_folder(), data_home / "Quillbeacon");
  EXPECT_EQ(config_.cache_folder(), data_home / "Quillbeacon/cache");
  // The test never makes data_home itself, yet resolving the folders leaves it in place; the
  // Quillbeacon subfolder is not created by these getters.
  EXPECT_TRUE(fs::is_directory(data_home));
  EXPECT_FALSE(fs::exists(data_home / "Quillbeacon"));
  EXPECT_EQ(config_.contact_importer_path(), program_.path() / "Namesifter");
  // The fresh registry has no machine keys, so the bitness is 0 and the importer is the plain
  // Namesifter.
  EXPECT_EQ(Config::outlook_bitness(), 0);

  // Kept: a later change of the variable is not seen.
  environment_.Set("XDG_DATA_HOME", (environment_.home() / "elsewhere").string());
  EXPECT_EQ(config_.data_folder(), data_home / "Quillbeacon");
}

// Outlook's bitness follows what Windows and Office write under the local machine; a 64-bit
// Outlook gets the importer built for it.
TEST_F(ConfigTest, OutlookBitnessAndImporterFromTheMachineRegistry) {
  constexpr const wchar_t* kMail = L"Software\\Clients\\Mail\\Microsoft Outlook";
  constexpr const wchar_t* kOffice = L"SOFTWARE\\Microsoft\\Office\\14.0";
  constexpr const wchar_t* kOutlook = L"SOFTWARE\\Microsoft\\Office\\14.0\\Outlook";
  // office_denied makes the version key unreadable after it is filled. bitness_as_dword stores a
  // number instead of text.
  struct Case {
    const char* what;
    bool mail_client, office, outlook, office_denied;
    std::optional<std::wstring> bitness;
    bool bitness_as_dword;
    int expected;
  };
  // The rows trace the decision order. Without the mail-client key the result is 0. With that key,
  // a missing or unreadable version key gives 32. A kOutlook key with no text bitness gives 0.
  // Exactly "x86" gives 32, and any other text, even "X86" or empty, gives 64.
  const Case cases[] = {
      {"nothing installed", false, false, false, false, std::nullopt, false, 0},
      {"Office 14 without the mail client", false, true, true, false, L"x64", false, 0},
      {"mail client, no Office 14", true, false, false, false, std::nullopt, false, 32},
      {"Office 14 that may not be read", true, true, true, true, L"x64", false, 32},
      {"Office 14 without Outlook", true, true, false, false, std::nullopt, false, 0},
      {"Outlook without bitness", true, true, true, false, std::nullopt, false, 0},
      {"bitness not a text", true, true, true, false, L"", true, 0},
      {"x86", true, true, true, false, L"x86", false, 32},
      {"x64", true, true, true, false, L"x64", false, 64},
      {"X86 is not exactly x86", true, true, true, false, L"X86", false, 64},
      {"empty", true, true, true, false, L"", false, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh registry folder per row, so keys from one row never reach the next.
    Testing::TempFolder registry;
    environment_.Set("QUILLBEACON_REGISTRY_DIR", registry.path().string());
    RegistryKey key;
    if (c.mail_client)
      key.CreateKey(HKEY_LOCAL_MACHINE, kMail, KEY_ALL_ACCESS);
    if (c.office)
      key.CreateKey(HKEY_LOCAL_MACHINE, kOffice, KEY_ALL_ACCESS);
    if (c.outlook) {
      key.CreateKey(HKEY_LOCAL_MACHINE, kOutlook, KEY_ALL_ACCESS);
      // The number 64 stored here is not read as a bitness: the row expects 0.
      if (c.bitness && c.bitness_as_dword)
        key.SetDwordValue(L"bitness", 64);
      else if (c.bitness)
        key.SetStringValue(L"bitness", *c.bitness);
    }
    if (c.office_denied) {
      // Denied only after the keys are filled, so they exist but can't be opened.
      ASSERT_EQ(RegSetKeyAccessDenied(HKEY_LOCAL_MACHINE, kOffice, true), ERROR_SUCCESS);
    }

    // The results differ from row to row, so outlook_bitness is worked out again on each call
    // rather than kept.
    EXPECT_EQ(Config::outlook_bitness(), c.expected);
    EXPECT_EQ(config_.contact_importer_path(),
              program_.path() / (c.expected == 64 ? "Namesifter64" : "Namesifter"));
  }
}

// A default-built Configuration and the static Config::program_folder both give the test binary's
// own folder, unlike config_, which was built on the temporary folder.
TEST_F(ConfigTest, ProgramFolderIsTheProgramsOwn) {
  const fs::path own = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(Configuration().program_folder(), own);
  EXPECT_EQ(Config::program_folder(), own);
}

TEST_F(ConfigTest, DataFolderFailureRaisesAndIsTriedAgain) {
  // A plain file in the middle of the path makes the folder lookup fail.
  WriteFile(environment_.home() / "file", "in the way");
  environment_.Set("XDG_DATA_HOME", (environment_.home() / "file/data").string());
  try {
    config_.data_folder();
    ADD_FAILURE() << "nothing raised";
  } catch (const WindowsError& error) {
    EXPECT_STREQ(error.what(), "Couldn't get SHGetFolderPath");
  }
  // The failure was not kept: once the variable names a usable place, the next call succeeds.
  environment_.Set("XDG_DATA_HOME", (environment_.home() / "data").string());
  EXPECT_EQ(config_.data_folder(), environment_.home() / "data/Quillbeacon");
}

// Eight threads make the first calls at the same moment, and every answer must match.
// XDG_DATA_HOME is not set here, so the expected cache folder lies under .local/share in the
// temporary home.
TEST_F(ConfigTest, FirstUseFromManyThreadsAgrees) {
  WriteServiceIni("h.test 8080 clear");
  std::vector<std::wstring> urls(8);
  std::vector<fs::path> folders(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // i is captured by value because the loop variable keeps changing. The vectors are sized
    // beforehand, so each thread writes only its own slot and no element moves.
    threads.emplace_back([&, i] {
      urls[i] = config_.update_url();
      folders[i] = config_.cache_folder();
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(urls[i], L"http://h.test:8080/update/updates.txt");
    EXPECT_EQ(folders[i], environment_.home() / ".local/share/Quillbeacon/cache");
  }
}

// install_folder reads the registry on every call. It raises while the key or the ButtonPluginPath
// value is missing, gives the parent folder of the stored path, and follows a changed value at
// once.
TEST_F(ConfigTest, InstallFolderIsReadEveryTime) {
  try {
    Config::install_folder();
    ADD_FAILURE() << "nothing raised";
  } catch (const WindowsError& error) {
    EXPECT_STREQ(error.what(), "Couldn't RegOpenKeyEx");
    // The system error code for the missing key is carried on the exception.
    EXPECT_EQ(error.code(), 2);
  }
  StoreString(kProgramKey, L"Email", L"someone@example.test");
  // StoreString created the key, but without the path value the call still raises.
  EXPECT_THROW(Config::install_folder(), WindowsError);

  StoreString(kProgramKey, L"ButtonPluginPath", L"/opt/quillbeacon/Outlook-Quillbeacon.so");
  EXPECT_EQ(Config::install_folder(), fs::path("/opt/quillbeacon"));
  StoreString(kProgramKey, L"ButtonPluginPath", L"/usr/lib/quillbeacon/Outlook-Quillbeacon.so");
  EXPECT_EQ(Config::install_folder(), fs::path("/usr/lib/quillbeacon"));
}

// Letter case is ignored (.JPG, .Png, .TIFF), but the leading dot and the exact text are required.
// A trailing space, a bare dot or an unlisted extension such as .jpe fails.
TEST_F(ConfigTest, SupportedExtensions) {
  for (const wchar_t* extension : {L".bmp", L".gif", L".ico", L".jpeg", L".jpg", L".JPG", L".Png",
                                   L".tif", L".TIFF", L".wmf", L".lnk"}) {
    EXPECT_TRUE(Config::IsSupportedExtension(extension)) << ToUtf8(extension);
  }
  for (const wchar_t* extension : {L".jpe", L"jpg", L"", L".", L".jpg ", L".heic"})
    EXPECT_FALSE(Config::IsSupportedExtension(extension)) << ToUtf8(extension);
}

TEST_F(ConfigTest, ArchivePasswordDefault) {
  // Only the length of the default password is checked, never its text.
  EXPECT_EQ(Config::ui_archive_password().size(), 7u);
}

TEST_F(ConfigTest, CredentialsRoundTrip) {
  Config::SaveCredentials(L"someone@example.test", FromUtf8(kCookie));
  std::wstring email, cookie;
  ASSERT_TRUE(Config::LoadCredentials(email, cookie));
  EXPECT_EQ(email, L"someone@example.test");
  EXPECT_EQ(cookie, FromUtf8(kCookie));

  // Erasing removes only the Cookie value and leaves Email. Loading then fails, leaves both
  // outputs as they were, and logs the failed value query.
  Config::EraseCredentials();
  std::wstring kept_email = L"kept", kept_cookie = L"kept";
  EXPECT_FALSE(Config::LoadCredentials(kept_email, kept_cookie));
  EXPECT_EQ(kept_email, L"kept");
  EXPECT_EQ(kept_cookie, L"kept");
  EXPECT_EQ(StoredString(kProgramKey, L"Email"), L"someone@example.test");
  EXPECT_EQ(StoredString(kProgramKey, L"Cookie"), std::nullopt);
  EXPECT_TRUE(log_.Contains("Couldn't load credentials because: 'Couldn't RegQueryValueEx'"));
}

TEST_F(ConfigTest, EmailWithoutCookieLoadsNothing) {
  // An email alone is not enough: loading needs both values and writes neither output when one is
  // missing.
  StoreString(kProgramKey, L"Email", L"someone@example.test");
  std::wstring email = L"before", cookie = L"before";
  EXPECT_FALSE(Config::LoadCredentials(email, cookie));
  EXPECT_EQ(email, L"before");
  EXPECT_EQ(cookie, L"before");
}

TEST_F(ConfigTest, CredentialFailuresAreLoggedWithoutTheToken) {
  // This first save succeeds, so the token is in the registry before access to the key is cut.
  Config::SaveCredentials(L"someone@example.test", FromUtf8(kCookie));
  // From here on every credential call fails, and none of them may raise.
  ASSERT_EQ(RegSetKeyAccessDenied(HKEY_CURRENT_USER, kProgramKey, true), ERROR_SUCCESS);

  Config::SaveCredentials(L"someone@example.test", FromUtf8(kCookie));
  std::wstring email, cookie;
  EXPECT_FALSE(Config::LoadCredentials(email, cookie));
  Config::EraseCredentials();

  EXPECT_TRUE(log_.Contains("Couldn't save credentials because: 'Couldn't RegCreateKeyEx'"));
  EXPECT_TRUE(log_.Contains("Couldn't load credentials because: 'Couldn't RegOpenKeyEx'"));
  EXPECT_THAT(log_.Messages(), Contains("Couldn't EraseCredentials."));
  const std::vector<int> levels = log_.Levels();
  const std::vector<std::string> messages = log_.Messages();
  // Save and load failures must be logged at level 3, and the erase failure at level 1.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].starts_with("Couldn't save") || messages[i].starts_with("Couldn't load")) {
      EXPECT_EQ(levels[i], 3) << messages[i];
    }
    if (messages[i] == "Couldn't EraseCredentials.") {
      EXPECT_EQ(levels[i], 1);
    }
  }
  EXPECT_THAT(ReadFile(log_.path()), ::testing::Not(HasSubstr(kCookie)));
}

TEST_F(ConfigTest, RunAtStartupOnAndOff) {
  // The fresh registry and home have neither the Run value nor the entry.
  EXPECT_FALSE(Config::IsRunAtStartup());

  Config::run_at_startup(true);
  EXPECT_TRUE(Config::IsRunAtStartup());
  // Switching on writes the quoted program path to the Run value and a desktop entry whose Exec
  // line quotes the same path.
  EXPECT_EQ(StoredString(kRunKey, L"Quillbeacon"), L"\"" + ProgramPath() + L"\"");
  const std::string entry = ReadFile(AutostartEntry());
  EXPECT_THAT(entry, HasSubstr("[Desktop Entry]\n"));
  EXPECT_THAT(entry, HasSubstr("Type=Application\n"));
  EXPECT_THAT(entry, HasSubstr("Exec=\"" + ToUtf8(ProgramPath()) + "\"\n"));

  Config::run_at_startup(false);
  EXPECT_FALSE(Config::IsRunAtStartup());
  EXPECT_EQ(StoredString(kRunKey, L"Quillbeacon"), std::nullopt);
  EXPECT_FALSE(fs::exists(AutostartEntry()));
  // Switching off removes both and logs nothing.
  EXPECT_FALSE(log_.Contains("Couldn't set RunAtStartup"));

  // Nothing left to remove: logged, not raised.
  Config::run_at_startup(false);
  EXPECT_TRUE(log_.Contains("Couldn't set RunAtStartup because: 'Couldn't RegDeleteValue'"));
}

TEST_F(ConfigTest, RunValueComparedWithoutLetterCase) {
  // Each row stores a Run value and gives the IsRunAtStartup result expected for it.
  struct Case {
    std::wstring value;
    bool expected;
  };
  std::wstring upper;
  // Upper-cases only ASCII letters, which is enough to build a copy of the path that differs only
  // in case.
  for (const wchar_t c : ProgramPath())
    upper += (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
  // The whole stored value must equal the quoted program path apart from letter case. A missing
  // quote, an added argument or another path gives false.
  const Case cases[] = {
      {L"\"" + upper + L"\"", true},
      {ProgramPath(), false},
      {L"\"" + ProgramPath() + L"\" --minimized", false},
      {L"\"/somewhere/else/Quillbeacon\"", false},
  };
  for (const Case& c : cases) {
    StoreString(kRunKey, L"Quillbeacon", c.value);
    EXPECT_EQ(Config::IsRunAtStartup(), c.expected) << ToUtf8(c.value);
  }
}

TEST_F(ConfigTest, RunAtStartupFailuresAreLogged) {
  // A file where the autostart folder belongs: the Run value is written, the entry is not.
  fs::create_directories(environment_.home() / ".config");
  // A plain file takes the place of the autostart folder.
  WriteFile(environment_.home() / ".config/autostart", "in the way");
  Config::run_at_startup(true);
  // The failed folder lookup reaches the log instead of raising.
  EXPECT_TRUE(log_.Contains("Couldn't set RunAtStartup because: 'Couldn't get SHGetFolderPath'"));

  fs::remove(environment_.home() / ".config/autostart");
  // Writing another value first makes sure the Run key exists before it is denied.
  StoreString(kRunKey, L"Other", L"\"/bin/other\"");
  ASSERT_EQ(RegSetKeyAccessDenied(HKEY_CURRENT_USER, kRunKey, true), ERROR_SUCCESS);
  Config::run_at_startup(true);
  EXPECT_TRUE(log_.Contains("Couldn't set RunAtStartup because: 'Couldn't RegCreateKeyEx'"));
  // The Run write fails, and no desktop entry is written either.
  EXPECT_FALSE(fs::exists(AutostartEntry()));
  EXPECT_FALSE(Config::IsRunAtStartup());
}

}  // namespace
}  // namespace Quillbeacon
