// A page's "/client/bundle/send" and "/client/bundle/cancel", through the application's scheme
// handler and client filter, carried out by the uploader of the application's service.
#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "Helpers/BoundedWait.h"
#include "Platform/InProcessBrowser/InProcessBrowser.h"
#include "Quillbeacon/InternetMonitor.h"
#include "Quillbeacon/PageInterface/BundleSendFixture.h"
#include "Quillbeacon/PageInterface/ClientFilter.h"
#include "Quillbeacon/PageInterface/SchemeHandler.h"
#include "Quillbeacon/UserExperience.h"

namespace Quillbeacon::BundleSendTesting {
namespace {

using ::testing::Contains;
using Testing::FakeBundles;
using ::testing::Not;
using Testing::PumpUntil;

// Serves the client routes alone, with the filter given.
struct ClientOnlyFactory : Platform::BrowserSchemeHandlerFactory {
  explicit ClientOnlyFactory(std::shared_ptr<SchemeFilter> client) : client(std::move(client)) {}
  std::shared_ptr<Platform::BrowserSchemeHandler> Create(const std::wstring&,
                                                         const std::wstring&) override {
    return std::make_shared<SchemeHandler::TaskHandler>(nullptr, client, nullptr);
  }
  std::shared_ptr<SchemeFilter> client;
};

class ClientBundleTest : public BundleSendTest {
 protected:
  // Signed in with the stored credentials, the service's uploader made, and the application's
  // own scheme handler serving the runtime.
  void StartSignedIn() {
    Config::SaveCredentials(FromUtf8(kEmail), FromUtf8(kToken));
    StartApplication();
    runtime_.RegisterScheme(
        L"http", L"client", true,
        std::make_shared<SchemeHandlerFactory>([this] { return application_->scheme_handler(); }));
    ASSERT_TRUE(PumpUntil([this] { return application_->service()->uploader() != nullptr; }));
  }

  // One request as the runtime makes it: on a thread of its own, while the UI thread waits.
  Platform::InProcessBrowserRuntime::FetchResult Fetch(const std::string& method,
                                                       const std::string& route,
                                                       const std::string& body = "") {
    return Fetch(runtime_, method, route, body);
  }
  static Platform::InProcessBrowserRuntime::FetchResult Fetch(
      Platform::InProcessBrowserRuntime& runtime, const std::string& method,
      const std::string& route, const std::string& body) {
    Platform::BrowserRequest request;
    request.method = FromUtf8(method);
    request.url = L"http://client/client" + FromUtf8(route);
    request.headers = {{L"Content-Type", L"application/json"}};
    if (!body.empty())
      request.post_data = {body};
    Testing::Watchdog watchdog("a request of the application's client filter");
    return std::async(std::launch::async, [&] { return runtime.Fetch(request); }).get();
  }
  int Post(const std::string& route, const std::string& body) {
    return Fetch("POST", route, body).status;
  }

  Platform::InProcessBrowserRuntime runtime_;
};

TEST_F(ClientBundleTest, ASentBundleArrivesAtBothSizesAndIsClosedAndACancelReachesTheService) {
  StartSignedIn();
  CachePhotos({kPhotoA, kPhotoB, kPhotoC});

  // The page's text is UTF-8, an escape in it JSON's own.
  ASSERT_EQ(Post("/bundle/send",
                 BundleJson(kBundle, {kPhotoA, kPhotoB}, "Z\u00fcrich \xf0\x9f\x8f\x94 \\u00e9")),
            200);
  ASSERT_TRUE(PumpUntil([this] { return Delivered(kBundle, {kPhotoA, kPhotoB}); }));
  ExpectPhotos({kPhotoA, kPhotoB});
  const FakeBundles::Bundle created = bundles_.Bundles().at(kBundle);
  EXPECT_EQ(created.created, 1);
  EXPECT_EQ(created.state, FakeBundles::State::Closed);
  EXPECT_THAT(created.json, ::testing::HasSubstr("\"recipients\":\"bob@example.com\""));
  EXPECT_THAT(created.json,
              ::testing::HasSubstr("\"summary_message\":\"Z\u00fcrich \xf0\x9f\x8f\x94 \u00e9\""));

  // A second bundle, cancelled while its photo is on its way: created on the service, so the
  // cancellation goes there too, and nothing of it is closed.
  HoldPhoto(kPhotoC);
  ASSERT_EQ(Post("/bundle/send", BundleJson(kSecondBundle, {kPhotoC})), 200);
  ASSERT_TRUE(WaitForHeld());
  ASSERT_EQ(Post("/bundle/cancel", "{\"bundle_guid\":" + Quoted(kSecondBundle) + "}"), 200);
  Release();
  ASSERT_TRUE(PumpUntil([this] {
    return !application_->service()->uploader()->working() &&
           bundles_.Cancelled() == std::vector<std::string>{kSecondBundle};
  }));
  EXPECT_EQ(bundles_.Bundles().at(kSecondBundle).state, FakeBundles::State::Cancelled);
  EXPECT_THAT(bundles_.Closed(), Not(Contains(kSecondBundle)));
  EXPECT_FALSE(bundles_.Photos().contains({kPhotoC, "full"}));
  EXPECT_THAT(bundles_.Cancelled(), Not(Contains(kBundle)));
  // Nothing is left in the queue to be sent again at the next sign-in.
  EXPECT_EQ(Fetch("GET", "/status_counts").body, "[]");
}

TEST_F(ClientBundleTest, ASignOutDuringAnUploadLosesNothingAndTheNextSignInFinishesTheBundle) {
  StartSignedIn();
  CachePhotos({kPhotoA, kPhotoB});
  HoldPhoto(kPhotoB);
  ASSERT_EQ(Post("/bundle/send", BundleJson(kBundle, {kPhotoA, kPhotoB})), 200);
  ASSERT_TRUE(WaitForHeld());

  ASSERT_EQ(Fetch("DELETE", "/credentials").status, 200);
  ASSERT_TRUE(PumpUntil([this] { return application_->GetUserSession() == nullptr; }));
  EXPECT_EQ(application_->service()->uploader(), nullptr);
  Release();
  EXPECT_FALSE(Delivered(kBundle, {kPhotoA, kPhotoB}));

  const std::string sign_in = "{\"username\":" + Quoted(kEmail) +
                              ",\"password\":\"\",\"user_token\":" + Quoted(kToken) + "}";
  ASSERT_EQ(Post("/credentials", sign_in), 200);
  ASSERT_TRUE(PumpUntil([this] { return Delivered(kBundle, {kPhotoA, kPhotoB}); }));
  const auto photos = bundles_.Photos();
  for (const char* id : {kPhotoA, kPhotoB}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(photos.at({id, "full"}).bytes, originals_.at(id));
    EXPECT_EQ(JpegSize(photos.at({id, "screen"}).bytes), std::make_pair(1024, 768));
  }
  EXPECT_EQ(bundles_.Closed(), std::vector<std::string>{kBundle});
  ASSERT_TRUE(PumpUntil([this] { return !application_->service()->uploader()->working(); }));
  EXPECT_EQ(Fetch("GET", "/status_counts").body, "[]");
}

// The page's send comes just as a pass of the uploader has found the queue empty: the pass
// looks again instead of stopping, so the bundle does not wait for the next send or sign-in.
TEST_F(ClientBundleTest, ABundleSentAsAPassFindsTheQueueEmptyIsSent) {
  StartSignedIn();
  ASSERT_TRUE(application_->service()->uploader()->WaitForIdle(Testing::kWaitLimit));
  CachePhotos({kPhotoA});
  // The pages' sends start an uploader of the test's own on the user's queue (the application's
  // stays idle), whose observer hears on the worker when a pass has found the queue empty. What
  // the uploader posts holds the observer.
  struct SendWhenEmpty : UserExperience {
    std::function<void()> send;  // used once, by the worker
    void OnQueueEmpty() override {
      if (send)
        std::exchange(send, nullptr)();
    }
  };
  const auto observer = std::make_shared<SendWhenEmpty>();
  WeakRefFactory<UploadObserver> observer_ref(observer.get());
  std::unique_ptr<BundleUploader> uploader;
  Platform::InProcessBrowserRuntime pages;
  auto client = std::make_shared<ClientFilter>(program_environment_, Application::GetPageHost(),
                                               [&uploader] { uploader->StartWorking(); });
  pages.RegisterScheme(L"http", L"client", true, std::make_shared<ClientOnlyFactory>(client));
  uploader = std::make_unique<BundleUploader>(BundleUploader::Context{
      application_->dispatch(), *application_->internet_monitor(), application_->GetUserSession(),
      service_.BaseUrl(), observer_ref.GetWeakRef(), [] {}, program_environment_});
  ASSERT_TRUE(uploader->WaitForIdle(Testing::kWaitLimit));

  std::atomic<int> status{0};
  observer->send = [&] {
    status = Fetch(pages, "POST", "/bundle/send", BundleJson(kBundle, {kPhotoA})).status;
  };
  uploader->StartWorking();
  EXPECT_TRUE(PumpUntil([this] { return Delivered(kBundle, {kPhotoA}); }));
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace Quillbeacon::BundleSendTesting
