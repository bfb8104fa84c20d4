/*
 * Tests FakeAccounts and FakeBundles behind one FakeWebService, reached by real loopback HTTP
 * posts. The accounts handler answers first, and any 404 from it falls through to the bundles
 * handler. The fixture posts JSON bundles, raw photo bytes with their parameters in a header, and
 * close or cancel calls. It then reads back what FakeBundles recorded: arrivals, photos keyed by
 * id and type, duplicates, bundle states, and files when a folder is set. The cases cover the
 * sign-in header, id shapes, content types, stored permissions and concurrent uploads.
 */
#include "Servers/FakeBundles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Helpers/TempFolder.h"
#include "LoopbackPost.h"
#include "Servers/FakeAccounts.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon::Testing {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Headers = std::vector<std::pair<std::string, std::string>>;

// GUID-shaped ids. The cases below show that ids of other shapes are refused with 400.
constexpr const char* kBundle = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kPhoto = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// The sign-in header value for the account added in the fixture. The same email with token t-2
// gives 401.
constexpr const char* kSignedIn = R"({"email":"ann@example.test","user_token":"t-1"})";

// A bundle with one photo. One test compares the stored JSON to this exact text, so its field
// order matters there.
std::string BundleJson(const std::string& guid) {
  return R"({"bundle_guid":")" + guid + R"(","photos":[{"photo_guid":")" + kPhoto +
         R"("}],"summary_data":{"photo_count":1,"summary_message":"hi"}})";
}

// Photo parameters travel as JSON in the X-Quillbeacon-Params header, while the body carries the
// raw bytes.
std::string Params(const std::string& guid, const std::string& type) {
  return R"({"photo_guid":")" + guid + R"(","type":")" + type + R"("})";
}

// The accounts and bundles on one service, as a test of the uploader sets them up.
class FakeBundlesTest : public testing::Test {
 protected:
  // accounts_ is declared before bundles_, so it is built first, and bundles_ receives it already
  // constructed. Members initialise in declaration order, not in the order of this list.
  FakeBundlesTest() : accounts_("http://127.0.0.1"), bundles_(accounts_) {
    accounts_.Add("ann@example.test", "t-1");
    service_.SetHandler([this](const RecordedRequest& request) {
      // A 404 from the accounts handler means the route is not theirs, so the same request goes on
      // to the bundles handler.
      FakeAnswer answer = accounts_(request);
      return answer.status == 404 ? bundles_(request) : answer;
    });
  }

  // Headers arrive by value, so the caller's list is not changed. The user header is added only
  // when user is non-empty, and an empty string stands for nobody signed in.
  int Post(const std::string& path, const std::string& body, Headers headers = {},
           const std::string& user = kSignedIn) {
    if (!user.empty())
      headers.emplace_back("X-Quillbeacon-User", user);
    // Only the HTTP status is returned. The body of the answer is not looked at.
    return LoopbackPost(service_.port(), path, body, headers).status;
  }
  int PostPhoto(const std::string& guid, const std::string& type, const std::string& bytes) {
    return Post("/api/photo", bytes,
                {{"Content-Type", "application/octet-stream"},
                 {"X-Quillbeacon-Params", Params(guid, type)}});
  }

  FakeWebService service_;
  FakeAccounts accounts_;
  FakeBundles bundles_;
};

TEST_F(FakeBundlesTest, RoutesAnswerByRouteSignInAndIds) {
  const std::string octets = "application/octet-stream";
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    Headers headers;
    std::string user;
    int status;
  } cases[] = {
      {"bundle", "/api/bundle", BundleJson(kBundle), {}, kSignedIn, 200},
      {"bundle in braces",
       "/api/bundle",
       BundleJson("{0F8FAD5B-D9CB-469F-A165-70867728950E}"),
       {},
       kSignedIn,
       200},
      {"bundle, nobody signed in", "/api/bundle", BundleJson(kBundle), {}, "", 401},
      {"bundle, wrong token",
       "/api/bundle",
       BundleJson(kBundle),
       {},
       R"({"email":"ann@example.test","user_token":"t-2"})",
       401},
      {"bundle id leaves the folder",
       "/api/bundle",
       BundleJson("../../etc/passwd"),
       {},
       kSignedIn,
       400},
      {"bundle id with a slash",
       "/api/bundle",
       BundleJson("0f8fad5b-d9cb-469f-a165/70867728950e"),
       {},
       kSignedIn,
       400},
      {"bundle id a number", "/api/bundle", R"({"bundle_guid":12})", {}, kSignedIn, 400},
      {"bundle body no JSON", "/api/bundle", "bundle", {}, kSignedIn, 400},
      {"photo",
       "/api/photo",
       "jpeg",
       {{"Content-Type", octets}, {"X-Quillbeacon-Params", Params(kPhoto, "screen")}},
       kSignedIn,
       200},
      {"photo, nobody signed in",
       "/api/photo",
       "jpeg",
       {{"Content-Type", octets}, {"X-Quillbeacon-Params", Params(kPhoto, "full")}},
       "",
       401},
      {"photo id leaves the folder",
       "/api/photo",
       "jpeg",
       {{"Content-Type", octets},
        {"X-Quillbeacon-Params", Params("../" + std::string(kPhoto), "full")}},
       kSignedIn,
       400},
      {"photo of an unknown type",
       "/api/photo",
       "jpeg",
       {{"Content-Type", octets}, {"X-Quillbeacon-Params", Params(kPhoto, "thumb")}},
       kSignedIn,
       400},
      {"photo without parameters",
       "/api/photo",
       "jpeg",
       {{"Content-Type", octets}},
       kSignedIn,
       400},
      {"photo as multipart",
       "/api/photo",
       "jpeg",
       {{"Content-Type", "multipart/form-data"}, {"X-Quillbeacon-Params", Params(kPhoto, "full")}},
       kSignedIn,
       415},
      {"close",
       "/api/bundle/close",
       R"({"bundle_guid":")" + std::string(kBundle) + "\"}",
       {},
       kSignedIn,
       200},
      {"close, nobody signed in",
       "/api/bundle/close",
       R"({"bundle_guid":")" + std::string(kBundle) + "\"}",
       {},
       "",
       401},
      {"close without an id", "/api/bundle/close", "{}", {}, kSignedIn, 400},
      {"cancel",
       "/api/bundle/cancel",
       R"({"bundle_guid":")" + std::string(kBundle) + "\"}",
       {},
       kSignedIn,
       200},
      {"cancel, bad id", "/api/bundle/cancel", R"({"bundle_guid":"x.json"})", {}, kSignedIn, 400},
      {"unknown path", "/api/bundles", BundleJson(kBundle), {}, kSignedIn, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE labels any failure with the case name, since all cases share this one line.
    EXPECT_EQ(Post(c.path, c.body, c.headers, c.user), c.status);
  }
  // A GET on a known path answers 404, so routes match on the method as well as the path.
  EXPECT_EQ(LoopbackPost(service_.port(), "/api/bundle", "", {}, "GET").status, 404);

  // Only the requests that answered 200 are recorded, in the order they arrived. The braced id is
  // kept exactly as sent, and the type field is empty for bundle calls.
  EXPECT_THAT(
      bundles_.Arrivals(),
      ElementsAre(FakeBundles::Arrival{"/api/bundle", kBundle, ""},
                  FakeBundles::Arrival{"/api/bundle", "{0F8FAD5B-D9CB-469F-A165-70867728950E}", ""},
                  FakeBundles::Arrival{"/api/photo", kPhoto, "screen"},
                  FakeBundles::Arrival{"/api/bundle/close", kBundle, ""},
                  FakeBundles::Arrival{"/api/bundle/cancel", kBundle, ""}));
}

TEST_F(FakeBundlesTest, RecordsBundlesPhotosAndDuplicates) {
  EXPECT_EQ(Post("/api/bundle", BundleJson(kBundle)), 200);
  EXPECT_EQ(PostPhoto(kPhoto, "screen", "small"), 200);
  EXPECT_EQ(PostPhoto(kPhoto, "full", "first"), 200);
  // The same id and type posted again answers 200. The bytes are replaced, the count becomes 2,
  // and the key is listed as a duplicate.
  EXPECT_EQ(PostPhoto(kPhoto, "full", "again"), 200);
  EXPECT_EQ(Post("/api/bundle/close", R"({"bundle_guid":")" + std::string(kBundle) + "\"}"), 200);

  const auto photos = bundles_.Photos();
  ASSERT_EQ(photos.size(), 2u);
  const FakeBundles::Photo& full = photos.at({kPhoto, "full"});
  EXPECT_EQ(full.count, 2);
  EXPECT_EQ(full.bytes, "again");
  // The size is the length of "again": 5 bytes.
  EXPECT_EQ(full.size, 5u);
  EXPECT_EQ(full.hash, FakeBundles::Hash("again"));
  EXPECT_EQ(photos.at({kPhoto, "screen"}).count, 1);
  EXPECT_THAT(bundles_.Duplicates(), ElementsAre(FakeBundles::PhotoKey{kPhoto, "full"}));

  const auto bundles = bundles_.Bundles();
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles.at(kBundle).json, BundleJson(kBundle));
  // created counts how often the bundle was posted, here once. A close sets its state to Closed.
  EXPECT_EQ(bundles.at(kBundle).created, 1);
  EXPECT_EQ(bundles.at(kBundle).state, FakeBundles::State::Closed);
  EXPECT_THAT(bundles_.Closed(), ElementsAre(kBundle));
  EXPECT_THAT(bundles_.Cancelled(), IsEmpty());
}

TEST_F(FakeBundlesTest, KeepsOnlySizeAndHashWhenAsked) {
  // With KeepBytes(false) the bytes are dropped, but the size (11 for "photo bytes") and the hash
  // are still recorded.
  bundles_.KeepBytes(false);
  EXPECT_EQ(PostPhoto(kPhoto, "full", "photo bytes"), 200);
  const FakeBundles::Photo photo = bundles_.Photos().at({kPhoto, "full"});
  EXPECT_EQ(photo.bytes, "");
  EXPECT_EQ(photo.size, 11u);
  EXPECT_EQ(photo.hash, FakeBundles::Hash("photo bytes"));
}

TEST_F(FakeBundlesTest, StoresInAFolder) {
  TempFolder folder;
  const std::filesystem::path received = folder / "received";
  // Left readable by all by an earlier run: what is kept there is the user's alone.
  std::filesystem::create_directory(received);
  std::filesystem::permissions(received, std::filesystem::perms(0755));
  // StoreIn receives a folder that already exists as 0755. The check further down expects it to
  // end up 0700.
  bundles_.StoreIn(received);
  const std::string other = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

  EXPECT_EQ(Post("/api/bundle", BundleJson(kBundle)), 200);
  EXPECT_EQ(PostPhoto(kPhoto, "screen", "screen bytes"), 200);
  EXPECT_EQ(PostPhoto(kPhoto, "full", "old"), 200);
  EXPECT_EQ(PostPhoto(kPhoto, "full", "full bytes"), 200);
  // A photo id that would leave the folder is refused with 400, and no file is written inside or
  // beside the folder.
  EXPECT_EQ(PostPhoto("../escape", "full", "nothing"), 400);
  EXPECT_EQ(Post("/api/bundle/close", R"({"bundle_guid":")" + std::string(kBundle) + "\"}"), 200);
  // Cancelling an id that was never posted still answers 200 and writes a record whose bundle is
  // null.
  EXPECT_EQ(Post("/api/bundle/cancel", R"({"bundle_guid":")" + other + "\"}"), 200);

  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(received))
    names.insert(entry.path().filename().string());
  // Photos are stored as id.type and bundles as id.json. The second full upload overwrote the
  // first, so only four names exist.
  EXPECT_EQ(names,
            (std::set<std::string>{std::string(kPhoto) + ".screen", std::string(kPhoto) + ".full",
                                   std::string(kBundle) + ".json", other + ".json"}));
  EXPECT_FALSE(std::filesystem::exists(folder / "escape.full"));
  EXPECT_EQ(std::filesystem::status(received).permissions(), std::filesystem::perms(0700));
  for (const auto& entry : std::filesystem::directory_iterator(received)) {
    // Each stored file is readable and writable by its owner only.
    EXPECT_EQ(entry.status().permissions(), std::filesystem::perms(0600))
        << entry.path().filename();
  }
  EXPECT_EQ(ReadFile(received / (std::string(kPhoto) + ".full")), "full bytes");
  EXPECT_EQ(ReadFile(received / (std::string(kPhoto) + ".screen")), "screen bytes");

  using Json = nlohmann::ordered_json;
  const Json closed = Json::parse(ReadFile(received / (std::string(kBundle) + ".json")));
  EXPECT_EQ(closed["state"], "closed");
  EXPECT_EQ(closed["bundle"], Json::parse(BundleJson(kBundle)));
  const Json cancelled = Json::parse(ReadFile(received / (other + ".json")));
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_TRUE(cancelled["bundle"].is_null());

  // The queries answer from memory, without the bytes.
  const FakeBundles::Photo full = bundles_.Photos().at({kPhoto, "full"});
  // The count is kept in memory, while the bytes live only in the file once a folder is set.
  EXPECT_EQ(full.count, 2);
  EXPECT_EQ(full.bytes, "");
  EXPECT_EQ(full.hash, FakeBundles::Hash("full bytes"));
}

// Uploads on several connections at once are all kept, each file whole.
TEST_F(FakeBundlesTest, KeepsConcurrentUploads) {
  TempFolder folder;
  bundles_.StoreIn(folder.path());
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  const auto guid = [](int thread, int photo) {
    char text[37];
    // The last group is the thread and the photo number as six digits each. For example, thread 2
    // and photo 3 give 00000000-0000-0000-0000-000002000003. The 37-char buffer holds those 36
    // characters plus the terminator.
    std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%06d%06d", thread, photo);
    return std::string(text);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int p = 0; p < kEach; ++p)
        EXPECT_EQ(PostPhoto(guid(t, p), "full", std::string(100000 + p, static_cast<char>(t))),
                  200);
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  // Four threads of five photos: 20 photos and 20 arrivals, with none lost.
  EXPECT_EQ(bundles_.Photos().size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(bundles_.Arrivals().size(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int p = 0; p < kEach; ++p)
      EXPECT_EQ(ReadFile(folder / (guid(t, p) + ".full")),
                std::string(100000 + p, static_cast<char>(t)));
  }
}

// Accepted ids are groups of 8-4-4-4-12 hex digits in either case, optionally inside a pair of
// braces. Rejected ids include the empty string, short or long ids, ids without dashes, a non-hex
// g, a slash in place of a dash, an unclosed brace, and dots of the right length.
TEST(FakeBundlesGuidTest, AcceptsOnlyGuidShapedText) {
  for (const char* good :
       {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "{00000000-0000-0000-0000-000000000000}"})
    EXPECT_TRUE(FakeBundles::IsGuid(good)) << good;
  for (const char* bad :
       {"", "0f8fad5b", "0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950",
        "0f8fad5b-d9cb-469f-a165-70867728950e0", "0f8fad5b-d9cb-469f-a165-70867728950g",
        "0f8fad5b/d9cb-469f-a165-70867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e",
        "..-d9cb-469f-a165-70867728950e......"})
    EXPECT_FALSE(FakeBundles::IsGuid(bad)) << bad;
}

}  // namespace
}  // namespace Quillbeacon::Testing
