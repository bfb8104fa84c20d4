#include "Quillbeacon/Maintenance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "Quillbeacon/Environment.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "support/BoundedWait.h"
#include "support/FakeWebService.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/MessagePump.h"
#include "support/TempFolder.h"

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

std::string Params(const std::string& log_type, const std::string& file_name) {
  return R"({"client_type":"pc","log_type":")" + log_type + R"(","file_name":")" + file_name +
         R"(","log_guid":"00000000-0000-0000-0000-000000000000","version":"0.73.886 "})";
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
  EXPECT_EQ(uploads[0].Header(kParams), Params("crash", "Quillbeacon.dmp"));
  EXPECT_EQ(uploads[0].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(uploads[0].body, dump);
  EXPECT_THAT(uploads[0].Header("X-Quillbeacon-User"), HasSubstr("ann@example.com"));
  EXPECT_EQ(uploads[1].Header(kParams), Params("debug", "debug_log.upload"));
  // The log as it was when it was exported; a fresh one goes on at its place.
  EXPECT_THAT(uploads[1].body, HasSubstr("Uploading crash dump: "));
  EXPECT_THAT(uploads[1].body, HasSubstr("Quillbeacon.dmp"));
  EXPECT_FALSE(fs::exists(data_folder_ / "Quillbeacon.dmp"));
  EXPECT_FALSE(fs::exists(data_folder_ / "debug_log.upload"));
  EXPECT_EQ(Logged("Scheduling maintenance in 600 seconds."), 1u);
}

TEST_F(MaintenanceTest, AFailedDumpUploadKeepsTheDumpAndTheOtherStepsRun) {
  WriteFile(data_folder_ / "Quillbeacon.dmp", "dump");
  service_.SetAnswer(kUpload, Json("busy", 503));
  Start();
  ASSERT_TRUE(Pass(60s));
  EXPECT_EQ(Requests(kUpload).size(), 1u);
  EXPECT_EQ(ReadFile(data_folder_ / "Quillbeacon.dmp"), "dump");
  EXPECT_EQ(Logged("No updater at "), 1u);
  EXPECT_EQ(Logged("The debug log is too small to upload - "), 1u);
  EXPECT_EQ(Requests("/api/address_book").size(), 1u);
  EXPECT_EQ(Logged("Scheduling maintenance in 600 seconds."), 1u);

  // The next pass tries again.
  service_.SetAnswer(kUpload, Json("{}"));
  ASSERT_TRUE(Pass(600s));
  EXPECT_FALSE(fs::exists(data_folder_ / "Quillbeacon.dmp"));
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
  EXPECT_EQ(uploads[0].Header(kParams), Params("debug", "debug_log.upload"));
  EXPECT_GE(uploads[0].body.size(), 64u * 1024);
  EXPECT_THAT(uploads[0].body, HasSubstr("Uploading the debug log."));
  // Started afresh.
  EXPECT_LT(fs::file_size(log_.path()), 64u * 1024);
  EXPECT_FALSE(fs::exists(data_folder_ / "debug_log.upload"));
}

TEST_F(MaintenanceTest, ALeftoverUploadGoesFirstAndAFailedUploadIsTriedOnceMore) {
  WriteFile(data_folder_ / "debug_log.upload", "left over");
  GrowLog(64 * 1024);
  service_.QueueAnswer(kUpload, Json("{}"));
  service_.SetAnswer(kUpload, Json("down", 500));
  Start();
  ASSERT_TRUE(Pass(60s));
  auto uploads = Requests(kUpload);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].body, "left over");
  EXPECT_EQ(uploads[0].Header(kParams), Params("debug", "debug_log.upload"));
  // The export whose upload failed stays for the next pass.
  const std::string exported = uploads[1].body;
  EXPECT_THAT(exported, HasSubstr("Performing maintenance tasks."));
  EXPECT_EQ(ReadFile(data_folder_ / "debug_log.upload"), exported);

  service_.SetAnswer(kUpload, Json("{}"));
  GrowLog(64 * 1024);
  ASSERT_TRUE(Pass(600s));
  uploads = Requests(kUpload);
  ASSERT_EQ(uploads.size(), 4u);
  EXPECT_EQ(uploads[2].body, exported);
  EXPECT_NE(uploads[3].body, exported);
  EXPECT_FALSE(fs::exists(data_folder_ / "debug_log.upload"));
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
  ASSERT_TRUE(PumpUntil([&] {
    if (maintenance_->timer_id() != 0)
      return true;
    clock_.Advance(30min);
    PumpMessages();
    return maintenance_->timer_id() != 0;
  }));
  EXPECT_EQ(Logged("The updater did not end within 1800 seconds; stopping it."), 1u);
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
