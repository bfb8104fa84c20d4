#include "Quillbeacon/Application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/MessagePump.h"
#include "Helpers/SmallDisk.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "Platform/InProcessBrowser/InProcessBrowser.h"
#include "Quillbeacon/BundleUploader.h"
#include "Quillbeacon/InternetMonitor.h"
#include "Quillbeacon/PageInterface/ServiceFilter.h"
#include "Quillbeacon/Service.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Servers/FakeAccounts.h"
#include "Servers/FakeBundles.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

using ::testing::ElementsAre;
using Testing::FakeAnswer;
using Testing::PumpUntil;
using Testing::RecordedRequest;

// The application signs in with the stored credentials against a local service named in the
// program folder's "service.ini".
class ApplicationTest : public testing::Test {
 protected:
  ApplicationTest() {
    environment_.Set("no_proxy", "*");
    environment_.Set("NO_PROXY", "*");
    Testing::WriteFile(program_ / "service.ini",
                       "127.0.0.1 " + std::to_string(service_.port()) + " clear\n");
    accounts_.Add("ann@example.com", "s3cret-token");
    Config::SaveCredentials(L"ann@example.com", L"s3cret-token");
  }

  Testing::TempEnvironment environment_;
  Testing::TempFolder program_;
  // The program's configuration is that of the program folder above.
  const Environment program_environment_{std::make_shared<Configuration>(program_.path())};
  Testing::LogCapture log_;
  Testing::FakeWebService service_;
  Testing::FakeAccounts accounts_{ToUtf8(service_.BaseUrl())};
};

TEST_F(ApplicationTest, SignsInAtStartAndTheExitMessageSignsOut) {
  service_.SetHandler(std::ref(accounts_));
  Application application(program_environment_);
  EXPECT_EQ(application.GetUserSession(), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return application.GetUserSession() != nullptr; }));
  EXPECT_EQ(application.GetUserSession()->email(), L"ann@example.com");
  const Internet::Url url = MakeUserServiceUrl(L"/api/photo");
  EXPECT_EQ(url.host, L"127.0.0.1");
  EXPECT_EQ(url.path, L"/api/photo");
  EXPECT_EQ(url.user, L"ann@example.com");
  EXPECT_EQ(url.password, L"s3cret-token");

  Platform::SendMessageW(application.dispatch().window(),
                         Platform::RegisterWindowMessageW(L"Quillbeacon-WM_EXIT"), 0, 0);
  EXPECT_EQ(application.GetUserSession(), nullptr);
  EXPECT_FALSE(application.service()->authorised());
  EXPECT_THROW(MakeUserServiceUrl(L"/api/photo"), Exception);
  service_.SetHandler(nullptr);
}

// The application hands its environment down: the sign-in, the connection check and the
// uploader's tasks all run on sessions of the environment's own.
TEST_F(ApplicationTest, EveryRequestRunsOnASessionOfTheEnvironment) {
  Testing::FakeBundles bundles(accounts_);
  service_.SetHandler([&](const Testing::RecordedRequest& request) {
    FakeAnswer answer = accounts_(request);
    return answer.status == 404 ? bundles(request) : answer;
  });
  std::atomic<int> sessions{0};
  const Environment counted(std::make_shared<Configuration>(program_.path()), [&sessions] {
    ++sessions;
    return std::make_unique<Internet>();
  });
  const auto paths = [this] {
    std::vector<std::string> paths;
    for (const Testing::RecordedRequest& request : service_.Requests())
      paths.push_back(request.path);
    return paths;
  };
  {
    Application application(counted);
    ASSERT_TRUE(PumpUntil([&] {
      const BundleUploader* uploader = application.service()->uploader();
      return uploader != nullptr && !uploader->working();
    }));
    application.CheckInternetNow();
    ASSERT_TRUE(PumpUntil([&] { return paths().size() == 3; }));
    ASSERT_TRUE(PumpUntil([&] { return !application.internet_monitor()->checking(); }));
    EXPECT_EQ(application.service()
                  ->uploader()
                  ->DoTask(L"{A3C1E2B4-5D6F-4789-8ABC-DEF012345678}", WorkQueueTable::kCreateBundle,
                           LR"({"bundle_guid":"{A3C1E2B4-5D6F-4789-8ABC-DEF012345678}"})")
                  .result,
              BundleUploader::TaskResult::kDone);
  }
  EXPECT_THAT(paths(), ElementsAre("/", "/api/client/update_info", "/", "/api/bundle"));
  EXPECT_EQ(sessions, 4);
  service_.SetHandler(nullptr);
}

// A photo the signed-in user's cache refuses for its size reaches the user experience, which
// reports it to the send window.
TEST_F(ApplicationTest, APhotoTooBigForTheCacheIsReported) {
  service_.SetHandler(std::ref(accounts_));
  Application application(program_environment_);
  ASSERT_TRUE(PumpUntil([&] { return application.GetUserSession() != nullptr; }));
  const std::filesystem::path big = program_ / "big photo.jpg";
  Testing::WriteFile(big, "");
  std::filesystem::resize_file(big, 20971521);
  const std::string id = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  json::Object photo;
  photo[L"photo_guid"] = FromUtf8(id);
  photo[L"url"] = L"file://" + big.wstring();
  json::Array photos;
  photos.Insert(photo);
  application.GetUserSession()->CachePhotos(photos);
  const std::string reported =
      "Photo refused for its size, id:" + id + ", url:'file://" + big.string() + "', size=20971521";
  EXPECT_TRUE(PumpUntil([&] { return log_.Contains(reported); }));
  service_.SetHandler(nullptr);
}

// A user object the session cannot use must not end the program at every start.
TEST_F(ApplicationTest, AUserObjectWithoutItsAddressBookIsAFailedSignIn) {
  service_.SetAnswer(
      "/", FakeAnswer().WithBody("{\"user\":{\"email\":\"ann@example.com\",\"name\":\"Ann\","
                                 "\"auto_login_token\":\"al\"}}"));
  Application application(program_environment_);
  ASSERT_TRUE(PumpUntil([&] {
    return !application.service()->authorising() && !application.service()->authorised();
  }));
  EXPECT_EQ(application.GetUserSession(), nullptr);
  EXPECT_TRUE(log_.Contains("Couldn't start the user session"));
  // The pages reach the service as nobody.
  const auto filter =
      std::dynamic_pointer_cast<ServiceFilter>(application.scheme_handler()->service_filter());
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->url().user, L"");
  EXPECT_EQ(filter->url().password, L"");
}

// A disk full at start: the user's database cannot be opened, the stored credentials stay, and
// once there is room again the user is signed in on the next try, without a restart.
TEST(ApplicationDiskFullTest, AFullDiskAtStartKeepsTheUserAndSignsInOnceThereIsRoom) {
  if (!Testing::SmallDisk::Mountable())
    GTEST_SKIP() << "mounting a small disk needs root";
  Testing::SmallDisk disk(16 * 1024 * 1024);
  Testing::TempEnvironment environment(disk.path(), "Jörg 写真");
  environment.Set("no_proxy", "*");
  environment.Set("NO_PROXY", "*");
  Testing::TempFolder program;
  Testing::FakeWebService service;
  Testing::FakeAccounts accounts(ToUtf8(service.BaseUrl()));
  accounts.Add("ann@example.com", "s3cret-token");
  service.SetHandler(std::ref(accounts));
  Testing::WriteFile(program / "service.ini",
                     "127.0.0.1 " + std::to_string(service.port()) + " clear\n");
  Config::SaveCredentials(L"ann@example.com", L"s3cret-token");
  const Environment program_environment{std::make_shared<Configuration>(program.path())};
  Testing::LogCapture log;
  Testing::ManualClock clock;
  {
    // The user has signed in on this machine before.
    Application application(program_environment);
    ASSERT_TRUE(PumpUntil([&] { return application.GetUserSession() != nullptr; }));
  }

  disk.Fill();
  std::optional<Application> application(std::in_place, program_environment);
  ASSERT_TRUE(PumpUntil([&] { return application->service()->session_retry_timer_id() != 0; }));
  EXPECT_TRUE(log.Contains("Couldn't start the user session for now, signing in again in 30 s"));
  EXPECT_EQ(application->GetUserSession(), nullptr);
  EXPECT_FALSE(application->service()->authorised());
  std::wstring email;
  std::wstring token;
  EXPECT_TRUE(Config::LoadCredentials(email, token));
  EXPECT_EQ(token, L"s3cret-token");

  disk.Free();
  clock.Advance(std::chrono::milliseconds(Service::kSessionRetryMs));
  ASSERT_TRUE(PumpUntil([&] { return application->GetUserSession() != nullptr; }));
  EXPECT_TRUE(application->service()->authorised());
  application.reset();
  service.SetHandler(nullptr);
}

// Signing out while slow photo downloads are queued ahead of the uploader's next step: the
// step that has not started is dropped and the downloads are cancelled, so the sign-out returns
// while their server still holds the requests.
TEST_F(ApplicationTest, ASignOutWithSlowCopiesQueuedReturnsWhileTheirServerStillHoldsThem) {
  // Photos that take ten minutes to come: the service stops at once when the test ends.
  service_.SetHandler([this](const RecordedRequest& request) {
    if (request.path.starts_with("/photos/"))
      return FakeAnswer().WithBody("photo").WithDelay(std::chrono::minutes(10));
    return accounts_(request);
  });
  Application application(program_environment_);
  ASSERT_TRUE(PumpUntil([&] {
    const BundleUploader* uploader = application.service()->uploader();
    return uploader != nullptr && !uploader->working();
  }));
  std::shared_ptr<UserSession> session = application.GetUserSession();
  const std::vector<std::wstring> ids = {
      L"0b6f1c1e-1111-4a4a-9a9a-000000000001", L"0b6f1c1e-2222-4a4a-9a9a-000000000002",
      L"0b6f1c1e-3333-4a4a-9a9a-000000000003", L"0b6f1c1e-4444-4a4a-9a9a-000000000004"};
  json::Array photos;
  json::Array bundle_photos;
  for (const std::wstring& id : ids) {
    json::Object photo;
    photo[L"photo_guid"] = id;
    bundle_photos.Insert(photo);
    photo[L"url"] = service_.Url(L"/photos/" + id + L".jpg");
    photos.Insert(photo);
  }
  session->CachePhotos(photos);
  // The first download holds the worker; the other three wait behind it.
  const auto photo_requests = [&] {
    std::size_t count = 0;
    for (const RecordedRequest& request : service_.Requests())
      count += request.path.starts_with("/photos/") ? 1 : 0;
    return count;
  };
  ASSERT_TRUE(Testing::Eventually([&] { return photo_requests() == 1; }));
  json::Object bundle;
  bundle[L"bundle_guid"] = L"{B0000000-0000-4000-8000-000000000001}";
  bundle[L"photos"] = bundle_photos;
  json::Object summary;
  summary[L"photo_count"] = 4.0;
  summary[L"summary_message"] = L"Holiday";
  bundle[L"summary_data"] = summary;
  session->work_queue().AddBundle(bundle);
  // Its step is scheduled behind the downloads, which go first.
  application.service()->StartUploading();
  ASSERT_TRUE(application.service()->uploader()->working());
  session.reset();
  {
    Testing::Watchdog watchdog("a sign-out while slow downloads are queued");
    application.service()->Stop();
  }
  EXPECT_EQ(application.GetUserSession(), nullptr);
  // The first is still held, and the queued downloads never asked.
  EXPECT_EQ(photo_requests(), 1u);
  service_.SetHandler(nullptr);
}

// Pages ask the application from the runtime's threads while the UI thread signs out and in
// again and finally ends the application: each request is served from one snapshot taken under
// the application's lock (the thread checker runs this test), and none after the end.
TEST_F(ApplicationTest, PagesAskFromOtherThreadsWhileTheUserSignsOutAndInAndTheApplicationEnds) {
  service_.SetHandler(std::ref(accounts_));
  auto runtime = std::make_shared<Platform::InProcessBrowserRuntime>();
  Platform::BrowserInitialize(runtime);
  RegisterClientScheme(Application::GetPageHost());
  std::optional<Application> application(std::in_place, program_environment_);
  ASSERT_TRUE(PumpUntil([&] { return application->GetUserSession() != nullptr; }));

  const auto request = [](const std::wstring& method, const std::wstring& route,
                          std::string body = "") {
    Platform::BrowserRequest request;
    request.method = method;
    request.url = L"http://client/client" + route;
    if (!body.empty())
      request.post_data = {std::move(body)};
    return request;
  };
  const std::vector<Platform::BrowserRequest> requests = {
      request(L"GET", L"/status_counts"),
      request(L"GET", L"/profile/username"),
      request(L"GET", L"/plugins"),
      request(L"POST", L"/bundle/send",
              R"({"bundle_guid":"{B0000000-0000-4000-8000-000000000001}","summary_data":)"
              R"({"photo_count":1,"summary_message":"Holiday"},"photos":)"
              R"([{"photo_guid":"0b6f1c1e-1111-4a4a-9a9a-000000000001"}]})"),
  };
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> pages;
  for (const Platform::BrowserRequest& page_request : requests) {
    pages.emplace_back([&, page_request] {
      while (!stop) {
        const auto result = runtime->Fetch(page_request);
        if (!result.served)
          continue;
        // Signed in, signed out, or a bundle already queued.
        EXPECT_THAT(result.status, ::testing::AnyOf(200, 404, 409)) << page_request.url;
        ++answered;
      }
    });
  }
  const auto more_answers = [&] {
    const int before = answered;
    return PumpUntil([&] { return answered > before + 20; });
  };
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(more_answers());
    const std::weak_ptr<UserSession> signed_out = application->GetUserSession();
    application->service()->Stop();
    EXPECT_TRUE(more_answers());
    // The requests that took the old session let it go; the next one opens the same database.
    ASSERT_TRUE(PumpUntil([&] { return signed_out.expired(); }));
    application->service()->Authorize(L"ann@example.com", L"s3cret-token");
    ASSERT_TRUE(PumpUntil([&] { return application->GetUserSession() != nullptr; }));
  }
  EXPECT_TRUE(more_answers());
  application.reset();
  EXPECT_FALSE(runtime->Fetch(requests.front()).served);
  stop = true;
  for (std::thread& page : pages)
    Testing::Join(page, "the pages' requests to end");
  Platform::BrowserShutdown();
  service_.SetHandler(nullptr);
}

}  // namespace
}  // namespace Quillbeacon
