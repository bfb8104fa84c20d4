// The whole upload road on a home that fills up while bundles wait: a copy into the image cache
// and the commit after a request both meet a real full disk. Both are passing conditions:
// nothing acknowledged is dropped, and once there is room again every photo arrives.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "Helpers/BoundedWait.h"
#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/MessagePump.h"
#include "Helpers/SmallDisk.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Statement.h"
#include "LibThread/Event.h"
#include "LibWin32/Gdiplus.h"
#include "Quillbeacon/BundleUploader.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/Environment/Environment.h"
#include "Quillbeacon/InternetMonitor.h"
#include "Quillbeacon/RecordingUserExperience.h"
#include "Quillbeacon/Service.h"
#include "Quillbeacon/UploadRoad.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Servers/FakeAccounts.h"
#include "Servers/FakeBundles.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

using namespace std::chrono_literals;

const std::string kEmail = "ann@example.com";
const std::string kToken = "tok3n";
// The retry waits run on the manual clock, moved on while the test pumps messages.
constexpr std::chrono::milliseconds kClockStep = 10s;

struct NoAddressChanges : AddressChangeWatcher {};

TEST(UploadDiskFull, AcknowledgedPhotosArriveOnceAFullDiskHasRoomAgain) {
  if (!Testing::SmallDisk::Mountable())
    GTEST_SKIP() << "mounting a small disk needs root";
  std::mt19937_64 random(Testing::RoadSeed("QUILLBEACON_DISK_FULL_SEED"));
  Testing::TempFolder files;  // the photos the user chose, on another disk
  Testing::SmallDisk disk(32 * 1024 * 1024);
  Testing::TempEnvironment environment(disk.path(), "Jörg 写真");
  environment.Set("no_proxy", "*");
  environment.Set("NO_PROXY", "*");
  const Environment program_environment(std::make_shared<Configuration>());
  GdiplusLibrary images;
  Testing::ManualClock clock;
  Testing::LogCapture log;

  Testing::FakeWebService web;
  Testing::FakeAccounts accounts(ToUtf8(web.BaseUrl()));
  accounts.Add(kEmail, kToken);
  Testing::FakeBundles bundles(accounts);
  web.SetRecordBodies(false);
  web.SetHandler([&](const Testing::RecordedRequest& request) {
    Testing::FakeAnswer answer = accounts(request);
    return answer.status != 404 ? answer : bundles(request);
  });

  Dispatch dispatch;
  Testing::RecordingUserExperience ux;
  auto session = std::make_shared<UserSession>(Testing::RoadUser(kEmail, kToken, web.BaseUrl()),
                                               dispatch, program_environment);
  const auto queued = Testing::MakeRoadBundles(random, 1, 2, files.path());

  // The bundles are accepted while there is room; the disk fills before their photos are
  // copied into the cache, which the held worker has not done yet.
  Event release;
  std::atomic<bool> holding{false};
  dispatch.Schedule(100, [&] {
    holding = true;
    release.Sync();
  });
  ASSERT_TRUE(Testing::Eventually([&] { return holding.load(); }));
  {
    struct Release {
      Event& event;
      ~Release() { event.Set(); }
    } release_worker{release};
    Testing::QueueRoadBundles(*session, queued, /*wait_for_copies=*/false);
    disk.Fill();
  }
  ASSERT_TRUE(session->image_cache().WaitForQueuedTasksToExit(Testing::kWaitLimit));

  InternetMonitor monitor(
      dispatch, [&ux]() -> UserExperience* { return &ux; }, web.BaseUrl(), program_environment,
      [](AddressChangeCallback) { return std::make_unique<NoAddressChanges>(); });
  std::optional<Service> service(std::in_place, dispatch, monitor, ux, ux, web.BaseUrl(),
                                 program_environment);
  service->on_authorized = [](const json::Object&) {};
  service->user_session = [&] { return session; };
  service->Authorize(FromUtf8(kEmail), FromUtf8(kToken));
  ASSERT_TRUE(Testing::PumpUntil([&] { return service->authorised(); }));
  ASSERT_NE(service->uploader(), nullptr);

  // The service answered the first creation, but its outcome could not be stored: the task
  // waits to be tried again instead of stopping the queue.
  ASSERT_TRUE(
      Testing::PumpUntil([&] { return log.Contains("The disk is full; the task stays queued"); }));
  EXPECT_TRUE(service->uploader()->working());
  EXPECT_EQ(Testing::CountRows(session->database(), L"SELECT COUNT(*) FROM bundles"), 2);

  disk.Free();
  EXPECT_TRUE(Testing::Eventually(
      [&] {
        Testing::PumpMessages();
        clock.Advance(kClockStep);
        return !service->uploader()->working() &&
               Testing::CountRows(session->database(), L"SELECT COUNT(*) FROM work") == 0;
      },
      Testing::Scaled(120s)));
  Testing::CheckArrivals(bundles, queued);
  EXPECT_FALSE(log.Contains("This item cannot be re-tried."));
  EXPECT_FALSE(log.Contains("Photo has previously FAILED to copy"));
  EXPECT_EQ(Testing::CountRows(session->database(), L"SELECT COUNT(*) FROM bundles"), 0);

  service.reset();
  session.reset();
}

}  // namespace
}  // namespace Quillbeacon
