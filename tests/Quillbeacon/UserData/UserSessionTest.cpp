/*
 * Tests UserSession, which builds a per-user folder and database under the configured data folder
 * from the sign-in JSON, and brings that database's schema up to date. It also caches photos and
 * turns service pages into browser-session addresses that carry the auto-login token. A fake web
 * service found through service.ini and a temporary environment isolate each test. Prepare seeds a
 * database before a session opens it, and Rows reads results back as "|"-joined text. The browser
 * tests swap the opener through environment variables and check that the token reaches the service
 * but no command line. The last test drives the session through Application.
 */
#include "Quillbeacon/UserData/UserSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/FileNames.h"
#include "Helpers/FolderWatch.h"
#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/TempFolder.h"
#include "Helpers/WaitScale.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Text.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Statement.h"
#include "LibSystem/ClientDescription.h"
#include "Quillbeacon/Application.h"
#include "Quillbeacon/CurrentUser.h"
#include "Quillbeacon/Environment/Environment.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Bound for waiting on the opener's record file, scaled like the other waits of the tests.
const std::chrono::milliseconds kBound = Testing::Scaled(30s);
// The bundle an upgrade gives the tasks that were queued before bundles were tracked.
const std::wstring kNull = L"{00000000-0000-0000-0000-000000000000}";

// Returns the permission bits of a path, such as 0700, or -1 when stat fails, so a missing path
// never matches an expected mode.
int Mode(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 0777) : -1;
}

class UserSessionTest : public ::testing::Test {
 protected:
  UserSessionTest() {
    env_.Set("no_proxy", "*");
    Testing::WriteFile(program_ / "service.ini",
                       "127.0.0.1 " + std::to_string(service_.port()) + " clear");
  }

  // A sign-in object with every member the constructor reads. The address book points at the fake
  // service so RefreshServiceCache reaches it.
  json::Object User(const std::wstring& email = L"ann@example.com") {
    json::Object user;
    user[L"email"] = email;
    user[L"token"] = L"tok3n";
    user[L"auto_login_token"] = L"al-secret";
    user[L"name"] = L"Ann";
    json::Object book;
    book[L"uri"] = service_.Url(L"/api/address_book");
    user[L"address_book"] = book;
    return user;
  }

  // The folder a session should make for this email: the data folder plus FolderNameForEmail's
  // escaped name.
  fs::path UserFolder(const std::wstring& name = L"ann@example.com") {
    return environment_.configuration().data_folder() /
           ToPath(UserSession::FolderNameForEmail(name));
  }

  // Runs SQL on the user's database before a session opens it.
  void Prepare(const std::vector<std::wstring>& statements) {
    // Makes the folder first, as a session would, so the server can create the database file
    // inside it.
    Database::CreatePrivateFolder(UserFolder().wstring());
    // Local, so it goes out of scope and lets go of the file before the session under test opens
    // it.
    Database::Server server;
    server.Open((UserFolder() / UserSession::kDatabaseName).wstring());
    Database::Connection connection(server);
    for (const auto& sql : statements)
      connection.Execute(sql);
  }

  // The rows of a query, each as its columns joined by "|".
  static std::vector<std::wstring> Rows(Database::Server& server, const std::wstring& sql,
                                        int columns) {
    Database::Connection connection(server);
    Database::Query query(connection, sql);
    std::vector<std::wstring> rows;
    // Every column is read as text, so numbers come back as "1" and NULL as an empty field, as in
    // "3||in previous sets".
    while (query.Step()) {
      std::wstring row;
      for (int i = 0; i < columns; ++i)
        row += (i ? L"|" : L"") + query.GetText(i);
      rows.push_back(row);
    }
    return rows;
  }

  Testing::TempEnvironment env_;
  Testing::ManualClock clock_;
  Testing::FakeWebService service_;
  Testing::TempFolder program_;
  // Declared after program_ so the configuration reads the folder that already holds service.ini.
  const Environment environment_{std::make_shared<Configuration>(program_.path())};
};

// Adds the Dispatch handed to each session. The Application test uses the base fixture without
// one.
class SessionTest : public UserSessionTest {
 protected:
  Dispatch dispatch_;
};

// A first session makes the folder with mode 0700 and the database with mode 0600. The database
// has version 1, an empty bundles table and exactly the seven tables listed. A later session for
// the same email finds the preference the first one set.
TEST_F(SessionTest, AFirstSignInMakesTheFolderTheDatabaseAndEveryTable) {
  {
    UserSession session(User(), dispatch_, environment_);
    EXPECT_EQ(session.database_path(), UserFolder() / "Quillbeacon.dat");
    EXPECT_THAT(Rows(session.database(), L"SELECT version FROM version", 1), ElementsAre(L"1"));
    EXPECT_TRUE(Rows(session.database(), L"SELECT guid FROM bundles", 1).empty());
    EXPECT_THAT(Rows(session.database(),
                     L"SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", 1),
                ElementsAre(L"ImageCache", L"ServiceCache", L"bundles", L"user_preferences",
                            L"version", L"work", L"work_counts"));
    session.preferences().Set(L"showStatus", L"false");
  }
  EXPECT_EQ(Mode(UserFolder()), 0700);
  EXPECT_EQ(Mode(UserFolder() / "Quillbeacon.dat"), 0600);
  // The next sign-in of the same user finds what the last one stored.
  UserSession again(User(), dispatch_, environment_);
  std::wstring value;
  EXPECT_TRUE(again.preferences().Get(L"showstatus", value));
  EXPECT_EQ(value, L"false");
}

// Version 0 (work without bundle_guid and no version table) gets kNull on every task. When it has
// upload_scaled_photo tasks it also gets a kNull bundle counting them, with NULL errors and "in
// previous sets"; three photos give "3". A close_bundle alone makes no bundle. Version 1 is left
// as found. A bundle_guid layout without its version row gives kNull to the unassigned task and a
// kNull bundle counting that one photo.
TEST_F(SessionTest, TheSchemaIsBroughtUpToDate) {
  const std::wstring old_work =
      L"CREATE TABLE work (id INTEGER PRIMARY KEY, command TEXT, data TEXT)";
  const std::wstring new_work =
      L"CREATE TABLE work (id INTEGER PRIMARY KEY, bundle_guid TEXT, command TEXT, data TEXT)";
  const std::wstring bundles =
      L"CREATE TABLE bundles (guid TEXT, photos INTEGER, errors INTEGER, message TEXT)";
  struct Case {
    const char* name;
    std::vector<std::wstring> fixture;
    std::vector<std::wstring> tasks;    // bundle_guid|command
    std::vector<std::wstring> bundles;  // guid|photos|errors|message
  };
  const std::vector<Case> cases = {
      {"version 0 with three queued photos",
       {old_work, L"INSERT INTO work (command,data) VALUES ('create_bundle','{}')",
        L"INSERT INTO work (command,data) VALUES ('upload_scaled_photo','{}')",
        L"INSERT INTO work (command,data) VALUES ('upload_scaled_photo','{}')",
        L"INSERT INTO work (command,data) VALUES ('upload_scaled_photo','{}')"},
       {kNull + L"|create_bundle", kNull + L"|upload_scaled_photo", kNull + L"|upload_scaled_photo",
        kNull + L"|upload_scaled_photo"},
       {kNull + L"|3||in previous sets"}},
      {"version 0 without queued photos",
       {old_work, L"INSERT INTO work (command,data) VALUES ('close_bundle','{}')"},
       {kNull + L"|close_bundle"},
       {}},
      {"version 1",
       {new_work, bundles, L"INSERT INTO bundles VALUES ('b1',1,0,'hi')",
        L"INSERT INTO work (bundle_guid,command,data) VALUES ('b1','upload_scaled_photo','{}')",
        L"CREATE TABLE version (version INTEGER)", L"INSERT INTO version VALUES (1)"},
       {L"b1|upload_scaled_photo"},
       {L"b1|1|0|hi"}},
      {"version row lost after the column was added",
       {new_work, bundles, L"INSERT INTO bundles VALUES ('b1',1,0,'hi')",
        L"INSERT INTO work (bundle_guid,command,data) VALUES ('b1','upload_scaled_photo','{}')",
        L"INSERT INTO work (command,data) VALUES ('upload_scaled_photo','{}')",
        L"CREATE TABLE version (version INTEGER)"},
       {L"b1|upload_scaled_photo", kNull + L"|upload_scaled_photo"},
       {L"b1|1|0|hi", kNull + L"|1||in previous sets"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no folder, so the previous case's database is never what gets opened.
    fs::remove_all(UserFolder());
    Prepare(c.fixture);
    UserSession session(User(), dispatch_, environment_);
    EXPECT_EQ(Rows(session.database(), L"SELECT bundle_guid, command FROM work ORDER BY id", 2),
              c.tasks);
    EXPECT_EQ(Rows(session.database(),
                   L"SELECT guid, photos, errors, message FROM bundles ORDER BY rowid", 4),
              c.bundles);
    EXPECT_THAT(Rows(session.database(), L"SELECT version FROM version", 1), ElementsAre(L"1"));
  }
}

// A stored version of 2 makes the constructor throw "newer version". Both tables and the version
// row stay as they were.
TEST_F(SessionTest, ADatabaseOfANewerProgramIsRefusedUnchanged) {
  Prepare(
      {L"CREATE TABLE version (version INTEGER)", L"INSERT INTO version VALUES (2)",
       L"CREATE TABLE work (id INTEGER PRIMARY KEY, bundle_guid TEXT, command TEXT, data TEXT)"});
  try {
    UserSession session(User(), dispatch_, environment_);
    ADD_FAILURE();
  } catch (const Exception& error) {
    EXPECT_THAT(error.what(), HasSubstr("newer version"));
  }
  Database::Server server;
  server.Open((UserFolder() / UserSession::kDatabaseName).wstring());
  EXPECT_THAT(Rows(server, L"SELECT version FROM version", 1), ElementsAre(L"2"));
  EXPECT_THAT(Rows(server, L"SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", 1),
              ElementsAre(L"version", L"work"));
}

// Each case breaks one member of an otherwise valid sign-in object. The constructor throws the
// exact message shown, and no user folder exists afterwards.
TEST_F(SessionTest, AMissingOrMistypedMemberIsRefusedBeforeAnythingIsMade) {
  struct Case {
    std::function<void(json::Object&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](json::Object& user) { user.Erase(L"token"); }, "Object member not found: token"},
      {[](json::Object& user) { user[L"name"] = 7; }, "Bad cast"},
      {[](json::Object& user) { user[L"address_book"] = json::Object(); },
       "Object member not found: uri"},
      {[](json::Object& user) { user[L"email"] = L""; }, "The user's e-mail address is empty."},
  };
  for (const Case& c : cases) {
    json::Object user = User();
    c.change(user);
    try {
      UserSession session(user, dispatch_, environment_);
      ADD_FAILURE() << c.error;
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), c.error.c_str());
    }
  }
  EXPECT_FALSE(fs::exists(UserFolder()));
}

TEST_F(SessionTest, EveryEMailGetsAFolderInsideTheDataFolder) {
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"ann+x@example.com", L"ann+x@example.com"},
      {L"A.N.N@Example.COM", L"A.N.N@Example.COM"},
      {L"../../evil", L"%2e%2e%2f%2e%2e%2fevil"},
      {L"/tmp/abs", L"%2ftmp%2fabs"},
      {L"a\\b@x", L"a%5cb@x"},
      {L".", L"%2e"},
      {L"..", L"%2e%2e"},
      {std::wstring(L"a\0b", 3), L"a%00b"},
      {L"50%2f@x", L"50%252f@x"},
  };
  for (const auto& [email, folder] : cases)
    EXPECT_EQ(UserSession::FolderNameForEmail(email), folder) << ToUtf8Lenient(email);

  // A real session for that email gets a single folder directly inside the data folder, and
  // nothing is made two levels up.
  UserSession session(User(L"../../evil"), dispatch_, environment_);
  EXPECT_EQ(session.database_path().parent_path(),
            environment_.configuration().data_folder() / "%2e%2e%2f%2e%2e%2fevil");
  EXPECT_TRUE(fs::exists(session.database_path()));
  EXPECT_FALSE(
      fs::exists(environment_.configuration().data_folder().parent_path().parent_path() / "evil"));
}

// A session opens and caches photos under a home folder of any name that has a wide form, in
// the "C" locale; under one that has none it is refused whole, before anything is made.
TEST_F(SessionTest, ASessionWorksUnderAHomeOfAnyName) {
  // Each name is raw bytes with a label and a flag for whether it decodes as UTF-8. Names that
  // don't must throw before the data folder is made.
  for (const Testing::FileName& name : Testing::FileNames()) {
    SCOPED_TRACE(name.label);
    Testing::TempEnvironment home(name.bytes);
    const Environment environment{std::make_shared<Configuration>(program_.path())};
    const std::wstring email = L"j\u00f3zef@przyk\u0142ad.pl";
    if (!name.utf8) {
      EXPECT_THROW((UserSession(User(email), dispatch_, environment)), Exception);
      EXPECT_FALSE(fs::exists(home.home() / ".local/share/Quillbeacon"));
      continue;
    }
    const fs::path photo = home.home() / name.bytes;
    Testing::WriteFile(photo, name.label);
    UserSession session(User(email), dispatch_, environment);
    EXPECT_EQ(session.database_path(), environment.configuration().data_folder() /
                                           ToPath(UserSession::FolderNameForEmail(email)) /
                                           "Quillbeacon.dat");
    EXPECT_TRUE(fs::exists(session.database_path()));
    json::Object entry;
    entry[L"photo_guid"] = L"0b6f1c1e-1111-4a4a-9a9a-000000000001";
    entry[L"url"] = L"file://" + FromPath(photo);
    json::Array photos;
    photos.Insert(entry);
    session.CachePhotos(photos);
    const std::wstring cached = session.LoadImage(L"0b6f1c1e-1111-4a4a-9a9a-000000000001");
    EXPECT_EQ(ToPath(cached).parent_path(), environment.configuration().cache_folder());
    EXPECT_EQ(Testing::ReadFile(ToPath(cached)), name.label);
  }
}

// Relative targets and absolute ones on the service base go through /client_browser_session. That
// address carries the URL-encoded email ('+' to %2b, '@' to %40), client_id, the al token and the
// target itself URL-encoded, so "/?filter=sent" becomes "%2f%3ffilter%3dsent". Other hosts, and
// the session address itself, come back unchanged.
TEST_F(SessionTest, ServicePagesAreWrappedIntoTheBrowserSession) {
  const std::wstring base = environment_.configuration().http_service_url();
  UserSession session(User(L"a+b@example.com"), dispatch_, environment_);
  const std::wstring client = FromUtf8(UrlEncode(ToUtf8(System::client_id())));
  const std::wstring prefix = base +
                              L"/client_browser_session?email=a%2bb%40example.com&client_id=" +
                              client + L"&al=al-secret&url=";
  struct Case {
    std::wstring target;
    std::wstring expected;
  };
  const Case cases[] = {
      {L"/?filter=sent", prefix + L"%2f%3ffilter%3dsent"},
      {base + L"/photos", prefix + FromUtf8(UrlEncode(ToUtf8(base + L"/photos")))},
      {L"http://otherhost/x", L"http://otherhost/x"},
      {base + L"/client_browser_session", base + L"/client_browser_session"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(session.MakeBrowserSessionUrl(c.target), c.expected) << ToUtf8(c.target);
}

// The recording opener writes its arguments, each ended by NUL, to the record file. The exact
// content "url\0" shows the URL was passed as one argument.
TEST_F(SessionTest, OnlyWebPagesAreOpenedAndByArgumentVector) {
  const fs::path record = env_.home() / "opened";
  env_.Set("QUILLBEACON_OPENER", RECORDING_OPENER);
  env_.Set("QUILLBEACON_OPENER_RECORD", record.string());
  UserSession session(User(), dispatch_, environment_);
  for (const std::wstring target : {L"file:///etc/passwd", L"javascript:alert(1)", L"not a url"}) {
    EXPECT_FALSE(session.OpenBrowserSession(target)) << ToUtf8(target);
  }
  // No record file at all means no opener ran for any of the refused targets.
  EXPECT_FALSE(fs::exists(record));
  // A page elsewhere carries no secret: it is handed over as it is.
  ASSERT_TRUE(session.OpenBrowserSession(L"http://otherhost/x?a=b"));
  EXPECT_TRUE(Testing::AppearsWithin(record, kBound));
  EXPECT_EQ(Testing::ReadFile(record), std::string("http://otherhost/x?a=b") + '\0');
}

// The address that opens the browser signed in would be readable by every local user on the
// opener's and the browser's command lines: they get a page of the user's alone that forwards.
TEST_F(SessionTest, TheAddressThatSignsInIsOnNoCommandLine) {
  const fs::path record = env_.home() / "opened";
  env_.Set("QUILLBEACON_OPENER", RECORDING_OPENER);
  env_.Set("QUILLBEACON_OPENER_RECORD", record.string());
  // The runtime folder holds a space and non-ASCII characters, so the page's path must survive
  // both. The session makes a Quillbeacon folder with mode 0700 inside it.
  const fs::path runtime = env_.home() / "run \u5199\u771f";
  env_.Set("XDG_RUNTIME_DIR", runtime.string());
  fs::path page;
  {
    UserSession session(User(), dispatch_, environment_);
    // Quotes, angle brackets and a shell fragment in the target check the escaping of the page's
    // attribute.
    const std::wstring target = L"/?filter=sent&x=\"<b>'; rm -rf ~";
    ASSERT_TRUE(session.OpenBrowserSession(target));
    ASSERT_TRUE(Testing::AppearsWithin(record, kBound));
    const std::string arguments = Testing::ReadFile(record);
    EXPECT_THAT(arguments, ::testing::Not(HasSubstr("al-secret")));
    ASSERT_FALSE(arguments.empty());
    // The single argument, without its NUL, is the path of the page the opener was given.
    page = arguments.substr(0, arguments.size() - 1);
    EXPECT_EQ(arguments.back(), '\0');
    EXPECT_EQ(fs::path(page).parent_path(), runtime / "Quillbeacon");
    EXPECT_EQ(fs::path(page).extension(), ".html");
    EXPECT_EQ(Mode(page), 0600);
    EXPECT_EQ(Mode(runtime / "Quillbeacon"), 0700);
    // The page sends the browser on to the address, written for the attribute it stands in.
    std::string expected = ToUtf8(session.MakeBrowserSessionUrl(target));
    ASSERT_THAT(expected, HasSubstr("al=al-secret"));
    // Escapes the expected address as the page's single-quoted attribute needs: '&', '"', '<' and
    // '>' as HTML entities and "'" as %27. Each search resumes after the replacement, so the '&'
    // inside "&amp;" is not escaped again.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"&", "&amp;"},
                                   {"'", "%27"},
                                   {"\"", "&quot;"},
                                   {"<", "&lt;"},
                                   {">", "&gt;"}}) {
      for (auto at = expected.find(from); at != std::string::npos;
           at = expected.find(from, at + to.size()))
        expected.replace(at, from.size(), to);
    }
    EXPECT_THAT(Testing::ReadFile(page),
                HasSubstr("<meta http-equiv=\"refresh\" content=\"0; url='" + expected + "'\">"));
  }
  // It goes with the session.
  EXPECT_FALSE(fs::exists(page));
}

// The arguments that hold `text` of the processes started with this environment: those the test
// started, detached or not, and theirs, which inherit the test's own home. Other processes of
// the machine are none of the test's business.
std::vector<std::string> ArgumentsOfOursThatHold(const std::string& text, const fs::path& home) {
  // An environment block is NUL-separated, so the mark carries a NUL after it and is searched with
  // one before it. It then matches the whole HOME entry and not the tail or head of another.
  const std::string mark = "HOME=" + home.string() + '\0';
  std::vector<std::string> found;
  std::error_code error;
  // The error_code form yields no entries instead of throwing when /proc can't be listed.
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // A process that ended or can't be read gives empty text, which matches neither the mark nor
    // the token.
    const auto read = [&](const char* what) {
      std::ifstream file(entry.path() / what, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    // The leading NUL lets the first entry match like every other.
    const std::string environment = '\0' + read("environ");
    if (environment.find('\0' + mark) == std::string::npos)
      continue;
    const std::string arguments = read("cmdline");
    if (arguments.find(text) != std::string::npos)
      found.push_back(name + ": " + arguments);
  }
  return found;
}

// The whole way with the real browser: the opener hands it the page, the page takes it to the
// service signed in, and while it runs no process's arguments hold the token.
TEST_F(SessionTest, TheBrowserFollowsThePageToTheServiceSignedIn) {
  // Skipped where no browser is installed at that path.
  constexpr const char* kChromium = "/usr/lib/chromium/chromium";
  if (::access(kChromium, X_OK) != 0)
    GTEST_SKIP() << "no chromium";
  const fs::path pid_file = env_.home() / "browser.pid";
  const fs::path opener = env_.home() / "opener";
  // The opener records its shell's pid and then execs the browser, which keeps that pid, so the
  // file names the browser to kill.
  Testing::WriteFile(opener, "#!/bin/sh\necho $$ > \"$BROWSER_PID_FILE\"\nexec " +
                                 std::string(kChromium) +
                                 " --headless=new --no-sandbox --disable-gpu --no-first-run"
                                 " --no-proxy-server --user-data-dir=\"$HOME/profile\" \"$1\"\n");
  fs::permissions(opener, fs::perms::owner_all);
  env_.Set("BROWSER_PID_FILE", pid_file.string());
  env_.Set("QUILLBEACON_OPENER", opener.string());
  UserSession session(User(), dispatch_, environment_);
  ASSERT_TRUE(session.OpenBrowserSession(L"/?filter=sent"));

  std::string target;
  // Polls the fake service, for up to 90 scaled seconds, until the browser following the page
  // requests /client_browser_session.
  const bool arrived = Testing::Eventually(
      [&] {
        for (const auto& request : service_.Requests()) {
          if (request.target.starts_with("/client_browser_session?"))
            target = request.target;
        }
        return !target.empty();
      },
      Testing::Scaled(90s));
  // Taken while the browser still runs, so live command lines are checked.
  const std::vector<std::string> holding = ArgumentsOfOursThatHold("al-secret", env_.home());
  if (Testing::Eventually([&] { return fs::exists(pid_file); })) {
    const pid_t browser = std::stoi(Testing::ReadFile(pid_file));
    ::kill(browser, SIGKILL);
  }
  // Asserted only after the kill, so a failed wait never leaves the browser running.
  ASSERT_TRUE(arrived);
  EXPECT_THAT(target, HasSubstr("&al=al-secret&"));
  EXPECT_THAT(holding, ::testing::IsEmpty());
}

// Each case queues one answer and refreshes once. A body with version 0, without a version, that
// is not JSON, or sent with status 404 stores nothing. The 200 answer with version 3.9 is stored
// and found at minimum 0 but not at 4. Five refreshes make five requests, and the first carries
// the token in X-Quillbeacon-User.
TEST_F(SessionTest, TheAddressBookIsCachedWhenItCarriesAVersion) {
  UserSession session(User(), dispatch_, environment_);
  struct Case {
    Testing::FakeAnswer answer;
    bool stored;
  };
  const Case cases[] = {
      {Testing::FakeAnswer().WithBody(R"({"version":0,"contacts":[]})"), false},
      {Testing::FakeAnswer().WithBody(R"({"contacts":[]})"), false},
      {Testing::FakeAnswer().WithBody("not json"), false},
      {Testing::FakeAnswer().WithStatus(404).WithBody(R"({"version":5})"), false},
      {Testing::FakeAnswer().WithBody(R"({"version":3.9,"contacts":["x"]})"), true},
  };
  for (const Case& c : cases) {
    service_.QueueAnswer("/api/address_book", c.answer);
    session.RefreshServiceCache();
    std::ostringstream out;
    EXPECT_EQ(session.service_cache().Get(session.address_book_url(), 0, out), c.stored);
    if (c.stored) {
      EXPECT_EQ(out.str(), R"({"version":3.9,"contacts":["x"]})");
      std::ostringstream newer;
      EXPECT_FALSE(session.service_cache().Get(session.address_book_url(), 4, newer));
    }
  }
  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_THAT(requests[0].Header("X-Quillbeacon-User"), HasSubstr("tok3n"));
}

// An address book on another host gets neither the token nor the email in the user header, and no
// Authorization header.
TEST_F(SessionTest, TheAddressBookElsewhereGetsNoCredentials) {
  Testing::FakeWebService elsewhere;
  elsewhere.SetAnswer("/book", Testing::FakeAnswer().WithBody(R"({"version":2})"));
  json::Object user = User();
  user[L"address_book"][L"uri"] = elsewhere.Url(L"/book");
  UserSession session(user, dispatch_, environment_);
  session.RefreshServiceCache();
  const auto requests = elsewhere.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].Header("X-Quillbeacon-User"), ::testing::Not(HasSubstr("tok3n")));
  EXPECT_THAT(requests[0].Header("X-Quillbeacon-User"), ::testing::Not(HasSubstr("ann@")));
  EXPECT_EQ(requests[0].Header("Authorization"), "");
}

// The application serves the session; a session that cannot be built is a failed sign-in.
TEST_F(UserSessionTest, TheApplicationServesTheSessionAndSurvivesOneThatCannotBeBuilt) {
  Testing::LogCapture log;
  Application application(environment_);
  // With no session, the user header is empty and browser-session addresses pass through
  // unchanged.
  EXPECT_EQ(MakeUserHeader(), L"");
  EXPECT_EQ(MakeBrowserSessionUrl(L"/x"), L"/x");

  ASSERT_TRUE(application.StartUserSession(User()));
  ASSERT_NE(application.GetUserSession(), nullptr);
  // While a session runs, the header is compact JSON of email, token and client id.
  EXPECT_EQ(MakeUserHeader(),
            L"{\"email\":\"ann@example.com\",\"user_token\":\"tok3n\","
            L"\"client_id\":\"" +
                System::client_id() + L"\"}");
  EXPECT_THAT(MakeBrowserSessionUrl(L"/x"), HasSubstr(L"/client_browser_session?"));
  application.EndUserSession();
  EXPECT_EQ(application.GetUserSession(), nullptr);
  EXPECT_EQ(MakeUserHeader(), L"");

  // A corrupt database.
  Testing::WriteFile(UserFolder() / "Quillbeacon.dat", std::string(4096, '\x5a'));
  fs::remove(UserFolder() / "Quillbeacon.dat-wal");
  fs::remove(UserFolder() / "Quillbeacon.dat-shm");
  EXPECT_FALSE(application.StartUserSession(User()));
  EXPECT_EQ(application.GetUserSession(), nullptr);
  // A folder where the database belongs.
  fs::remove(UserFolder() / "Quillbeacon.dat");
  fs::create_directories(UserFolder() / "Quillbeacon.dat");
  EXPECT_FALSE(application.StartUserSession(User()));
  EXPECT_TRUE(log.Contains("Couldn't start the user session, e:"));
}

}  // namespace
}  // namespace Quillbeacon
