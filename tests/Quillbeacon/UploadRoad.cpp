/*
 * Builds and checks the data for the upload road tests. RoadSeed picks a seed from an environment
 * variable or at random and records it. MakeRoadBundles writes numbered JPEG photos, small or
 * large around a 128 KiB limit, into a folder. QueueRoadBundles caches those photos in a user
 * session and queues one bundle request for each bundle. CheckArrivals compares what the fake
 * bundle service received against the queued bundles and counts what was sent more than once.
 */
#include "Quillbeacon/UploadRoad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

#include "Helpers/BoundedWait.h"
#include "Helpers/Jpeg.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Statement.h"
#include "Quillbeacon/BundleUploader.h"
#include "Quillbeacon/UserData/UserSession.h"

namespace Quillbeacon::Testing {

namespace fs = std::filesystem;

namespace {

// Up to this size (128 KiB) a photo is sent once, at full size.
constexpr std::size_t kSmall = 131072;

std::string Numbered(const char* pattern, int number) {
  char text[64];
  // snprintf truncates anything longer than 63 characters; a pattern with %012d and number 7 gives
  // "000000000007".
  std::snprintf(text, sizeof text, pattern, number);
  return text;
}

}  // namespace

std::uint64_t RoadSeed(const char* variable) {
  std::uint64_t seed = 0;
  // Base-10 parse: text that is not a number yields 0, and that 0 is used as the seed.
  if (const char* text = std::getenv(variable))
    seed = std::strtoull(text, nullptr, 10);
  else
    seed = std::random_device()();
  // Printed and recorded so that a failing run can be repeated by setting the variable to this
  // seed.
  std::cout << "seed " << seed << " (" << variable << " repeats it)" << std::endl;
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

bool RoadPhoto::large() const {
  // Exactly kSmall bytes counts as small and goes only at full size; kSmall + 1 is large.
  return size > kSmall;
}

std::vector<RoadBundle> MakeRoadBundles(std::mt19937_64& random, int first, int count,
                                        const fs::path& folder) {
  std::vector<RoadBundle> bundles;
  for (int number = first; number < first + count; ++number) {
    RoadBundle bundle;
    bundle.guid = Numbered("{B0000000-0000-4000-8000-%012d}", number);
    // Each bundle gets 2 to 4 photos.
    const int photos = 2 + static_cast<int>(random() % 3);
    for (int i = 0; i < photos; ++i) {
      RoadPhoto photo;
      // Bundle 3, photo 1 gives number 31; guids stay distinct because a bundle never has more
      // than 4 photos.
      photo.guid = Numbered("0b6f1c1e-0000-4a4a-9a9a-%012d", number * 10 + i);
      // The first two photos of the first bundle sit on either side of the limit.
      const bool edge = number == first && first == 1 && i < 2;
      // In the edge case photo 0 is exactly kSmall (small) and photo 1 is kSmall + 1 (large);
      // otherwise two in three photos are large.
      const bool large = edge ? i == 1 : random() % 3 != 0;
      if (edge) {
        photo.size = large ? kSmall + 1 : kSmall;
      } else {
        // Large sizes run from kSmall + 1 to kSmall + 262144 bytes; small ones from 16384 to
        // 114687, always below kSmall.
        photo.size =
            large ? kSmall + 1 + random() % (256 * 1024) : 16 * 1024 + random() % (96 * 1024);
      }
      const std::string bytes =
          large ? MakeJpeg(1600, 1200, photo.size) : MakeJpeg(320, 240, photo.size);
      photo.path = folder / (photo.guid + ".jpg");
      WriteFile(photo.path, bytes);
      // Hash of the written bytes, compared later with the full-size arrival.
      photo.hash = FakeBundles::Hash(bytes);
      bundle.photos.push_back(photo);
    }
    bundles.push_back(bundle);
  }
  return bundles;
}

std::int64_t CountRows(Database::Server& database, const wchar_t* sql) {
  Database::Connection connection(database);
  Database::Query query(connection, sql);
  // Returns -1 when the query yields no row.
  return query.Step() ? query.GetInt64(0) : -1;
}

json::Object RoadUser(const std::string& email, const std::string& token,
                      const std::wstring& base_url) {
  json::Object user;
  user[L"email"] = FromUtf8(email);
  user[L"token"] = FromUtf8(token);
  user[L"auto_login_token"] = L"";
  user[L"name"] = L"Ann";
  json::Object book;
  book[L"uri"] = base_url + L"/api/address_book";
  user[L"address_book"] = book;
  return user;
}

void QueueRoadBundles(UserSession& session, const std::vector<RoadBundle>& bundles,
                      bool wait_for_copies) {
  json::Array cached;
  for (const auto& bundle : bundles) {
    for (const auto& photo : bundle.photos) {
      json::Object entry;
      entry[L"photo_guid"] = FromUtf8(photo.guid);
      entry[L"url"] = L"file://" + photo.path.wstring();
      cached.Insert(entry);
    }
  }
  // Photos are cached from file URLs before any bundle is queued.
  session.CachePhotos(cached);
  if (wait_for_copies) {
    // The ASSERT returns only from this function, so the caller continues unless it checks for a
    // fatal failure.
    ASSERT_TRUE(session.image_cache().WaitForQueuedTasksToExit(kWaitLimit));
  }
  for (const auto& bundle : bundles) {
    json::Object request;
    request[L"bundle_guid"] = FromUtf8(bundle.guid);
    json::Array photos;
    for (const auto& photo : bundle.photos) {
      json::Object entry;
      entry[L"photo_guid"] = FromUtf8(photo.guid);
      photos.Insert(entry);
    }
    request[L"photos"] = photos;
    json::Object summary;
    summary[L"photo_count"] = static_cast<double>(bundle.photos.size());
    summary[L"summary_message"] = L"Road test";
    request[L"summary_data"] = summary;
    request[L"recipients"] = L"bob@example.com";
    // One queued bundle request per bundle, all sent to the same recipient.
    session.work_queue().AddBundle(request);
  }
}

RoadTally CheckArrivals(const FakeBundles& service, const std::vector<RoadBundle>& bundles) {
  RoadTally tally;
  const auto photos = service.Photos();
  const auto created = service.Bundles();
  std::map<std::string, int> closes;
  for (const auto& guid : service.Closed())
    ++closes[guid];
  for (const auto& bundle : bundles) {
    SCOPED_TRACE("bundle " + bundle.guid);
    const auto found = created.find(bundle.guid);
    if (found == created.end()) {
      ADD_FAILURE() << "never created";
      continue;
    }
    ++tally.bundles;
    EXPECT_GE(found->second.created, 1) << "never created";
    EXPECT_EQ(found->second.state, FakeBundles::State::Closed);
    EXPECT_GE(closes[bundle.guid], 1);
    // Each create or close beyond the first counts as one repeat; created 2 and closed 3 adds 1 +
    // 2 = 3.
    tally.repeats += std::max(found->second.created - 1, 0) + std::max(closes[bundle.guid] - 1, 0);
    for (const auto& photo : bundle.photos) {
      SCOPED_TRACE("photo " + photo.guid + " of " + std::to_string(photo.size) + " bytes");
      ++tally.photos;
      const auto screen = photos.find({photo.guid, "screen"});
      // A large photo must also arrive at screen size, smaller than the original; a small one must
      // not.
      if (photo.large()) {
        EXPECT_NE(screen, photos.end()) << "no screen size";
        if (screen != photos.end()) {
          EXPECT_GT(screen->second.size, 0u);
          EXPECT_LT(screen->second.size, photo.size);
          tally.repeats += screen->second.count - 1;
        }
      } else {
        EXPECT_EQ(screen, photos.end()) << "a small photo went at screen size";
      }
      const auto full = photos.find({photo.guid, "full"});
      EXPECT_NE(full, photos.end()) << "no full size";
      if (full != photos.end()) {
        EXPECT_EQ(full->second.size, photo.size);
        EXPECT_EQ(full->second.hash, photo.hash);
        // Each full-size arrival beyond the first counts as one repeat.
        tally.repeats += full->second.count - 1;
      }
    }
  }
  // Nothing arrived that was not queued.
  std::set<std::string> known;
  for (const auto& bundle : bundles) {
    for (const auto& photo : bundle.photos)
      known.insert(photo.guid);
  }
  // Every arrived photo guid must belong to a queued photo; the size check below catches extra
  // bundles.
  for (const auto& [key, photo] : photos)
    EXPECT_EQ(known.count(key.first), 1u) << "unknown photo " << key.first;
  EXPECT_EQ(created.size(), bundles.size());
  return tally;
}

}  // namespace Quillbeacon::Testing
