#include "Quillbeacon/UserData/WorkQueueTable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/ManualClock.h"
#include "Helpers/PowerCut.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Statement.h"

namespace Quillbeacon {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

struct Task {
  std::int64_t id;
  std::wstring bundle_guid;
  std::wstring command;
  std::wstring data;
  bool operator==(const Task&) const = default;
};

void PrintTo(const Task& task, std::ostream* out) {
  *out << task.id << " " << testing::PrintToString(task.bundle_guid) << " "
       << testing::PrintToString(task.command) << " " << testing::PrintToString(task.data);
}

struct BundleRow {
  std::wstring guid;
  std::int64_t photos;
  bool errors_null;
  std::int64_t errors;
  std::wstring message;
  bool operator==(const BundleRow&) const = default;
};

// A request as the page sends it to "/bundle/send".
json::Object BundleRequest(const std::wstring& guid, const std::vector<std::wstring>& photos,
                           double photo_count = 0, const std::wstring& message = L"Hello") {
  json::Object request;
  request[L"bundle_guid"] = guid;
  json::Array list;
  for (const auto& photo : photos) {
    json::Object element;
    element[L"photo_guid"] = photo;
    element[L"url"] = L"file:///photos/" + photo + L".jpg";
    list.Insert(element);
  }
  request[L"photos"] = list;
  json::Object summary;
  summary[L"photo_count"] = photo_count == 0 ? static_cast<double>(photos.size()) : photo_count;
  summary[L"summary_message"] = message;
  request[L"summary_data"] = summary;
  return request;
}

json::Object Data(const wchar_t* name, const std::wstring& value) {
  json::Object data;
  data[name] = value;
  return data;
}

// A database file in a temporary folder, open before anything uses it.
struct OpenDatabase {
  OpenDatabase() { server.Open((folder / "Quillbeacon.dat").wstring()); }
  Testing::TempFolder folder;
  Database::Server server;
};

class WorkQueueTableTest : public ::testing::Test {
 protected:
  std::vector<Task> Tasks() {
    Database::Connection connection(database_);
    Database::Query query(connection, L"SELECT id,bundle_guid,command,data FROM work ORDER BY id");
    std::vector<Task> tasks;
    while (query.Step()) {
      tasks.push_back({query.GetInt64(0), query.GetText(1), query.GetText(2), query.GetText(3)});
    }
    return tasks;
  }

  std::vector<BundleRow> Bundles() {
    Database::Connection connection(database_);
    Database::Query query(
        connection,
        L"SELECT guid, photos, errors IS NULL, errors, message FROM bundles ORDER BY rowid");
    std::vector<BundleRow> rows;
    while (query.Step()) {
      rows.push_back({query.GetText(0), query.GetInt64(1), query.GetInt(2) != 0, query.GetInt64(3),
                      query.GetText(4)});
    }
    return rows;
  }

  void InsertRawTask(const std::wstring& guid, const std::wstring& command,
                     const std::wstring& data = L"{}") {
    Database::Connection connection(database_);
    Database::Command insert(connection,
                             L"INSERT INTO work (bundle_guid,command,data) VALUES(?,?,?)");
    insert.BindText(1, guid);
    insert.BindText(2, command);
    insert.BindText(3, data);
    insert.Step();
  }

  // Takes and completes tasks as the uploader does, up to `limit` of them: a screen-size
  // upload queues the full-size one, a close queues the completion, the completion drops the
  // bundle's row. Returns what ran, as (bundle, command).
  std::vector<std::pair<std::wstring, std::wstring>> Work(int limit = 1000) {
    std::vector<std::pair<std::wstring, std::wstring>> ran;
    std::int64_t id = 0;
    std::wstring guid, command, data;
    while (limit-- > 0 && queue_.Next(id, guid, command, data)) {
      ran.emplace_back(guid, command);
      const json::Object parsed = json::Parse(data);
      if (command == WorkQueueTable::kUploadScaledPhoto)
        queue_.AddUploadPhoto(guid, parsed);
      if (command == WorkQueueTable::kCloseBundle)
        queue_.AddCompletedBundle(guid, parsed);
      if (command == WorkQueueTable::kCompletedBundle)
        queue_.DeleteBundle(guid);
      queue_.DeleteTask(id, guid, command, data);
    }
    return ran;
  }

  OpenDatabase open_;
  Database::Server& database_ = open_.server;
  WorkQueueTable queue_{database_};
};

TEST_F(WorkQueueTableTest, CreatesItsTablesOnce) {
  queue_.AddBundle(BundleRequest(L"{b1}", {L"p1"}));
  WorkQueueTable again(database_);  // a later session on the same file
  EXPECT_EQ(Tasks().size(), 3u);
  EXPECT_EQ(Bundles().size(), 1u);
}

TEST_F(WorkQueueTableTest, AddBundleQueuesRowCreationPhotosAndCloseInOrder) {
  struct Case {
    std::vector<std::wstring> photos;
  };
  const Case cases[] = {{{}}, {{L"p1"}}, {{L"p1", L"p2", L"p3"}}};
  int n = 0;
  for (const auto& c : cases) {
    const std::wstring guid = L"{bundle-" + std::to_wstring(++n) + L"}";
    SCOPED_TRACE(testing::PrintToString(guid));
    const std::size_t before = Tasks().size();
    const json::Object request = BundleRequest(guid, c.photos);
    queue_.AddBundle(request);
    const std::vector<Task> all = Tasks();
    const std::vector<Task> added(all.begin() + before, all.end());
    ASSERT_EQ(added.size(), c.photos.size() + 2);
    std::vector<std::wstring> expected = {json::ToString(request)};
    for (const auto& photo : c.photos)
      expected.push_back(L"{\"photo_guid\":\"" + photo + L"\"}");
    expected.push_back(L"{\"bundle_guid\":\"" + guid + L"\"}");
    for (std::size_t i = 0; i < added.size(); ++i) {
      EXPECT_EQ(added[i].id, added[0].id + static_cast<std::int64_t>(i));
      EXPECT_EQ(added[i].bundle_guid, guid);
      EXPECT_EQ(added[i].data, expected[i]);
      const wchar_t* command = i == 0                  ? WorkQueueTable::kCreateBundle
                               : i + 1 == added.size() ? WorkQueueTable::kCloseBundle
                                                       : WorkQueueTable::kUploadScaledPhoto;
      EXPECT_EQ(added[i].command, command);
    }
    EXPECT_EQ(Bundles().back(),
              (BundleRow{guid, static_cast<std::int64_t>(c.photos.size()), false, 0, L"Hello"}));
  }
}

TEST_F(WorkQueueTableTest, CreateDataIsTheWholeRequestOnOneLine) {
  const json::Object request = json::Parse(
      std::wstring(L"{\"bundle_guid\":\"{b}\",\"plugin\":\"Outlook\",\"photos\":[{\"photo_guid\":7,"
                   L"\"url\":\"u\"}],\n\"summary_data\":{\"summary_message\":\"Line\\none\","
                   L"\"photo_count\":1}}"));
  queue_.AddBundle(request);
  const auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].data,
            L"{\"bundle_guid\":\"{b}\",\"plugin\":\"Outlook\",\"photos\":[{\"photo_guid\":7,"
            L"\"url\":\"u\"}],\"summary_data\":{\"summary_message\":\"Line\\none\","
            L"\"photo_count\":1}}");
  EXPECT_EQ(tasks[1].data, L"{\"photo_guid\":7}");  // a number stays a number
  EXPECT_EQ(Bundles()[0].message, L"Line\none");
}

TEST_F(WorkQueueTableTest, PhotoCountIsTruncatedTowardZero) {
  const std::pair<double, std::int64_t> cases[] = {
      {3.9, 3}, {-2.5, -2}, {0.5, 0}, {20, 20}, {1e12, 2147483647}, {-1e12, -2147483648LL}};
  int n = 0;
  for (const auto& [count, stored] : cases) {
    SCOPED_TRACE(count);
    queue_.AddBundle(BundleRequest(L"{b" + std::to_wstring(++n) + L"}", {}, count));
    EXPECT_EQ(Bundles().back().photos, stored);
  }
}

TEST_F(WorkQueueTableTest, ABadRequestLeavesTheTablesAsTheyWere) {
  queue_.AddBundle(BundleRequest(L"{kept}", {L"k1"}));
  const auto tasks_before = Tasks();
  const auto bundles_before = Bundles();

  auto without_second_guid = BundleRequest(L"{bad}", {L"p1", L"p2"});
  {
    json::Array photos;
    photos.Insert(Data(L"photo_guid", L"p1"));
    photos.Insert(Data(L"url", L"u2"));
    without_second_guid[L"photos"] = photos;
  }
  auto summary_not_object = BundleRequest(L"{bad}", {L"p1"});
  summary_not_object[L"summary_data"] = L"text";
  auto count_not_number = BundleRequest(L"{bad}", {L"p1"});
  count_not_number[L"summary_data"][L"photo_count"] = L"3";
  auto photos_not_array = BundleRequest(L"{bad}", {L"p1"});
  photos_not_array[L"photos"] = 4;
  auto element_not_object = BundleRequest(L"{bad}", {L"p1"});
  {
    json::Array photos;
    photos.Insert(Data(L"photo_guid", L"p1"));
    photos.Insert(json::Value(L"p2"));
    element_not_object[L"photos"] = photos;
  }
  auto missing_guid = BundleRequest(L"{bad}", {L"p1"});
  missing_guid.Erase(L"bundle_guid");

  const std::pair<json::Object, std::string> cases[] = {
      {without_second_guid, "Object member not found: photo_guid"},
      {summary_not_object, "Bad cast"},
      {count_not_number, "Bad cast"},
      {photos_not_array, "Bad cast"},
      {element_not_object, "Bad cast"},
      {missing_guid, "Object member not found: bundle_guid"},
  };
  for (const auto& [request, error] : cases) {
    SCOPED_TRACE(error);
    try {
      queue_.AddBundle(request);
      ADD_FAILURE() << "no exception";
    } catch (const json::Exception& exception) {
      EXPECT_EQ(exception.what(), error);
    }
    EXPECT_EQ(Tasks(), tasks_before);
    EXPECT_EQ(Bundles(), bundles_before);
  }
  // The failures left no transaction open.
  queue_.AddBundle(BundleRequest(L"{next}", {}));
  EXPECT_EQ(Bundles().size(), 2u);
}

TEST_F(WorkQueueTableTest, ASecondBundleWithTheSameGuidIsRefused) {
  EXPECT_TRUE(queue_.AddBundle(BundleRequest(L"{same}", {L"p1"})));
  const auto tasks_before = Tasks();
  EXPECT_FALSE(queue_.AddBundle(BundleRequest(L"{same}", {L"p2", L"p3"})));
  EXPECT_EQ(Tasks(), tasks_before);
  json::Array bundles;
  queue_.GetBundles(bundles);
  EXPECT_EQ(bundles.Size(), 1u);
}

TEST_F(WorkQueueTableTest, NextGivesVisibleWorkFirstThenTheRestOldestFirst) {
  InsertRawTask(L"{a}", L"upload_photo");
  InsertRawTask(L"{a}", L"completed_bundle");
  InsertRawTask(L"{a}", L"cancel_bundle");
  InsertRawTask(L"{b}", L"create_bundle", L"{\"x\":1}");
  std::int64_t id = 0;
  std::wstring guid, command, data;
  ASSERT_TRUE(queue_.Next(id, guid, command, data));
  EXPECT_EQ(id, 4);
  EXPECT_EQ(guid, L"{b}");
  EXPECT_EQ(command, L"create_bundle");
  EXPECT_EQ(data, L"{\"x\":1}");
  queue_.DeleteTask(id, guid, command, data);
  ASSERT_TRUE(queue_.Next(id, guid, command, data));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(command, L"upload_photo");
}

TEST_F(WorkQueueTableTest, NextOnAnEmptyQueueLeavesTheOutValues) {
  std::int64_t id = 42;
  std::wstring guid = L"g", command = L"c", data = L"d";
  EXPECT_FALSE(queue_.Next(id, guid, command, data));
  EXPECT_EQ(std::tie(id, guid, command, data),
            std::make_tuple(std::int64_t{42}, std::wstring(L"g"), std::wstring(L"c"),
                            std::wstring(L"d")));
}

TEST_F(WorkQueueTableTest, NextHandsOutUnknownCommands) {
  InsertRawTask(L"{a}", L"defragment");
  std::int64_t id = 0;
  std::wstring guid, command, data;
  ASSERT_TRUE(queue_.Next(id, guid, command, data));
  EXPECT_EQ(command, L"defragment");
}

TEST_F(WorkQueueTableTest, EveryBundleIsSharedBeforeAnyOriginalIsSent) {
  queue_.AddBundle(BundleRequest(L"A", {L"a1", L"a2"}));
  queue_.AddBundle(BundleRequest(L"B", {L"b1"}));
  EXPECT_THAT(Work(5), ElementsAre(Pair(L"A", L"create_bundle"), Pair(L"A", L"upload_scaled_photo"),
                                   Pair(L"A", L"upload_scaled_photo"), Pair(L"A", L"close_bundle"),
                                   Pair(L"B", L"create_bundle")));
  // A bundle sent now still goes before the originals already waiting.
  queue_.AddBundle(BundleRequest(L"C", {}));
  EXPECT_THAT(Work(),
              ElementsAre(Pair(L"B", L"upload_scaled_photo"), Pair(L"B", L"close_bundle"),
                          Pair(L"C", L"create_bundle"), Pair(L"C", L"close_bundle"),
                          Pair(L"A", L"upload_photo"), Pair(L"A", L"upload_photo"),
                          Pair(L"A", L"completed_bundle"), Pair(L"B", L"upload_photo"),
                          Pair(L"B", L"completed_bundle"), Pair(L"C", L"completed_bundle")));
  EXPECT_TRUE(Tasks().empty());
  EXPECT_TRUE(Bundles().empty());
}

TEST_F(WorkQueueTableTest, CountsPendingUploads) {
  EXPECT_EQ(queue_.CountScaledUploads(), 0);
  EXPECT_EQ(queue_.CountOriginalUploads(), 0);
  EXPECT_EQ(queue_.CountPendingPhotos(L"A"), 0);
  queue_.AddBundle(BundleRequest(L"A", {L"a1", L"a2", L"a3"}));
  queue_.AddBundle(BundleRequest(L"B", {L"b1"}));
  Work(3);  // A's creation and two screen-size copies
  EXPECT_EQ(queue_.CountPendingPhotos(L"A"), 1);
  EXPECT_EQ(queue_.CountPendingPhotos(L"B"), 1);
  EXPECT_EQ(queue_.CountScaledUploads(), 2);
  EXPECT_EQ(queue_.CountOriginalUploads(), 2);
}

TEST_F(WorkQueueTableTest, CountsFollowEveryWayTasksComeAndGo) {
  queue_.AddBundle(BundleRequest(L"A", {L"a1", L"a2"}));
  queue_.AddBundle(BundleRequest(L"B", {L"b1", L"b2", L"b3"}));
  // A failed bundle rolls its tasks back, and the counts with them.
  json::Object broken = BundleRequest(L"C", {L"c1"});
  {
    json::Array photos;
    photos.Insert(Data(L"photo_guid", L"c1"));
    photos.Insert(Data(L"url", L"u2"));
    broken[L"photos"] = photos;
  }
  EXPECT_THROW(queue_.AddBundle(broken), std::exception);
  EXPECT_EQ(queue_.CountScaledUploads(), 5);
  Work(3);  // A's creation and both screen-size copies
  EXPECT_EQ(queue_.CountScaledUploads(), 3);
  EXPECT_EQ(queue_.CountOriginalUploads(), 2);
  InsertRawTask(L"D", L"upload_photo", L"{\"photo_guid\":\"d1\"}");
  EXPECT_EQ(queue_.CountOriginalUploads(), 3);
  // B's creation has not been handed out: cancelling drops all of its tasks.
  queue_.AddCancelBundle(json::Parse(std::wstring(L"{\"bundle_guid\":\"B\"}")));
  EXPECT_EQ(queue_.CountScaledUploads(), 0);
  {
    Database::Connection connection(database_);
    connection.Execute(L"UPDATE work SET command='upload_scaled_photo' WHERE bundle_guid='D'");
  }
  EXPECT_EQ(queue_.CountScaledUploads(), 1);
  EXPECT_EQ(queue_.CountOriginalUploads(), 2);
  Work();  // D's screen-size copy queues its original, which runs too
  EXPECT_EQ(queue_.CountScaledUploads(), 0);
  EXPECT_EQ(queue_.CountOriginalUploads(), 0);
}

TEST(WorkQueueTableOpenTest, CountsAQueueLeftByAnEarlierVersion) {
  OpenDatabase open;
  {
    Database::Connection connection(open.server);
    connection.Execute(
        L"CREATE TABLE work (id INTEGER PRIMARY KEY, bundle_guid TEXT, command TEXT, data TEXT)");
    connection.Execute(
        L"INSERT INTO work (bundle_guid,command,data) VALUES ('A','upload_scaled_photo','{}'), "
        L"('A','upload_scaled_photo','{}'), ('A','upload_photo','{}'), ('A','close_bundle','{}')");
  }
  WorkQueueTable queue(open.server);
  EXPECT_EQ(queue.CountScaledUploads(), 2);
  EXPECT_EQ(queue.CountOriginalUploads(), 1);
  WorkQueueTable again(open.server);  // counted once, not twice
  EXPECT_EQ(again.CountScaledUploads(), 2);
}

TEST(WorkQueueTableOpenTest, DropsTheIndexesThatDuplicateTheBundleIndex) {
  OpenDatabase open;
  {
    Database::Connection connection(open.server);
    connection.Execute(
        L"CREATE TABLE work (id INTEGER PRIMARY KEY, bundle_guid TEXT, command TEXT, data TEXT)");
    connection.Execute(
        L"CREATE INDEX work_scaled ON work (bundle_guid, command) WHERE "
        L"command='upload_scaled_photo'");
    connection.Execute(
        L"CREATE INDEX work_originals ON work (bundle_guid, command) WHERE "
        L"command='upload_photo'");
    connection.Execute(
        L"INSERT INTO work (bundle_guid,command,data) VALUES ('A','upload_scaled_photo','{}')");
  }
  WorkQueueTable queue(open.server);
  Database::Connection connection(open.server);
  Database::Query indexes(
      connection,
      L"SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='work' ORDER "
      L"BY name");
  std::vector<std::wstring> names;
  while (indexes.Step())
    names.push_back(indexes.GetText(0));
  EXPECT_THAT(names, ElementsAre(L"work_bundle", L"work_visible"));
  EXPECT_EQ(queue.CountPendingPhotos(L"A"), 1);
}

// A loss of power between the uploader's commits: every bundle sent is still queued, and the
// tasks finished since the last synced commit, and only those, are handed out again.
TEST(WorkQueueTablePowerCutTest, BringsBackOnlyTheTasksFinishedSinceTheLastSync) {
  using namespace std::chrono_literals;
  Testing::ManualClock clock;
  Testing::PowerCut power;
  Testing::TempFolder folder;
  const std::wstring path = (folder / "Quillbeacon.dat").wstring();
  auto server = std::make_unique<Database::Server>();
  server->Open(path);
  auto queue = std::make_unique<WorkQueueTable>(*server);
  // Ends the next task as the uploader does: a screen-size upload of a large photo queues its
  // original, a close its completion.
  const auto finish_next = [&](bool large_photo) {
    std::int64_t id = 0;
    std::wstring guid, command, data;
    ASSERT_TRUE(queue->Next(id, guid, command, data));
    const json::Object parsed = json::Parse(data);
    if (command == WorkQueueTable::kUploadScaledPhoto && large_photo) {
      queue->DeleteTaskAndQueue(id, guid, command, data, WorkQueueTable::kUploadPhoto, parsed);
    } else if (command == WorkQueueTable::kCloseBundle) {
      queue->DeleteTaskAndQueue(id, guid, command, data, WorkQueueTable::kCompletedBundle, parsed);
    } else {
      queue->DeleteTask(id, guid, command, data);
    }
  };
  const auto queued = [](Database::Server& database) {
    std::vector<std::pair<std::wstring, std::wstring>> tasks;
    Database::Connection connection(database);
    Database::Query query(connection, L"SELECT bundle_guid,command FROM work ORDER BY id");
    while (query.Step())
      tasks.emplace_back(query.GetText(0), query.GetText(1));
    return tasks;
  };

  ASSERT_TRUE(queue->AddBundle(BundleRequest(L"{A}", {L"p1"})));
  finish_next(false);  // A's creation: the first end opens the window with a sync
  clock.Advance(20ms);
  finish_next(true);   // p1 at screen size: synced, the window's time is up
  finish_next(false);  // A's close: left to the next sync
  // A bundle sent is synced before the send returns, and so is everything before it.
  ASSERT_TRUE(queue->AddBundle(BundleRequest(L"{B}", {L"p2"})));
  finish_next(false);  // B's creation
  finish_next(false);  // p2, small: sent once
  clock.Advance(5ms);

  power.Cut();
  queue.reset();
  server.reset();
  power.Restore();
  server = std::make_unique<Database::Server>();
  server->Open(path);
  queue = std::make_unique<WorkQueueTable>(*server);
  EXPECT_THAT(queued(*server), ElementsAre(Pair(L"{A}", WorkQueueTable::kUploadPhoto),
                                           Pair(L"{A}", WorkQueueTable::kCompletedBundle),
                                           Pair(L"{B}", WorkQueueTable::kCreateBundle),
                                           Pair(L"{B}", WorkQueueTable::kUploadScaledPhoto),
                                           Pair(L"{B}", WorkQueueTable::kCloseBundle)));
  json::Array bundles;
  queue->GetBundles(bundles);
  EXPECT_EQ(bundles.Size(), 2u);
}

TEST_F(WorkQueueTableTest, AnEmptiedQueueGivesItsSpaceBack) {
  const auto bytes = [&] {
    std::uintmax_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
      std::error_code ignored;
      const auto size =
          std::filesystem::file_size((open_.folder / "Quillbeacon.dat").string() + suffix, ignored);
      total += ignored ? 0 : size;
    }
    return total;
  };
  const std::wstring photo(2000, L'p');  // a few rows to a page, so the queue spans many
  // Twice: the first time converts the file, the second reclaims incrementally.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::uintmax_t empty = bytes();
    for (int i = 0; i < 20; ++i) {
      const std::wstring guid = std::to_wstring(round) + L"-" + std::to_wstring(i);
      queue_.AddBundle(BundleRequest(guid, std::vector<std::wstring>(10, photo + guid)));
    }
    const std::uintmax_t full = bytes();
    ASSERT_GT(full, empty + 500000);
    Work(100000);
    ASSERT_TRUE(Tasks().empty());
    EXPECT_LT(bytes(), empty + 100000);
  }
}

TEST_F(WorkQueueTableTest, SummariesCountRemainingPhotosDownToZero) {
  queue_.AddBundle(BundleRequest(L"A", {L"a1", L"a2"}, 2, L"Summer"));
  queue_.AddBundle(BundleRequest(L"B", {L"b1"}, 1, L"Winter"));
  auto remaining = [this](const std::wstring& guid) {
    json::Object bundle;
    queue_.GetBundle(guid, bundle);
    return bundle;
  };
  EXPECT_EQ(json::ToString(remaining(L"A")),
            L"{\"bundle_guid\":\"A\",\"photos\":2,\"photos_remaining\":2,\"errors\":0,"
            L"\"message\":\"Summer\"}");
  Work(3);
  queue_.AddBundleError(L"A");
  queue_.AddBundleError(L"A");
  EXPECT_EQ(json::ToString(remaining(L"A")),
            L"{\"bundle_guid\":\"A\",\"photos\":2,\"photos_remaining\":0,\"errors\":2,"
            L"\"message\":\"Summer\"}");
  json::Array bundles;
  queue_.GetBundles(bundles);
  ASSERT_EQ(bundles.Size(), 2u);
  json::Object b = bundles[1].AsObject();
  EXPECT_EQ(b[L"bundle_guid"].AsString(), L"B");
  EXPECT_EQ(b[L"photos_remaining"].AsNumber(), 1);
}

TEST_F(WorkQueueTableTest, UnknownBundlesChangeNothing) {
  queue_.AddBundle(BundleRequest(L"A", {L"a1"}));
  const auto before = Bundles();
  queue_.AddBundleError(L"nobody");
  queue_.DeleteBundle(L"nobody");
  EXPECT_EQ(Bundles(), before);
  json::Object bundle;
  bundle[L"kept"] = 1;
  queue_.GetBundle(L"nobody", bundle);
  EXPECT_EQ(json::ToString(bundle), L"{\"kept\":1}");
  json::Array none;
  WorkQueueTable(database_).GetBundles(none);
  EXPECT_EQ(none.Size(), 1u);
}

// A completion leaves the queue with its bundle's row, both or neither.
TEST_F(WorkQueueTableTest, ACompletionEndsWithItsBundlesRow) {
  queue_.AddBundle(BundleRequest(L"{\u00e9t\u00e9}", {}));
  queue_.AddBundle(BundleRequest(L"{other}", {}));
  queue_.AddCompletedBundle(L"{\u00e9t\u00e9}", Data(L"bundle_guid", L"{\u00e9t\u00e9}"));
  const Task completion = Tasks().back();
  ASSERT_EQ(completion.command, L"completed_bundle");
  queue_.DeleteTaskAndBundle(completion.id, completion.bundle_guid, completion.command,
                             completion.data);
  EXPECT_EQ(Tasks().size(), 4u);
  ASSERT_EQ(Bundles().size(), 1u);
  EXPECT_EQ(Bundles()[0].guid, L"{other}");
}

// The row that the schema upgrade writes for tasks queued before bundles were tracked.
TEST_F(WorkQueueTableTest, UpgradeRowReadsZeroErrorsAndCountsItsPhotos) {
  const std::wstring null_guid = L"{00000000-0000-0000-0000-000000000000}";
  for (int i = 0; i < 3; ++i)
    InsertRawTask(null_guid, L"upload_scaled_photo");
  {
    Database::Connection connection(database_);
    Database::Command insert(connection,
                             L"INSERT INTO bundles (guid,photos,message) VALUES (?,?,?)");
    insert.BindText(1, null_guid);
    insert.BindInt(2, 3);
    insert.BindText(3, L"in previous sets");
    insert.Step();
  }
  queue_.AddBundleError(null_guid);
  EXPECT_TRUE(Bundles()[0].errors_null);  // NULL+1 stays NULL
  json::Array bundles;
  queue_.GetBundles(bundles);
  ASSERT_EQ(bundles.Size(), 1u);
  EXPECT_EQ(json::ToString(bundles), L"[{\"bundle_guid\":\"" + null_guid +
                                         L"\",\"photos\":3,\"photos_remaining\":3,\"errors\":0,"
                                         L"\"message\":\"in previous sets\"}]");
  // A page cannot queue a second bundle under the null guid.
  EXPECT_FALSE(queue_.AddBundle(BundleRequest(null_guid, {})));
}

TEST_F(WorkQueueTableTest, CancelDropsTheBundlesPendingWorkAndGoesFirst) {
  queue_.AddBundle(BundleRequest(L"A", {L"a1", L"a2", L"a3"}));
  queue_.AddBundle(BundleRequest(L"B", {L"b1"}));
  Work(2);  // A created on the service, a1 sent as screen size: its original waits
  json::Object cancel;
  cancel[L"bundle_guid"] = L"A";
  cancel[L"reason"] = L"user";
  queue_.AddCancelBundle(cancel);

  std::vector<std::pair<std::wstring, std::wstring>> left;
  for (const auto& task : Tasks())
    left.emplace_back(task.bundle_guid, task.command);
  EXPECT_THAT(left, ElementsAre(Pair(L"B", L"create_bundle"), Pair(L"B", L"upload_scaled_photo"),
                                Pair(L"B", L"close_bundle"), Pair(L"A", L"cancel_bundle"),
                                Pair(L"A", L"completed_bundle")));
  const auto tasks = Tasks();
  EXPECT_EQ(tasks[3].data, L"{\"bundle_guid\":\"A\",\"reason\":\"user\"}");
  EXPECT_EQ(tasks[4].data, L"{\"bundle_guid\":\"A\"}");

  EXPECT_THAT(Work(), ElementsAre(Pair(L"B", L"create_bundle"), Pair(L"B", L"upload_scaled_photo"),
                                  Pair(L"B", L"close_bundle"), Pair(L"A", L"cancel_bundle"),
                                  Pair(L"A", L"completed_bundle"), Pair(L"B", L"upload_photo"),
                                  Pair(L"B", L"completed_bundle")));
  EXPECT_TRUE(Bundles().empty());
}

TEST_F(WorkQueueTableTest, CancelAfterTheCloseDropsTheOriginals) {
  queue_.AddBundle(BundleRequest(L"A", {L"a1", L"a2"}));
  Work(4);  // shared: two originals and the completion wait
  queue_.AddCancelBundle(json::Parse(std::wstring(L"{\"bundle_guid\":\"A\"}")));
  std::vector<std::wstring> left;
  for (const auto& task : Tasks())
    left.push_back(task.command);
  EXPECT_THAT(left, ElementsAre(L"completed_bundle", L"cancel_bundle"));
}

TEST_F(WorkQueueTableTest, TheStepRunningAtTheCancelQueuesNoOriginal) {
  queue_.AddBundle(BundleRequest(L"A", {L"a1"}));
  std::int64_t id = 0;
  std::wstring guid, command, data;
  queue_.Next(id, guid, command, data);
  queue_.DeleteTask(id, guid, command, data);
  ASSERT_TRUE(queue_.Next(id, guid, command, data));
  ASSERT_EQ(command, L"upload_scaled_photo");
  // The page cancels while the screen-size copy is being sent.
  queue_.AddCancelBundle(json::Parse(std::wstring(L"{\"bundle_guid\":\"A\"}")));
  queue_.AddUploadPhoto(L"A", json::Parse(data));
  queue_.DeleteTask(id, guid, command, data);
  EXPECT_EQ(queue_.CountOriginalUploads(), 0);
  // Other bundles still get theirs.
  queue_.AddUploadPhoto(L"B", Data(L"photo_guid", L"b1"));
  EXPECT_EQ(queue_.CountOriginalUploads(), 1);
}

TEST_F(WorkQueueTableTest, ACancelBeforeTheCreationWasHandedOutLeavesNothingOfTheBundle) {
  queue_.AddBundle(BundleRequest(L"B", {L"b1"}));
  queue_.AddBundle(BundleRequest(L"A", {L"a1", L"a2"}));
  std::int64_t id = 0;
  std::wstring guid, command, data;
  ASSERT_TRUE(queue_.Next(id, guid, command, data));  // B's creation is being sent
  queue_.AddCancelBundle(json::Parse(std::wstring(L"{\"bundle_guid\":\"A\"}")));
  std::vector<std::wstring> left;
  for (const auto& task : Tasks())
    left.push_back(task.bundle_guid + L" " + task.command);
  EXPECT_THAT(left, ElementsAre(L"B create_bundle", L"B upload_scaled_photo", L"B close_bundle"));
  ASSERT_EQ(Bundles().size(), 1u);
  EXPECT_EQ(Bundles()[0].guid, L"B");
}

TEST_F(WorkQueueTableTest, ACancelWhileTheCreationIsSentCancelsAfterIt) {
  queue_.AddBundle(BundleRequest(L"A", {L"a1"}));
  std::int64_t id = 0;
  std::wstring guid, command, data;
  ASSERT_TRUE(queue_.Next(id, guid, command, data));
  queue_.AddCancelBundle(json::Parse(std::wstring(L"{\"bundle_guid\":\"A\"}")));
  queue_.DeleteTask(id, guid, command, data);  // the creation went through
  EXPECT_THAT(Work(), ElementsAre(Pair(L"A", L"cancel_bundle"), Pair(L"A", L"completed_bundle")));
  EXPECT_TRUE(Bundles().empty());
}

// The close queues its completion before it sends the close request; a cancel meanwhile must
// not queue a second one, whichever comes first.
TEST_F(WorkQueueTableTest, ACancelDuringTheCloseLeavesOneCompletion) {
  for (const bool cancel_first : {false, true}) {
    SCOPED_TRACE(cancel_first);
    const std::wstring bundle = cancel_first ? L"B" : L"A";
    queue_.AddBundle(BundleRequest(bundle, {L"p1"}));
    Work(2);  // created, its photo sent
    std::int64_t id = 0;
    std::wstring guid, command, data;
    ASSERT_TRUE(queue_.Next(id, guid, command, data));
    ASSERT_EQ(command, L"close_bundle");
    const json::Object cancel = json::Parse(L"{\"bundle_guid\":\"" + bundle + L"\"}");
    if (cancel_first)
      queue_.AddCancelBundle(cancel);
    queue_.AddCompletedBundle(guid, json::Parse(data));
    if (!cancel_first)
      queue_.AddCancelBundle(cancel);
    queue_.DeleteTask(id, guid, command, data);
    std::vector<std::wstring> left;
    for (const auto& task : Tasks())
      left.push_back(task.command);
    EXPECT_THAT(left, ::testing::UnorderedElementsAre(L"completed_bundle", L"cancel_bundle"));
    Work();
    EXPECT_TRUE(Bundles().empty());
  }
}

// Ids are not AUTOINCREMENT: a cancel that drops the task being worked on can hand its id to
// a task it queues, which deleting the finished task must leave alone.
TEST_F(WorkQueueTableTest, DeletingAFinishedTaskLeavesANewerOneWithItsId) {
  queue_.AddBundle(BundleRequest(L"A", {L"a1"}));
  Work(1);
  std::int64_t id = 0;
  std::wstring guid, command, data;
  ASSERT_TRUE(queue_.Next(id, guid, command, data));
  ASSERT_EQ(command, L"upload_scaled_photo");
  queue_.AddCancelBundle(json::Parse(std::wstring(L"{\"bundle_guid\":\"A\"}")));
  ASSERT_THAT(Tasks(), ::testing::Contains(::testing::Field(&Task::id, id)));  // reused
  queue_.DeleteTask(id, guid, command, data);
  std::vector<std::wstring> left;
  for (const auto& task : Tasks())
    left.push_back(task.command);
  EXPECT_THAT(left, ElementsAre(L"cancel_bundle", L"completed_bundle"));
}

// Rows from before the bundle column, or written by hand, still leave the queue when done.
TEST_F(WorkQueueTableTest, ATaskWithNullOrBlobColumnsIsDeletedWhenDone) {
  {
    Database::Connection connection(database_);
    connection.Execute(
        L"INSERT INTO work (bundle_guid,command,data) VALUES(NULL,'upload_photo','{}')");
    connection.Execute(L"INSERT INTO work (bundle_guid,command,data) VALUES(X'41','x',X'7B7D')");
  }
  EXPECT_THAT(Work(), ElementsAre(Pair(L"", L"upload_photo"), Pair(L"A", L"x")));
  EXPECT_TRUE(Tasks().empty());
}

TEST_F(WorkQueueTableTest, CancelOfAnUnknownBundleOnlyQueuesTheCancel) {
  queue_.AddCancelBundle(json::Parse(std::wstring(L"{\"bundle_guid\":\"X\"}")));
  const auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].command, L"cancel_bundle");
  EXPECT_THROW(queue_.AddCancelBundle(json::Object()), json::Exception);
  EXPECT_EQ(Tasks().size(), 1u);
}

TEST_F(WorkQueueTableTest, FollowUpTasksHoldOnlyTheirKey) {
  json::Object data;
  data[L"photo_guid"] = 12;
  data[L"bundle_guid"] = L"A";
  data[L"type"] = L"screen";
  queue_.AddUploadPhoto(L"A", data);
  queue_.AddCompletedBundle(L"A", data);
  const auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0], (Task{1, L"A", L"upload_photo", L"{\"photo_guid\":12}"}));
  EXPECT_EQ(tasks[1], (Task{2, L"A", L"completed_bundle", L"{\"bundle_guid\":\"A\"}"}));
  EXPECT_THROW(queue_.AddUploadPhoto(L"A", json::Object()), json::Exception);
}

// Each statement prepared on the file, by its SQL: how often it ran and how often SQLite
// compiled it again since the last reset. With `reset` the recompile counts start again at 0.
struct StatementUse {
  int runs = 0;
  int recompiles = 0;
};
std::map<std::string, StatementUse> StatementUses(Database::Server& server, bool reset = false) {
  Database::Connection connection(server);
  std::map<std::string, StatementUse> uses;
  for (sqlite3_stmt* statement = sqlite3_next_stmt(connection.handle(), nullptr);
       statement != nullptr; statement = sqlite3_next_stmt(connection.handle(), statement)) {
    StatementUse& use = uses[sqlite3_sql(statement)];
    use.runs += sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_RUN, 0);
    use.recompiles += sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_REPREPARE, reset ? 1 : 0);
  }
  return uses;
}

// A long backlog must not make each step read the whole queue: every lookup of the uploader
// and the pages is answered from an index. Each case is a statement the queue runs, as it runs
// it (SQLite picks a partial index only for a condition that matches the index's own).
TEST_F(WorkQueueTableTest, LookupsUseAnIndex) {
  struct Case {
    const wchar_t* sql;
    std::vector<std::wstring> values;
  };
  const std::wstring s = WorkQueueTable::kUploadScaledPhoto;
  const Case cases[] = {
      {L"SELECT id,bundle_guid,command,data FROM work WHERE command='create_bundle' OR "
       L"command='upload_scaled_photo' OR command='close_bundle' ORDER BY id LIMIT 1",
       {}},
      {L"SELECT COUNT(bundle_guid) FROM work WHERE bundle_guid=? AND command='cancel_bundle'",
       {L"A"}},
      {L"SELECT tasks FROM work_counts WHERE command=?", {s}},
      {L"SELECT guid, photos, (SELECT COUNT(bundle_guid) FROM work WHERE "
       L"work.bundle_guid=bundles.guid AND command='upload_scaled_photo'), errors, message FROM "
       L"bundles",
       {}},
      {L"DELETE FROM work WHERE bundle_guid=? AND (command='upload_scaled_photo' OR "
       L"command='close_bundle' OR command='upload_photo')",
       {L"A"}},
      {L"DELETE FROM work WHERE id=? AND COALESCE(CAST(bundle_guid AS TEXT),'')=? AND "
       L"COALESCE(CAST(command AS TEXT),'')=? AND COALESCE(CAST(data AS TEXT),'')=?",
       {L"1", L"A", s, L"{}"}},
  };
  // The statements the queue runs: creation, a screen-size upload with its follow-up, the
  // counts, the summaries and a cancel after the creation.
  queue_.AddBundle(BundleRequest(L"A", {L"a1", L"a2"}));
  Work(2);
  queue_.CountScaledUploads();
  json::Array summaries;
  queue_.GetBundles(summaries);
  queue_.AddCancelBundle(Data(L"bundle_guid", L"A"));
  const auto run = StatementUses(database_);
  Database::Connection connection(database_);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.sql)));
    EXPECT_TRUE(run.contains(ToUtf8(c.sql)));
    Database::Query plan(connection, std::wstring(L"EXPLAIN QUERY PLAN ") + c.sql);
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      plan.BindText(static_cast<int>(i + 1), c.values[i]);
    }
    std::wstring steps;
    while (plan.Step())
      steps += plan.GetText(3) + L"; ";
    EXPECT_EQ(steps.find(L"SCAN work;"), std::wstring::npos) << testing::PrintToString(steps);
    EXPECT_EQ(steps.find(L"TEMP B-TREE"), std::wstring::npos) << testing::PrintToString(steps);
  }
}

// The kept statements of the queue stay compiled however often they run: none may depend on a
// bound value for its plan, or SQLite compiles it again at every use.
TEST_F(WorkQueueTableTest, KeptStatementsAreCompiledOnlyOnce) {
  // Bundles through every operation the pages and the uploader use: one sent and completed,
  // one cancelled while its creation is sent, one cancelled before it.
  const auto round = [&](const std::wstring& sent, const std::wstring& cancelled,
                         const std::wstring& dropped) {
    for (const auto& bundle : {sent, cancelled, dropped})
      ASSERT_TRUE(queue_.AddBundle(BundleRequest(bundle, {bundle + L" photo"})));
    queue_.AddCancelBundle(Data(L"bundle_guid", dropped));
    std::int64_t id = 0;
    std::wstring guid, command, data;
    for (int step = 0; step < 20 && queue_.Next(id, guid, command, data); ++step) {
      json::Array summaries;
      queue_.GetBundles(summaries);
      json::Object summary;
      queue_.GetBundle(guid, summary);
      queue_.CountPendingPhotos(guid);
      queue_.CountScaledUploads();
      queue_.CountOriginalUploads();
      const json::Object parsed = json::Parse(data);
      if (command == WorkQueueTable::kCreateBundle && guid == cancelled)
        queue_.AddCancelBundle(Data(L"bundle_guid", cancelled));
      if (command == WorkQueueTable::kUploadScaledPhoto) {
        queue_.DeleteTaskAndQueue(id, guid, command, data, WorkQueueTable::kUploadPhoto, parsed);
      } else if (command == WorkQueueTable::kCloseBundle) {
        queue_.AddBundleError(guid);
        queue_.DeleteTaskAndQueue(id, guid, command, data, WorkQueueTable::kCompletedBundle,
                                  Data(L"bundle_guid", guid));
      } else if (command == WorkQueueTable::kCompletedBundle) {
        queue_.DeleteTaskAndBundle(id, guid, command, data);
      } else {
        queue_.DeleteTask(id, guid, command, data);
      }
    }
    ASSERT_TRUE(Tasks().empty());
    ASSERT_TRUE(Bundles().empty());
  };
  // The first emptying converts the file (a change of its schema, after which every statement
  // is compiled once more); from then on nothing may need compiling again.
  for (int i = 0; i < 2; ++i)
    round(L"warm " + std::to_wstring(i), L"cold " + std::to_wstring(i),
          L"gone " + std::to_wstring(i));
  StatementUses(database_, /*reset=*/true);
  constexpr int kRounds = 50;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const std::wstring n = std::to_wstring(i);
    round(L"\u00e9t\u00e9 " + n, L"\u5199\u771f " + n, L"Ferien 'am See' " + n);
  }

  std::map<std::string, int> recompiled;
  int kept_and_reused = 0;
  for (const auto& [sql, use] : StatementUses(database_)) {
    // A PRAGMA does its work as it is compiled, so SQLite compiles it at every run.
    if (use.recompiles != 0 && !sql.starts_with("PRAGMA "))
      recompiled[sql] = use.recompiles;
    if (use.runs >= kRounds)
      ++kept_and_reused;
  }
  EXPECT_THAT(recompiled, ::testing::IsEmpty());
  // The check means something only while the statements are kept between uses.
  EXPECT_GE(kept_and_reused, 10);
}

TEST_F(WorkQueueTableTest, ReadersNeverSeeHalfABundle) {
  // The reader looks again after each bundle the writer has added, while the writer goes on
  // with the next: every look races a write, and the writer is never starved.
  std::atomic<int> written = 0;
  std::thread writer([&] {
    for (int i = 0; i < 25; ++i) {
      queue_.AddBundle(BundleRequest(L"{w" + std::to_wstring(i) + L"}", {L"1", L"2", L"3", L"4"}));
      ++written;
    }
  });
  for (int seen = 0; seen < 25;) {
    {
      // Holding the lock makes the two reads one snapshot; the table re-enters it.
      Database::Connection snapshot(database_);
      json::Array bundles;
      queue_.GetBundles(bundles);
      for (std::size_t i = 0; i < bundles.Size(); ++i) {
        EXPECT_EQ(bundles[i][L"photos_remaining"].AsNumber(), 4);
      }
      EXPECT_EQ(static_cast<std::size_t>(queue_.CountScaledUploads()), 4 * bundles.Size());
    }
    if (!Testing::Eventually([&] { return written > seen; })) {
      ADD_FAILURE() << "the writer stopped after " << seen << " bundles";
      break;
    }
    seen = written;
  }
  Testing::Join(writer);
  EXPECT_EQ(Tasks().size(), 25u * 6);
}

// Pages send at once, and their bundles share commits: each sender is answered, every bundle is
// stored once, whole and in its own order, and a bundle that fails (malformed, or sent twice)
// takes no other with it.
TEST_F(WorkQueueTableTest, SendersAtOnceGetEachBundleStoredOnceAndAFailureFailsOnlyItsOwn) {
  constexpr int kSenders = 6;
  constexpr int kEach = 12;
  const auto guid_of = [](int sender, int i) {
    return L"{s" + std::to_wstring(sender) + L"-" + std::to_wstring(i) + L" \u00e9\u5199}";
  };
  const auto malformed = [](int i) { return i % 4 == 3; };
  std::vector<std::vector<std::string>> failures(kSenders);
  std::atomic<int> shared_stored = 0;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      // Every sender also sends the same bundle: one of them stores it.
      if (queue_.AddBundle(BundleRequest(L"{shared}", {L"p"})))
        ++shared_stored;
      for (int i = 0; i < kEach; ++i) {
        const std::wstring guid = guid_of(s, i);
        json::Object request = BundleRequest(guid, {guid + L"a", guid + L"b"});
        if (malformed(i)) {
          json::Array photos;
          photos.Insert(Data(L"photo_guid", guid + L"a"));
          photos.Insert(Data(L"url", L"file:///photos/b.jpg"));
          request[L"photos"] = photos;
        }
        try {
          EXPECT_TRUE(queue_.AddBundle(request));
          failures[s].emplace_back();
        } catch (const std::exception& error) {
          failures[s].push_back(error.what());
        }
      }
    });
  }
  for (std::thread& sender : senders)
    Testing::Join(sender);

  EXPECT_EQ(shared_stored, 1);
  std::map<std::wstring, std::vector<Task>> stored;
  for (const Task& task : Tasks())
    stored[task.bundle_guid].push_back(task);
  EXPECT_EQ(stored.size(), 1u + kSenders * (kEach - kEach / 4));
  EXPECT_EQ(stored.count(L"{shared}"), 1u);
  for (int s = 0; s < kSenders; ++s) {
    ASSERT_EQ(failures[s].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      const std::wstring guid = guid_of(s, i);
      SCOPED_TRACE(ToUtf8(guid));
      if (malformed(i)) {
        EXPECT_EQ(failures[s][i], "Object member not found: photo_guid");
        EXPECT_EQ(stored.count(guid), 0u);
        continue;
      }
      EXPECT_EQ(failures[s][i], "");
      const std::vector<Task>& tasks = stored[guid];
      ASSERT_EQ(tasks.size(), 4u);
      const std::vector<std::wstring> commands = {tasks[0].command, tasks[1].command,
                                                  tasks[2].command, tasks[3].command};
      EXPECT_THAT(commands, ElementsAre(L"create_bundle", L"upload_scaled_photo",
                                        L"upload_scaled_photo", L"close_bundle"));
      EXPECT_EQ(tasks[3].id - tasks[0].id, 3);  // consecutive: no other bundle in between
    }
  }
  std::map<std::wstring, int> rows;
  for (const BundleRow& row : Bundles())
    ++rows[row.guid];
  EXPECT_EQ(rows.size(), stored.size());
  for (const auto& [guid, count] : rows)
    EXPECT_EQ(count, 1) << ToUtf8(guid);
}

}  // namespace
}  // namespace Quillbeacon
