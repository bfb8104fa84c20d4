#include "Quillbeacon/UserData/ImageCache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/FileNames.h"
#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/SmallDisk.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Statement.h"
#include "LibPlugin/PluginCommon.h"
#include "LibThread/Cancellation.h"
#include "LibThread/Event.h"
#include "Platform/Windowing/Windowing.h"
#include "Quillbeacon/UserData/WorkQueueTable.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::chrono::milliseconds kBound = Testing::Scaled(30s);
// The largest photo the cache takes.
constexpr std::uint64_t kMaxPhotoSize = 20971520;

const std::wstring kId1 = L"0b6f1c1e-1111-4a4a-9a9a-000000000001";
const std::wstring kId2 = L"0b6f1c1e-2222-4a4a-9a9a-000000000002";
const std::wstring kId3 = L"{0B6F1C1E-3333-4A4A-9A9A-000000000003}";

json::Object Photo(const std::wstring& id, const std::wstring& url) {
  json::Object photo;
  photo[L"photo_guid"] = id;
  photo[L"url"] = url;
  return photo;
}

json::Array Photos(std::initializer_list<json::Object> list) {
  json::Array photos;
  for (const auto& photo : list)
    photos.Insert(photo);
  return photos;
}

std::wstring FileUrl(const fs::path& path) {
  return L"file://" + path.wstring();
}

// Handles what the UI thread has queued now.
void Pump() {
  Platform::MSG message;
  while (Platform::PeekMessageW(&message)) {
    if (message.message == Platform::WM_QUIT)
      break;
    Platform::DispatchMessageW(&message);
  }
}

// An event that is set at the latest when it goes out of scope, so that nothing waiting on it
// outlives a failed test.
struct Gate {
  Event event;
  ~Gate() { event.Set(); }
};

using Testing::Eventually;

class ImageCacheTest : public ::testing::Test {
 protected:
  ImageCacheTest() {
    env_.Set("no_proxy", "*");
    database_.Open((files_ / "Quillbeacon.dat").wstring());
  }
  ~ImageCacheTest() override { cache_.reset(); }

  fs::path CacheFolder() const { return program_environment_.configuration().cache_folder(); }

  ImageCache& cache() {
    if (cache_ == nullptr)
      cache_ = std::make_unique<ImageCache>(database_, dispatch_, program_environment_);
    return *cache_;
  }

  std::int32_t Status(const std::wstring& id) {
    Database::Connection connection(database_);
    Database::Query query(connection, L"SELECT status FROM ImageCache WHERE id=?");
    query.BindText(1, id);
    return query.Step() ? query.GetInt(0) : -1;
  }
  std::wstring Error(const std::wstring& id) {
    Database::Connection connection(database_);
    Database::Query query(connection, L"SELECT error_message FROM ImageCache WHERE id=?");
    query.BindText(1, id);
    return query.Step() ? query.GetText(0) : L"<no row>";
  }
  int RowCount() {
    Database::Connection connection(database_);
    Database::Query query(connection, L"SELECT COUNT(*) FROM ImageCache");
    return query.Step() ? query.GetInt(0) : -1;
  }
  void Sql(const std::wstring& sql) {
    Database::Connection connection(database_);
    connection.Execute(sql);
  }

  // The message of what Load raises; empty when it answers.
  std::string LoadError(const std::wstring& id) {
    try {
      cache().Load(id);
      return "";
    } catch (const Exception& error) {
      return error.what();
    }
  }

  fs::path Source(const std::string& name, const std::string& bytes) {
    const fs::path path = files_ / name;
    Testing::WriteFile(path, bytes);
    return path;
  }

  // Leaves nothing but cached files (named by id) in the cache folder.
  std::vector<std::string> CacheFolderNames() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(CacheFolder()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  Testing::TempEnvironment env_;
  // A configuration of its own, read under the temporary home above.
  const Environment program_environment_{std::make_shared<Configuration>()};
  Testing::ManualClock clock_;
  Testing::TempFolder files_;
  Database::Server database_;
  Dispatch dispatch_;
  std::unique_ptr<ImageCache> cache_;
};

TEST_F(ImageCacheTest, AddedPhotosAreCopiedOnTheWorkerByteForByte) {
  const std::vector<std::string> contents = {"first photo", std::string(100000, 'x'), ""};
  const auto a = Source("a.jpg", contents[0]);
  const auto b = Source("b.jpg", contents[1]);
  const auto c = Source("c.jpg", contents[2]);
  // Hold the worker, so the rows are seen before any copy runs.
  Gate gate;
  std::atomic<bool> holding{false};
  dispatch_.Schedule(100, [&] {
    holding = true;
    gate.event.Sync();
  });
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));
  cache().Add(Photos({Photo(kId1, FileUrl(a)), Photo(kId2, FileUrl(b)), Photo(kId3, FileUrl(c))}));
  EXPECT_EQ(Status(kId1), kImageQueued);
  EXPECT_EQ(Status(kId2), kImageQueued);
  EXPECT_EQ(Status(kId3), kImageQueued);
  gate.event.Set();
  ASSERT_TRUE(cache().WaitForQueuedTasksToExit(kBound));

  const std::wstring ids[] = {kId1, kId2, kId3};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Status(ids[i]), kImageCached);
    const fs::path cached = CacheFolder() / fs::path(ids[i]);
    EXPECT_EQ(cache().Load(ids[i]), cached.wstring());
    EXPECT_EQ(Testing::ReadFile(cached), contents[i]);
  }
}

// A photo that a companion saved for the program alone goes once the program has its copy;
// the user's own photos stay, and so does anything beside or below that folder.
TEST_F(ImageCacheTest, ACompanionsCopyForTheProgramGoesOnceCachedAndNothingElse) {
  const fs::path handed_over = HandedOverPhotosFolder();
  ASSERT_FALSE(handed_over.empty());
  fs::create_directories(handed_over / "Unterordner");
  fs::create_directories(handed_over.parent_path() / "Photos from mail 2");
  struct Case {
    fs::path source;
    bool removed;
  };
  const Case cases[] = {
      {handed_over / "été 写真.jpg", true},
      {handed_over / "Unterordner" / ".." / "b.jpg", true},  // the same folder
      {handed_over / "Unterordner" / "c.jpg", false},
      {handed_over.parent_path() / "Photos from mail 2" / "d.jpg", false},
      {files_ / "e.jpg", false},
  };
  json::Array photos;
  std::vector<std::wstring> ids;
  for (const Case& c : cases) {
    Testing::WriteFile(c.source, "photo " + c.source.filename().string());
    ids.push_back(L"0b6f1c1e-4444-4a4a-9a9a-00000000000" + std::to_wstring(ids.size()));
    photos.Insert(Photo(ids.back(), L"file://" + FromPath(c.source)));
  }
  cache().Add(photos);
  ASSERT_TRUE(cache().WaitForQueuedTasksToExit(kBound));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].source.string());
    EXPECT_EQ(Testing::ReadFile(cache().Load(ids[i])),
              "photo " + cases[i].source.filename().string());
    EXPECT_EQ(fs::exists(cases[i].source), !cases[i].removed);
  }
}

// A copy runs on the worker at priority 60: after work of priority 61, before work of 59 (the
// uploader's steps have 50).
TEST_F(ImageCacheTest, CopiesRunAtPrioritySixty) {
  const auto a = Source("a.jpg", "photo");
  Gate gate;
  std::atomic<bool> holding{false};
  dispatch_.Schedule(100, [&] {
    holding = true;
    gate.event.Sync();
  });
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));
  std::promise<std::int32_t> before, after;
  dispatch_.Schedule(59, [&] { after.set_value(Status(kId1)); });
  cache().Add(Photos({Photo(kId1, FileUrl(a))}));
  dispatch_.Schedule(61, [&] { before.set_value(Status(kId1)); });
  gate.event.Set();
  auto seen_before = before.get_future();
  auto seen_after = after.get_future();
  ASSERT_TRUE(Testing::ReadyWithin(seen_after));
  EXPECT_EQ(seen_before.get(), kImageQueued);
  EXPECT_EQ(seen_after.get(), kImageCached);
}

TEST_F(ImageCacheTest, SchemesAreMatchedWithoutRegardToCase) {
  Testing::FakeWebService service;
  service.SetAnswer("/photo.jpg", Testing::FakeAnswer().WithBody("downloaded bytes"));
  service.SetAnswer("/gone.jpg", Testing::FakeAnswer().WithStatus(404).WithBody("missing"));
  const auto source = Source("a.jpg", "file bytes");
  const std::wstring base = service.BaseUrl();  // "http://127.0.0.1:<port>"
  struct Case {
    std::wstring id;
    std::wstring url;
    std::string error;  // empty: cached
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {kId1, L"FILE://" + source.wstring(), "", "file bytes"},
      {kId2, L"HTTP" + base.substr(4) + L"/photo.jpg", "", "downloaded bytes"},
      {kId3, base + L"/gone.jpg", "Couldn't get file.", ""},
      {L"0b6f1c1e-4444-4a4a-9a9a-000000000004", L"ftp://host/x.jpg", "Unsupported url scheme.", ""},
      {L"0b6f1c1e-5555-4a4a-9a9a-000000000005", FileUrl(files_ / "missing.jpg"), "No such file",
       ""},
  };
  for (const Case& c : cases) {
    cache().Add(Photos({Photo(c.id, c.url)}));
    ASSERT_TRUE(cache().WaitForQueuedTasksToExit(kBound));
    const fs::path cached = CacheFolder() / fs::path(c.id);
    if (c.error.empty()) {
      EXPECT_EQ(Status(c.id), kImageCached) << ToUtf8(c.url);
      EXPECT_EQ(Testing::ReadFile(cached), c.bytes);
    } else {
      EXPECT_EQ(Status(c.id), kImageFailed) << ToUtf8(c.url);
      EXPECT_THAT(ToUtf8(Error(c.id)), HasSubstr(c.error));
      EXPECT_THAT(LoadError(c.id), HasSubstr(c.error));
      EXPECT_FALSE(fs::exists(cached));
    }
  }
  // No partial file is left behind by the failures.
  EXPECT_EQ(CacheFolderNames().size(), 2u);
}

// Photos of any name are cached under a home folder of any name, in the "C" locale; a name that
// has no UTF-8 form fails alone, with its reason kept.
TEST_F(ImageCacheTest, PhotosOfAnyNameAreCachedUnderAnyHome) {
  // The configuration works out its folders on first use, under this home.
  Testing::TempEnvironment home(Testing::kNonAsciiHome);
  const fs::path photos = home.home() /
                          "Zdj\xc4\x99"
                          "cia";  // Zdjęcia
  fs::create_directories(photos);
  struct Case {
    std::wstring id;
    std::wstring url;
    std::string bytes;
    std::string error;  // empty: cached
  };
  std::vector<Case> cases;
  int n = 0;
  for (const Testing::FileName& name : Testing::FileNames()) {
    const fs::path source = photos / name.bytes;
    const std::string bytes = std::string("photo ") + name.label;
    Testing::WriteFile(source, bytes);
    const std::wstring id = L"0b6f1c1e-7777-4a4a-9a9a-00000000000" + std::to_wstring(++n);
    // A sender can only name such a file by a look-alike, which names no file.
    cases.push_back(
        {id, L"file://" + FromPathLenient(source), bytes, name.utf8 ? "" : "No such file"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8Lenient(c.url));
    cache().Add(Photos({Photo(c.id, c.url)}));
    ASSERT_TRUE(cache().WaitForQueuedTasksToExit(kBound));
    const fs::path cached = Config::cache_folder() / ToPath(c.id);
    if (c.error.empty()) {
      EXPECT_EQ(Status(c.id), kImageCached);
      EXPECT_EQ(cache().Load(c.id), FromPath(cached));
      EXPECT_EQ(Testing::ReadFile(cached), c.bytes);
    } else {
      EXPECT_EQ(Status(c.id), kImageFailed);
      EXPECT_THAT(ToUtf8(Error(c.id)), HasSubstr(c.error));
      EXPECT_THAT(LoadError(c.id), HasSubstr(c.error));
    }
  }
  // Text without a UTF-8 form (a lone surrogate) is refused when the photo is added.
  const std::wstring id = L"0b6f1c1e-7777-4a4a-9a9a-000000000099";
  EXPECT_THROW(cache().Add(Photos(
                   {Photo(id, L"file://" + FromPath(photos) + L"/x" + wchar_t(0xD800) + L".jpg")})),
               Exception);
  EXPECT_EQ(Status(id), -1);
  cache_.reset();
}

// A backslash is an ordinary character of a name here: the photo is the file of that name, not
// one in a folder named by the text before it.
TEST_F(ImageCacheTest, ABackslashInANameIsPartOfTheName) {
  fs::create_directories(files_.path() / "Lato");
  const fs::path source = Source(
      "Lato\\pla\xc5\xbc"
      "a \xe5\x86\x99\xe7\x9c\x9f.jpg",
      "the photo");
  Testing::WriteFile(files_.path() / "Lato" /
                         "pla\xc5\xbc"
                         "a \xe5\x86\x99\xe7\x9c\x9f.jpg",
                     "another");
  cache().Add(Photos({Photo(kId1, L"file://" + FromPath(source))}));
  ASSERT_TRUE(cache().WaitForQueuedTasksToExit(kBound));
  EXPECT_EQ(Status(kId1), kImageCached) << ToUtf8(Error(kId1));
  EXPECT_EQ(Testing::ReadFile(ToPath(cache().Load(kId1))), "the photo");
}

TEST_F(ImageCacheTest, ACraftedIdIsRefusedAndWritesNothing) {
  const auto source = Source("a.jpg", "bytes");
  for (const std::wstring id : {L"../../x", L"/tmp/x", L"0b6f1c1e-1111-4a4a-9a9a-00000000000/",
                                L"{0b6f1c1e-1111-4a4a-9a9a-000000000001", L""}) {
    try {
      cache().Add(Photos({Photo(kId1, FileUrl(source)), Photo(id, FileUrl(source))}));
      ADD_FAILURE() << "accepted " << ToUtf8(id);
    } catch (const Exception& error) {
      EXPECT_STREQ(error.what(), "Invalid photo id.");
    }
    EXPECT_EQ(LoadError(id), "Invalid photo id.");
  }
  ASSERT_TRUE(cache().WaitForQueuedTasksToExit(kBound));
  EXPECT_EQ(RowCount(), 0);
  EXPECT_TRUE(CacheFolderNames().empty());
  EXPECT_FALSE(fs::exists(CacheFolder().parent_path().parent_path() / "x"));
}

TEST_F(ImageCacheTest, PhotosOverTheLimitAreRefusedAndLeaveNothing) {
  Testing::FakeWebService service;
  const std::string at_limit(kMaxPhotoSize, 'a');
  const std::string over_limit(kMaxPhotoSize + 1, 'b');
  service.SetAnswer("/big.jpg",
                    Testing::FakeAnswer().WithBody(over_limit + std::string(4 << 20, 'c')));
  service.SetAnswer("/fits.jpg", Testing::FakeAnswer().WithBody(at_limit));
  std::vector<std::tuple<std::wstring, std::wstring, std::uint64_t>> reported;
  cache().SetTooBigHandler([&](const std::wstring& id, const std::wstring& url,
                               std::uint64_t size) { reported.emplace_back(id, url, size); });
  const std::wstring big_file = FileUrl(Source("big.jpg", over_limit));
  const std::wstring big_download = service.Url(L"/big.jpg");
  cache().Add(Photos({Photo(kId1, FileUrl(Source("fits.jpg", at_limit))), Photo(kId2, big_file),
                      Photo(kId3, service.Url(L"/fits.jpg"))}));
  const std::wstring id4 = L"0b6f1c1e-4444-4a4a-9a9a-000000000004";
  ASSERT_TRUE(cache().WaitForQueuedTasksToExit(kBound));
  cache().Add(Photos({Photo(id4, big_download)}));
  ASSERT_TRUE(cache().WaitForQueuedTasksToExit(kBound));

  EXPECT_EQ(Status(kId1), kImageCached);
  EXPECT_EQ(Status(kId3), kImageCached);
  for (const std::wstring& id : {kId2, id4}) {
    EXPECT_EQ(Status(id), kImageFailed);
    EXPECT_EQ(Error(id), L"Photo too big.");
    try {
      cache().Load(id);
      ADD_FAILURE();
    } catch (const Exception& error) {
      EXPECT_STREQ(error.what(), "Photo too big.");
    }
  }
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0], std::make_tuple(kId2, big_file, std::uint64_t{kMaxPhotoSize + 1}));
  EXPECT_EQ(std::get<0>(reported[1]), id4);
  EXPECT_GT(std::get<2>(reported[1]), kMaxPhotoSize);
  // The download stopped near the limit rather than taking the whole body.
  EXPECT_LT(std::get<2>(reported[1]), kMaxPhotoSize + 65536 + 1);
  EXPECT_EQ(CacheFolderNames().size(), 2u);
}

// A file can grow between its measurement and its copy. The kernel's list of this process's
// mappings is such a file at its most: it measures nothing and reads on for as long as the
// process has mappings, which enough small ones make longer than the limit.
TEST_F(ImageCacheTest, ASourceLongerThanItMeasuredIsCopiedOnlyToJustPastTheLimit) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kPages = 40000;  // every other page readable: one mapping each
  void* area =
      ::mmap(nullptr, kPages * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  const std::shared_ptr<void> unmap(area, [&](void* start) { ::munmap(start, kPages * page); });
  for (std::size_t i = 1; i < kPages; i += 2)
    ASSERT_EQ(::mprotect(static_cast<char*>(area) + i * page, page, PROT_READ), 0);
  const fs::path source = "/proc/self/smaps";
  ASSERT_EQ(fs::file_size(source), 0u);
  ASSERT_GT(Testing::ReadFile(source).size(), kMaxPhotoSize + 1);

  std::vector<std::uint64_t> reported;
  cache().SetTooBigHandler([&](const std::wstring&, const std::wstring&, std::uint64_t size) {
    reported.push_back(size);
  });
  cache().Add(Photos({Photo(kId1, FileUrl(source))}));
  ASSERT_TRUE(cache().WaitForQueuedTasksToExit(kBound));
  EXPECT_EQ(Status(kId1), kImageFailed);
  EXPECT_EQ(Error(kId1), L"Photo too big.");
  EXPECT_THAT(reported, ::testing::ElementsAre(kMaxPhotoSize + 1));
}

TEST_F(ImageCacheTest, TheLoadThatRefusesAPhotoForItsSizeRaisesCode24) {
  Testing::FakeWebService service;
  service.SetAnswer("/big.jpg",
                    Testing::FakeAnswer().WithBody(std::string(kMaxPhotoSize + 1, 'b')));
  cache();
  ImageCacheTable(database_).Insert(Photos({Photo(kId1, service.Url(L"/big.jpg"))}));
  try {
    cache().Load(kId1);
    ADD_FAILURE();
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "Photo too big.");
    EXPECT_EQ(error.code(), 24);
  }
  EXPECT_TRUE(CacheFolderNames().empty());
}

TEST_F(ImageCacheTest, AFailureIsReplayedWithoutTouchingTheSourceAgain) {
  Testing::FakeWebService service;
  service.SetAnswer("/photo.jpg", Testing::FakeAnswer().WithStatus(500));
  cache().Add(Photos({Photo(kId1, service.Url(L"/photo.jpg"))}));
  ASSERT_TRUE(cache().WaitForQueuedTasksToExit(kBound));
  ASSERT_EQ(service.Requests().size(), 1u);
  service.SetAnswer("/photo.jpg", Testing::FakeAnswer().WithBody("now it works"));
  Testing::LogCapture log;
  EXPECT_EQ(LoadError(kId1), "Couldn't get file.");
  EXPECT_EQ(service.Requests().size(), 1u);
  EXPECT_TRUE(log.Contains("Photo has previously FAILED to copy, id:" + ToUtf8(kId1)));
}

TEST_F(ImageCacheTest, ALoadOfAPhotoBeingCopiedWaitsAndThenAnswers) {
  Testing::FakeWebService service;
  Gate release;
  service.SetHandler([&](const Testing::RecordedRequest&) {
    release.event.Sync();
    return Testing::FakeAnswer().WithBody("slow photo");
  });
  Testing::LogCapture log;
  cache();
  // Rows only: Insert through the table so no queued copy competes with the two loads.
  ImageCacheTable(database_).Insert(Photos({Photo(kId1, service.Url(L"/slow.jpg"))}));
  std::wstring first;
  std::wstring second;
  std::thread copier([&] { first = cache().Load(kId1); });
  ASSERT_TRUE(Eventually([&] { return service.Requests().size() == 1; }));
  std::thread waiter([&] { second = cache().Load(kId1); });
  ASSERT_TRUE(Eventually([&] {
    return log.Contains("Cache photo is busy... waiting for it to be released, id:" + ToUtf8(kId1));
  }));
  release.event.Set();
  copier.join();
  waiter.join();
  EXPECT_EQ(first, (CacheFolder() / fs::path(kId1)).wstring());
  EXPECT_EQ(second, first);
  EXPECT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(Testing::ReadFile(first), "slow photo");
}

TEST_F(ImageCacheTest, APhotoAlreadyInTheTableDoesNotDropTheRestOfTheBundle) {
  const auto source = Source("a.jpg", "bytes");
  cache().Add(Photos({Photo(kId1, FileUrl(source))}));
  ASSERT_TRUE(cache().WaitForQueuedTasksToExit(kBound));
  cache().Add(Photos({Photo(kId1, L"ftp://elsewhere/x"), Photo(kId2, FileUrl(source))}));
  ASSERT_TRUE(cache().WaitForQueuedTasksToExit(kBound));
  EXPECT_EQ(Status(kId1), kImageCached);
  EXPECT_EQ(Status(kId2), kImageCached);
  EXPECT_EQ(RowCount(), 2);
}

TEST_F(ImageCacheTest, TheStartUpPassQueuesEarlierPhotosAndExpiresOldRowsWithTheirFiles) {
  const auto source = Source("a.jpg", "bytes");
  {
    ImageCacheTable table(database_);
    table.Insert(Photos({Photo(kId1, FileUrl(source))}));
  }
  const fs::path folder = CacheFolder();
  fs::create_directories(folder);
  const std::vector<std::wstring> old_ids = {
      L"0b6f1c1e-aaaa-4a4a-9a9a-000000000001", L"0b6f1c1e-aaaa-4a4a-9a9a-000000000002",
      L"0b6f1c1e-aaaa-4a4a-9a9a-000000000003", L"0b6f1c1e-aaaa-4a4a-9a9a-000000000004"};
  for (int status = 1; status <= 4; ++status) {
    const std::wstring& id = old_ids[status - 1];
    Sql(L"INSERT INTO ImageCache (id,url,status,date_created) VALUES('" + id + L"','ftp://x'," +
        std::to_wstring(status) + L",datetime('now','-15 days'))");
    if (status != 2)  // a missing file does not stop the expiry
      Testing::WriteFile(folder / fs::path(id), "old");
  }
  Testing::WriteFile(folder / "keep.txt", "not ours");
  cache();
  clock_.Advance(249ms);
  Pump();
  EXPECT_EQ(Status(kId1), kImageQueued);
  clock_.Advance(1ms);
  Pump();
  ASSERT_TRUE(cache().WaitForQueuedTasksToExit(kBound));
  EXPECT_EQ(Status(kId1), kImageCached);
  EXPECT_EQ(RowCount(), 1);
  EXPECT_THAT(CacheFolderNames(), ElementsAre(ToUtf8(kId1), "keep.txt"));
}

// However long the queue waited, a photo that an upload still queued names is kept with its file,
// and its days start again; the rest expire as before. A task whose data is damaged does not stop
// the expiry.
TEST_F(ImageCacheTest, APhotoThatQueuedUploadsStillNeedNeverExpires) {
  const std::wstring scaled = L"0b6f1c1e-aaaa-4a4a-9a9a-00000000000a";  // its screen size waits
  const std::wstring full = L"{0B6F1C1E-BBBB-4A4A-9A9A-00000000000B}";  // its full size waits
  const std::wstring done = L"0b6f1c1e-cccc-4a4a-9a9a-00000000000c";    // its work is over
  // Only its bundle's creation names it: no upload of it is left.
  const std::wstring named = L"0b6f1c1e-dddd-4a4a-9a9a-00000000000d";
  WorkQueueTable queue(database_);
  json::Object bundle;
  bundle[L"bundle_guid"] = L"{B0000000-0000-4000-8000-000000000001}";
  json::Array photos;
  for (const std::wstring& id : {scaled, named}) {
    json::Object photo;
    photo[L"photo_guid"] = id;
    photos.Insert(photo);
  }
  bundle[L"photos"] = photos;
  json::Object summary;
  summary[L"photo_count"] = 2.0;
  summary[L"summary_message"] = L"Holiday";
  bundle[L"summary_data"] = summary;
  ASSERT_TRUE(queue.AddBundle(bundle));
  // Only the creation and the first photo's screen size are left of the bundle, and the full
  // size of a photo of an earlier one.
  Sql(L"DELETE FROM work WHERE command='upload_scaled_photo' AND data LIKE '%" + named + L"%'");
  Sql(L"INSERT INTO work (bundle_guid,command,data) "
      L"VALUES('{B2}','upload_photo','{\"photo_guid\":\"" +
      full + L"\"}')");
  Sql(L"INSERT INTO work (bundle_guid,command,data) VALUES('{B3}','upload_photo','not json')");

  cache();
  for (const std::wstring& id : {scaled, full, done, named}) {
    Sql(L"INSERT INTO ImageCache (id,url,status,date_created) VALUES('" + id +
        L"','file:///x.jpg',3,datetime('now','-15 days'))");
    Testing::WriteFile(cache().CachedPath(id), "photo");
  }
  clock_.Advance(250ms);
  Pump();
  ASSERT_TRUE(cache().WaitForQueuedTasksToExit(kBound));

  EXPECT_EQ(Status(scaled), kImageCached);
  EXPECT_EQ(Status(full), kImageCached);
  EXPECT_EQ(Status(done), -1);
  EXPECT_EQ(Status(named), -1);
  EXPECT_EQ(Testing::ReadFile(cache().Load(scaled)), "photo");
  EXPECT_EQ(Testing::ReadFile(cache().Load(full)), "photo");
  EXPECT_FALSE(fs::exists(cache().CachedPath(done)));
  {
    // Counted again from now: the next expiry keeps them even once their work is over.
    Database::Connection connection(database_);
    Database::Query query(connection,
                          L"SELECT COUNT(*) FROM ImageCache WHERE date_created>=datetime('now','-1 "
                          L"days')");
    ASSERT_TRUE(query.Step());
    EXPECT_EQ(query.GetInt(0), 2);
  }
}

TEST_F(ImageCacheTest, APhotoLeftBusyByADeadProcessIsRecoveredAtStart) {
  const auto source = Source("a.jpg", "bytes");
  {
    ImageCacheTable table(database_);
    table.Insert(Photos({Photo(kId1, FileUrl(source)), Photo(kId2, FileUrl(source))}));
    table.UpdateStatus(kId1, kImageBusy, L"");
    table.UpdateStatus(kId2, kImageBusy, L"");
  }
  // The dead copy's partial file.
  fs::create_directories(CacheFolder());
  Testing::WriteFile(CacheFolder() / fs::path(kId1 + L".part"), "half");
  cache();
  EXPECT_EQ(Status(kId1), kImageQueued);
  EXPECT_FALSE(fs::exists(CacheFolder() / fs::path(kId1 + L".part")));
  EXPECT_EQ(Testing::ReadFile(cache().Load(kId1)), "bytes");
  // A busy row that nobody in this process copies is taken over, not waited on.
  {
    ImageCacheTable table(database_);
    table.UpdateStatus(kId2, kImageBusy, L"");
  }
  EXPECT_EQ(Testing::ReadFile(cache().Load(kId2)), "bytes");
}

// The cache goes (sign-out, here on another thread than the UI thread) while its copies wait
// behind other work: it does not wait for them, they are skipped when their turn comes, and
// their photos stay queued for the next sign-in. The start-up timer does nothing.
TEST_F(ImageCacheTest, DestructionReturnsBeforeTheQueuedCopiesAndSkipsThem) {
  Testing::LogCapture log;
  const auto source = Source("a.jpg", "bytes");
  Gate gate;
  std::atomic<bool> holding{false};
  dispatch_.Schedule(100, [&] {
    holding = true;
    gate.event.Sync();
  });
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));
  cache().Add(Photos({Photo(kId1, FileUrl(source)), Photo(kId2, FileUrl(source))}));
  std::thread destroyer([&] { cache_.reset(); });
  Testing::Join(destroyer, "the cache's destruction while the worker is held");
  gate.event.Set();
  const std::string skipped = "Async ImageCache operations cancelled, skipping this task.";
  ASSERT_TRUE(Eventually([&] {
    const auto messages = log.Messages();
    return std::count(messages.begin(), messages.end(), skipped) == 2;
  }));
  EXPECT_EQ(Status(kId1), kImageQueued);
  EXPECT_EQ(Status(kId2), kImageQueued);
  clock_.Advance(1s);
  Pump();
  Pump();
  EXPECT_FALSE(log.Contains("Spurious timer detected."));
  EXPECT_FALSE(log.Contains("0 image(s) deleted."));
}

// A download that keeps arriving a byte at a time is never silent long enough for the
// connection's time-outs: it has ten minutes in all, and then fails as any download does.
TEST_F(ImageCacheTest, ADownloadPastItsTimeLimitIsAFailedCopy) {
  Testing::FakeWebService service;
  service.SetAnswer("/trickle.jpg",
                    Testing::FakeAnswer().WithBody(std::string(100000, 'x')).Trickled(5ms));
  cache();
  ImageCacheTable(database_).Insert(Photos({Photo(kId1, service.Url(L"/trickle.jpg"))}));
  std::promise<std::string> error;
  std::thread loader([&] { error.set_value(LoadError(kId1)); });
  auto result = error.get_future();
  ASSERT_TRUE(Eventually([&] { return service.Requests().size() == 1; }));
  clock_.Advance(10min - 1ms);
  EXPECT_TRUE(Testing::StillPending(result));
  clock_.Advance(1ms);
  ASSERT_TRUE(Testing::ReadyWithin(result));
  EXPECT_EQ(result.get(), "Couldn't get file.");
  Testing::Join(loader);
  EXPECT_EQ(Status(kId1), kImageFailed);
  EXPECT_EQ(Error(kId1), L"Couldn't get file.");
  EXPECT_THAT(CacheFolderNames(), ::testing::IsEmpty());
}

// A download cancelled, by the uploader whose step waits for it or by the cache going at
// sign-out, ends at once; its photo did not fail and stays queued for the next copy.
TEST_F(ImageCacheTest, ACancelledDownloadEndsAtOnceAndItsPhotoStaysQueued) {
  Testing::FakeWebService service;
  const auto trickle = Testing::FakeAnswer().WithBody(std::string(100000, 'x')).Trickled(5ms);
  service.SetAnswer("/a.jpg", trickle);
  service.SetAnswer("/b.jpg", trickle);
  Testing::LogCapture log;

  // The uploader's step loads on the worker with the uploader's token current.
  cache();
  ImageCacheTable(database_).Insert(Photos({Photo(kId1, service.Url(L"/a.jpg"))}));
  CancellationSource uploader;
  std::promise<std::string> error;
  std::thread step([&] {
    ScopedCancellation current(uploader.token());
    error.set_value(LoadError(kId1));
  });
  auto result = error.get_future();
  ASSERT_TRUE(Eventually([&] { return service.Requests().size() == 1; }));
  EXPECT_TRUE(Testing::StillPending(result));
  uploader.Cancel();
  ASSERT_TRUE(Testing::ReadyWithin(result));
  EXPECT_EQ(result.get(), "Couldn't get file.");
  Testing::Join(step);
  EXPECT_EQ(Status(kId1), kImageQueued);
  EXPECT_TRUE(log.Contains("The copy was cancelled; the photo stays queued, id:" + ToUtf8(kId1)));
  // Nothing was lost: the next load copies it.
  service.SetAnswer("/a.jpg", Testing::FakeAnswer().WithBody("photo"));
  EXPECT_EQ(Testing::ReadFile(cache().Load(kId1)), "photo");

  // The cache's queued copy downloads on the worker when the cache goes.
  cache().Add(Photos({Photo(kId2, service.Url(L"/b.jpg"))}));
  ASSERT_TRUE(Eventually([&] { return service.Requests().size() == 3; }));
  {
    Testing::Watchdog watchdog("the cache's destruction during a download");
    cache_.reset();
  }
  EXPECT_EQ(Status(kId2), kImageQueued);
  EXPECT_THAT(CacheFolderNames(), ::testing::ElementsAre(ToUtf8(kId1)));
}

TEST_F(ImageCacheTest, ASignOutRightAfterSignInNeverRunsTheTimerOnAFreedCache) {
  Testing::LogCapture log;
  cache();
  cache_.reset();
  clock_.Advance(1s);
  Pump();
  EXPECT_FALSE(log.Contains("Spurious timer detected."));
}

// A full disk is a passing condition: a copy that finds no room leaves its photo queued and no
// part file behind, and the next load copies it once there is room again.
TEST(ImageCacheDiskFull, ACopyThatFindsNoRoomStaysQueuedAndSucceedsOnceThereIsRoom) {
  if (!Testing::SmallDisk::Mountable())
    GTEST_SKIP() << "mounting a small disk needs root";
  Testing::SmallDisk disk(4 * 1024 * 1024);
  // The cache folder is on the small disk, the database and the sources are not.
  Testing::TempEnvironment env(disk.path(), "Zoë 写真");
  env.Set("no_proxy", "*");
  const Environment program_environment{std::make_shared<Configuration>()};
  Testing::ManualClock clock;
  Testing::TempFolder files;
  Database::Server database;
  database.Open((files / "Quillbeacon.dat").wstring());
  Dispatch dispatch;
  ImageCache cache(database, dispatch, program_environment);
  const fs::path cache_folder = program_environment.configuration().cache_folder();
  const auto status = [&](const std::wstring& id) {
    Database::Connection connection(database);
    Database::Query query(connection, L"SELECT status FROM ImageCache WHERE id=?");
    query.BindText(1, id);
    return query.Step() ? query.GetInt(0) : -1;
  };

  const std::string bytes(1024 * 1024, 'p');
  const fs::path source = files / "été.jpg";
  Testing::WriteFile(source, bytes);
  Testing::FakeWebService service;
  service.SetAnswer("/photo.jpg", Testing::FakeAnswer().WithBody(bytes));
  const struct {
    std::wstring id;
    std::wstring url;
  } cases[] = {{kId1, L"file://" + FromPath(source)}, {kId2, service.Url(L"/photo.jpg")}};

  disk.Fill(64 * 1024);
  Testing::LogCapture log;
  for (const auto& photo : cases) {
    SCOPED_TRACE(ToUtf8(photo.url));
    cache.Add(Photos({Photo(photo.id, photo.url)}));
    ASSERT_TRUE(cache.WaitForQueuedTasksToExit(kBound));
    EXPECT_EQ(status(photo.id), kImageQueued);
    EXPECT_TRUE(log.Contains("No room to copy the photo; it stays queued, id:" + ToUtf8(photo.id)));
    EXPECT_TRUE(fs::is_empty(cache_folder));
  }

  disk.Free();
  for (const auto& photo : cases) {
    SCOPED_TRACE(ToUtf8(photo.url));
    EXPECT_EQ(Testing::ReadFile(ToPath(cache.Load(photo.id))), bytes);
    EXPECT_EQ(status(photo.id), kImageCached);
  }
}

}  // namespace
}  // namespace Quillbeacon
