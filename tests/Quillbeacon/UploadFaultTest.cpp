// The whole upload road against a service that fails in a seeded random mix: answers after
// recording (500, a dropped connection, a stall past the client's time-out, a slow answer) and
// before it (500, 502, 503, 504, a dropped connection). Retry waits and the connection checks run
// on the manual clock, moved on while the test pumps messages. At the end every photo has arrived
// at every size it must and every bundle is closed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "Helpers/BoundedWait.h"
#include "Helpers/FaultPlan.h"
#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/MessagePump.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Statement.h"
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
using Testing::Fault;

const std::string kEmail = "ann@example.com";
const std::string kToken = "tok3n";
// Short, so that a stalled answer costs little real time, and long enough that an answer that
// does not stall never runs out of it on a busy machine under ThreadSanitizer.
const std::chrono::milliseconds kClientTimeout = Testing::Scaled(1s);
// How far the clock moves each time the test looks: the retry waits grow to an hour.
constexpr std::chrono::milliseconds kClockStep = 10s;
// Each stage runs through stalls and hour-long retry waits, which take real time on a busy
// machine; these bound it so that a fault fails instead of hanging.
const std::chrono::milliseconds kStageLimit = Testing::Scaled(120s);

struct NoAddressChanges : AddressChangeWatcher {};

TEST(UploadFault, EveryPhotoArrivesThroughARandomMixOfFailures) {
  const std::uint64_t seed = Testing::RoadSeed("QUILLBEACON_UPLOAD_FAULT_SEED");
  std::mt19937_64 random(seed);

  Testing::TempEnvironment environment;
  environment.Set("no_proxy", "*");
  environment.Set("NO_PROXY", "*");
  // Every request of the program waits only so long for an answer.
  const Environment program_environment(std::make_shared<Configuration>(), [] {
    auto internet = std::make_unique<Internet>();
    internet->SetOption(INTERNET_OPTION_RECEIVE_TIMEOUT,
                        static_cast<Platform::DWORD>(kClientTimeout.count()));
    return internet;
  });
  GdiplusLibrary images;
  Testing::TempFolder files;
  Testing::ManualClock clock;
  Testing::LogCapture log;

  const std::map<Fault, unsigned> weights = {{Fault::Pass, 10},       {Fault::ErrorAfter, 1},
                                             {Fault::ErrorBefore, 2}, {Fault::GatewayTimeout, 1},
                                             {Fault::BadGateway, 2},  {Fault::Unavailable, 2},
                                             {Fault::DropBefore, 2},  {Fault::DropAfter, 2},
                                             {Fault::Stall, 1},       {Fault::Slow, 2}};
  Testing::FaultPlan plan(seed, weights, kClientTimeout);
  std::optional<Testing::FakeWebService> web(std::in_place);
  Testing::FakeAccounts accounts(ToUtf8(web->BaseUrl()));
  accounts.Add(kEmail, kToken);
  Testing::FakeBundles bundles(accounts);
  struct StopService {
    std::optional<Testing::FakeWebService>& web;
    ~StopService() { web.reset(); }
  } stop_service{web};
  bundles.KeepBytes(false);
  // The account routes answer the connection check and the sign-in without faults.
  const auto handler = [&](const Testing::RecordedRequest& request) {
    Testing::FakeAnswer answer = accounts(request);
    if (answer.status != 404)
      return answer;
    return plan.Answer(request, std::ref(bundles));
  };
  web->SetRecordBodies(false);
  web->SetHandler(handler);

  Dispatch dispatch;
  Testing::RecordingUserExperience ux;
  auto session = std::make_shared<UserSession>(Testing::RoadUser(kEmail, kToken, web->BaseUrl()),
                                               dispatch, program_environment);
  auto queued = Testing::MakeRoadBundles(random, 1, 4, files.path());
  Testing::QueueRoadBundles(*session, queued);

  InternetMonitor monitor(
      dispatch, [&ux]() -> UserExperience* { return &ux; }, web->BaseUrl(), program_environment,
      [](AddressChangeCallback) { return std::make_unique<NoAddressChanges>(); });
  std::optional<Service> service(std::in_place, dispatch, monitor, ux, ux, web->BaseUrl(),
                                 program_environment);
  service->on_authorized = [](const json::Object&) {};
  service->user_session = [&] { return session; };
  service->Authorize(FromUtf8(kEmail), FromUtf8(kToken));
  ASSERT_TRUE(Testing::PumpUntil([&] { return service->authorised(); }));
  ASSERT_NE(service->uploader(), nullptr);

  const auto drained = [&] {
    Testing::PumpMessages();
    clock.Advance(kClockStep);
    return !service->uploader()->working() &&
           Testing::CountRows(session->database(), L"SELECT COUNT(*) FROM work") == 0;
  };
  // Two more bundles sent while the first are under way, as the pages send them.
  ASSERT_TRUE(Testing::Eventually(
      [&] {
        drained();
        return !bundles.Arrivals().empty();
      },
      kStageLimit));
  auto more = Testing::MakeRoadBundles(random, 5, 2, files.path());
  Testing::QueueRoadBundles(*session, more);
  queued.insert(queued.end(), more.begin(), more.end());
  service->StartUploading();

  // The service goes away for a while: refused requests (900) stop the queue until the
  // connection check, on its own back-off timers, reaches the service again.
  ASSERT_TRUE(Testing::Eventually(
      [&] {
        drained();
        return bundles.Arrivals().size() >= 10;
      },
      kStageLimit));
  const std::uint16_t port = web->port();
  web.reset();
  ASSERT_TRUE(Testing::Eventually(
      [&] {
        drained();
        return !service->uploader()->working() && monitor.running();
      },
      kStageLimit));
  for (int look = 0; look < 10; ++look)
    drained();
  EXPECT_TRUE(monitor.running());
  web.emplace(Testing::FakeWebService::Http, port);
  web->SetRecordBodies(false);
  web->SetHandler(handler);

  // The longest stage: what the outage cut short goes again, through the longest retry waits.
  // Under ThreadSanitizer beside the other tests it has taken over 4 minutes.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Testing::Eventually(drained, 4 * kStageLimit));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Testing::CountRows(session->database(), L"SELECT COUNT(*) FROM bundles"), 0);
  EXPECT_TRUE(log.Contains("The operation failed because the connection was lost."));
  EXPECT_NE(std::find(ux.calls.begin(), ux.calls.end(), "OnInternetConnected"), ux.calls.end());

  // Every failure passed: each photo arrived at every size, some of them more than once.
  const Testing::RoadTally tally = Testing::CheckArrivals(bundles, queued);
  const auto counts = plan.Counts();
  const auto count = [&](Fault fault) {
    const auto found = counts.find(fault);
    return found == counts.end() ? std::size_t{0} : found->second;
  };
  std::cout << tally.bundles << " bundles, " << tally.photos << " photos, "
            << bundles.Arrivals().size() << " arrivals, " << tally.repeats
            << " sent again; answers: " << count(Fault::Pass) << " passed, "
            << count(Fault::ErrorAfter) << " 500 after and " << count(Fault::ErrorBefore)
            << " before recording, " << count(Fault::BadGateway) << " 502, "
            << count(Fault::Unavailable) << " 503, " << count(Fault::GatewayTimeout) << " 504, "
            << count(Fault::DropBefore) << " dropped before and " << count(Fault::DropAfter)
            << " after recording, " << count(Fault::Stall) << " stalled, " << count(Fault::Slow)
            << " slow; " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the outage" << std::endl;

  service.reset();
  session.reset();
}

}  // namespace
}  // namespace Quillbeacon
