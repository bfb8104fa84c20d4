/*
 * Drives Service through sign-in, sign-out, session retries, the uploader's and maintenance's
 * lifetimes, and the sign-up verification poll, against a FakeWebService on the local machine. The
 * fixture builds an InternetMonitor and a Service that share one Dispatch and one recording user
 * experience. The service's own callbacks push lowercase entries into the same calls list, so a
 * test checks the order of service callbacks and UI calls together. Time moves only through the
 * ManualClock, and each test pumps messages until a condition holds, so timers fire exactly when a
 * test advances the clock.
 */
#include "Quillbeacon/Service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/MessagePump.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "LibWin32/RegistryKey.h"
#include "Quillbeacon/BundleUploader.h"
#include "Quillbeacon/InternetMonitor.h"
#include "Quillbeacon/Maintenance.h"
#include "Quillbeacon/RecordingUserExperience.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Servers/FakeAccounts.h"
#include "Servers/FakeBundles.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using Testing::FakeAnswer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kEmail = "ann@example.com";
// FakeAccounts accepts this token for kEmail, and the first test checks that it never reaches the
// log.
constexpr const char* kToken = "s3cret-token";

using Testing::PumpMessages;
using Testing::PumpUntil;

// Status 200 unless given, so most answers read as successes and only the error cases name a
// status.
FakeAnswer Json(std::string body, int status = 200) {
  return FakeAnswer().WithStatus(status).WithBody(std::move(body));
}

// Address changes that never come unless a test fires them.
struct ManualAddressSource {
  // Guards callback: the factory sets it, the watcher's destructor clears it, and Fire reads it
  // from the test thread.
  std::mutex mutex;
  AddressChangeCallback callback;
  // Destroying the watcher clears the callback, so a Fire after the monitor has stopped watching
  // calls nothing and returns false.
  struct Watcher : AddressChangeWatcher {
    explicit Watcher(ManualAddressSource& source) : source(source) {}
    ~Watcher() override {
      std::lock_guard guard(source.mutex);
      source.callback = nullptr;
    }
    ManualAddressSource& source;
  };
  // The factory captures this, so the source must outlive every watcher; the fixture declares
  // addresses_ before monitor_, so the monitor goes first.
  AddressChangeWatcherFactory Factory() {
    return [this](AddressChangeCallback function) -> std::unique_ptr<AddressChangeWatcher> {
      std::lock_guard guard(mutex);
      callback = std::move(function);
      return std::make_unique<Watcher>(*this);
    };
  }
  // Runs the callback on a thread of its own, as a real address change would arrive, and returns
  // its result, or false when none is set.
  bool Fire() {
    AddressChangeCallback function;
    {
      std::lock_guard guard(mutex);
      function = callback;
    }
    bool result = false;
    std::thread thread([&] { result = function && function(); });
    Testing::Join(thread);
    return result;
  }
};

class ServiceTest : public testing::Test {
 protected:
  ServiceTest() {
    // Both spellings are set, so requests to the local fake service do not go through a proxy.
    environment_.Set("no_proxy", "*");
    environment_.Set("NO_PROXY", "*");
    Make(service_->BaseUrl());
  }
  ~ServiceTest() override {
    // The client holds a reference to *monitor_, so it is destroyed first; Make resets the two in
    // the same order.
    client_.reset();
    monitor_.reset();
  }

  // Rebuilds the monitor and the client for a URL, so a test can point them at another server,
  // such as a closed port.
  void Make(const std::wstring& url) {
    client_.reset();
    monitor_.reset();
    monitor_.emplace(
        dispatch_, [this] { return &user_experience_; }, url, Environment::Default(),
        addresses_.Factory());
    client_.emplace(dispatch_, *monitor_, user_experience_, user_experience_, url,
                    Environment::Default());
    // Lowercase entries mark the service's callbacks, which keeps them apart from the capitalised
    // user-experience calls in the same list.
    client_->on_authorizing = [this] { user_experience_.calls.push_back("on authorizing"); };
    client_->on_authorized = [this](const json::Object& user) {
      user_experience_.calls.push_back("on authorized " + ToUtf8(user[L"email"].AsString()) + " " +
                                       ToUtf8(user[L"token"].AsString()));
    };
    client_->on_logout = [this] { user_experience_.calls.push_back("on logout"); };
  }

  // "registered" is a confirmed user; the sign-up tests pass "pending" for an address not yet
  // confirmed.
  std::string Root(const std::string& level = "registered") const {
    return Testing::UserRootJson(kEmail, level, ToUtf8(service_->BaseUrl()));
  }

  // The requests of the signed-in user (not the monitor's checks) to the path.
  std::size_t UserRequests(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : service_->Requests()) {
      // Only requests whose X-Quillbeacon-User header carries kEmail count, which is how the
      // monitor's checks are left out.
      if (request.path == path &&
          request.Header("X-Quillbeacon-User").find(kEmail) != std::string::npos)
        ++count;
    }
    return count;
  }

  // True after a success as well as after a failure, so tests use it where the sign-in fails.
  bool SignInEnded() const { return !client_->authorising(); }

  Testing::TempEnvironment environment_;
  Testing::ManualClock clock_;
  Testing::LogCapture log_;
  // Optional, so a test can destroy the server and start it again on the same port; it is declared
  // before the monitor and the client, so it is destroyed after them.
  std::optional<Testing::FakeWebService> service_{std::in_place};
  Dispatch dispatch_;
  Testing::RecordingUserExperience user_experience_;
  ManualAddressSource addresses_;
  std::optional<InternetMonitor> monitor_;
  std::optional<Service> client_;
};

TEST_F(ServiceTest, ASignInRunsInOrderAndAFailedClientUpdateChangesNothing) {
  service_->SetAnswer("/", Json(Root()));
  service_->SetAnswer("/api/client/update_info", Json("broken", 500));
  client_->Authorize(L"ann@example.com", L"s3cret-token");
  EXPECT_TRUE(client_->authorising());
  ASSERT_TRUE(PumpUntil([&] { return client_->authorised(); }));
  EXPECT_THAT(user_experience_.calls,
              ElementsAre("on authorizing", "OnAuthorizing",
                          "on authorized ann@example.com s3cret-token", "OnAuthorized"));
  const auto requests = service_->Requests();
  // Exactly the root request and one update_info POST: the 500 is only logged, and the sign-in
  // still succeeds.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /");
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "POST /api/client/update_info");
  EXPECT_THAT(requests[1].body, HasSubstr("\"client_version\""));
  EXPECT_TRUE(log_.Contains("Unable to UpdateClientInfo: '"));
  EXPECT_TRUE(log_.Contains("(HTTP 500)"));
  // The token must not appear even in the logged failure of the update request.
  EXPECT_FALSE(log_.Contains(kToken));

  client_->Stop();
  EXPECT_FALSE(client_->authorised());
  EXPECT_EQ(user_experience_.calls.back(), "OnLogout");
}

TEST_F(ServiceTest, ARejectedSignInForgetsTheTokenAndKeepsTheAddress) {
  // A refusal and three 200 answers without a usable user object all end the same way, as
  // ConnectFailed(401).
  for (const auto& answer : {Json("{\"error\":\"no\"}", 401), Json("{}"), Json("{\"user\":{}}"),
                             Json("{\"user\":\"x\"}")}) {
    SCOPED_TRACE(answer.body);
    user_experience_.calls.clear();
    // Saved again on each pass, since the failure of the previous pass removed them.
    Config::SaveCredentials(L"ann@example.com", L"s3cret-token");
    service_->SetAnswer("/", answer);
    client_->Authorize(L"ann@example.com", L"s3cret-token");
    ASSERT_TRUE(PumpUntil([&] { return SignInEnded(); }));
    EXPECT_THAT(user_experience_.calls, ElementsAre("on authorizing", "OnAuthorizing",
                                                    "ConnectFailed(401)", "on logout", "OnLogout"));
    std::wstring email;
    std::wstring token;
    // The token is forgotten, while the email stays in the registry under Software\Quillbeacon.
    EXPECT_FALSE(Config::LoadCredentials(email, token));
    RegistryKey key;
    key.OpenKey(Platform::HKEY_CURRENT_USER, L"Software\\Quillbeacon", Platform::KEY_READ);
    EXPECT_EQ(key.GetStringValue(L"Email"), L"ann@example.com");
    EXPECT_FALSE(client_->authorised());
    // A failed sign-in against a reachable service leaves no observer on the monitor.
    EXPECT_EQ(monitor_->observer_count(), 0u);
  }
}

// A sign-in that fails while a user is signed in (the page's, or a confirmed sign-up's) ends
// that user's session wholly: signed out, and a later sign-out has nothing left to do.
TEST_F(ServiceTest, ASignInThatFailsWhileSignedInSignsOutWhollyAndOnce) {
  for (const int status : {401, 500}) {
    SCOPED_TRACE(status);
    service_->SetAnswer("/", Json(Root()));
    client_->Authorize(L"ann@example.com", L"s3cret-token");
    ASSERT_TRUE(PumpUntil([&] { return client_->authorised(); }));
    user_experience_.calls.clear();

    service_->SetAnswer("/", Json("{}", status));
    // The second sign-in replaces the session of the first, which is still signed in.
    client_->Authorize(L"ann@example.com", L"wrong-token");
    ASSERT_TRUE(PumpUntil([&] { return SignInEnded(); }));
    EXPECT_THAT(user_experience_.calls, ElementsAre("on authorizing", "OnAuthorizing",
                                                    "ConnectFailed(" + std::to_string(status) + ")",
                                                    "on logout", "OnLogout"));
    EXPECT_FALSE(client_->authorised());
    EXPECT_EQ(client_->uploader(), nullptr);
    client_->Stop();
    // Still five entries: Stop after the failure adds no second OnLogout.
    EXPECT_EQ(user_experience_.calls.size(), 5u);
  }
}

// A session that cannot be built is a failed sign-in, not a crash at every start.
TEST_F(ServiceTest, AFailingOnAuthorisedCallbackIsAFailedSignIn) {
  service_->SetAnswer("/", Json(Root()));
  // The exception is reported as ConnectFailed(999), not let through.
  client_->on_authorized = [](const json::Object&) { throw std::runtime_error("bad database"); };
  client_->Authorize(L"ann@example.com", L"s3cret-token");
  ASSERT_TRUE(PumpUntil([&] { return SignInEnded(); }));
  EXPECT_THAT(user_experience_.calls, ElementsAre("on authorizing", "OnAuthorizing",
                                                  "ConnectFailed(999)", "on logout", "OnLogout"));
  EXPECT_FALSE(client_->authorised());
}

// A session that cannot be built for now (a full disk) keeps the credentials and the sign-in
// is tried again on its wait, until the session is built.
TEST_F(ServiceTest, AnUnavailableSessionSignsInAgainUntilItIsBuilt) {
  service_->SetAnswer("/", Json(Root()));
  Config::SaveCredentials(L"ann@example.com", L"s3cret-token");
  // The first two builds throw and the third succeeds, so the test expects three root requests in
  // all.
  int unavailable = 2;
  client_->on_authorized = [&](const json::Object&) {
    user_experience_.calls.push_back("on authorized");
    // A post-decrement, so the counter goes 2 to 1 on the first build and 1 to 0 on the second,
    // and both of those builds throw; the third sees 0 and does not throw.
    if (unavailable-- > 0)
      throw SessionUnavailable("disk I/O error");
  };
  client_->Authorize(L"ann@example.com", L"s3cret-token");
  ASSERT_TRUE(PumpUntil([&] { return SignInEnded(); }));
  EXPECT_THAT(user_experience_.calls,
              ElementsAre("on authorizing", "OnAuthorizing", "on authorized", "ConnectFailed(999)",
                          "on logout", "OnLogout"));
  EXPECT_TRUE(log_.Contains(
      "Couldn't start the user session for now, signing in again in 30 s, e:'disk I/O error'"));
  std::wstring email;
  std::wstring token;
  // Unlike a refused sign-in, an unavailable session keeps the credentials for the retry.
  EXPECT_TRUE(Config::LoadCredentials(email, token));
  EXPECT_EQ(token, L"s3cret-token");

  for (std::size_t signed_in = 2; signed_in <= 3; ++signed_in) {
    SCOPED_TRACE(signed_in);
    ASSERT_NE(client_->session_retry_timer_id(), 0u);
    // One millisecond short of the wait: no new sign-in is started, and the last millisecond
    // starts it.
    clock_.Advance(std::chrono::milliseconds(Service::kSessionRetryMs - 1));
    PumpMessages();
    EXPECT_FALSE(client_->authorising());
    EXPECT_EQ(UserRequests("/"), signed_in - 1);
    clock_.Advance(1ms);
    ASSERT_TRUE(PumpUntil([&] { return UserRequests("/") == signed_in; }));
    ASSERT_TRUE(PumpUntil([&] { return SignInEnded(); }));
  }
  EXPECT_TRUE(client_->authorised());
  EXPECT_EQ(client_->session_retry_timer_id(), 0u);
}

// Signing out, or signing in anew, while a retry waits ends the wait.
TEST_F(ServiceTest, ASignOutOrANewSignInEndsTheWaitForTheSession) {
  service_->SetAnswer("/", Json(Root()));
  Config::SaveCredentials(L"ann@example.com", L"s3cret-token");
  client_->on_authorized = [](const json::Object&) { throw SessionUnavailable("disk is full"); };
  // The first pass signs out while the retry waits; the second signs in anew while it waits.
  for (const bool sign_out : {true, false}) {
    SCOPED_TRACE(sign_out ? "sign-out" : "new sign-in");
    const std::size_t before = UserRequests("/");
    client_->Authorize(L"ann@example.com", L"s3cret-token");
    ASSERT_TRUE(PumpUntil([&] { return SignInEnded(); }));
    ASSERT_NE(client_->session_retry_timer_id(), 0u);
    if (sign_out) {
      client_->Stop();
      EXPECT_EQ(client_->session_retry_timer_id(), 0u);
    } else {
      client_->on_authorized = nullptr;
      client_->Authorize(L"ann@example.com", L"s3cret-token");
      EXPECT_EQ(client_->session_retry_timer_id(), 0u);
      ASSERT_TRUE(PumpUntil([&] { return client_->authorised(); }));
    }
    clock_.Advance(std::chrono::milliseconds(Service::kSessionRetryMs));
    PumpMessages();
    // Sign-out: only the failed request. New sign-in: the failed request and the successful one.
    // In neither case does the old timer add a request.
    EXPECT_EQ(UserRequests("/"), before + (sign_out ? 1 : 2));
  }
  EXPECT_TRUE(client_->authorised());
}

TEST_F(ServiceTest, OfflineAtStartSignsInOnceWhenTheServiceIsBack) {
  // Holds a port that nothing answers on, so the service is offline but its address can be reused
  // later.
  std::optional<Testing::ClosedPort> closed{std::in_place};
  const std::uint16_t port = closed->port();
  service_.reset();
  Make(L"http://127.0.0.1:" + std::to_wstring(port));
  Config::SaveCredentials(L"ann@example.com", L"s3cret-token");
  for (int attempt = 0; attempt < 2; ++attempt) {
    client_->Authorize(L"ann@example.com", L"s3cret-token");
    ASSERT_TRUE(PumpUntil([&] { return SignInEnded(); }));
  }
  // Only the first attempt reports OnInternetDisconnected; both fail with ConnectFailed(900).
  EXPECT_THAT(user_experience_.calls,
              ElementsAre("on authorizing", "OnAuthorizing", "OnInternetDisconnected",
                          "ConnectFailed(900)", "on logout", "OnLogout", "on authorizing",
                          "OnAuthorizing", "ConnectFailed(900)", "on logout", "OnLogout"));
  // One observer waits on the running monitor for the connection to return, and the credentials
  // are kept for it.
  EXPECT_EQ(monitor_->observer_count(), 1u);
  EXPECT_TRUE(monitor_->running());
  std::wstring email;
  std::wstring token;
  EXPECT_TRUE(Config::LoadCredentials(email, token));

  // The service comes back where it was, and the machine's address changes.
  closed.reset();
  service_.emplace(Testing::FakeWebService::Http, port);
  Testing::FakeAccounts accounts(ToUtf8(service_->BaseUrl()));
  accounts.Add(kEmail, kToken);
  service_->SetHandler(std::ref(accounts));
  // Fire returns the monitor's callback result, which is true here.
  EXPECT_TRUE(addresses_.Fire());
  ASSERT_TRUE(PumpUntil([&] { return client_->authorised(); }));
  // Exactly one sign-in request once the service is back, although two attempts had failed.
  EXPECT_EQ(UserRequests("/"), 1u);
  // After the sign-in, the observer is removed, the service's observer id is cleared and the
  // monitor stops.
  EXPECT_EQ(monitor_->observer_count(), 0u);
  EXPECT_EQ(client_->observer_id(), 0);
  EXPECT_FALSE(monitor_->running());
  client_.reset();
  monitor_.reset();
  service_.reset();  // before the accounts it serves
}

// The uploader lives as long as the signed-in user: made at sign-in and at work on the user's
// queue at once, destroyed at sign-out, made anew at the next sign-in.
TEST_F(ServiceTest, SignInMakesTheUploaderAndSignOutDestroysIt) {
  Testing::FakeAccounts accounts(ToUtf8(service_->BaseUrl()));
  accounts.Add(kEmail, kToken);
  Testing::FakeBundles bundles(accounts);
  // Accounts answer first; any path they do not know (404) goes to the bundle server.
  service_->SetHandler([&](const Testing::RecordedRequest& request) {
    Testing::FakeAnswer answer = accounts(request);
    return answer.status == 404 ? bundles(request) : answer;
  });
  std::shared_ptr<UserSession> session;
  int sessions = 0;
  client_->on_authorized = [&](const json::Object& user) {
    session = std::make_shared<UserSession>(user, dispatch_, Environment::Default());
    // A bundle left in the queue, as an earlier run may leave one.
    json::Object bundle;
    // The GUID ends in the session number, 1 or 2, so each sign-in leaves a different bundle.
    bundle[L"bundle_guid"] =
        L"{B0000000-0000-4000-8000-00000000000" + std::to_wstring(++sessions) + L"}";
    bundle[L"photos"] = json::Array();
    bundle[L"summary_data"][L"photo_count"] = 0.0;
    bundle[L"summary_data"][L"summary_message"] = L"Left";
    bundle[L"recipients"] = L"bob@example.com";
    session->work_queue().AddBundle(bundle);
  };
  // The uploader works on the queue of the session returned here.
  client_->user_session = [&] { return session; };
  client_->on_logout = [&] { session.reset(); };
  struct StopFirst {  // the uploader and the session go before the service's answers
    std::optional<Service>& client;
    ~StopFirst() { client.reset(); }
  } stop_first{client_};

  // Closed() accumulates across sign-ins: after the first only bundle 1, after the second bundles
  // 1 and 2.
  const std::vector<std::string> expected_closed[] = {
      {"{B0000000-0000-4000-8000-000000000001}"},
      {"{B0000000-0000-4000-8000-000000000001}", "{B0000000-0000-4000-8000-000000000002}"}};
  for (const auto& closed : expected_closed) {
    SCOPED_TRACE(closed.size());
    EXPECT_EQ(client_->uploader(), nullptr);
    client_->Authorize(FromUtf8(kEmail), FromUtf8(kToken));
    ASSERT_TRUE(PumpUntil([&] { return client_->authorised(); }));
    BundleUploader* uploader = client_->uploader();
    ASSERT_NE(uploader, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return bundles.Closed().size() == closed.size(); }));
    EXPECT_EQ(bundles.Closed(), closed);
    // Waits until the uploader is idle, so Stop ends an uploader with no request in flight.
    ASSERT_TRUE(PumpUntil([&] { return !uploader->working(); }));
    {
      // Stop must return before the watchdog's limit.
      Testing::Watchdog watchdog("the sign-out to end the uploader");
      client_->Stop();
    }
    EXPECT_EQ(client_->uploader(), nullptr);
    EXPECT_EQ(session, nullptr);
  }
}

TEST_F(ServiceTest, StopDuringASlowSignInReturnsAtOnceAndDropsTheResult) {
  // An answer that would come only after the watchdog gave up.
  service_->SetAnswer("/", Json(Root()).WithDelay(2 * Testing::kWatchdogLimit));
  client_->Authorize(L"ann@example.com", L"s3cret-token");
  // Eventually, not PumpUntil: the request only has to reach the server, and no message needs
  // handling.
  ASSERT_TRUE(Testing::Eventually([&] { return service_->Requests().size() == 1; }));
  {
    Testing::Watchdog watchdog("the service to stop without the sign-in's answer");
    client_->Stop();
  }
  PumpMessages();  // the cancelled sign-in's result, already posted
  EXPECT_THAT(user_experience_.calls,
              ElementsAre("on authorizing", "OnAuthorizing", "on logout", "OnLogout"));
  EXPECT_FALSE(client_->authorising());
  EXPECT_FALSE(client_->authorised());
}

TEST_F(ServiceTest, AServiceDestroyedDuringASignInGetsNoLateResult) {
  service_->SetAnswer("/", Json(Root()).WithDelay(2 * Testing::kWatchdogLimit));
  client_->Authorize(L"ann@example.com", L"s3cret-token");
  ASSERT_TRUE(Testing::Eventually([&] { return service_->Requests().size() == 1; }));
  {
    Testing::Watchdog watchdog("the service to cancel its sign-in");
    client_.reset();
  }
  PumpMessages();
  // Destroying the service does not sign out, and the result posted later reaches no one.
  EXPECT_THAT(user_experience_.calls, ElementsAre("on authorizing", "OnAuthorizing"));
}

TEST_F(ServiceTest, MaintenanceIsMadeAtSignInAndGoesAtSignOut) {
  service_->SetAnswer("/", Json(Root()));
  const Environment session_environment{std::make_shared<Configuration>()};
  std::shared_ptr<UserSession> session;
  client_->on_authorized = [&](const json::Object& user) {
    session = std::make_shared<UserSession>(user, dispatch_, session_environment);
  };
  client_->user_session = [&] { return session; };
  client_->Authorize(L"ann@example.com", L"s3cret-token");
  ASSERT_TRUE(PumpUntil([&] { return client_->authorised(); }));
  ASSERT_NE(client_->maintenance(), nullptr);
  // A timer is set as soon as maintenance is made; the log gives its delay as 60 seconds.
  EXPECT_NE(client_->maintenance()->timer_id(), 0u);
  EXPECT_TRUE(log_.Contains("Scheduling maintenance in 60 seconds."));

  client_->Stop();
  EXPECT_EQ(client_->maintenance(), nullptr);
  // Its timer went with it: no pass follows.
  clock_.Advance(60s);
  PumpMessages();
  EXPECT_FALSE(log_.Contains("Ready for maintenance"));
  session.reset();
}

class SignUpTest : public ServiceTest {
 protected:
  json::Object SignUp() const {
    json::Object sign_up;
    sign_up[L"user"][L"request_address"] = L"ann@example.com";
    sign_up[L"user"][L"password"] = L"pa55-word";
    return sign_up;
  }

  // The sign-up answer carries the token; the first UI call is ShowVerify and the verification
  // timer runs. The calls are cleared afterwards, so tests see only the poll's effects.
  void Registered() {
    service_->SetAnswer("/api/user", Json("{\"user_token\":\"s3cret-token\"}"));
    client_->CreateUser(SignUp());
    ASSERT_TRUE(PumpUntil([&] { return !user_experience_.calls.empty(); }));
    ASSERT_THAT(user_experience_.calls, ElementsAre("ShowVerify"));
    ASSERT_NE(client_->verification_timer_id(), 0u);
    user_experience_.calls.clear();
  }

  // One poll, and its answer handled. A tick that comes while the sign-up thread is still
  // ending is passed over (the next one polls), so ticks come until one has polled.
  void Tick() {
    const std::size_t polls = UserRequests("/");
    // Moves the clock 5 s at a time until a poll is on its way or a new root request has been
    // counted.
    ASSERT_TRUE(PumpUntil([&] {
      if (client_->polling() || UserRequests("/") > polls)
        return true;
      clock_.Advance(5s);
      return false;
    }));
    ASSERT_TRUE(PumpUntil([&] { return !client_->polling(); }));
  }
};

TEST_F(SignUpTest, TheNewPasswordGoesToTheServiceButNeverToTheLog) {
  Registered();
  const auto request = service_->Requests().at(0);
  EXPECT_EQ(request.method + " " + request.path, "POST /api/user");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_THAT(request.body, HasSubstr("\"password\":\"pa55-word\""));
  EXPECT_THAT(request.body, HasSubstr("\"client_id\":"));
  EXPECT_THAT(request.body, HasSubstr("\"client_info\":{"));
  EXPECT_FALSE(log_.Contains("pa55-word"));
  // Neither the password nor a masked form of it is logged.
  EXPECT_FALSE(log_.Contains("********"));
}

TEST_F(SignUpTest, ARefusedSignUpTellsThePageTheAnswer) {
  service_->SetAnswer("/api/user", Json("{\"errors\":{\"request_address\":\"taken\"}}", 400));
  client_->CreateUser(SignUp());
  ASSERT_TRUE(PumpUntil([&] { return !user_experience_.calls.empty(); }));
  EXPECT_THAT(user_experience_.calls, ElementsAre("NewUserFailed(400)"));
  // The refusal's body goes to the page unchanged, and no poll is started.
  EXPECT_THAT(user_experience_.texts, ElementsAre(L"{\"errors\":{\"request_address\":\"taken\"}}"));
  EXPECT_EQ(client_->verification_timer_id(), 0u);
}

TEST_F(SignUpTest, AConfirmedAddressSavesTheCredentialsAndSignsInOnce) {
  Registered();
  service_->SetAnswer("/", Json(Root("pending")));
  Tick();
  EXPECT_TRUE(user_experience_.calls.empty());
  service_->SetAnswer("/", Json(Root()));
  Tick();
  ASSERT_TRUE(PumpUntil([&] { return client_->authorised(); }));
  std::wstring email;
  std::wstring token;
  EXPECT_TRUE(Config::LoadCredentials(email, token));
  EXPECT_EQ(token, L"s3cret-token");
  const std::size_t polls = UserRequests("/");
  clock_.Advance(5s);
  PumpMessages();
  // After the confirmation, another 5 s bring no poll: the poll has ended.
  EXPECT_EQ(UserRequests("/"), polls);
  EXPECT_EQ(client_->verification_timer_id(), 0u);
}

// Each tick polls first and only then looks at the deadline: the tick past it makes one last
// request, whose "not yet" ends the poll and whose confirmation still signs in.
TEST_F(SignUpTest, ThePollAsksOnceMoreAtItsDeadline) {
  Registered();
  // The deadline is half an hour after the sign-up's answer; the clock stood still since.
  const auto signed_up = clock_.Now();
  service_->SetAnswer("/", Json(Root("pending")));
  Tick();
  // Brings the clock to exactly signed_up + 30 min, whatever the first Tick had moved it on.
  clock_.Advance(
      std::chrono::duration_cast<std::chrono::milliseconds>(signed_up + 30min - clock_.Now()));
  Tick();  // at the deadline, not past it: the poll goes on
  EXPECT_TRUE(user_experience_.calls.empty());
  EXPECT_NE(client_->verification_timer_id(), 0u);
  clock_.Advance(5s);
  Tick();
  EXPECT_THAT(user_experience_.calls, ElementsAre("ShowLogin"));
  // Three polls: one before the deadline, one at it, and the last one past it, whose "pending"
  // answer ends the poll with ShowLogin.
  EXPECT_EQ(UserRequests("/"), 3u);
  EXPECT_EQ(client_->verification_timer_id(), 0u);
  clock_.Advance(5s);
  PumpMessages();
  EXPECT_EQ(UserRequests("/"), 3u);

  user_experience_.calls.clear();
  Registered();
  // With Tick's own 5 s on top, the next poll comes past the deadline, yet its confirmation still
  // signs in.
  clock_.Advance(30min);
  service_->SetAnswer("/", Json(Root()));
  Tick();
  EXPECT_TRUE(PumpUntil([&] { return client_->authorised(); }));
  EXPECT_THAT(user_experience_.calls, Not(Contains("ShowLogin")));
}

TEST_F(SignUpTest, ThePollAsksEveryFiveSeconds) {
  Registered();
  service_->SetAnswer("/", Json(Root("pending")));
  // The first poll may come a tick late, while the sign-up's thread ends; from its answer on,
  // the thread is free and each tick polls.
  Tick();
  for (int poll = 2; poll <= 3; ++poll) {
    // 4999 ms after the last poll's answer is not due; the next 1 ms is.
    clock_.Advance(4999ms);
    PumpMessages();
    // Not due yet: no poll was started (one started now would be on its way or arrived).
    EXPECT_FALSE(client_->polling());
    EXPECT_EQ(UserRequests("/"), static_cast<std::size_t>(poll - 1));
    clock_.Advance(1ms);
    ASSERT_TRUE(PumpUntil([&] { return UserRequests("/") == static_cast<std::size_t>(poll); }));
    ASSERT_TRUE(PumpUntil([&] { return !client_->polling(); }));
  }
}

TEST_F(SignUpTest, AServerErrorEndsThePoll) {
  Registered();
  service_->SetAnswer("/", Json("oops", 500));
  // A 500 ends the poll at once, with no wait for the deadline.
  Tick();
  EXPECT_THAT(user_experience_.calls, ElementsAre("ShowLogin"));
  EXPECT_EQ(client_->verification_timer_id(), 0u);
}

// An answer that is no JSON is not the service's refusal: the page hears of it and the poll
// goes on, until its deadline.
TEST_F(SignUpTest, UnreadableAnswersKeepThePollUntilItsDeadline) {
  Registered();
  service_->SetAnswer("/", Json("not json"));
  // Four polls, each reporting the unreadable answer as NewUserFailed(999) while the timer keeps
  // running.
  for (int tick = 0; tick < 4; ++tick)
    Tick();
  EXPECT_THAT(user_experience_.calls, ElementsAre("NewUserFailed(999)", "NewUserFailed(999)",
                                                  "NewUserFailed(999)", "NewUserFailed(999)"));
  EXPECT_NE(client_->verification_timer_id(), 0u);
  clock_.Advance(30min);
  // Past the deadline, the fifth poll still reports its answer and then ends the poll with
  // ShowLogin.
  Tick();
  EXPECT_THAT(user_experience_.calls,
              ElementsAre("NewUserFailed(999)", "NewUserFailed(999)", "NewUserFailed(999)",
                          "NewUserFailed(999)", "NewUserFailed(999)", "ShowLogin"));
  EXPECT_EQ(client_->verification_timer_id(), 0u);
  clock_.Advance(5s);
  PumpMessages();
  // Five root requests and no more after the poll has ended.
  EXPECT_EQ(UserRequests("/"), 5u);
}

// The user closes the sign-in window while a poll is on its way: its answer, even a
// confirmation, signs nobody in.
TEST_F(SignUpTest, AnAnswerThatComesAfterThePollWasStoppedIsIgnored) {
  Registered();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Root answers are held until the test releases them or the watchdog's limit passes, so the stop
  // comes while the poll is on its way.
  service_->SetHandler([released](const Testing::RecordedRequest& request) {
    if (request.path != "/")
      return FakeAnswer().WithStatus(404);
    released.wait_for(Testing::kWatchdogLimit);
    return Json(Testing::UserRootJson(kEmail, "registered", "http://127.0.0.1"));
  });
  ASSERT_TRUE(PumpUntil([&] {
    if (client_->polling())
      return true;
    clock_.Advance(5s);
    return false;
  }));
  ASSERT_TRUE(Testing::Eventually([&] { return UserRequests("/") == 1; }));
  // Stopped after the request reached the server and before its answer was released.
  client_->StopValidateCheck();
  release.set_value();
  ASSERT_TRUE(PumpUntil([&] { return !client_->polling(); }));
  PumpMessages();
  EXPECT_TRUE(user_experience_.calls.empty());
  EXPECT_FALSE(client_->authorising());
  EXPECT_FALSE(client_->authorised());
  std::wstring email;
  std::wstring token;
  EXPECT_FALSE(Config::LoadCredentials(email, token));
  // Drops the handler, and with it its copy of the future, before the promise goes out of scope.
  service_->SetHandler(nullptr);
}

TEST_F(SignUpTest, ASecondSignUpReplacesTheFirstPoll) {
  Registered();
  Registered();
  service_->SetAnswer("/", Json(Root("pending")));
  Tick();
  // Only one poll per tick, so the second sign-up left a single poll running, not two.
  EXPECT_EQ(UserRequests("/"), 1u);
  client_->StopValidateCheck();
  clock_.Advance(5s);
  PumpMessages();
  // StopValidateCheck ends that single poll: 5 s later, no further request.
  EXPECT_EQ(UserRequests("/"), 1u);
}

}  // namespace
}  // namespace Quillbeacon
