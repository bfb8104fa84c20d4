/*
 * Tests ServiceCache, which stores service answers in a ServiceCache table keyed by URL path and
 * query with a version, and prefetches the service root and the follow-up addresses its "user"
 * object names. A FakeWebService plays the service; it is found through a service.ini written into
 * a temporary program folder. cache() builds the cache on first use, so a test can rewrite that
 * configuration first. Gate events and bounded Eventually waits hold requests inside the fake
 * service, so tests can watch concurrency, single flight and shutdown.
 */
#include "Quillbeacon/UserData/ServiceCache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Statement.h"
#include "LibPlugin/Config.h"
#include "LibThread/Event.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Releases its event when destroyed, so a handler blocked in Sync is let go even when an assertion
// ends the test early.
struct Gate {
  Event event;
  ~Gate() { event.Set(); }
};

using Testing::Eventually;

// Builds a URL with only path and extra (the query) set, the two parts the cache matches on.
Internet::Url Path(const std::wstring& path, const std::wstring& extra = L"") {
  Internet::Url url;
  url.path = path;
  url.extra = extra;
  return url;
}

class ServiceCacheTest : public ::testing::Test {
 protected:
  ServiceCacheTest() {
    env_.Set("no_proxy", "*");
    Testing::WriteFile(program_ / "service.ini",
                       "127.0.0.1 " + std::to_string(service_.port()) + " clear");
    database_.Open((files_ / "Quillbeacon.dat").wstring());
  }
  // Ends the cache in the destructor body, before any member is torn down, so its fetches stop
  // while the fake service and database still exist.
  ~ServiceCacheTest() override { cache_.reset(); }

  // Built lazily, so a test may replace program_environment_ before the cache first reads it.
  ServiceCache& cache() {
    if (cache_ == nullptr)
      cache_ = std::make_unique<ServiceCache>(database_, L"ann@example.com", L"tok3n",
                                              program_environment_);
    return *cache_;
  }

  std::string Get(const Internet::Url& url, std::int32_t minimum) {
    std::ostringstream out;
    return cache().Get(url, minimum, out) ? out.str() : "<none>";
  }
  void Put(const Internet::Url& url, std::int32_t version, const std::string& text) {
    std::istringstream in(text);
    cache().Put(url, version, in);
  }
  // Returns the prefetch status with its body. These tests expect 999 when nothing is pending for
  // the path and 900 when the service could not be reached.
  std::pair<std::int32_t, std::string> Take(const std::wstring& path) {
    std::stringstream out;
    const std::int32_t status = cache().TakePreFetched(path, out);
    return {status, out.str()};
  }
  std::vector<std::string> Targets() {
    std::vector<std::string> targets;
    for (const auto& request : service_.Requests())
      targets.push_back(request.target);
    return targets;
  }

  Testing::TempEnvironment env_;
  Testing::FakeWebService service_;
  Testing::TempFolder program_;
  // The service is the one "service.ini" in the program folder above names.
  Environment program_environment_{std::make_shared<Configuration>(program_.path())};
  Testing::TempFolder files_;
  Database::Server database_;
  std::unique_ptr<ServiceCache> cache_;
};

// Stores at versions 4, 7, 3 and 9. With minimum 4, /a (4) and /b (7) are found but /c (3) is not.
// The query must match exactly, so "?x=2" misses even at minimum 0.
TEST_F(ServiceCacheTest, AnswersAreFoundByPathQueryAndMinimumVersion) {
  Put(Path(L"/a"), 4, "four");
  Put(Path(L"/b"), 7, "seven");
  Put(Path(L"/c"), 3, "three");
  Put(Path(L"/a", L"?x=1"), 9, "with query");
  struct Case {
    Internet::Url url;
    std::int32_t minimum;
    std::string expected;
  };
  const Case cases[] = {
      {Path(L"/a"), 4, "four"},
      {Path(L"/b"), 4, "seven"},
      {Path(L"/c"), 4, "<none>"},
      {Path(L"/a", L"?x=1"), 4, "with query"},
      {Path(L"/a", L"?x=2"), 0, "<none>"},
      {Path(L"/missing"), 0, "<none>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Get(c.url, c.minimum), c.expected) << ToUtf8(c.url.path + c.url.extra);

  // The last store wins, also at a lower version, and keeps one row.
  Put(Path(L"/a"), 2, "two, \xc3\xbcnicode");
  EXPECT_EQ(Get(Path(L"/a"), 0), "two, \xc3\xbcnicode");
  EXPECT_EQ(Get(Path(L"/a"), 4), "<none>");
  // Counts rows straight from the table after closing the cache. /a has two rows, one per query
  // string, so the store at version 2 replaced the first row rather than adding one.
  cache_.reset();
  Database::Connection connection(database_);
  Database::Query query(connection, L"SELECT COUNT(*) FROM ServiceCache WHERE url='/a'");
  ASSERT_TRUE(query.Step());
  EXPECT_EQ(query.GetInt(0), 2);  // no query and "?x=1"
}

TEST_F(ServiceCacheTest, TheRootIsPreFetchedWithTheServicesItNames) {
  service_.SetAnswer(
      "/", Testing::FakeAnswer().WithBody(
               R"({"user":{"services":{"uri":"http://elsewhere.example/a/b?x=1"},"other":{}}})"));
  service_.SetAnswer("/a/b", Testing::FakeAnswer().WithBody("services list"));
  cache().PreFetch({L"services", L"other", L"absent"});
  EXPECT_EQ(
      Take(L"/"),
      std::make_pair(
          200,
          std::string(
              R"({"user":{"services":{"uri":"http://elsewhere.example/a/b?x=1"},"other":{}}})")));
  // The follow-up is fetched in the background after the root answers, so it is waited for before
  // it is taken.
  ASSERT_TRUE(Eventually([&] { return service_.Requests().size() == 2; }));
  EXPECT_EQ(Take(L"/a/b"), std::make_pair(200, std::string("services list")));
  // Taken once: a second take finds nothing pending (999).
  EXPECT_EQ(Take(L"/a/b").first, 999);
  EXPECT_EQ(Take(L"/").first, 999);
  EXPECT_THAT(Targets(), ElementsAre("/", "/a/b"));
  for (const auto& request : service_.Requests())
    EXPECT_NE(request.Header("X-Quillbeacon-User").find("ann@example.com"), std::string::npos);
}

// While a root fetch is held in the service, a second PreFetch starts no new request. Take then
// waits for the running fetch rather than reporting nothing pending.
TEST_F(ServiceCacheTest, APreFetchInFlightIsNotStartedTwice) {
  Gate gate;
  std::atomic<int> arrived{0};
  service_.SetHandler([&](const Testing::RecordedRequest&) {
    ++arrived;
    gate.event.Sync();
    return Testing::FakeAnswer().WithBody("{}");
  });
  cache().PreFetch({});
  ASSERT_TRUE(Eventually([&] { return arrived == 1; }));
  cache().PreFetch({});
  // A taker of the running fetch waits for it.
  std::pair<std::int32_t, std::string> taken;
  // This Take blocks until the gate opens and the held root answers, so it runs on its own thread.
  std::thread taker([&] { taken = Take(L"/"); });
  gate.event.Set();
  taker.join();
  EXPECT_EQ(taken, std::make_pair(200, std::string("{}")));
  EXPECT_EQ(service_.Requests().size(), 1u);

  // Finished and not taken: a new call fetches anew.
  cache().PreFetch({});
  cache().PreFetch({});
  ASSERT_TRUE(Eventually([&] { return arrived == 2; }));
  cache().PreFetch({});
  EXPECT_EQ(Take(L"/").first, 200);
  // The PreFetch after the second root was seen may or may not start another fetch, depending on
  // whether that one had ended; hence a bound of three requests, not an exact count.
  EXPECT_LE(service_.Requests().size(), 3u);
}

// Take gives the root's HTTP status whatever its body. A body that is not JSON, lacks "user",
// holds a string for the service or an empty uri starts no follow-up. Five requests, one per case,
// show that none was sent.
TEST_F(ServiceCacheTest, FailedOrOddRootsNeitherFailNorHang) {
  struct Case {
    Testing::FakeAnswer answer;
    std::int32_t status;
  };
  const Case cases[] = {
      {Testing::FakeAnswer().WithBody("not json"), 200},
      {Testing::FakeAnswer().WithBody(R"({"no_user":1})"), 200},
      {Testing::FakeAnswer().WithBody(R"({"user":{"services":"a string"}})"), 200},
      {Testing::FakeAnswer().WithBody(R"({"user":{"services":{"uri":""}}})"), 200},
      {Testing::FakeAnswer().WithStatus(503), 503},
  };
  for (const Case& c : cases) {
    service_.QueueAnswer("/", c.answer);
    cache().PreFetch({L"services"});
    EXPECT_EQ(Take(L"/").first, c.status);
  }
  EXPECT_EQ(service_.Requests().size(), 5u);
}

// With nothing listening on the configured port, Take reports 900 instead of an HTTP status.
TEST_F(ServiceCacheTest, AServiceThatIsDownGivesItsTransportStatus) {
  Testing::ClosedPort closed;
  Testing::WriteFile(program_ / "service.ini",
                     "127.0.0.1 " + std::to_string(closed.port()) + " clear");
  // Replaced before cache() first builds the cache, so the cache reads the closed port.
  program_environment_ = Environment(std::make_shared<Configuration>(program_.path()));
  cache().PreFetch({L"services"});
  EXPECT_EQ(Take(L"/").first, 900);
}

// The follow-ups run side by side on the pool: one the service holds up does not hold up the
// next.
TEST_F(ServiceCacheTest, FollowUpsAreFetchedSideBySide) {
  Gate gate;
  // /s blocks in the handler while /p answers at once. Three requests (root plus both follow-ups)
  // can only be seen if /p was sent while /s was still held.
  service_.SetHandler([&](const Testing::RecordedRequest& request) {
    if (request.path == "/s")
      gate.event.Sync();
    return Testing::FakeAnswer().WithBody(
        request.path == "/"
            ? R"({"user":{"services":{"uri":"http://service.example/s"},"photos":{"uri":"http://service.example/p"}}})"
            : request.path);
  });
  cache().PreFetch({L"services", L"photos"});
  const bool side_by_side = Eventually([&] { return service_.Requests().size() == 3; });
  EXPECT_TRUE(side_by_side) << "the second follow-up waited for the first";
  if (side_by_side) {
    EXPECT_EQ(Take(L"/p"), std::make_pair(200, std::string("/p")));
  }
  gate.event.Set();
  // Also waits for the held fetch to end, before the gate goes.
  EXPECT_EQ(Take(L"/s"), std::make_pair(200, std::string("/s")));
}

// Five threads fetch: with six follow-ups held up by the service, five are in flight and the
// sixth waits for one of them to end.
TEST_F(ServiceCacheTest, FiveFollowUpsAreFetchedAtOnce) {
  Gate gate;
  std::atomic<int> held{0};
  // Builds {"user":{"n1":{"uri":".../f1"},...,"n6":{"uri":".../f6"}}}. Each /fN request then
  // blocks at the gate and answers with its own path.
  std::string root = R"({"user":{)";
  std::vector<std::wstring> names;
  for (int i = 1; i <= 6; ++i) {
    root += (i > 1 ? R"(,"n)" : R"("n)") + std::to_string(i) +
            R"(":{"uri":"http://service.example/f)" + std::to_string(i) + R"("})";
    names.push_back(L"n" + std::to_wstring(i));
  }
  root += "}}";
  service_.SetHandler([&](const Testing::RecordedRequest& request) {
    if (request.path == "/")
      return Testing::FakeAnswer().WithBody(root);
    ++held;
    gate.event.Sync();
    return Testing::FakeAnswer().WithBody(request.path);
  });
  cache().PreFetch(names);
  EXPECT_TRUE(Eventually([&] { return held == 5; }));
  // Waits a quiet period for a sixth arrival; seeing one would mean more than five fetches in
  // flight.
  EXPECT_FALSE(Eventually([&] { return held > 5; }, Testing::kQuietPeriod))
      << "more than five fetches at once";
  gate.event.Set();
  // Once released, all six answers can be taken, including the one that waited for a free thread.
  for (int i = 1; i <= 6; ++i)
    EXPECT_EQ(Take(L"/f" + std::to_wstring(i)), std::make_pair(200, "/f" + std::to_string(i)));
}

// The root is held in the service while the cache is destroyed on another thread. The destroyer
// must block, or already have returned, until the root ends. The two follow-ups the root names are
// never requested.
TEST_F(ServiceCacheTest, DestructionWaitsForFetchesInFlight) {
  Gate gate;
  std::atomic<int> arrived{0};
  service_.SetHandler([&](const Testing::RecordedRequest& request) {
    ++arrived;
    if (request.path == "/")
      gate.event.Sync();
    return Testing::FakeAnswer().WithBody(
        R"({"user":{"services":{"uri":"http://service.example/s"},"photos":{"uri":"http://service.example/p"}}})");
  });
  cache().PreFetch({L"services", L"photos"});
  ASSERT_TRUE(Eventually([&] { return arrived == 1; }));
  std::promise<pid_t> destroying;
  std::promise<void> destroyed;
  std::thread destroyer([&] {
    // Publishes its thread id so the test can ask whether that thread is blocked.
    destroying.set_value(Testing::ThisThreadId());
    cache_.reset();
    destroyed.set_value();
  });
  auto destroyer_id = destroying.get_future();
  auto done = destroyed.get_future();
  EXPECT_TRUE(Testing::ReadyWithin(destroyer_id));
  // The destructor waits for the fetch that runs, unless it has ended it itself already.
  const bool waiting = Testing::Blocked(destroyer_id.get());
  EXPECT_TRUE(waiting || done.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
  gate.event.Set();
  EXPECT_TRUE(Testing::ReadyWithin(done));
  Testing::Join(destroyer);
  // The root's answer names two follow-ups; neither was started once the cache was going.
  EXPECT_EQ(arrived, 1);
  EXPECT_EQ(service_.Requests().size(), 1u);
}

}  // namespace
}  // namespace Quillbeacon
