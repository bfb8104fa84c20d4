#pragma once
// A bundle sent the way a page sends it, through the application's own "http://client" scheme
// handler, and uploaded by the application's uploader to the fake web service's account and
// bundle routes. The photos are large enough to go at screen size first and then in full.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Helpers/Jpeg.h"
#include "Helpers/LogCapture.h"
#include "Helpers/MessagePump.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "LibWin32/Gdiplus.h"
#include "Quillbeacon/Application.h"
#include "Quillbeacon/BundleUploader.h"
#include "Quillbeacon/Service.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Servers/FakeAccounts.h"
#include "Servers/FakeBundles.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon::BundleSendTesting {

using Testing::JpegSize;
using Testing::MakeJpeg;

inline constexpr const char* kEmail = "ann@example.com";
inline constexpr const char* kToken = "s3cret-token";
inline constexpr const char* kPassword = "correct-horse-battery";
inline constexpr const char* kBundle = "{A3C1E2B4-5D6F-4789-8ABC-DEF012345678}";
inline constexpr const char* kSecondBundle = "{A3C1E2B4-5D6F-4789-8ABC-DEF012345679}";
inline constexpr const char* kPhotoA = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
inline constexpr const char* kPhotoB = "0c6d1a52-4b5e-4f7a-9f0e-2d6c1b7a3e90";
inline constexpr const char* kPhotoC = "5d0e2b7c-1a3f-4e6d-8c9b-7a6f5e4d3c2b";
// Larger than the uploader's screen size, and in bytes than what it sends once in full.
inline constexpr int kPhotoWidth = 2048;
inline constexpr int kPhotoHeight = 1536;
inline constexpr std::size_t kPhotoBytes = 131072 + 4096;

inline std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// The bundle a page sends: its guid, summary (the message is JSON string text) and photo ids.
inline std::string BundleJson(const std::string& guid, const std::vector<std::string>& photos,
                              const std::string& message = "Holiday") {
  std::string list;
  for (const std::string& photo : photos)
    list += (list.empty() ? "" : ",") + std::string("{\"photo_guid\":") + Quoted(photo) + "}";
  return "{\"bundle_guid\":" + Quoted(guid) +
         ",\"summary_data\":{\"photo_count\":" + std::to_string(photos.size()) +
         ",\"summary_message\":\"" + message +
         "\"},\"recipients\":\"bob@example.com\",\"photos\":[" + list + "]}";
}

class BundleSendTest : public testing::Test {
 protected:
  BundleSendTest() {
    environment_.Set("no_proxy", "*");
    environment_.Set("NO_PROXY", "*");
    Testing::WriteFile(program_ / "service.ini",
                       "127.0.0.1 " + std::to_string(service_.port()) + " clear\n");
    accounts_.Add(kEmail, kToken);
    accounts_.SetPassword(kEmail, kPassword);
    service_.SetRecordBodies(false);
    service_.SetHandler([this](const Testing::RecordedRequest& request) {
      Testing::FakeAnswer answer = accounts_(request);
      if (answer.status != 404)
        return answer;
      HoldIfAsked(request);
      return bundles_(request);
    });
  }
  ~BundleSendTest() override {
    Release();
    application_.reset();
    service_.SetHandler(nullptr);
  }

  // The application as the program makes it, with the image library started as the program
  // starts it.
  void StartApplication() {
    GdiplusLibrary::Start();
    application_.emplace(program_environment_);
  }

  // What the send window does with every bundle that arrives: the photos go into the user's
  // image cache, from where the uploader reads them.
  void CachePhotos(const std::vector<std::string>& ids) {
    json::Array list;
    for (const std::string& id : ids) {
      const std::filesystem::path file = photos_ / (id + ".jpg");
      originals_[id] = MakeJpeg(kPhotoWidth, kPhotoHeight, kPhotoBytes);
      Testing::WriteFile(file, originals_[id]);
      json::Object photo;
      photo[L"photo_guid"] = FromUtf8(id);
      photo[L"url"] = L"file://" + file.wstring();
      list.Insert(photo);
    }
    application_->GetUserSession()->CachePhotos(list);
  }

  // Whether every photo has arrived at screen size and in full and the bundle was closed.
  bool Delivered(const std::string& bundle, const std::vector<std::string>& ids) const {
    const auto photos = bundles_.Photos();
    for (const std::string& id : ids) {
      if (!photos.contains({id, "screen"}) || !photos.contains({id, "full"}))
        return false;
    }
    const auto closed = bundles_.Closed();
    return std::find(closed.begin(), closed.end(), bundle) != closed.end();
  }

  // The screen-size copies fit the uploader's box; the full ones are the originals, byte for
  // byte; each arrived once.
  void ExpectPhotos(const std::vector<std::string>& ids) const {
    const auto photos = bundles_.Photos();
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      const auto screen = photos.find({id, "screen"});
      const auto full = photos.find({id, "full"});
      ASSERT_NE(screen, photos.end());
      ASSERT_NE(full, photos.end());
      EXPECT_EQ(JpegSize(screen->second.bytes), std::make_pair(1024, 768));
      EXPECT_EQ(full->second.bytes, originals_.at(id));
      EXPECT_EQ(screen->second.count, 1);
      EXPECT_EQ(full->second.count, 1);
    }
    EXPECT_TRUE(bundles_.Duplicates().empty());
  }

  // Photo uploads of `photo` wait in the service until Release.
  void HoldPhoto(const std::string& photo) {
    std::lock_guard guard(hold_mutex_);
    held_photo_ = photo;
  }
  // Waits until an upload of the held photo is waiting.
  bool WaitForHeld() {
    std::unique_lock guard(hold_mutex_);
    return hold_changed_.wait_for(guard, Testing::kWaitLimit, [this] { return holding_; });
  }
  void Release() {
    std::lock_guard guard(hold_mutex_);
    held_photo_.clear();
    hold_changed_.notify_all();
  }

  Testing::TempEnvironment environment_;
  Testing::TempFolder program_;
  // The program's configuration is that of the program folder above.
  const Environment program_environment_{std::make_shared<Configuration>(program_.path())};
  Testing::TempFolder photos_;
  Testing::LogCapture log_;
  GdiplusLibrary images_;  // as the program keeps it while it runs
  std::map<std::string, std::string> originals_;
  // The hold, read by the service's threads.
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  std::string held_photo_;
  bool holding_ = false;
  Testing::FakeWebService service_;
  Testing::FakeAccounts accounts_{ToUtf8(service_.BaseUrl())};
  Testing::FakeBundles bundles_{accounts_};
  std::optional<Application> application_;

 private:
  void HoldIfAsked(const Testing::RecordedRequest& request) {
    if (request.path != "/api/photo")
      return;
    std::unique_lock guard(hold_mutex_);
    if (held_photo_.empty() ||
        request.Header("X-Quillbeacon-Params").find(held_photo_) == std::string::npos)
      return;
    holding_ = true;
    hold_changed_.notify_all();
    hold_changed_.wait_for(guard, Testing::kWatchdogLimit, [this] { return held_photo_.empty(); });
  }
};

}  // namespace Quillbeacon::BundleSendTesting
