// Kills a process that is queueing and completing tasks once it has made a random amount of
// progress, then checks from a fresh connection that every committed change is there exactly
// once and that no bundle is half written.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/FolderWatch.h"
#include "Helpers/ProcessWait.h"
#include "Helpers/TempFolder.h"
#include "KillChildBundles.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Statement.h"
#include "Quillbeacon/UserData/WorkQueueTable.h"

extern char** environ;

namespace Quillbeacon {
namespace {

using TaskKey = std::tuple<std::wstring, std::wstring, std::wstring>;  // guid, command, data
using TaskCounts = std::map<TaskKey, int>;

std::vector<TaskKey> TasksOf(int number) {
  const json::Object request = Testing::KillChildRequest(number);
  const std::wstring guid = Testing::KillChildGuid(number);
  std::vector<TaskKey> tasks = {{guid, L"create_bundle", json::ToString(request)}};
  for (int i = 0; i < Testing::KillChildPhotoCount(number); ++i) {
    tasks.emplace_back(
        guid, L"upload_scaled_photo",
        L"{\"photo_guid\":\"" + std::to_wstring(number) + L"-" + std::to_wstring(i) + L"\"}");
  }
  tasks.emplace_back(guid, L"close_bundle", L"{\"bundle_guid\":\"" + guid + L"\"}");
  return tasks;
}

// The database as a fresh connection sees it.
struct Stored {
  TaskCounts tasks;
  std::map<std::wstring, int> bundles;
  std::wstring integrity;
};

Stored Read(const std::filesystem::path& path) {
  Database::Server server;
  server.Open(FromPath(path));
  WorkQueueTable tables(server);  // as the next session would; the child may have died first
  Database::Connection connection(server);
  Stored stored;
  {
    Database::Query query(connection, L"SELECT bundle_guid,command,data FROM work");
    while (query.Step())
      ++stored.tasks[{query.GetText(0), query.GetText(1), query.GetText(2)}];
  }
  {
    Database::Query query(connection, L"SELECT guid FROM bundles");
    while (query.Step())
      ++stored.bundles[query.GetText(0)];
  }
  Database::Query check(connection, L"PRAGMA integrity_check");
  if (check.Step())
    stored.integrity = check.GetText(0);
  return stored;
}

pid_t Spawn(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// Only whole lines: the last one may have been cut by the kill.
std::vector<std::string> ReportLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(path))
    return lines;
  const std::string text = Testing::ReadFile(path);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(WorkQueueKill, CommittedWorkSurvivesAndNoBundleIsHalfWritten) {
  Testing::TempFolder folder;
  const auto database = folder / "Quillbeacon.dat";
  const auto report = folder / "report.txt";
  std::mt19937 random(20240611);

  TaskCounts expected;
  std::set<std::wstring> expected_bundles;
  int next_number = 1;
  int bundles_committed = 0, tasks_completed = 0;
  int kills_in_bundles = 0, kills_in_deletions = 0;

  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove(report);
    const pid_t child = Spawn({WORK_QUEUE_KILL_CHILD, database.string(), report.string(),
                               std::to_string(next_number), std::to_string(round + 1)});
    ASSERT_GT(child, 0);
    // Killed once it has reported a random number of steps, however slowly it runs; the kill
    // lands on whatever it does next.
    const std::size_t progress = 1 + random() % 60;
    const bool progressed = Testing::HoldsAfterChangesIn(
        folder.path(), [&] { return ReportLines(report).size() >= progress; }, Testing::kWaitLimit);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    const std::optional<int> status = Testing::ReapWithin(child, Testing::kWaitLimit);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(progressed) << "fewer than " << progress << " steps";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "the child ended by itself, status " << *status;

    // What the child had been told was committed, and what was under way when it died.
    std::optional<int> bundle_under_way;
    std::optional<TaskKey> task_under_way;
    for (const auto& line : ReportLines(report)) {
      std::istringstream in(line);
      std::string kind;
      in >> kind;
      if (kind == "B") {
        in >> next_number;
        bundle_under_way = next_number++;
      } else if (kind == "A") {
        ASSERT_TRUE(bundle_under_way.has_value()) << "a commit reported before its bundle";
        for (const auto& task : TasksOf(*bundle_under_way))
          ++expected[task];
        expected_bundles.insert(Testing::KillChildGuid(*bundle_under_way));
        bundle_under_way.reset();
        ++bundles_committed;
      } else if (kind == "T") {
        std::string id, guid, command, data;
        in >> id >> guid >> command >> data;
        task_under_way = TaskKey{FromUtf8(guid), FromUtf8(command), FromUtf8(data)};
      } else if (kind == "D") {
        ASSERT_TRUE(task_under_way.has_value());
        ASSERT_EQ(expected.count(*task_under_way), 1u);
        if (--expected[*task_under_way] == 0)
          expected.erase(*task_under_way);
        task_under_way.reset();
        ++tasks_completed;
      } else {
        FAIL() << "report line: " << line;
      }
    }

    const Stored stored = Read(database);
    EXPECT_EQ(stored.integrity, L"ok");
    // A bundle under way is there whole, row and tasks, or not at all.
    if (bundle_under_way) {
      const std::wstring guid = Testing::KillChildGuid(*bundle_under_way);
      const auto tasks = TasksOf(*bundle_under_way);
      int present = 0;
      for (const auto& task : tasks)
        present += stored.tasks.count(task) != 0;
      if (stored.bundles.count(guid) != 0) {
        EXPECT_EQ(present, static_cast<int>(tasks.size())) << "half-written bundle";
        for (const auto& task : tasks)
          ++expected[task];
        expected_bundles.insert(guid);
      } else {
        EXPECT_EQ(present, 0) << "tasks without their bundle";
      }
    }
    // A task under way is deleted or not.
    if (task_under_way && stored.tasks.count(*task_under_way) == 0) {
      expected.erase(*task_under_way);
    }
    kills_in_bundles += bundle_under_way.has_value();
    kills_in_deletions += task_under_way.has_value();
    EXPECT_EQ(stored.tasks, expected);  // every count is 1: nothing lost, nothing twice
    std::map<std::wstring, int> bundles;
    for (const auto& guid : expected_bundles)
      bundles[guid] = 1;
    EXPECT_EQ(stored.bundles, bundles);
    if (HasFailure())
      break;
  }
  std::cout << bundles_committed << " bundles committed, " << tasks_completed
            << " tasks completed; of " << kRounds << " kills " << kills_in_bundles
            << " came while a bundle and " << kills_in_deletions
            << " while a deletion was under way" << std::endl;
  ::testing::Test::RecordProperty("kills_in_bundles", kills_in_bundles);
  ::testing::Test::RecordProperty("kills_in_deletions", kills_in_deletions);
  // The kills must have landed on real work.
  EXPECT_GT(bundles_committed, 0);
  EXPECT_GT(tasks_completed, 0);
}

// Pages sending at once share commits: a bundle that was answered is on disk, whole, however
// soon after its answer the process dies; one under way is whole or absent.
TEST(WorkQueueKill, ABundleAnsweredSurvivesAKillRightAfterItsAnswer) {
  Testing::TempFolder folder;
  const auto report = folder / "report.txt";
  std::mt19937 random(20261215);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto database =
        folder / ("Warteschlange \u00e9t\u00e9 \u961f\u5217 " + std::to_string(round) + ".dat");
    std::filesystem::remove(report);
    const pid_t child = Spawn({WORK_QUEUE_KILL_CHILD, database.string(), report.string(), "1",
                               std::to_string(round + 1), "4"});
    ASSERT_GT(child, 0);
    const auto answers = [&] {
      std::size_t count = 0;
      for (const auto& line : ReportLines(report))
        count += line.starts_with("A ");
      return count;
    };
    const std::size_t progress = 1 + random() % 40;
    const bool progressed = Testing::HoldsAfterChangesIn(
        folder.path(), [&] { return answers() >= progress; }, Testing::kWaitLimit);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    const std::optional<int> status = Testing::ReapWithin(child, Testing::kWaitLimit);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(progressed) << "fewer than " << progress << " answers";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "the child ended by itself, status " << *status;

    std::set<int> started, answered;
    for (const auto& line : ReportLines(report)) {
      std::istringstream in(line);
      std::string kind;
      int number = 0;
      in >> kind >> number;
      (kind == "A" ? answered : started).insert(number);
    }
    const Stored stored = Read(database);
    EXPECT_EQ(stored.integrity, L"ok");
    TaskCounts expected;
    std::map<std::wstring, int> expected_bundles;
    for (const int number : started) {
      const std::wstring guid = Testing::KillChildGuid(number);
      if (!answered.contains(number) && !stored.bundles.contains(guid)) {
        for (const auto& task : TasksOf(number))
          EXPECT_EQ(stored.tasks.count(task), 0u) << "tasks without their bundle";
        continue;
      }
      expected_bundles[guid] = 1;
      for (const auto& task : TasksOf(number))
        ++expected[task];
    }
    EXPECT_GE(answered.size(), progress);
    EXPECT_EQ(stored.bundles, expected_bundles);  // every count 1: nothing lost, nothing twice
    EXPECT_EQ(stored.tasks, expected);
    if (HasFailure())
      break;
  }
}

}  // namespace
}  // namespace Quillbeacon
