#include "Quillbeacon/BundleUploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/Jpeg.h"
#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/MessagePump.h"
#include "Helpers/PowerCut.h"
#include "Helpers/SmallDisk.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Statement.h"
#include "LibThread/Event.h"
#include "LibWin32/Gdiplus.h"
#include "Platform/Resources/Resources.h"
#include "Quillbeacon/Environment/Environment.h"
#include "Quillbeacon/InternetMonitor.h"
#include "Quillbeacon/RecordingUserExperience.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using Testing::FakeAnswer;
using ::testing::HasSubstr;
using ::testing::Not;
using Testing::PumpMessages;
using Testing::PumpUntil;
using Testing::RecordedRequest;

const std::wstring kBundle1 = L"{B0000000-0000-4000-8000-000000000001}";
const std::wstring kBundle2 = L"{B0000000-0000-4000-8000-000000000002}";
const std::wstring kPhoto1 = L"0b6f1c1e-1111-4a4a-9a9a-000000000001";
const std::wstring kPhoto2 = L"0b6f1c1e-2222-4a4a-9a9a-000000000002";
const std::wstring kPhoto3 = L"0b6f1c1e-3333-4a4a-9a9a-000000000003";

// Up to this size (128 KiB) a photo is sent once, at full size.
constexpr std::size_t kSmall = 131072;

// Addresses never change unless a test says so.
struct NoAddressChanges : AddressChangeWatcher {};

class BundleUploaderTest : public ::testing::Test {
 protected:
  BundleUploaderTest() {
    env_.Set("no_proxy", "*");
    service_.SetHandler([this](const RecordedRequest& request) { return Answer(request); });
    session_ = std::make_shared<UserSession>(User(), dispatch_, program_environment_);
  }
  ~BundleUploaderTest() override {
    uploader_.reset();
    monitor_.reset();
    session_.reset();
  }

  json::Object User(const std::wstring& email = L"ann@example.com") const {
    json::Object user;
    user[L"email"] = email;
    user[L"token"] = L"tok3n";
    user[L"auto_login_token"] = L"";
    user[L"name"] = L"Ann";
    json::Object book;
    book[L"uri"] = service_.Url(L"/api/address_book");
    user[L"address_book"] = book;
    return user;
  }

  // Scripted statuses per path, taken in order; 200 "{}" once a path's are used up.
  FakeAnswer Answer(const RecordedRequest& request) {
    std::lock_guard guard(mutex_);
    auto& queued = statuses_[request.path];
    if (!queued.empty()) {
      const FakeAnswer answer = queued.front();
      if (queued.size() > 1 || !sticky_.contains(request.path))
        queued.erase(queued.begin());
      return answer;
    }
    return FakeAnswer().WithBody("{}");
  }
  void Script(const std::string& path, std::vector<FakeAnswer> answers, bool sticky = false) {
    std::lock_guard guard(mutex_);
    statuses_[path] = std::move(answers);
    if (sticky)
      sticky_.insert(path);
  }
  static FakeAnswer Status(int status) { return FakeAnswer().WithStatus(status).WithBody("no"); }

  // A photo file of the given bytes, recorded in the image cache.
  fs::path AddPhoto(const std::wstring& id, std::size_t bytes, int width = 2048,
                    int height = 1536) {
    return AddPhotoFile(id, Testing::MakeJpeg(width, height, bytes));
  }
  // A file of the given content under a photo's name, recorded in the image cache.
  fs::path AddPhotoFile(const std::wstring& id, const std::string& content) {
    const fs::path path = files_ / (ToUtf8(id) + ".jpg");
    Testing::WriteFile(path, content);
    json::Object photo;
    photo[L"photo_guid"] = id;
    photo[L"url"] = L"file://" + path.wstring();
    json::Array photos;
    photos.Insert(photo);
    session_->CachePhotos(photos);
    return path;
  }

  void QueueBundle(const std::wstring& guid, const std::vector<std::wstring>& photo_ids,
                   const std::wstring& message = L"Holiday") {
    json::Object request;
    request[L"bundle_guid"] = guid;
    json::Array photos;
    for (const auto& id : photo_ids) {
      json::Object photo;
      photo[L"photo_guid"] = id;
      photos.Insert(photo);
    }
    request[L"photos"] = photos;
    json::Object summary;
    summary[L"photo_count"] = static_cast<double>(photo_ids.size());
    summary[L"summary_message"] = message;
    request[L"summary_data"] = summary;
    request[L"recipients"] = L"bob@example.com";
    session_->work_queue().AddBundle(request);
  }

  BundleUploader& Start() {
    monitor_.emplace(
        dispatch_, [this] { return &ux_; }, service_.BaseUrl(), program_environment_,
        [](AddressChangeCallback) { return std::make_unique<NoAddressChanges>(); });
    uploader_ = std::make_unique<BundleUploader>(
        BundleUploader::Context{dispatch_, *monitor_, session_, service_.BaseUrl(),
                                ux_ref_.GetWeakRef(), [this] { ++stops_; }, program_environment_});
    return *uploader_;
  }

  // Pumps until the queue stopped and everything it told the controller has arrived.
  ::testing::AssertionResult Drained() {
    return PumpUntil([this] {
      return !uploader_->working() && !ux_.calls.empty() && ux_.calls.back() == "OnUploadsIdle";
    });
  }

  std::vector<RecordedRequest> Requests(const std::string& path) const {
    std::vector<RecordedRequest> found;
    for (auto& request : service_.Requests()) {
      if (request.path == path)
        found.push_back(request);
    }
    return found;
  }

  // The queue's tasks as "command" texts, oldest first.
  std::vector<std::string> Tasks() {
    Database::Connection connection(session_->database());
    Database::Query query(connection, L"SELECT command FROM work ORDER BY id");
    std::vector<std::string> tasks;
    while (query.Step())
      tasks.push_back(ToUtf8(query.GetText(0)));
    return tasks;
  }

  // The retry waits logged so far, as "Waiting <milliseconds>".
  std::vector<std::string> RetryWaits() const {
    std::vector<std::string> waits;
    for (const auto& message : log_.Messages()) {
      if (message.starts_with("Waiting "))
        waits.push_back(message.substr(0, message.find(" msecs")));
    }
    return waits;
  }

  std::int64_t BundleRows() {
    Database::Connection connection(session_->database());
    Database::Query query(connection, L"SELECT COUNT(*) FROM bundles");
    return query.Step() ? query.GetInt64(0) : -1;
  }

  Testing::TempEnvironment env_;
  // A configuration of its own, read under the temporary home above.
  const Environment program_environment_{std::make_shared<Configuration>()};
  GdiplusLibrary images_;
  Testing::TempFolder files_;
  Testing::ManualClock clock_;
  Testing::LogCapture log_;
  Dispatch dispatch_;
  // The service's answers; they outlive the service, whose threads read them.
  std::mutex mutex_;
  std::map<std::string, std::vector<FakeAnswer>> statuses_;
  std::set<std::string> sticky_;
  Testing::FakeWebService service_;
  Testing::RecordingUserExperience ux_;
  WeakRefFactory<UploadObserver> ux_ref_{&ux_};
  std::shared_ptr<UserSession> session_;
  std::optional<InternetMonitor> monitor_;
  std::unique_ptr<BundleUploader> uploader_;
  int stops_ = 0;
};

TEST_F(BundleUploaderTest, AnEmptyQueueStopsAtOnce) {
  Start();
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(log_.Contains("Nothing left to do."));
  EXPECT_THAT(ux_.calls, ElementsAre("OnUploadsIdle"));
  EXPECT_TRUE(service_.Requests().empty());
}

// What one answer to a bundle's creation does to the task, the bundle and the queue.
TEST_F(BundleUploaderTest, AnswersMapToDoneRetryDropOrStop) {
  enum Outcome { kDone, kRetry, kDrop, kSignedOut, kOffline };
  struct Case {
    int status;  // 0: the task's data is not JSON
    Outcome outcome;
  };
  const Case cases[] = {{200, kDone},  {400, kDrop},  {401, kSignedOut}, {404, kDrop},
                        {408, kRetry}, {413, kDrop},  {422, kRetry},     {500, kRetry},
                        {502, kRetry}, {503, kRetry}, {504, kRetry},     {900, kOffline},
                        {901, kRetry}, {999, kDrop},  {0, kDrop}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.status);
    ux_.calls.clear();
    ux_.balloons.clear();
    stops_ = 0;
    QueueBundle(kBundle1, {});
    if (test.status == 0) {
      Database::Connection connection(session_->database());
      connection.Execute(L"UPDATE work SET data='not json' WHERE command='create_bundle'");
    } else {
      Script("/api/bundle", {Status(test.status)});
    }
    const std::size_t before = Requests("/api/bundle").size();
    BundleUploader& uploader = Start();
    ASSERT_TRUE(PumpUntil([&] { return !uploader.working() || uploader.retry_armed(); }));
    PumpMessages();
    EXPECT_EQ(Requests("/api/bundle").size(), before + (test.status == 0 ? 0 : 1));

    const bool error_told =
        std::find(ux_.calls.begin(), ux_.calls.end(),
                  "OnProgressError(" + ToUtf8(kBundle1) + ")") != ux_.calls.end();
    switch (test.outcome) {
      case kDone:
      case kDrop:
        // The rest of the bundle went on: closed, completed, gone.
        EXPECT_TRUE(Drained());
        EXPECT_EQ(error_told, test.outcome == kDrop);
        ASSERT_EQ(ux_.balloons.size(), 1u);
        EXPECT_THAT(ToUtf8(ux_.balloons[0]),
                    HasSubstr(test.outcome == kDrop ? "An error occurred" : "successfully shared"));
        EXPECT_TRUE(Tasks().empty());
        EXPECT_EQ(BundleRows(), 0);
        break;
      case kRetry:
        EXPECT_TRUE(uploader.retry_armed());
        EXPECT_FALSE(error_told);
        EXPECT_THAT(Tasks(), ElementsAre("create_bundle", "close_bundle"));
        EXPECT_TRUE(log_.Contains("Waiting 1000 msecs to retry task id:"));
        break;
      case kSignedOut:
      case kOffline:
        // The queue stops with the task kept.
        EXPECT_FALSE(uploader.working());
        EXPECT_FALSE(error_told);
        EXPECT_EQ(stops_, test.outcome == kSignedOut ? 1 : 0);
        EXPECT_EQ(monitor_->observer_count(), test.outcome == kOffline ? 1u : 0u);
        EXPECT_THAT(Tasks(), ElementsAre("create_bundle", "close_bundle"));
        break;
    }
    uploader_.reset();
    EXPECT_EQ(monitor_->observer_count(), 0u);
    monitor_.reset();
    // Next case from an empty queue.
    Database::Connection connection(session_->database());
    connection.Execute(L"DELETE FROM work");
    connection.Execute(L"DELETE FROM bundles");
    Script("/api/bundle", {});
  }
}

TEST_F(BundleUploaderTest, RetriesFollowTheScheduleThenGiveUpWhileOtherWorkRuns) {
  QueueBundle(kBundle1, {});
  Script("/api/bundle", {Status(503)}, /*sticky=*/true);
  BundleUploader& uploader = Start();
  // 1, 5, 10, 60, 300 and 900 seconds, then an hour 23 times.
  std::vector<std::chrono::seconds> schedule = {1s, 5s, 10s, 60s, 300s, 900s};
  schedule.resize(29, 3600s);
  for (std::size_t retry = 0; retry < schedule.size(); ++retry) {
    SCOPED_TRACE(retry);
    ASSERT_TRUE(PumpUntil([&] { return uploader.retry_armed(); }));
    ASSERT_EQ(Requests("/api/bundle").size(), retry + 1);
    if (retry == 3) {
      // The wait does not hold the worker: a photo copy queued now is made meanwhile.
      AddPhoto(kPhoto1, 0, 16, 16);
      EXPECT_TRUE(session_->image_cache().WaitForQueuedTasksToExit(Testing::kWaitLimit));
      EXPECT_TRUE(uploader.retry_armed());
    }
    const std::chrono::milliseconds delay = schedule[retry];
    clock_.Advance(delay - 1ms);
    PumpMessages();
    EXPECT_TRUE(uploader.retry_armed());
    clock_.Advance(1ms);
    PumpMessages();
  }
  // The thirtieth attempt is the last: the task is given up like a dropped one.
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Requests("/api/bundle").size(), 30u);
  EXPECT_TRUE(log_.Contains("Giving up on retrying task id:"));
  EXPECT_TRUE(log_.Contains("Waiting 3600000 msecs to retry task id:"));
  EXPECT_THAT(ux_.calls, Contains("OnProgressError(" + ToUtf8(kBundle1) + ")"));
  EXPECT_TRUE(Tasks().empty());
}

TEST_F(BundleUploaderTest, AnotherTaskInBetweenStartsTheCountAfresh) {
  AddPhoto(kPhoto1, kSmall);
  session_->work_queue().AddUploadPhoto(kBundle1, [] {
    json::Object data;
    data[L"photo_guid"] = kPhoto1;
    return data;
  }());
  Script("/api/photo", {Status(503), Status(503), Status(503)});
  BundleUploader& uploader = Start();
  ASSERT_TRUE(PumpUntil([&] { return uploader.retry_armed(); }));
  clock_.Advance(1s);
  ASSERT_TRUE(PumpUntil([&] { return log_.Contains("Waiting 5000 msecs"); }));
  ASSERT_TRUE(PumpUntil([&] { return uploader.retry_armed(); }));
  // A bundle sent meanwhile goes first once the wait is over.
  QueueBundle(kBundle2, {});
  clock_.Advance(5s);
  ASSERT_TRUE(PumpUntil([&] { return Requests("/api/photo").size() == 3; }));
  ASSERT_TRUE(PumpUntil([&] { return uploader.retry_armed(); }));
  EXPECT_THAT(RetryWaits(), ElementsAre("Waiting 1000", "Waiting 5000", "Waiting 1000"));
  EXPECT_EQ(Requests("/api/bundle/close").size(), 1u);
}

// Ids are only unique within one user's queue: the next user's first task, with the same id,
// command and data, starts from the first wait.
TEST_F(BundleUploaderTest, TheNextUserDoesNotInheritARetryCount) {
  QueueBundle(kBundle1, {});
  Script("/api/bundle", {Status(503), Status(503), Status(503)});
  BundleUploader& first = Start();
  ASSERT_TRUE(PumpUntil([&] { return first.retry_armed(); }));
  clock_.Advance(1s);
  ASSERT_TRUE(PumpUntil([&] { return log_.Contains("Waiting 5000 msecs"); }));
  uploader_.reset();
  monitor_.reset();

  session_ =
      std::make_shared<UserSession>(User(L"bea@example.com"), dispatch_, program_environment_);
  QueueBundle(kBundle1, {});
  BundleUploader& next = Start();
  ASSERT_TRUE(PumpUntil([&] { return next.retry_armed(); }));
  EXPECT_THAT(RetryWaits(), ElementsAre("Waiting 1000", "Waiting 5000", "Waiting 1000"));
}

TEST_F(BundleUploaderTest, PhotoSizeDecidesScreenAndFullUploads) {
  const fs::path small = AddPhoto(kPhoto1, kSmall);
  const fs::path large = AddPhoto(kPhoto2, kSmall + 1);
  QueueBundle(kBundle1, {kPhoto1, kPhoto2});
  Start();
  ASSERT_TRUE(Drained());

  const auto photos = Requests("/api/photo");
  ASSERT_EQ(photos.size(), 3u);
  const std::string id1 = ToUtf8(kPhoto1);
  const std::string id2 = ToUtf8(kPhoto2);
  EXPECT_EQ(photos[0].Header("X-Quillbeacon-Params"),
            "{\"photo_guid\":\"" + id1 + "\",\"type\":\"full\"}");
  EXPECT_EQ(photos[0].body, Testing::ReadFile(small));
  EXPECT_EQ(photos[1].Header("X-Quillbeacon-Params"),
            "{\"photo_guid\":\"" + id2 + "\",\"type\":\"screen\"}");
  const auto [width, height] = Testing::JpegSize(photos[1].body);
  EXPECT_EQ(width, 1024);
  EXPECT_EQ(height, 768);
  EXPECT_EQ(photos[2].Header("X-Quillbeacon-Params"),
            "{\"photo_guid\":\"" + id2 + "\",\"type\":\"full\"}");
  EXPECT_EQ(photos[2].body, Testing::ReadFile(large));
  for (const auto& photo : photos)
    EXPECT_EQ(photo.Header("Content-Type"), "application/octet-stream");
  // The full-size photo goes after the bundle was closed.
  const auto all = service_.Requests();
  EXPECT_EQ(all.back().path, "/api/photo");
  EXPECT_EQ(BundleRows(), 0);
  EXPECT_EQ(ux_.balloons.back(), L"All shared photos backed up!");
}

// The screen-size copy fits 1024 x 768 whatever the photo's shape, its aspect kept.
TEST_F(BundleUploaderTest, AScreenSizeCopyFitsTheBoxWhateverItsShape) {
  const struct {
    const std::wstring& id;
    int width, height;
    std::pair<int, int> screen;
  } cases[] = {
      {kPhoto1, 1536, 2048, {576, 768}},
      {kPhoto2, 3000, 1000, {1024, 341}},
      {kPhoto3, 2000, 2000, {768, 768}},
  };
  std::vector<std::wstring> ids;
  for (const auto& c : cases) {
    AddPhoto(c.id, kSmall + 1, c.width, c.height);
    ids.push_back(c.id);
  }
  QueueBundle(kBundle1, ids);
  Start();
  ASSERT_TRUE(Drained());
  for (const auto& c : cases) {
    const std::string params = "{\"photo_guid\":\"" + ToUtf8(c.id) + "\",\"type\":\"screen\"}";
    std::vector<std::pair<int, int>> sizes;
    for (const auto& request : Requests("/api/photo")) {
      if (request.Header("X-Quillbeacon-Params") == params)
        sizes.push_back(Testing::JpegSize(request.body));
    }
    EXPECT_THAT(sizes, ElementsAre(c.screen)) << c.width << "x" << c.height;
  }
}

TEST_F(BundleUploaderTest, APhotoThatGrewPastTheLimitIsDropped) {
  AddPhoto(kPhoto1, kSmall);
  const fs::path cached = fs::path(session_->LoadImage(kPhoto1));
  fs::resize_file(cached, 20971520 + 1);  // one byte over 20 MiB
  QueueBundle(kBundle1, {kPhoto1});
  Start();
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(Requests("/api/photo").empty());
  EXPECT_TRUE(log_.Contains("' is too big: size=20971521 max=20971520"));
  EXPECT_THAT(ux_.calls, Contains(HasSubstr("ShowPhotoTooBig(file://")));
  ASSERT_EQ(ux_.balloons.size(), 1u);
  EXPECT_THAT(ToUtf8(ux_.balloons[0]), HasSubstr("An error occurred sharing your photo\n"));
}

TEST_F(BundleUploaderTest, CloseBalloonsSayWhatHappened) {
  struct Case {
    std::vector<std::wstring> photos;
    bool fail_one;
    std::wstring balloon;
  };
  const Case cases[] = {
      {{kPhoto1},
       false,
       L"1 photo successfully shared\nHoliday.\nAll photos shared and originals backed up"},
      {{kPhoto1, kPhoto3},
       false,
       L"2 photos successfully shared\nHoliday.\nBacking up your full-size originals"},
      {{kPhoto1},
       true,
       L"An error occurred sharing your photo\nHoliday.\nClick here to view details"},
      {{kPhoto1, kPhoto3},
       true,
       L"An error occurred sharing your photos\nHoliday.\nClick here to view details"},
  };
  AddPhoto(kPhoto1, kSmall);
  AddPhoto(kPhoto3, kSmall + 1);
  for (const Case& test : cases) {
    SCOPED_TRACE(ToUtf8(test.balloon));
    ux_.calls.clear();
    ux_.balloons.clear();
    QueueBundle(kBundle1, test.photos);
    if (test.fail_one)
      Script("/api/photo", {Status(400)});
    Start();
    ASSERT_TRUE(Drained());
    ASSERT_FALSE(ux_.balloons.empty());
    EXPECT_EQ(ux_.balloons[0], test.balloon);
    // The final notice comes only after originals were sent and nothing failed.
    const bool backed_up = ux_.balloons.back() == L"All shared photos backed up!";
    EXPECT_EQ(backed_up, !test.fail_one && test.photos.size() == 2);
    uploader_.reset();
    monitor_.reset();
  }
}

TEST_F(BundleUploaderTest, TwoBundlesSendEveryScreenSizeBeforeAnyFullSize) {
  AddPhoto(kPhoto1, kSmall + 1);
  AddPhoto(kPhoto2, kSmall + 1);
  AddPhoto(kPhoto3, kSmall + 1);
  QueueBundle(kBundle1, {kPhoto1, kPhoto2});
  QueueBundle(kBundle2, {kPhoto3});
  Start();
  ASSERT_TRUE(Drained());
  std::vector<std::string> order;
  for (const auto& request : service_.Requests()) {
    if (request.path == "/api/photo") {
      order.push_back(request.Header("X-Quillbeacon-Params").find("screen") != std::string::npos
                          ? "screen"
                          : "full");
    } else {
      order.push_back(request.path);
    }
  }
  EXPECT_THAT(order,
              ElementsAre("/api/bundle", "screen", "screen", "/api/bundle/close", "/api/bundle",
                          "screen", "/api/bundle/close", "full", "full", "full"));
  EXPECT_EQ(BundleRows(), 0);
  EXPECT_TRUE(Tasks().empty());
  json::Array bundles;
  session_->work_queue().GetBundles(bundles);
  EXPECT_TRUE(bundles.Empty());
}

// The full-size uploads of a photo, as the service got them.
std::vector<std::string> FullBodies(const std::vector<RecordedRequest>& photos,
                                    const std::wstring& id) {
  std::vector<std::string> bodies;
  for (const auto& photo : photos) {
    if (photo.Header("X-Quillbeacon-Params") ==
        "{\"photo_guid\":\"" + ToUtf8(id) + "\",\"type\":\"full\"}")
      bodies.push_back(photo.body);
  }
  return bodies;
}

// A screen-size copy that fails for good still has the original backed up, once and unchanged.
TEST_F(BundleUploaderTest, ADroppedScreenSizeUploadStillSendsTheOriginal) {
  struct Case {
    const char* name;
    std::wstring photo;
    int status;  // 0: the scaler cannot read the file, so nothing is sent at screen size
  };
  const Case cases[] = {{"unreadable", kPhoto1, 0}, {"400", kPhoto2, 400}, {"404", kPhoto3, 404}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ux_.calls.clear();
    const fs::path path = test.status == 0 ? AddPhotoFile(test.photo, std::string(kSmall + 1, 'x'))
                                           : AddPhoto(test.photo, kSmall + 1);
    QueueBundle(kBundle1, {test.photo});
    if (test.status != 0)
      Script("/api/photo", {Status(test.status)});
    const std::size_t before = Requests("/api/photo").size();
    Start();
    ASSERT_TRUE(Drained());
    const auto photos = Requests("/api/photo");
    EXPECT_EQ(photos.size(), before + (test.status == 0 ? 1 : 2));
    EXPECT_THAT(FullBodies(photos, test.photo), ElementsAre(Testing::ReadFile(path)));
    EXPECT_THAT(ux_.calls, Contains("OnProgressError(" + ToUtf8(kBundle1) + ")"));
    EXPECT_TRUE(Tasks().empty());
    EXPECT_EQ(BundleRows(), 0);
    uploader_.reset();
    monitor_.reset();
  }
}

// A close the service refuses for good still completes the bundle: no row is left behind.
TEST_F(BundleUploaderTest, ADroppedCloseStillCompletesItsBundle) {
  for (const int status : {400, 999}) {
    SCOPED_TRACE(status);
    ux_.calls.clear();
    QueueBundle(kBundle1, {});
    Script("/api/bundle/close", {Status(status)});
    const std::size_t before = Requests("/api/bundle/close").size();
    Start();
    ASSERT_TRUE(Drained());
    EXPECT_EQ(Requests("/api/bundle/close").size(), before + 1);
    EXPECT_THAT(ux_.calls, Contains("OnProgressError(" + ToUtf8(kBundle1) + ")"));
    EXPECT_TRUE(Tasks().empty());
    EXPECT_EQ(BundleRows(), 0);
    uploader_.reset();
    monitor_.reset();
  }
}

// Retries queue no follow-up: each is queued once, when its task is done.
TEST_F(BundleUploaderTest, ARetriedTaskQueuesItsFollowUpOnce) {
  const fs::path path = AddPhoto(kPhoto1, kSmall + 1);
  QueueBundle(kBundle1, {kPhoto1});
  Script("/api/photo", {Status(503), Status(503)});
  Script("/api/bundle/close", {Status(502)});
  BundleUploader& uploader = Start();
  for (int wait = 0; wait < 3; ++wait) {
    ASSERT_TRUE(PumpUntil([&] { return uploader.retry_armed(); }));
    clock_.Advance(10s);
  }
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Requests("/api/photo").size(), 4u);  // three at screen size, one in full
  EXPECT_THAT(FullBodies(Requests("/api/photo"), kPhoto1), ElementsAre(Testing::ReadFile(path)));
  std::vector<std::string> commands;
  for (const auto& message : log_.Messages()) {
    const std::size_t at = message.find(", command:");
    if (message.starts_with("Performing task:") && at != std::string::npos)
      commands.push_back(message.substr(at + 10, message.find(',', at + 1) - at - 10));
  }
  EXPECT_THAT(commands, ElementsAre("create_bundle", "upload_scaled_photo", "upload_scaled_photo",
                                    "upload_scaled_photo", "close_bundle", "close_bundle",
                                    "upload_photo", "completed_bundle"));
  EXPECT_EQ(BundleRows(), 0);
  EXPECT_EQ(ux_.balloons.back(), L"All shared photos backed up!");
}

// The full size goes after the user was told the bundle was sent: a server error on it waits on
// the retry schedule, and the original still arrives unchanged.
TEST_F(BundleUploaderTest, AServerErrorOnAFullSizePhotoIsRetriedUntilItArrives) {
  for (const int status : {500, 504}) {
    SCOPED_TRACE(status);
    ux_.calls.clear();
    ux_.balloons.clear();
    const std::wstring photo = status == 500 ? kPhoto1 : kPhoto2;
    const fs::path path = AddPhoto(photo, kSmall + 1);
    QueueBundle(kBundle1, {photo});
    // The screen size goes through; the full size meets the error twice.
    Script("/api/photo", {FakeAnswer().WithBody("{}"), Status(status), Status(status)});
    BundleUploader& uploader = Start();
    for (int wait = 0; wait < 2; ++wait) {
      ASSERT_TRUE(PumpUntil([&] { return uploader.retry_armed(); }));
      clock_.Advance(5s);
    }
    ASSERT_TRUE(Drained());
    EXPECT_THAT(
        FullBodies(Requests("/api/photo"), photo),
        ElementsAre(Testing::ReadFile(path), Testing::ReadFile(path), Testing::ReadFile(path)));
    EXPECT_THAT(ux_.calls, Not(Contains("OnProgressError(" + ToUtf8(kBundle1) + ")")));
    EXPECT_FALSE(log_.Contains("This item cannot be re-tried."));
    EXPECT_EQ(ux_.balloons.back(), L"All shared photos backed up!");
    EXPECT_TRUE(Tasks().empty());
    uploader_.reset();
    monitor_.reset();
  }
}

// A bundle that waited longer than the cache keeps its copies (offline for weeks, or a clock
// that jumped ahead): the expiry at the next start keeps every photo that is still to be sent,
// and the photos go. A photo that is truly gone is told as an error, never as shared.
TEST_F(BundleUploaderTest, PhotosWaitingLongerThanTheCacheKeepsCopiesAreStillSent) {
  const fs::path large = AddPhoto(kPhoto1, kSmall + 1);
  const fs::path small = AddPhoto(kPhoto2, kSmall);
  const std::wstring unsent = L"0b6f1c1e-4444-4a4a-9a9a-000000000004";  // no bundle names it
  AddPhoto(unsent, kSmall);
  ASSERT_TRUE(session_->image_cache().WaitForQueuedTasksToExit(Testing::kWaitLimit));
  QueueBundle(kBundle1, {kPhoto1, kPhoto2});
  QueueBundle(kBundle2, {kPhoto3}, L"Gone");  // never cached
  {
    Database::Connection connection(session_->database());
    connection.Execute(L"UPDATE ImageCache SET date_created=datetime('now','-15 days')");
  }
  // The start-up pass of the cache runs its expiry.
  clock_.Advance(250ms);
  PumpMessages();
  ASSERT_TRUE(session_->image_cache().WaitForQueuedTasksToExit(Testing::kWaitLimit));
  EXPECT_THROW(session_->image_cache().QueryUrl(unsent), Exception);
  EXPECT_EQ(session_->image_cache().QueryUrl(kPhoto1).substr(0, 7), L"file://");

  Start();
  ASSERT_TRUE(Drained());
  EXPECT_THAT(FullBodies(Requests("/api/photo"), kPhoto1), ElementsAre(Testing::ReadFile(large)));
  EXPECT_THAT(FullBodies(Requests("/api/photo"), kPhoto2), ElementsAre(Testing::ReadFile(small)));
  ASSERT_GE(ux_.balloons.size(), 2u);
  EXPECT_EQ(ux_.balloons[0], L"2 photos successfully shared\nHoliday.\nNow sharing next photo set");
  EXPECT_EQ(ux_.balloons[1],
            L"An error occurred sharing your photo\nGone.\nClick here to view details");
  EXPECT_THAT(ux_.calls, Contains("OnProgressError(" + ToUtf8(kBundle2) + ")"));
  EXPECT_THAT(ux_.calls, Not(Contains("OnProgressError(" + ToUtf8(kBundle1) + ")")));
  EXPECT_TRUE(Tasks().empty());
}

// A photo whose copy into the cache found the disk full has not failed: its upload waits on the
// retry schedule and goes once there is room.
TEST_F(BundleUploaderTest, APhotoThatFindsTheDiskFullIsRetriedNotDropped) {
  if (!Testing::SmallDisk::Mountable())
    GTEST_SKIP() << "mounting a small disk needs root";
  // The cache folder (still empty) moves onto a small disk of its own, which is full.
  Testing::SmallDisk disk(1024 * 1024);
  const fs::path cache_folder = program_environment_.configuration().cache_folder();
  fs::remove(cache_folder);
  fs::create_directory_symlink(disk.path(), cache_folder);
  disk.Fill();
  const fs::path path = AddPhoto(kPhoto1, kSmall + 1);
  ASSERT_TRUE(session_->image_cache().WaitForQueuedTasksToExit(Testing::kWaitLimit));
  QueueBundle(kBundle1, {kPhoto1});

  BundleUploader& uploader = Start();
  ASSERT_TRUE(PumpUntil([&] { return uploader.retry_armed(); }));
  EXPECT_TRUE(log_.Contains("The operation failed because the disk is full, retrying, e:"));
  EXPECT_THAT(Tasks(), ElementsAre("upload_scaled_photo", "close_bundle"));
  EXPECT_TRUE(Requests("/api/photo").empty());

  disk.Free();
  clock_.Advance(1s);
  ASSERT_TRUE(Drained());
  EXPECT_THAT(FullBodies(Requests("/api/photo"), kPhoto1), ElementsAre(Testing::ReadFile(path)));
  EXPECT_FALSE(log_.Contains("This item cannot be re-tried."));
  EXPECT_TRUE(Tasks().empty());
}

// The ends of the last tasks share a sync that comes later; when the queue is found empty the
// uploader syncs them itself. Here the emptied file cannot be compacted (whose sync would have
// taken them along) for want of room: a loss of power right after still brings nothing back.
TEST_F(BundleUploaderTest, AQueueFoundEmptyIsSyncedBeforeTheUploaderRests) {
  if (!Testing::SmallDisk::Mountable())
    GTEST_SKIP() << "mounting a small disk needs root";
  // The user's data goes onto a small disk of its own, through a file layer that keeps what a
  // loss of power would leave.
  Testing::SmallDisk disk(8 * 1024 * 1024);
  env_.Set("XDG_DATA_HOME", (disk.path() / "data 写真").string());
  const Environment on_disk(std::make_shared<Configuration>());
  Testing::PowerCut power;
  // Nothing stays open on the disk or the file layer once the test ends, whichever way.
  struct CloseAll {
    std::function<void()> close;
    ~CloseAll() { close(); }
  } close_all{[this] {
    uploader_.reset();
    monitor_.reset();
    session_.reset();
  }};
  session_ = std::make_shared<UserSession>(User(), dispatch_, on_disk);
  const fs::path database = session_->database_path();
  ASSERT_EQ(database.string().rfind(disk.path().string(), 0), 0u);
  {
    // Larger than the room that will be left, so that compacting it fails.
    Database::Connection connection(session_->database());
    connection.Execute(L"CREATE TABLE filler (data BLOB)");
    connection.Execute(L"INSERT INTO filler VALUES(zeroblob(2000000))");
    Database::Query checkpoint(connection, L"PRAGMA wal_checkpoint(TRUNCATE)");
    while (checkpoint.Step()) {
    }
  }
  QueueBundle(kBundle1, {});
  disk.Fill(512 * 1024);

  Start();
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(log_.Contains("Couldn't give the emptied queue's space back"));
  EXPECT_TRUE(Tasks().empty());
  power.Cut();
  close_all.close();
  disk.Free();
  power.Restore();

  Database::Server server;
  server.Open(FromPath(database));
  Database::Connection connection(server);
  Database::Query work(connection, L"SELECT COUNT(*) FROM work");
  ASSERT_TRUE(work.Step());
  EXPECT_EQ(work.GetInt(0), 0);
}

// A task stopped by a lost connection or by the uploader's end has not ended: it stays queued
// and queues nothing.
TEST_F(BundleUploaderTest, AStoppedTaskQueuesNoFollowUp) {
  AddPhoto(kPhoto1, kSmall + 1);
  QueueBundle(kBundle1, {kPhoto1});
  Script("/api/photo", {Status(900)});
  BundleUploader& offline = Start();
  ASSERT_TRUE(PumpUntil([&] { return !offline.working(); }));
  EXPECT_EQ(Requests("/api/photo").size(), 1u);
  EXPECT_THAT(Tasks(), ElementsAre("upload_scaled_photo", "close_bundle"));
  uploader_.reset();
  monitor_.reset();

  Script("/api/photo", {FakeAnswer().WithBody("{}").WithDelay(60s)});
  Start();
  ASSERT_TRUE(Testing::Eventually([&] { return Requests("/api/photo").size() == 2; }));
  uploader_.reset();
  EXPECT_THAT(Tasks(), ElementsAre("upload_scaled_photo", "close_bundle"));
}

TEST_F(BundleUploaderTest, ALostConnectionWaitsForTheMonitorAndKeepsTheCount) {
  QueueBundle(kBundle1, {});
  Script("/api/bundle", {Status(503), Status(900)});
  BundleUploader& uploader = Start();
  ASSERT_TRUE(PumpUntil([&] { return uploader.retry_armed(); }));
  clock_.Advance(1s);
  ASSERT_TRUE(PumpUntil([&] { return !uploader.working(); }));
  EXPECT_EQ(monitor_->observer_count(), 1u);
  EXPECT_EQ(Requests("/api/bundle").size(), 2u);
  // The monitor's check reaches the service: the queue starts again where it stopped.
  ASSERT_TRUE(PumpUntil([&] {
    clock_.Advance(1s);
    return monitor_->observer_count() == 0 && !monitor_->running();
  }));
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Requests("/api/bundle").size(), 3u);
  EXPECT_TRUE(Tasks().empty());
  EXPECT_FALSE(log_.Contains("Waiting 5000"));
}

TEST_F(BundleUploaderTest, DestructionEndsARetryWaitAndASlowUploadAtOnce) {
  QueueBundle(kBundle1, {});
  Script("/api/bundle", {Status(503)});
  BundleUploader& uploader = Start();
  ASSERT_TRUE(PumpUntil([&] { return uploader.retry_armed(); }));
  {
    // The wait is on the test's clock, which stands still: only the destructor can end it.
    Testing::Watchdog watchdog("the uploader to end its retry wait");
    uploader_.reset();
  }
  EXPECT_THAT(Tasks(), ElementsAre("create_bundle", "close_bundle"));

  // An answer that would come only after the watchdog gave up: the request is cancelled.
  Script("/api/bundle", {FakeAnswer().WithBody("{}").WithDelay(2 * Testing::kWatchdogLimit)});
  Start();
  ASSERT_TRUE(Testing::Eventually([&] { return Requests("/api/bundle").size() == 2; }));
  {
    Testing::Watchdog watchdog("the uploader to cancel its request");
    uploader_.reset();
  }
  EXPECT_TRUE(log_.Contains("Bundle task queue processing aborted."));
  EXPECT_THAT(Tasks(), ElementsAre("create_bundle", "close_bundle"));
  // The tooltip no longer reaches the uploader.
  PumpMessages();
  EXPECT_EQ(ux_.calls.back(), "SetStatusTextFunction(none)");
}

// The worker is busy with other work (image-cache copies go first) when the user signs out: the
// step that is only scheduled is dropped, not waited for, and never runs.
TEST_F(BundleUploaderTest, DestructionDropsAStepThatHasNotStarted) {
  QueueBundle(kBundle1, {});
  struct Gate {
    Event event;
    ~Gate() { event.Set(); }
  } gate;
  std::promise<void> holding;
  dispatch_.Schedule(ImageCache::kCopyPriority, [&] {
    holding.set_value();
    gate.event.Sync();
  });
  holding.get_future().wait();
  Start();
  ASSERT_TRUE(uploader_->working());
  {
    Testing::Watchdog watchdog("the uploader's destruction while its step waits for the worker");
    uploader_.reset();
  }
  gate.event.Set();
  std::promise<void> drained;
  dispatch_.Schedule(0, [&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_FALSE(log_.Contains("Bundle task queue processing aborted."));
  EXPECT_THAT(Tasks(), ElementsAre("create_bundle", "close_bundle"));
  PumpMessages();
  EXPECT_EQ(ux_.calls.back(), "SetStatusTextFunction(none)");
}

TEST_F(BundleUploaderTest, StatusTextCountsPendingUploads) {
  const Platform::HRESMODULE module = Platform::LoadResourceModule(RESOURCES_FOLDER);
  ASSERT_NE(module, nullptr);
  Platform::SetResourceInstance(module);
  struct Free {
    Platform::HRESMODULE module;
    ~Free() {
      Platform::SetResourceInstance(nullptr);
      Platform::FreeResourceModule(module);
    }
  } free{module};
  Start();
  ASSERT_TRUE(Drained());
  EXPECT_EQ(uploader_->GetStatusText(), L"No photos waiting to upload");
  json::Object data;
  data[L"photo_guid"] = kPhoto1;
  Database::Connection connection(session_->database());
  const auto add = [&](const wchar_t* command) {
    connection.Execute(L"INSERT INTO work (bundle_guid,command,data) VALUES('b',?,'{}')", command);
  };
  add(WorkQueueTable::kUploadPhoto);
  EXPECT_EQ(uploader_->GetStatusText(), L"Uploading 1 full-size photo");
  add(WorkQueueTable::kUploadPhoto);
  EXPECT_EQ(uploader_->GetStatusText(), L"Uploading 2 full-size photos");
  add(WorkQueueTable::kUploadScaledPhoto);
  EXPECT_EQ(uploader_->GetStatusText(), L"Uploading 1 photo");
  add(WorkQueueTable::kUploadScaledPhoto);
  add(WorkQueueTable::kUploadScaledPhoto);
  EXPECT_EQ(uploader_->GetStatusText(), L"Uploading 3 photos");
}

// Whatever a queued task holds, the lines naming it stay short: long texts are cut.
TEST_F(BundleUploaderTest, TheLogCutsWhatItQuotesOfATask) {
  const std::wstring guid(100000, L'b');
  json::Object cancel;
  cancel[L"bundle_guid"] = guid;
  cancel[std::wstring(1000, L'n')] = L"x";
  session_->work_queue().AddCancelBundle(cancel);
  Start();
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Requests("/api/bundle/cancel").size(), 1u);
  const std::string cut = std::string(40, 'b') + "...(100000 characters)";
  EXPECT_TRUE(log_.Contains("bundle:" + cut + ", command:cancel_bundle, data: {bundle_guid:\"" +
                            cut + "\"," + std::string(40, 'n') + "...(1000 characters):...}"));
  for (const auto& message : log_.Messages()) {
    if (message.starts_with("Performing task:") || message.starts_with("Task id:")) {
      EXPECT_LT(message.size(), 300u);
    }
  }
}

TEST_F(BundleUploaderTest, TheLogNamesTasksWithoutTheirPrivateData) {
  AddPhoto(kPhoto1, kSmall);
  QueueBundle(kBundle1, {kPhoto1}, L"Private words");
  Start();
  ASSERT_TRUE(Drained());
  std::string tasks;
  for (const auto& message : log_.Messages()) {
    if (message.starts_with("Performing task:"))
      tasks += message + "\n";
  }
  EXPECT_THAT(tasks, HasSubstr("command:create_bundle"));
  EXPECT_THAT(tasks, HasSubstr(ToUtf8(kPhoto1)));
  EXPECT_THAT(tasks, Not(HasSubstr("bob@example.com")));
  EXPECT_THAT(tasks, Not(HasSubstr("Private words")));
  EXPECT_FALSE(log_.Contains("tok3n"));
}

}  // namespace
}  // namespace Quillbeacon
