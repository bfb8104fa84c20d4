// Writes of several threads made durable together (Server.cpp): who shares a commit, and what one
// member's failure, or the group's, does to the others.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Server.h"
#include "LibDatabase/Statement.h"

namespace Quillbeacon::Database {
namespace {

using Work = std::function<void(Connection&)>;

// Prepares and steps one parameterised INSERT into t on `connection`. Any exception from Command
// or Step propagates to the caller, which for a group member is GroupCommit::Run.
void Insert(Connection& connection, const std::wstring& text) {
  Command insert(connection, L"INSERT INTO t (s) VALUES (?)");
  insert.BindText(1, text);
  insert.Step();
}

Work Inserts(const std::wstring& text) {
  // Captures `text` by value, so the work stays valid after the argument it was built from is
  // gone.
  return [text](Connection& connection) { Insert(connection, text); };
}

class GroupCommitTest : public ::testing::Test {
 protected:
  GroupCommitTest() {
    server_.Open(FromPath(folder_ / u8"gruppe \u00e9t\u00e9 \u5199\u771f.db"));
    Connection connection(server_);
    connection.Execute(L"CREATE TABLE t (s TEXT)");
    // The hook is set on the handle that Connection exposes and gets `this` as context, which
    // OnCommit casts back. The counts the tests check come from commits made later through other
    // Connections of server_.
    sqlite3_commit_hook(connection.handle(), &GroupCommitTest::OnCommit, this);
  }
  ~GroupCommitTest() override {
    Connection connection(server_);
    // Removes the hook while mutex_ and the other fields it touches still exist; members, server_
    // among them, are destroyed only after this body.
    sqlite3_commit_hook(connection.handle(), nullptr, nullptr);
  }

  // Runs `works` as one group: a first caller's commit is held until every one of them waits
  // for the next group. Answers each caller's failure text, empty for success.
  std::vector<std::string> RunAsOneGroup(const std::vector<Work>& works) {
    {
      std::lock_guard hold(mutex_);
      // Set before the first thread starts, so its commit is the one OnCommit holds.
      holding_ = true;
    }
    std::thread first([this] { group_.Run(Inserts(L"first")); });
    {
      std::unique_lock hold(mutex_);
      // Callers start only once the first commit is parked, so every one of them arrives while a
      // commit is underway. A timeout is recorded as a failure, not thrown.
      EXPECT_TRUE(changed_.wait_for(hold, Testing::kWaitLimit, [this] { return held_; }));
    }
    // One slot per work, each written only by its own thread, so no lock is needed. An empty slot
    // means success.
    std::vector<std::string> failures(works.size());
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < works.size(); ++i) {
      callers.emplace_back([&, i] {
        try {
          group_.Run(works[i]);
        } catch (const std::exception& error) {
          failures[i] = error.what();
        }
      });
    }
    // The hold is released only when every caller is queued. With five works, release waits for
    // waiting() to reach 5, so none of them starts a group of its own.
    EXPECT_TRUE(Testing::Eventually([&] { return group_.waiting() == works.size(); }));
    {
      std::lock_guard hold(mutex_);
      holding_ = false;
      // Clearing holding_ ends OnCommit's wait. The first commit finishes and the queued callers
      // go as one group.
      changed_.notify_all();
    }
    Testing::Join(first);
    for (std::thread& caller : callers)
      Testing::Join(caller);
    return failures;
  }

  std::vector<std::wstring> Rows() {
    Connection connection(server_);
    Query query(connection, L"SELECT s FROM t ORDER BY rowid");
    std::vector<std::wstring> rows;
    while (query.Step())
      rows.push_back(query.GetText(0));
    return rows;
  }

  int commits() {
    std::lock_guard hold(mutex_);
    return commits_;
  }

  Testing::TempFolder folder_;
  Server server_;
  GroupCommit group_{server_};

 private:
  // Counts every commit. Returning 0 lets the commit go on. Only the first commit seen while
  // holding_ is set is held, since held_ is never cleared, so later commits in the same test pass
  // straight through.
  static int OnCommit(void* self) {
    auto& test = *static_cast<GroupCommitTest*>(self);
    std::unique_lock hold(test.mutex_);
    ++test.commits_;
    if (test.holding_ && !test.held_) {
      test.held_ = true;
      test.changed_.notify_all();
      test.changed_.wait_for(hold, Testing::kWaitLimit, [&] { return !test.holding_; });
    }
    return 0;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool held_ = false;
  int commits_ = 0;
};

TEST_F(GroupCommitTest, CallersWhoComeWhileACommitIsUnderwayShareTheNextCommit) {
  const std::vector<std::string> failures = RunAsOneGroup(
      {Inserts(L"a"), Inserts(L"b \u00fc"), Inserts(L"c \u5199"), Inserts(L"d"), Inserts(L"e")});
  EXPECT_THAT(failures, ::testing::Each(""));
  // Two commits: the held "first" and one shared by all five callers.
  EXPECT_EQ(commits(), 2);
  EXPECT_THAT(Rows(), ::testing::UnorderedElementsAre(L"first", L"a", L"b \u00fc", L"c \u5199",
                                                      L"d", L"e"));
}

TEST_F(GroupCommitTest, AMemberThatFailsLosesItsOwnWorkAndNoOneElses) {
  Testing::LogCapture log;
  const std::vector<std::string> failures = RunAsOneGroup({
      Inserts(L"kept 1"),
      // SQLite refuses a statement after the member has written.
      [](Connection& connection) {
        Insert(connection, L"sql failure");
        connection.Execute(L"INSERT INTO missing (s) VALUES (1)");
      },
      Inserts(L"kept 2"),
      // The member's own code fails after it has written.
      [](Connection& connection) {
        Insert(connection, L"thrown");
        throw std::runtime_error("the member's own failure");
      },
      Inserts(L"kept 3"),
  });
  // The failure texts line up with the works by index.
  EXPECT_EQ(failures, (std::vector<std::string>{"", "no such table: missing", "",
                                                "the member's own failure", ""}));
  EXPECT_EQ(commits(), 2);
  // The failing members' own inserts, "sql failure" and "thrown", are gone, while the other
  // members' rows are committed in the same single commit.
  EXPECT_THAT(Rows(), ::testing::UnorderedElementsAre(L"first", L"kept 1", L"kept 2", L"kept 3"));
  // The connection is out of the transaction and takes the next group.
  group_.Run(Inserts(L"after"));
  EXPECT_EQ(Rows().back(), L"after");
}

// A deferred foreign key is checked only by COMMIT: the group's commit fails.
TEST_F(GroupCommitTest, AFailedCommitFailsEveryMemberAndKeepsNothingOfTheGroup) {
  Testing::LogCapture log;
  {
    Connection connection(server_);
    connection.Execute(L"PRAGMA foreign_keys=ON");
    connection.Execute(L"CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    connection.Execute(
        L"CREATE TABLE child (parent INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY "
        L"DEFERRED)");
  }
  const std::vector<std::string> failures = RunAsOneGroup({
      Inserts(L"lost 1"),
      [](Connection& connection) { connection.Execute(L"INSERT INTO child (parent) VALUES (5)"); },
      Inserts(L"lost 2"),
  });
  // Every member gets the COMMIT's message, even those that only inserted into t, and none of the
  // group's rows remain.
  EXPECT_THAT(failures, ::testing::Each("FOREIGN KEY constraint failed"));
  EXPECT_EQ(Rows(), std::vector<std::wstring>{L"first"});
  // The group still runs after a failed commit.
  group_.Run(Inserts(L"after"));
  EXPECT_EQ(Rows(), (std::vector<std::wstring>{L"first", L"after"}));
}

}  // namespace
}  // namespace Quillbeacon::Database
