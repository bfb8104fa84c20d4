/*
 * Tests InternetMonitor. Once started, it reports a disconnect and keeps checking a local fake
 * service on a back-off schedule until a check succeeds; then it reports the connection, calls its
 * observers and stops. The fixture's service records the clock second of each check and answers
 * according to up_, and FakeAddressSource lets a test fire address changes, each of which starts a
 * check at once. Run advances the manual clock a second at a time, waiting for any check it starts
 * to finish. Other tests cover the netlink watcher's descriptors and, in a child process with its
 * own network, its callbacks.
 */
#include "Quillbeacon/InternetMonitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/MessagePump.h"
#include "Helpers/ProcessWait.h"
#include "Helpers/TempFolder.h"
#include "LibThread/UiThread.h"
#include "Quillbeacon/AddressChangeWatcher.h"
#include "Quillbeacon/RecordingUserExperience.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Testing::FakeAnswer;

using Testing::PumpMessages;
using Testing::PumpUntil;

// Address changes on demand: the test fires the callback on a thread of its own, as the
// real watcher's thread would.
struct FakeAddressSource {
  // The lock guards callback and both counters, which the factory, the watcher's destructor and
  // Fire use from different threads.
  std::mutex mutex;
  AddressChangeCallback callback;
  int made = 0;
  // alive counts watchers that currently exist; the tests expect 1 while the monitor watches and 0
  // once it has stopped.
  int alive = 0;

  struct Watcher : AddressChangeWatcher {
    explicit Watcher(FakeAddressSource& source) : source(source) {}
    ~Watcher() override {
      std::lock_guard guard(source.mutex);
      --source.alive;
      // Once the watcher is gone, the callback is dropped, so a later Fire fails its expectation
      // instead of reaching a dead monitor.
      source.callback = nullptr;
    }
    FakeAddressSource& source;
  };

  AddressChangeWatcherFactory Factory() {
    // Each watcher made replaces the stored callback with its own.
    return [this](AddressChangeCallback function) -> std::unique_ptr<AddressChangeWatcher> {
      std::lock_guard guard(mutex);
      callback = std::move(function);
      ++made;
      ++alive;
      return std::make_unique<Watcher>(*this);
    };
  }

  // The callback's answer: true to stop watching.
  bool Fire() {
    AddressChangeCallback function;
    {
      std::lock_guard guard(mutex);
      // The callback is copied under the lock and called after it is released, so the watcher's
      // destructor, which takes the same lock, can run meanwhile.
      function = callback;
    }
    EXPECT_TRUE(function);
    std::promise<bool> result;
    std::thread thread([&] { result.set_value(function ? function() : false); });
    Testing::Join(thread);
    return result.get_future().get();
  }
};

class InternetMonitorTest : public testing::Test {
 protected:
  InternetMonitorTest() {
    // With every host excluded from proxying, requests go straight to the local fake service.
    environment_.Set("no_proxy", "*");
    environment_.Set("NO_PROXY", "*");
    // start_ is read before any advance, so each recorded check time is the number of whole
    // seconds since construction.
    start_ = clock_.SteadyNow();
    service_.SetHandler([this](const Testing::RecordedRequest&) {
      std::lock_guard guard(times_mutex_);
      check_times_.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(clock_.SteadyNow() - start_).count());
      // up_ is atomic because this handler runs on the service's thread while the test calls Fail
      // and Answer.
      if (!up_)
        return FakeAnswer().WithStatus(500).WithBody("down");
      return FakeAnswer().WithBody(body_);
    });
  }

  // The service answers every check with a server error, or with the root object.
  void Fail() { up_ = false; }
  void Answer(std::string body = "{\"user\":{}}") {
    {
      std::lock_guard guard(times_mutex_);
      body_ = std::move(body);
    }
    up_ = true;
  }
  std::vector<long> CheckTimes() {
    std::lock_guard guard(times_mutex_);
    return check_times_;
  }

  // Moves the clock second by second for `seconds`, letting every check that starts end.
  void Run(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock_.Advance(1s);
      PumpMessages();
      // Waiting here keeps a check from still running at the next tick, since a tick during a
      // check is skipped.
      ASSERT_TRUE(PumpUntil([&] { return !monitor_.checking(); }));
    }
  }

  std::vector<std::string> CheckIntervals() const {
    std::vector<std::string> numbers;
    // The text after the prefix, such as "5 seconds", is the wait logged after each failed check.
    const std::string prefix = "CheckConnection returned false. Checking again in ";
    for (const std::string& message : log_.Messages()) {
      if (message.starts_with(prefix))
        numbers.push_back(message.substr(prefix.size()));
    }
    return numbers;
  }

  Testing::TempEnvironment environment_;
  Testing::ManualClock clock_;
  Testing::LogCapture log_;
  Testing::FakeWebService service_;
  std::mutex times_mutex_;
  std::vector<long> check_times_;  // seconds after the start, as the service saw them
  std::string body_;
  std::atomic<bool> up_{false};
  Clock::SteadyTime start_;
  Dispatch dispatch_;
  Testing::RecordingUserExperience user_experience_;
  FakeAddressSource addresses_;
  // Declared last, the monitor is built after and destroyed before the dispatcher, the user
  // experience and the address source that it uses.
  InternetMonitor monitor_{dispatch_, [this] { return &user_experience_; }, service_.BaseUrl(),
                           Environment::Default(), addresses_.Factory()};
};

TEST_F(InternetMonitorTest, ChecksFollowTheBackOffAndStartOverAtTheNextOutage) {
  monitor_.Start();
  EXPECT_THAT(user_experience_.calls, ElementsAre("OnInternetDisconnected"));
  Run(468);
  EXPECT_THAT(CheckIntervals(),
              ElementsAre("1 seconds", "1 seconds", "5 seconds", "10 seconds", "30 seconds",
                          "60 seconds", "60 seconds", "300 seconds", "300 seconds"));
  // The first check comes a second after Start; each later one adds the wait logged before it: 2 =
  // 1 + 1, 3 = 2 + 1, 8 = 3 + 5, and so on up to 468 = 168 + 300.
  EXPECT_THAT(CheckTimes(), ElementsAre(1, 2, 3, 8, 18, 48, 108, 168, 468));
  const auto user = service_.Requests().front().Header("X-Quillbeacon-User");
  // The user header must carry the email "check_connection" and an empty user token.
  EXPECT_NE(user.find("\"email\":\"check_connection\""), std::string::npos) << user;
  EXPECT_NE(user.find("\"user_token\":\"\""), std::string::npos) << user;

  // Back online at the next check; then a second outage begins from the first entry again.
  Answer();
  // The next check, 300 seconds after the one at 468, succeeds.
  Run(300);
  ASSERT_TRUE(PumpUntil([&] { return !monitor_.running(); }));
  EXPECT_THAT(user_experience_.calls, ElementsAre("OnInternetDisconnected", "OnInternetConnected"));
  Fail();
  monitor_.Start();
  const std::size_t before = CheckIntervals().size();
  Run(8);
  const std::vector<std::string> all = CheckIntervals();
  const std::vector<std::string> second(all.begin() + static_cast<long>(before), all.end());
  // Only the intervals logged after the restart are compared, and they begin again from the first
  // entry.
  EXPECT_THAT(second, ElementsAre("1 seconds", "1 seconds", "5 seconds", "10 seconds"));
}

TEST_F(InternetMonitorTest, ATickWhileACheckRunsChangesNothing) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // Each check blocks until the gate opens, or at most kWaitLimit, so the first check stays
  // running across the next tick.
  service_.SetHandler([open](const Testing::RecordedRequest&) {
    open.wait_for(Testing::kWaitLimit);
    return FakeAnswer().WithStatus(500);
  });
  monitor_.Start();
  clock_.Advance(1s);
  PumpMessages();
  ASSERT_TRUE(monitor_.checking());
  clock_.Advance(1s);  // skipped: the first check still runs
  PumpMessages();
  gate.set_value();
  ASSERT_TRUE(PumpUntil([&] { return !monitor_.checking(); }));
  Run(2);
  // Only three waits are logged, so the tick during the blocked check started no extra check.
  EXPECT_THAT(CheckIntervals(), ElementsAre("1 seconds", "1 seconds", "5 seconds"));
}

TEST_F(InternetMonitorTest, TheReturnCallsEveryObserverOnceInIdOrder) {
  std::vector<std::string> order;
  int first = 0;
  first = monitor_.AddObserver([&] {
    order.push_back("first, after " + user_experience_.calls.back());
    // The observer removes itself while being called, yet the second observer is still called, in
    // id order.
    monitor_.RemoveObserver(first);
  });
  std::thread other([&] { monitor_.AddObserver([&] { order.push_back("second"); }); });
  Testing::Join(other);
  // Start called from a non-UI thread is posted, so its effect appears only once messages are
  // pumped.
  std::thread starter([&] { monitor_.Start(); });  // from another thread: posted
  Testing::Join(starter);
  ASSERT_TRUE(PumpUntil([&] { return monitor_.running(); }));
  monitor_.Start();  // already watching: nothing
  EXPECT_THAT(user_experience_.calls, ElementsAre("OnInternetDisconnected"));
  // The second Start made no new watcher, so only one is alive.
  EXPECT_EQ(addresses_.alive, 1);

  Answer();
  Run(1);
  ASSERT_TRUE(PumpUntil([&] { return !monitor_.running(); }));
  EXPECT_THAT(order, ElementsAre("first, after OnInternetConnected", "second"));
  EXPECT_EQ(addresses_.alive, 0);

  // The timer is gone, and an observer added now waits for the next outage.
  monitor_.AddObserver([&] { order.push_back("late"); });
  const std::size_t requests = service_.Requests().size();
  Run(600);
  // No requests over 600 seconds shows that the check timer died with the connection, so the late
  // observer is never called.
  EXPECT_EQ(service_.Requests().size(), requests);
  EXPECT_EQ(order.size(), 2u);
}

TEST_F(InternetMonitorTest, AnAddressChangeChecksAtOnce) {
  bool called = false;
  monitor_.AddObserver([&] { called = true; });
  monitor_.Start();
  // While the service is down, the callback returns false and the watcher stays alive.
  EXPECT_FALSE(addresses_.Fire());  // still down: the watcher waits for the next change
  EXPECT_EQ(addresses_.alive, 1);
  Answer();
  EXPECT_TRUE(addresses_.Fire());
  ASSERT_TRUE(PumpUntil([&] { return called; }));
  EXPECT_FALSE(monitor_.running());
  EXPECT_EQ(addresses_.alive, 0);
  // The clock never moved, so the only two requests are the ones started by the two address
  // changes.
  EXPECT_EQ(service_.Requests().size(), 2u);
}

// A captive portal answers 200 with a page: that is no service, and nothing may end the
// program on a check thread.
TEST_F(InternetMonitorTest, AnAnswerThatIsNotJsonIsAFailedCheck) {
  Answer("<html>Sign in to the Wi-Fi</html>");
  // A direct check of a non-JSON page returns false rather than throwing.
  EXPECT_FALSE(monitor_.CheckConnection());
  Answer("portal");
  monitor_.Start();
  Run(1);
  EXPECT_TRUE(monitor_.running());
  // On a timed check the failure surfaces as a caught exception; the monitor keeps running and
  // logs one more wait.
  EXPECT_TRUE(log_.Contains("Exception caught: "));
  EXPECT_THAT(CheckIntervals(), ElementsAre("1 seconds"));
}

TEST_F(InternetMonitorTest, CheckNowWhileIdleCallsNoObserver) {
  bool called = false;
  monitor_.AddObserver([&] { called = true; });
  Answer();
  // CheckNow without Start makes one request, reports nothing to the user experience and calls no
  // observer.
  monitor_.CheckNow();
  ASSERT_TRUE(PumpUntil([&] { return !monitor_.checking(); }));
  PumpMessages();
  EXPECT_FALSE(called);
  EXPECT_TRUE(user_experience_.calls.empty());
  EXPECT_EQ(service_.Requests().size(), 1u);
}

TEST(InternetMonitorLifetimeTest, GoingAwayEndsACheckThatWaitsForAnAnswer) {
  Testing::TempEnvironment environment;
  environment.Set("no_proxy", "*");
  Testing::SilentServer silent;
  Dispatch dispatch;
  Testing::RecordingUserExperience user_experience;
  FakeAddressSource addresses;
  {
    Testing::Watchdog watchdog("the monitor to cancel its check");
    // The server never answers, so the check is still waiting when the monitor is destroyed at the
    // end of the scope.
    InternetMonitor monitor(
        dispatch, [&] { return &user_experience; },
        L"http://127.0.0.1:" + std::to_wstring(silent.port()), Environment::Default(),
        addresses.Factory());
    monitor.CheckNow();
    ASSERT_TRUE(monitor.checking());
  }
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  // Iterating also holds the directory's own descriptor open, but it adds the same amount to every
  // count being compared.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(NetlinkAddressChangeWatcherTest, OpensWatchesAndClosesEverything) {
  const std::size_t before = OpenDescriptors();
  std::atomic<int> calls{0};
  {
    NetlinkAddressChangeWatcher watcher([&] {
      ++calls;
      return false;
    });
    EXPECT_TRUE(watcher.watching());
    // While the watcher watches it holds two more descriptors, and all of them are closed by its
    // destruction.
    EXPECT_EQ(OpenDescriptors(), before + 2);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(calls.load(), 0);
}

// Brings the loopback link of this process's network up or down: an address and link change.
bool SetLoopbackUp(bool up) {
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that only IFF_UP changes when they are written back.
  bool done = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
  if (done) {
    request.ifr_flags =
        static_cast<short>(up ? request.ifr_flags | IFF_UP : request.ifr_flags & ~IFF_UP);
    done = ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
  }
  if (control >= 0)
    ::close(control);
  return done;
}

// Changes are made in a child process with a network of its own, where it may change what it
// likes. The callback asks to go on after the first change and to stop after the second; the
// third reaches nobody. The child's exit code says how it went.
TEST(NetlinkAddressChangeWatcherTest, ChangesReachTheCallbackUntilItAsksToStop) {
  enum : int { kPassed, kNoNamespace, kNotWatching, kNoChange, kWrongCalls };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A new user and network namespace gives the child its own loopback, which it may bring up and
    // down.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      ::_exit(kNoNamespace);
    std::mutex mutex;
    std::condition_variable called;
    int calls = 0;
    NetlinkAddressChangeWatcher watcher([&] {
      std::lock_guard lock(mutex);
      called.notify_all();
      // The callback asks to stop on the second call by returning true.
      return ++calls == 2;
    });
    if (!watcher.watching())
      ::_exit(kNotWatching);
    // reaches waits until calls is at least wanted or the limit passes, then succeeds only if
    // calls equals wanted exactly.
    const auto reaches = [&](int wanted, std::chrono::milliseconds limit) {
      std::unique_lock lock(mutex);
      called.wait_for(lock, limit, [&] { return calls >= wanted; });
      return calls == wanted;
    };
    if (!SetLoopbackUp(true) || !reaches(1, Testing::kWaitLimit))
      ::_exit(kNoChange);
    if (!SetLoopbackUp(false) || !reaches(2, Testing::kWaitLimit))
      ::_exit(kNoChange);
    // After the stop, the third change must leave calls at 2 for 200 ms.
    if (!SetLoopbackUp(true) || !reaches(2, 200ms))
      ::_exit(kWrongCalls);
    ::_exit(kPassed);
  }
  // The limit is doubled because the child may wait up to kWaitLimit twice.
  const std::optional<int> status = Testing::ReapWithin(child, 2 * Testing::kWaitLimit);
  ASSERT_TRUE(status.has_value()) << "the child hung";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  if (WEXITSTATUS(*status) == kNoNamespace)
    GTEST_SKIP() << "no namespace of its own for the child: not allowed here, or the child has "
                    "a sanitizer's threads";
  EXPECT_EQ(WEXITSTATUS(*status), kPassed);
}

}  // namespace
}  // namespace Quillbeacon
