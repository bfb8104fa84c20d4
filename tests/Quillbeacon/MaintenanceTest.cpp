#include "Quillbeacon/Maintenance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/MessagePump.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/DebugLog.h"
#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "Quillbeacon/Environment/Environment.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using Testing::FakeAnswer;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Testing::PumpMessages;
using Testing::PumpUntil;
using Testing::ReadFile;
using Testing::RecordedRequest;
using Testing::WriteFile;

constexpr const char* kUpload = "/api/client_logs/create";
constexpr const char* kParams = "X-Quillbeacon-Params";

// The parameters of a log upload, with its id as "*".
std::string Params(const std::string& log_type, const std::string& file_name) {
  return R"({"client_type":"pc","log_type":")" + log_type + R"(","file_name":")" + file_name +
         R"(","log_guid":"*","version":"0.73.886 "})";
}

// The upload's id: a UUID of its own, never the null one.
std::string Guid(const RecordedRequest& upload) {
  const json::Object params = json::Parse(upload.Header(kParams));
  const std::string guid = ToUtf8(params[L"log_guid"].AsString());
  EXPECT_THAT(guid, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
  EXPECT_NE(guid, "00000000-0000-0000-0000-000000000000");
  return guid;
}

// The parameters with the id as "*".
std::string ParamsOf(const RecordedRequest& upload) {
  std::string params = upload.Header(kParams);
  const std::string guid = Guid(upload);
  const std::size_t at = params.find(guid);
  return at == std::string::npos ? params : params.replace(at, guid.size(), "*");
}

class MaintenanceTest : public ::testing::Test {
 protected:
  MaintenanceTest() {
    env_.Set("no_proxy", "*");
    fs::create_directories(program_folder_);
    // The update list's address follows the service settings.
    WriteFile(program_folder_ / "service.ini", "127.0.0.1 8080 clear");
    service_.SetAnswer("/update/windows", Json(R"({"update_poll_time_ms":600000})"));
    service_.SetAnswer(kUpload, Json("{}"));
    service_.SetAnswer("/api/address_book", Json("{}"));
    json::Object user;
    user[L"email"] = L"ann@example.com";
    user[L"token"] = L"tok3n";
    user[L"auto_login_token"] = L"";
    user[L"name"] = L"Ann";
    json::Object book;
    book[L"uri"] = service_.Url(L"/api/address_book");
    user[L"address_book"] = book;
    session_ = std::make_shared<UserSession>(user, dispatch_, environment_);
  }
  ~MaintenanceTest() override {
    maintenance_.reset();
    session_.reset();
  }

  static FakeAnswer Json(std::string body, int status = 200) {
    return FakeAnswer().WithStatus(status).WithBody(std::move(body));
  }

  void Start() {
    maintenance_ = std::make_unique<Maintenance>(
        Maintenance::Context{dispatch_, session_, service_.BaseUrl(),
                             [this] { return send_window_closed_.load(); }, environment_});
  }

  std::vector<RecordedRequest> Requests(const std::string& path) const {
    std::vector<RecordedRequest> found;
    for (auto& request : service_.Requests()) {
      if (request.path == path)
        found.push_back(request);
    }
    return found;
  }

  // Moves the clock on by the delay and waits until the pass it starts has scheduled the next.
  ::testing::AssertionResult Pass(std::chrono::milliseconds delay) {
    const std::size_t passes = Requests("/update/windows").size();
    clock_.Advance(delay);
    return PumpUntil([&] {
      return Requests("/update/windows").size() > passes && maintenance_->timer_id() != 0;
    });
  }

  std::size_t Logged(const std::string& text) const {
    const auto messages = log_.Messages();
    return static_cast<std::size_t>(std::count_if(
        messages.begin(), messages.end(),
        [&](const std::string& message) { return message.find(text) != std::string::npos; }));
  }

  // The uploads kept for a later pass, by file name.
  std::vector<std::string> Kept() const {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry(data_folder_ / "log_uploads", error), end;
         !error && entry != end; entry.increment(error))
      names.push_back(entry->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Grows the debug log to at least the size.
  void GrowLog(std::uintmax_t size) {
    FlushDebugLog();
    const std::uintmax_t now = fs::file_size(log_.path());
    if (now < size)
      std::ofstream(log_.path(), std::ios::app) << std::string(size - now, 'x');
  }

  // Puts the fake updater in the program folder, recording its arguments.
  void InstallUpdater() {
    fs::copy_file(FAKE_UPDATER, program_folder_ / "Brightstep");
    env_.Set("FAKE_UPDATER_RECORD", (files_ / "arguments").string());
    env_.Set("FAKE_UPDATER_PID", (files_ / "pid").string());
  }
  std::string UpdaterArguments() const {
    return fs::exists(files_ / "arguments") ? ReadFile(files_ / "arguments") : "";
  }
  pid_t UpdaterPid() const { return std::stoi(ReadFile(files_ / "pid")); }

  Testing::TempEnvironment env_;
  Testing::TempFolder files_;
  // Any character may be in the program's path.
  const fs::path program_folder_ = files_ / "Prógram 写真";
  const Environment environment_{std::make_shared<Configuration>(program_folder_)};
  const fs::path data_folder_ = environment_.configuration().data_folder();
  Testing::ManualClock clock_;
  // Where the program keeps its log: maintenance measures and exports it there.
  Testing::LogCapture log_{data_folder_ / "Quillbeacon.log"};
  Dispatch dispatch_;
  Testing::FakeWebService service_;
  std::shared_ptr<UserSession> session_;
  std::atomic<bool> send_window_closed_ = true;
  std::unique_ptr<Maintenance> maintenance_;
};

TEST_F(MaintenanceTest, TheFirstPassFollowsAMinuteAfterStartAndTheNextThePollTime) {
  Start();
  EXPECT_EQ(Logged("Scheduling maintenance in 60 seconds."), 1u);
  clock_.Advance(59999ms);
  PumpMessages();
  EXPECT_NE(maintenance_->timer_id(), 0u);
  EXPECT_TRUE(Requests("/update/windows").empty());

  ASSERT_TRUE(Pass(1ms));
  EXPECT_EQ(Logged("Performing maintenance tasks."), 1u);
  EXPECT_EQ(Logged("Update poll time set to 600 seconds."), 1u);
  EXPECT_EQ(Logged("Scheduling maintenance in 600 seconds."), 1u);
  const auto poll = Requests("/update/windows");
  EXPECT_EQ(poll[0].method, "GET");
  EXPECT_THAT(poll[0].Header("X-Quillbeacon-User"), HasSubstr("ann@example.com"));
  // The session's address book is refreshed in the pass.
  EXPECT_EQ(Requests("/api/address_book").size(), 1u);

  clock_.Advance(599999ms);
  PumpMessages();
  EXPECT_NE(maintenance_->timer_id(), 0u);
  ASSERT_TRUE(Pass(1ms));
  EXPECT_EQ(Requests("/update/windows").size(), 2u);
}

TEST_F(MaintenanceTest, APollTimeOutOfRangeOrUnreadableIsFourHours) {
  struct Case {
    FakeAnswer answer;
    const char* seconds;
  };
  const Case cases[] = {
      {Json(R"({"update_poll_time_ms":300000})"), "300"},
      {Json(R"({"update_poll_time_ms":14400000})"), "14400"},
      {Json(R"({"update_poll_time_ms":600000.9})"), "600"},
      {Json(R"({"update_poll_time_ms":299999})"), "14400"},
      {Json(R"({"update_poll_time_ms":14400001})"), "14400"},
      {Json(R"({"update_poll_time_ms":-1})"), "14400"},
      {Json(R"({"update_poll_time_ms":1e12})"), "14400"},
      {Json(R"({"update_poll_time_ms":4294967596})"), "14400"},
      {Json(R"({"update_poll_time_ms":"600000"})"), "14400"},
      {Json(R"({"other":600000})"), "14400"},
      {Json("not json"), "14400"},
      {Json(R"({"update_poll_time_ms":600000})", 500), "14400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.body + " HTTP " + std::to_string(c.answer.status));
    service_.SetAnswer("/update/windows", c.answer);
    Start();
    ASSERT_TRUE(Pass(60s));
    const std::string seconds = c.seconds;
    EXPECT_EQ(Logged("Update poll time set to " + seconds + " seconds."), 1u);
    EXPECT_EQ(Logged("Scheduling maintenance in " + seconds + " seconds."), 1u);
    maintenance_.reset();
    // Each case counts its own lines.
    CloseDebugLog();
    fs::remove(log_.path());
    OpenDebugLog(FromPath(log_.path()));
  }
}

TEST_F(MaintenanceTest, ACrashDumpIsUploadedAndDeletedWithTheLogInTheSamePass) {
  const std::string dump("crash\0dump\xff", 11);
  WriteFile(data_folder_ / "Quillbeacon.dmp", dump);
  Start();
  ASSERT_TRUE(Pass(60s));

  const auto uploads = Requests(kUpload);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].method, "POST");
  EXPECT_EQ(ParamsOf(uploads[0]), Params("crash", "Quillbeacon.dmp"));
  EXPECT_EQ(uploads[0].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(uploads[0].body, dump);
  EXPECT_THAT(uploads[0].Header("X-Quillbeacon-User"), HasSubstr("ann@example.com"));
  EXPECT_EQ(ParamsOf(uploads[1]), Params("debug", "debug_log.upload"));
  EXPECT_NE(Guid(uploads[0]), Guid(uploads[1]));
  // The log as it was when it was exported; a fresh one goes on at its place.
  EXPECT_THAT(uploads[1].body, HasSubstr("Uploading crash dump: "));
  EXPECT_THAT(uploads[1].body, HasSubstr("Quillbeacon.dmp"));
  EXPECT_FALSE(fs::exists(data_folder_ / "Quillbeacon.dmp"));
  EXPECT_EQ(Kept(), std::vector<std::string>());
  EXPECT_EQ(Logged("Scheduling maintenance in 600 seconds."), 1u);
}

TEST_F(MaintenanceTest, AFailedDumpUploadKeepsTheDumpAndTheOtherStepsRun) {
  WriteFile(data_folder_ / "Quillbeacon.dmp", "dump");
  service_.SetAnswer(kUpload, Json("busy", 503));
  Start();
  ASSERT_TRUE(Pass(60s));
  ASSERT_EQ(Requests(kUpload).size(), 1u);
  // Kept, with the id it was sent with, and no log exported after it.
  const std::string guid = Guid(Requests(kUpload)[0]);
  ASSERT_EQ(Kept().size(), 1u);
  EXPECT_THAT(Kept()[0], HasSubstr(guid + ".dmp"));
  EXPECT_EQ(ReadFile(data_folder_ / "log_uploads" / Kept()[0]), "dump");
  EXPECT_FALSE(fs::exists(data_folder_ / "Quillbeacon.dmp"));
  EXPECT_EQ(Logged("No updater at "), 1u);
  EXPECT_EQ(Logged("The debug log is too small to upload - "), 1u);
  EXPECT_EQ(Requests("/api/address_book").size(), 1u);
  EXPECT_EQ(Logged("Scheduling maintenance in 600 seconds."), 1u);

  // The next pass tries again, as the same upload.
  service_.SetAnswer(kUpload, Json("{}"));
  ASSERT_TRUE(Pass(600s));
  const auto uploads = Requests(kUpload);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(ParamsOf(uploads[1]), Params("crash", "Quillbeacon.dmp"));
  EXPECT_EQ(Guid(uploads[1]), guid);
  EXPECT_EQ(uploads[1].body, "dump");
  EXPECT_EQ(Kept(), std::vector<std::string>());
}

TEST_F(MaintenanceTest, TheLogIsUploadedFromSixtyFourKibibytes) {
  GrowLog(60 * 1024);
  Start();
  ASSERT_TRUE(Pass(60s));
  // What the pass logged before it looked counts too.
  EXPECT_THAT(log_.Messages(),
              Contains(MatchesRegex("The debug log is too small to upload - 6[0-3] of 64")));
  EXPECT_TRUE(Requests(kUpload).empty());

  GrowLog(64 * 1024);
  ASSERT_TRUE(Pass(600s));
  const auto uploads = Requests(kUpload);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(ParamsOf(uploads[0]), Params("debug", "debug_log.upload"));
  EXPECT_GE(uploads[0].body.size(), 64u * 1024);
  EXPECT_THAT(uploads[0].body, HasSubstr("Uploading the debug log."));
  // Started afresh.
  EXPECT_LT(fs::file_size(log_.path()), 64u * 1024);
  EXPECT_EQ(Kept(), std::vector<std::string>());
}

// A log an earlier version left to be sent goes first, with an id of its own.
TEST_F(MaintenanceTest, ALeftoverUploadGoesFirst) {
  WriteFile(data_folder_ / "debug_log.upload", "left over");
  GrowLog(64 * 1024);
  Start();
  ASSERT_TRUE(Pass(60s));
  const auto uploads = Requests(kUpload);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].body, "left over");
  EXPECT_EQ(ParamsOf(uploads[0]), Params("debug", "debug_log.upload"));
  EXPECT_THAT(uploads[1].body, HasSubstr("Performing maintenance tasks."));
  EXPECT_NE(Guid(uploads[0]), Guid(uploads[1]));
  EXPECT_FALSE(fs::exists(data_folder_ / "debug_log.upload"));
  EXPECT_EQ(Kept(), std::vector<std::string>());
}

// While the service fails, every export is kept; once it is back, the next pass sends them all,
// oldest first and each with the id it was first sent with (the service may have stored it
// before it failed), small as the log then is.
TEST_F(MaintenanceTest, ExportsAreKeptUntilTheServiceTakesThem) {
  service_.SetAnswer(kUpload, Json("stored, but failed to answer", 500));
  std::vector<RecordedRequest> first_tries;
  Start();
  for (int pass = 0; pass < 3; ++pass) {
    GrowLog(64 * 1024);
    ASSERT_TRUE(Pass(pass == 0 ? 60s : 600s));
    // One failed upload ends the pass's sending.
    const auto uploads = Requests(kUpload);
    ASSERT_EQ(uploads.size(), static_cast<std::size_t>(pass + 1));
    EXPECT_EQ(Kept().size(), static_cast<std::size_t>(pass + 1));
    if (pass == 0)
      first_tries.push_back(uploads[0]);
  }
  const std::vector<std::string> kept = Kept();
  // Every retry was the oldest export, as the same upload.
  for (const RecordedRequest& upload : Requests(kUpload)) {
    EXPECT_EQ(Guid(upload), Guid(first_tries[0]));
    EXPECT_EQ(upload.body, first_tries[0].body);
  }

  service_.SetAnswer(kUpload, Json("{}"));
  ASSERT_TRUE(Pass(600s));
  EXPECT_EQ(Logged("The debug log is too small to upload - "), 1u);
  auto uploads = Requests(kUpload);
  ASSERT_EQ(uploads.size(), 6u);
  std::set<std::string> guids;
  for (std::size_t i = 0; i < 3; ++i) {
    const RecordedRequest& upload = uploads[3 + i];
    EXPECT_EQ(ParamsOf(upload), Params("debug", "debug_log.upload"));
    EXPECT_THAT(kept[i], HasSubstr(Guid(upload)));
    EXPECT_THAT(upload.body, HasSubstr("Uploading the debug log."));
    guids.insert(Guid(upload));
  }
  EXPECT_EQ(guids.size(), 3u);
  EXPECT_EQ(uploads[3].body, first_tries[0].body);
  EXPECT_EQ(Kept(), std::vector<std::string>());
}

// An upload the service refuses in a way that sending it again cannot change is dropped with a
// log line, and the uploads behind it still go in the same pass; a refusal that may pass keeps it.
TEST_F(MaintenanceTest, AnUploadRefusedForGoodIsDroppedAndTheRestGoOn) {
  struct Case {
    int status;
    bool dropped;
  };
  const Case cases[] = {{400, true}, {404, true}, {413, true}, {401, false}, {500, false}};
  Start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& test = cases[i];
    SCOPED_TRACE(test.status);
    WriteFile(data_folder_ / "Quillbeacon.dmp", "dump");
    service_.QueueAnswer(kUpload, Json("refused", test.status));
    const std::size_t before = Requests(kUpload).size();
    ASSERT_TRUE(Pass(i == 0 ? 60s : 600s));
    const auto uploads = Requests(kUpload);
    ASSERT_GT(uploads.size(), before);
    const RecordedRequest& dump = uploads[before];
    EXPECT_EQ(ParamsOf(dump), Params("crash", "Quillbeacon.dmp"));
    // Told in the log, which may have gone out with the export after it.
    std::string log = ReadFile(log_.path());
    for (const RecordedRequest& upload : uploads)
      log += upload.body;
    const bool told = log.find("The service refused the crash dump " + Guid(dump) +
                               " for good; dropped: ") != std::string::npos;
    EXPECT_EQ(told, test.dropped);
    if (test.dropped) {
      // The debug log exported after it went too.
      ASSERT_EQ(uploads.size(), before + 2);
      EXPECT_EQ(ParamsOf(uploads[before + 1]), Params("debug", "debug_log.upload"));
      EXPECT_EQ(Kept(), std::vector<std::string>());
    } else {
      EXPECT_EQ(uploads.size(), before + 1);
      ASSERT_EQ(Kept().size(), 1u);
      EXPECT_THAT(Kept()[0], HasSubstr(Guid(dump) + ".dmp"));
      // Sent again with the next pass, which the service now takes.
      ASSERT_TRUE(Pass(600s));
      EXPECT_EQ(Guid(Requests(kUpload)[before + 1]), Guid(dump));
      EXPECT_EQ(Kept(), std::vector<std::string>());
    }
  }
}

// Beyond the bound, the oldest kept uploads are dropped, each with a log line.
TEST_F(MaintenanceTest, TheOldestKeptUploadsAreDroppedBeyondTheBound) {
  service_.SetAnswer(kUpload, Json("down", 503));
  const std::size_t passes = Maintenance::kMaxKeptUploads + 2;
  Start();
  std::vector<std::string> all;
  for (std::size_t pass = 0; pass < passes; ++pass) {
    GrowLog(64 * 1024);
    ASSERT_TRUE(Pass(pass == 0 ? 60s : 600s));
    for (const std::string& name : Kept()) {
      if (std::find(all.begin(), all.end(), name) == all.end())
        all.push_back(name);
    }
  }
  ASSERT_EQ(all.size(), passes);
  EXPECT_EQ(Kept(), std::vector<std::string>(all.begin() + 2, all.end()));
  service_.SetAnswer(kUpload, Json("{}"));
  ASSERT_TRUE(Pass(600s));
  // Told in the log, which went out with the later exports.
  std::string told = ReadFile(log_.path());
  for (const RecordedRequest& upload : Requests(kUpload))
    told += upload.body;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string guid = all[i].substr(all[i].find('-') + 1, 36);
    EXPECT_THAT(told,
                HasSubstr("Dropped the unsent debug log " + guid + ": more than 8 are waiting."));
  }
  const auto uploads = Requests(kUpload);
  ASSERT_EQ(uploads.size(), passes + Maintenance::kMaxKeptUploads);
  for (std::size_t i = 0; i < Maintenance::kMaxKeptUploads; ++i)
    EXPECT_THAT(all[2 + i], HasSubstr(Guid(uploads[passes + i])));
  EXPECT_EQ(Kept(), std::vector<std::string>());
}

// A crash dump that is a link is never followed, and one that is a fifo never read: neither is
// sent, what the link points to stays as it is, and the rest of the pass goes on.
TEST_F(MaintenanceTest, ADumpThatIsNotAPlainFileIsNotSent) {
  const fs::path secret = files_ /
                          "s\xc3\xa9"
                          "cret 秘密.txt";
  WriteFile(secret, "private");
  const fs::path dump = data_folder_ / "Quillbeacon.dmp";
  for (const char* kind : {"link", "fifo"}) {
    SCOPED_TRACE(kind);
    if (std::string(kind) == "link")
      fs::create_symlink(secret, dump);
    else
      ASSERT_EQ(::mkfifo(dump.c_str(), 0600), 0);
    const std::size_t before = Requests(kUpload).size();
    Start();
    ASSERT_TRUE(Pass(60s));
    const auto uploads = Requests(kUpload);
    // Only the log exported after it.
    ASSERT_EQ(uploads.size(), before + 1);
    EXPECT_EQ(ParamsOf(uploads.back()), Params("debug", "debug_log.upload"));
    EXPECT_EQ(ReadFile(secret), "private");
    // Told in the log exported after it.
    EXPECT_THAT(uploads.back().body, HasSubstr("Not sent and removed: 'not a plain file: "));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dump)));
    EXPECT_EQ(Kept(), std::vector<std::string>());
    maintenance_.reset();
    CloseDebugLog();
    fs::remove(log_.path());
    OpenDebugLog(FromPath(log_.path()));
  }
}

TEST_F(MaintenanceTest, AMissingUpdaterIsLoggedOnce) {
  Start();
  ASSERT_TRUE(Pass(60s));
  ASSERT_TRUE(Pass(600s));
  EXPECT_EQ(Logged("No updater at " + (program_folder_ / "Brightstep").string() +
                   "; updates are not checked."),
            1u);
  EXPECT_EQ(Logged("Checking for updates..."), 0u);
  EXPECT_EQ(Logged("Brightstep returned"), 0u);
}

TEST_F(MaintenanceTest, TheUpdaterRunsWithItsArgumentsOnlyWhileNoSendWindowIsOpen) {
  InstallUpdater();
  env_.Set("FAKE_UPDATER_EXIT", "7");
  send_window_closed_ = false;
  Start();
  ASSERT_TRUE(Pass(60s));
  EXPECT_EQ(UpdaterArguments(), "");
  EXPECT_EQ(Logged("Checking for updates..."), 0u);

  send_window_closed_ = true;
  ASSERT_TRUE(Pass(600s));
  EXPECT_EQ(UpdaterArguments(),
            "/silentall\n-nofreqcheck\n-url\nhttp://127.0.0.1:8080/update/updates.txt\n--\n");
  EXPECT_EQ(Logged("Checking for updates..."), 1u);
  EXPECT_EQ(Logged("Brightstep returned: 7"), 1u);
}

TEST_F(MaintenanceTest, AHangingUpdaterIsKilledAtTheTimeLimit) {
  InstallUpdater();
  env_.Set("FAKE_UPDATER_HANG", "1");
  Start();
  clock_.Advance(60s);
  ASSERT_TRUE(PumpUntil([&] { return UpdaterArguments().ends_with("--\n"); }));
  // Half an hour on the clock ends the wait; until then the pass is still running.
  EXPECT_EQ(maintenance_->timer_id(), 0u);
  const char* const stopping = "The updater did not end within 1800 seconds; stopping it.";
  ASSERT_TRUE(PumpUntil([&] {
    if (Logged(stopping) != 0)
      return true;
    clock_.Advance(30min);
    PumpMessages();
    return Logged(stopping) != 0;
  }));
  // The clock stands while the later steps' requests run, as each has a time limit of its own.
  ASSERT_TRUE(PumpUntil([&] { return maintenance_->timer_id() != 0; }));
  EXPECT_EQ(Logged(stopping), 1u);
  EXPECT_EQ(Logged("Brightstep returned"), 0u);
  // The later steps ran.
  EXPECT_EQ(Requests("/api/address_book").size(), 1u);
  // Killed and reaped.
  EXPECT_EQ(::kill(UpdaterPid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(MaintenanceTest, DestructionDuringAnUpdateStopsTheUpdaterAndLeavesNoTimer) {
  InstallUpdater();
  env_.Set("FAKE_UPDATER_HANG", "1");
  Start();
  clock_.Advance(60s);
  ASSERT_TRUE(PumpUntil([&] { return UpdaterArguments().ends_with("--\n"); }));
  maintenance_.reset();
  EXPECT_EQ(Logged("Stopping the updater: maintenance is ending."), 1u);
  EXPECT_EQ(::kill(UpdaterPid(), 0), -1);
  // Nothing of it runs any more: no schedule, no pass.
  PumpMessages();
  clock_.Advance(4h);
  PumpMessages();
  EXPECT_EQ(Requests("/update/windows").size(), 1u);
}

TEST_F(MaintenanceTest, DestructionBeforeAQueuedPassRunsDropsIt) {
  // The worker is busy, so the pass waits in its queue.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  dispatch_.Schedule(100, [&busy, released] {
    busy.set_value();
    released.wait();
  });
  busy.get_future().wait();
  Start();
  clock_.Advance(60s);
  ASSERT_TRUE(PumpUntil([&] { return maintenance_->timer_id() == 0; }));
  maintenance_.reset();
  release.set_value();
  PumpMessages();
  // A task after it shows the worker has moved past where the pass was queued.
  std::promise<void> after;
  dispatch_.Schedule(10, [&after] { after.set_value(); });
  ASSERT_TRUE(Testing::ReadyWithin(after.get_future()));
  EXPECT_TRUE(Requests("/update/windows").empty());
  EXPECT_EQ(Logged("Performing maintenance tasks."), 0u);
}

}  // namespace
}  // namespace Quillbeacon
