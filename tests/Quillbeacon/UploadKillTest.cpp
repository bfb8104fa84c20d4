// Kills a signed-in program while it uploads its queue, after observed progress: every other
// time once it has finished a random number of tasks (the kill lands in whatever comes next),
// else while the service holds one of its requests unanswered. It restarts the program on the
// same data each time, and at the end checks that the service got every photo and every
// bundle: nothing lost, and nothing sent twice but what was in flight when a kill came.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Statement.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/Environment/Environment.h"
#include "Quillbeacon/UploadRoad.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Servers/FakeAccounts.h"
#include "Servers/FakeBundles.h"
#include "Servers/FakeWebService.h"

extern char** environ;

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kEmail = "ann@example.com";
const std::string kToken = "tok3n";

constexpr int kKills = 25;
// Bundles queued before the first run and before the runs of these numbers.
constexpr int kBundlesAtStart = 3;
constexpr int kLaterRuns[] = {8, 16, 24};
// The most tasks or requests a run gets through before it is killed.
constexpr int kLongestRun = 3;
// A run that makes no progress for this long has failed. A step can take long on a busy
// machine under ThreadSanitizer (scaling a photo, signing in).
const std::chrono::milliseconds kStepLimit = Testing::Scaled(90s);

// What the service has received, and the one request it holds unanswered when asked to.
class Progress {
 public:
  // Called by the service's handler once it has taken a request of the bundle routes: holds
  // the answer while that is the request to hold.
  void Arrived(std::size_t arrivals) {
    std::unique_lock lock(mutex_);
    arrivals_ = arrivals;
    changed_.notify_all();
    if (arrivals == hold_at_) {
      holding_ = true;
      changed_.wait_for(lock, Testing::kWatchdogLimit,
                        [this, arrivals] { return hold_at_ != arrivals; });
      holding_ = false;
    }
  }
  // The `n`th arrival (counted from the start) is held until Release.
  void HoldAt(std::size_t n) {
    std::lock_guard lock(mutex_);
    hold_at_ = n;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    hold_at_ = 0;
    changed_.notify_all();
  }
  // Success once `n` requests have arrived (and the held one is being held).
  ::testing::AssertionResult Reached(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, kStepLimit,
                          [&] { return arrivals_ >= n && (hold_at_ != n || holding_); }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << arrivals_ << " of " << n << " requests arrived";
  }
  ~Progress() { Release(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t arrivals_ = 0;
  std::size_t hold_at_ = 0;
  bool holding_ = false;
};

// A run of UploadKillChild with a pipe each way: its output says when it has signed in, and
// closing its input asks it to sign out and end.
class Child {
 public:
  explicit Child(const std::wstring& url) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    const std::string service = ToUtf8(url);
    std::vector<std::string> arguments = {UPLOAD_KILL_CHILD, service, kEmail, kToken};
    std::vector<char*> argv;
    for (auto& argument : arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    output_ = output[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    CloseInput();
    if (output_ >= 0)
      ::close(output_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Success once the child said it signed in.
  ::testing::AssertionResult SignedIn() {
    const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
    std::string text;
    while (text.find("signed in\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd watched{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
        return ::testing::AssertionFailure() << "no sign-in within the limit";
      char buffer[64];
      const ssize_t got = ::read(output_, buffer, sizeof buffer);
      if (got <= 0)
        return ::testing::AssertionFailure() << "the child ended before it signed in";
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return ::testing::AssertionSuccess();
  }

  // How the child ended: the status waitpid gives.
  int Kill() {
    EXPECT_EQ(::kill(pid_, SIGKILL), 0);
    return Wait();
  }
  int Stop() {
    CloseInput();
    return Wait();
  }

 private:
  void CloseInput() {
    if (input_ >= 0)
      ::close(input_);
    input_ = -1;
  }
  int Wait() {
    int status = 0;
    Testing::Watchdog watchdog("the child to end");
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// A connection of our own to the user's database, as the next session would open it.
struct Reader {
  explicit Reader(const fs::path& path) {
    server.Open(path.wstring());
    connection.emplace(server);
  }
  std::int64_t Count(const wchar_t* table) {
    Database::Query query(*connection, std::wstring(L"SELECT COUNT(*) FROM ") + table);
    return query.Step() ? query.GetInt64(0) : -1;
  }
  std::wstring Integrity() {
    Database::Query query(*connection, L"PRAGMA integrity_check");
    return query.Step() ? query.GetText(0) : L"";
  }
  Database::Server server;
  std::optional<Database::Connection> connection;
};

TEST(UploadKill, EveryPhotoArrivesOnceThroughKillsAndRestarts) {
  const std::uint64_t seed = Testing::RoadSeed("QUILLBEACON_UPLOAD_KILL_SEED");
  std::mt19937_64 random(seed);

  Testing::TempEnvironment environment;
  environment.Set("no_proxy", "*");
  environment.Set("NO_PROXY", "*");
  // Read under the temporary home above, as the child reads its own.
  const Environment program_environment(std::make_shared<Configuration>());
  Testing::TempFolder files;

  std::optional<Testing::FakeWebService> service(std::in_place);
  Testing::FakeAccounts accounts(ToUtf8(service->BaseUrl()));
  accounts.Add(kEmail, kToken);
  Testing::FakeBundles bundles(accounts);
  // The service's threads use what the handler reaches: it stops first.
  struct StopService {
    std::optional<Testing::FakeWebService>& service;
    ~StopService() { service.reset(); }
  } stop_service{service};
  bundles.KeepBytes(false);
  service->SetRecordBodies(false);
  Progress progress;
  service->SetHandler([&](const Testing::RecordedRequest& request) {
    Testing::FakeAnswer answer = accounts(request);
    if (answer.status != 404)
      return answer;
    answer = bundles(request);
    progress.Arrived(bundles.Arrivals().size());
    return answer;
  });

  std::vector<Testing::RoadBundle> queued;
  fs::path database;
  Dispatch dispatch;
  const auto queue = [&](int count) {
    auto more =
        Testing::MakeRoadBundles(random, static_cast<int>(queued.size()) + 1, count, files.path());
    UserSession session(Testing::RoadUser(kEmail, kToken, service->BaseUrl()), dispatch,
                        program_environment);
    Testing::QueueRoadBundles(session, more);
    database = session.database_path();
    queued.insert(queued.end(), more.begin(), more.end());
  };
  queue(kBundlesAtStart);

  int kills_under_way = 0;
  int kills_in_flight = 0;
  for (int run = 0; run < kKills; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    if (std::find(std::begin(kLaterRuns), std::end(kLaterRuns), run) != std::end(kLaterRuns))
      queue(1);
    // Every task but a completion sends at least one request and is gone when it is done (a
    // large photo's full-size upload takes the place of its screen-size one).
    Reader watch(database);
    const auto sending_tasks = [&] {
      return static_cast<std::size_t>(watch.Count(L"work WHERE command <> 'completed_bundle'"));
    };
    const std::size_t tasks_left = sending_tasks();
    const std::size_t steps = std::min<std::size_t>(1 + random() % kLongestRun, tasks_left);
    const bool in_flight = run % 2 == 1 && tasks_left != 0;
    const std::size_t hold_at = bundles.Arrivals().size() + steps;
    if (in_flight)
      progress.HoldAt(hold_at);
    Child child(service->BaseUrl());
    ASSERT_TRUE(child.SignedIn());
    if (in_flight) {
      ASSERT_TRUE(progress.Reached(hold_at));
    } else {
      // Looked at again and again: a commit becomes visible after the last write to the file.
      ASSERT_TRUE(
          Testing::Eventually([&] { return sending_tasks() <= tasks_left - steps; }, kStepLimit))
          << sending_tasks() << " of " << tasks_left << " tasks left, not " << tasks_left - steps;
    }
    const int status = child.Kill();
    progress.Release();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself, status " << status;
    kills_in_flight += in_flight;
    if (watch.Count(L"work") != 0)
      ++kills_under_way;
  }
  const std::size_t before_last = bundles.Arrivals().size();

  // The last run drains the queue.
  {
    Child child(service->BaseUrl());
    ASSERT_TRUE(child.SignedIn());
    Reader reader(database);
    EXPECT_TRUE(
        Testing::Eventually([&] { return reader.Count(L"work") == 0; }, Testing::Scaled(60s)));
    const int status = child.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(reader.Count(L"bundles"), 0);
    EXPECT_EQ(reader.Integrity(), L"ok");
  }

  const Testing::RoadTally tally = Testing::CheckArrivals(bundles, queued);
  std::cout << tally.bundles << " bundles, " << tally.photos << " photos, "
            << bundles.Arrivals().size() << " arrivals (" << before_last
            << " before the last run), " << tally.repeats << " sent again after " << kKills
            << " kills, " << kills_under_way << " of them with work left, " << kills_in_flight
            << " with a request in flight" << std::endl;
  ::testing::Test::RecordProperty("repeats", tally.repeats);
  // A request the service took but never answered is sent again; besides that, only a kill
  // between the service's answer and the task's deletion repeats one. A kill repeats at most
  // the one request under way.
  EXPECT_GE(tally.repeats, kills_in_flight);
  EXPECT_LE(tally.repeats, kills_under_way);
  // The kills must have landed on work under way.
  EXPECT_GT(before_last, 0u);
  EXPECT_GT(kills_in_flight, 0);
  EXPECT_GT(kills_under_way, kills_in_flight);
}

}  // namespace
}  // namespace Quillbeacon
