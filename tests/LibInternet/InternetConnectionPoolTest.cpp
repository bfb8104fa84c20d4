// The connections the requests share (InternetConnectionPool.cpp): keys, reuse and expiry.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "LibCommon/Exceptions.h"
#include "LibInternet/InternetConnectionPool.h"

namespace Quillbeacon {
namespace {

using namespace std::chrono_literals;
using Testing::LogCapture;
using Testing::ManualClock;

class ConnectionPoolTest : public testing::Test {
 protected:
  ManualClock clock_;
  LogCapture log_;
  Internet internet_;
  Internet::ConnectionPool& pool_ = internet_.pool();
};

TEST_F(ConnectionPoolTest, KeyHoldsSchemeCredentialsHostAndPort) {
  EXPECT_EQ(Internet::ConnectionPool::MakeKey(Internet::CrackUrl(L"https://me:pw@h.test/p")),
            L"https://me:pw@h.test:443");
  EXPECT_EQ(Internet::ConnectionPool::MakeKey(Internet::CrackUrl(L"http://h.test:81/p")),
            L"http://h.test:81");
}

TEST_F(ConnectionPoolTest, SecondRequestReusesTheConnection) {
  const auto url = Internet::CrackUrl(L"http://h.test/a");
  Internet::Connection first = pool_.Connect(url);
  pool_.Disconnect(first);
  Internet::Connection second = pool_.Connect(Internet::CrackUrl(L"http://h.test/b?x"));
  EXPECT_EQ(first, second);
  EXPECT_EQ(pool_.size(), 1u);
  pool_.Disconnect(second);
  EXPECT_TRUE(log_.Contains("Connection 'http://h.test:80' added to the cache."));
  EXPECT_TRUE(log_.Contains(
      "Connection 'http://h.test:80' retrieved from the cache with 1 references now."));
  EXPECT_TRUE(log_.Contains("Connection 'http://h.test:80' has 0 remaining references."));
}

TEST_F(ConnectionPoolTest, OtherSchemePortOrUserGetsItsOwnConnection) {
  for (const wchar_t* url : {L"http://h.test/", L"https://h.test/", L"http://h.test:8080/",
                             L"http://me:pw@h.test/", L"http://me:other@h.test/"})
    pool_.Connect(Internet::CrackUrl(url));
  EXPECT_EQ(pool_.size(), 5u);
}

TEST_F(ConnectionPoolTest, IdleConnectionsOlderThanAMinuteAreClosed) {
  struct Case {
    std::chrono::milliseconds held;
    bool closed;
  };
  for (const Case c : {Case{59s, false}, Case{60s, false}, Case{61s, true}}) {
    Internet internet;
    Internet::Connection connection =
        internet.pool().Connect(Internet::CrackUrl(L"http://h.test/"));
    clock_.Advance(c.held);
    internet.pool().Disconnect(connection);
    EXPECT_EQ(internet.pool().size(), c.closed ? 0u : 1u) << c.held.count();
  }
  EXPECT_TRUE(log_.Contains("Connection 'http://h.test:80' closed."));
}

TEST_F(ConnectionPoolTest, ConnectionInUseIsNotSwept) {
  Internet::Connection busy = pool_.Connect(Internet::CrackUrl(L"http://busy.test/"));
  Internet::Connection idle = pool_.Connect(Internet::CrackUrl(L"http://idle.test/"));
  clock_.Advance(120s);
  pool_.Disconnect(idle);
  EXPECT_EQ(pool_.size(), 1u);
  pool_.Disconnect(busy);
}

TEST_F(ConnectionPoolTest, DestructionClosesEveryConnection) {
  {
    Internet internet;
    internet.pool().Connect(Internet::CrackUrl(L"http://a.test/"));
    internet.pool().Connect(Internet::CrackUrl(L"http://b.test/"));
  }
  EXPECT_TRUE(log_.Contains("Connection 'http://a.test:80' closed."));
  EXPECT_TRUE(log_.Contains("Connection 'http://b.test:80' closed."));
}

TEST_F(ConnectionPoolTest, LoggedKeysShowNoCredentials) {
  Internet::Connection connection =
      pool_.Connect(Internet::CrackUrl(L"https://someone:hunter2@h.test/"));
  pool_.Disconnect(pool_.Connect(Internet::CrackUrl(L"https://someone:hunter2@h.test/")));
  clock_.Advance(61s);
  pool_.Disconnect(connection);
  EXPECT_TRUE(log_.Contains("Connection 'https://h.test:443' closed."));
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("someone"), std::string::npos) << line;
  }
}

TEST_F(ConnectionPoolTest, UnsupportedSchemeLeavesThePoolAlone) {
  EXPECT_THROW(pool_.Connect(Internet::CrackUrl(L"file:///x")), Exception);
  EXPECT_EQ(pool_.size(), 0u);
  EXPECT_TRUE(log_.Contains("Scheme '5' isn't supported."));
}

TEST_F(ConnectionPoolTest, ThreadsShareOneConnectionAndHandItBackInFull) {
  Testing::Watchdog watchdog("the threads using the pool");
  const auto url = Internet::CrackUrl(L"http://shared.test/");
  const Internet::Connection first = pool_.Connect(url);
  pool_.Disconnect(first);
  std::promise<void> go;
  const std::shared_future<void> start = go.get_future().share();
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&] {
      start.wait();
      for (int i = 0; i < 50; ++i) {
        const Internet::Connection connection = pool_.Connect(url);
        EXPECT_EQ(connection, first);
        pool_.Disconnect(connection);
      }
    });
  }
  go.set_value();
  for (auto& user : users)
    user.join();
  EXPECT_EQ(pool_.size(), 1u);
  // Every reference came back: the idle connection is swept by the next hand-back.
  clock_.Advance(61s);
  pool_.Disconnect(pool_.Connect(Internet::CrackUrl(L"http://other.test/")));
  EXPECT_EQ(pool_.size(), 1u);
  EXPECT_TRUE(log_.Contains("Connection 'http://shared.test:80' closed."));
}

}  // namespace
}  // namespace Quillbeacon
