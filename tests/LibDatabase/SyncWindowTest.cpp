#include "LibDatabase/SyncWindow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Helpers/ManualClock.h"
#include "Helpers/PowerCut.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Statement.h"

namespace Quillbeacon::Database {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class SyncWindowTest : public ::testing::Test {
 protected:
  SyncWindowTest() { Open(); }

  void Open() {
    server_ = std::make_unique<Server>();
    // Any character may be in the user's folder.
    server_->Open(FromPath(folder_ / ToPath(L"Zoë 写真.db")));
    Connection(*server_).Execute(L"CREATE TABLE IF NOT EXISTS t (k INTEGER)");
  }

  void Insert(SyncWindow& window, int k) {
    window.Run([k](Connection& connection) {
      Command insert(connection, L"INSERT INTO t (k) VALUES (?)");
      insert.BindInt(1, k);
      insert.Step();
    });
  }

  // Cuts the power with the window's commits as they are, and opens the file again.
  std::vector<int> RowsAfterPowerCut(std::unique_ptr<SyncWindow>& window) {
    power_.Cut();
    window.reset();
    server_.reset();
    power_.Restore();
    Open();
    std::vector<int> rows;
    Connection connection(*server_);
    Query query(connection, L"SELECT k FROM t ORDER BY k");
    while (query.Step())
      rows.push_back(query.GetInt(0));
    return rows;
  }

  Testing::ManualClock clock_;
  Testing::PowerCut power_;
  Testing::TempFolder folder_;
  std::unique_ptr<Server> server_;
};

TEST_F(SyncWindowTest, CommitsWithinTheWindowShareTheSyncThatClosesIt) {
  auto window = std::make_unique<SyncWindow>(*server_, 20ms);
  ASSERT_TRUE(server_->written_ahead());
  Insert(*window, 1);  // the first opens the window with a sync
  EXPECT_FALSE(window->unsynced());
  clock_.Advance(5ms);
  Insert(*window, 2);
  clock_.Advance(14ms);
  Insert(*window, 3);
  EXPECT_TRUE(window->unsynced());
  clock_.Advance(1ms);
  Insert(*window, 4);  // 20 ms after the last sync: synced, and the two before it with it
  EXPECT_FALSE(window->unsynced());
  Insert(*window, 5);
  Insert(*window, 6);
  EXPECT_THAT(RowsAfterPowerCut(window), ElementsAre(1, 2, 3, 4));
}

TEST_F(SyncWindowTest, WhatMakesTheWindowsCommitsDurable) {
  struct Case {
    const char* name;
    std::function<void(SyncWindow&, Server&)> then;
    std::vector<int> durable;
  };
  const auto plain_commit = [](SyncWindow&, Server& server) {
    Connection connection(server);
    Transaction transaction(connection);
    connection.Execute(L"INSERT INTO t (k) VALUES (9)");
    transaction.Commit();
  };
  const Case cases[] = {
      {"nothing", [](SyncWindow&, Server&) {}, {1}},
      {"a flush", [](SyncWindow& window, Server&) { window.Flush(); }, {1, 2}},
      {"the window's end", [](SyncWindow&, Server&) {}, {1, 2}},
      // A commit of accepted work is synced in full, and everything before it with it.
      {"another commit", plain_commit, {1, 2, 9}},
      {"another commit after a failed one",
       [&](SyncWindow& window, Server& server) {
         EXPECT_THROW(window.Run([](Connection& connection) {
           connection.Execute(L"INSERT INTO t (k) VALUES (3)");
           throw std::runtime_error("the work failed");
         }),
                      std::runtime_error);
         plain_commit(window, server);
       },
       {1, 2, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection(*server_).Execute(L"DELETE FROM t");
    auto window = std::make_unique<SyncWindow>(*server_, 20ms);
    Insert(*window, 1);
    Insert(*window, 2);
    ASSERT_TRUE(window->unsynced());
    c.then(*window, *server_);
    if (std::string(c.name) == "the window's end")
      window.reset();
    EXPECT_EQ(RowsAfterPowerCut(window), c.durable);
  }
}

TEST_F(SyncWindowTest, AFlushWithNothingLeftDoesNotTouchTheDisk) {
  SyncWindow window(*server_, 20ms);
  Insert(window, 1);
  const int syncs = power_.syncs();
  window.Flush();
  EXPECT_EQ(power_.syncs(), syncs);
  Insert(window, 2);
  window.Flush();
  EXPECT_EQ(power_.syncs(), syncs + 1);
}

}  // namespace
}  // namespace Quillbeacon::Database
