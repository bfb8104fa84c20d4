#include "Quillbeacon/Application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "Quillbeacon/Service.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "support/BoundedWait.h"
#include "support/FakeAccounts.h"
#include "support/FakeWebService.h"
#include "support/LogCapture.h"
#include "support/MessagePump.h"
#include "support/TempFolder.h"

namespace Quillbeacon {
namespace {

using Testing::FakeAnswer;

using Testing::PumpUntil;

// The application signs in with the stored credentials against a local service named in the
// program folder's "service.ini".
class ApplicationTest : public testing::Test {
 protected:
  ApplicationTest() {
    environment_.Set("no_proxy", "*");
    environment_.Set("NO_PROXY", "*");
    Testing::WriteFile(program_ / "service.ini",
                       "127.0.0.1 " + std::to_string(service_.port()) + " clear\n");
    Config::ResetForTesting(program_.path());
    accounts_.Add("ann@example.com", "s3cret-token");
    Config::SaveCredentials(L"ann@example.com", L"s3cret-token");
  }
  ~ApplicationTest() override { Config::ResetForTesting(); }

  Testing::TempEnvironment environment_;
  Testing::TempFolder program_;
  Testing::LogCapture log_;
  Testing::FakeWebService service_;
  Testing::FakeAccounts accounts_{ToUtf8(service_.BaseUrl())};
};

TEST_F(ApplicationTest, SignsInAtStartAndTheExitMessageSignsOut) {
  service_.SetHandler(std::ref(accounts_));
  Application application;
  EXPECT_EQ(application.GetUserSession(), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return application.GetUserSession() != nullptr; }));
  EXPECT_EQ(application.GetUserSession()->email(), L"ann@example.com");
  const Internet::Url url = MakeUserServiceUrl(L"/api/photo");
  EXPECT_EQ(url.host, L"127.0.0.1");
  EXPECT_EQ(url.path, L"/api/photo");
  EXPECT_EQ(url.user, L"ann@example.com");
  EXPECT_EQ(url.password, L"s3cret-token");

  Platform::SendMessageW(application.dispatch().window(),
                         Platform::RegisterWindowMessageW(L"Quillbeacon-WM_EXIT"), 0, 0);
  EXPECT_EQ(application.GetUserSession(), nullptr);
  EXPECT_FALSE(application.service()->authorised());
  EXPECT_THROW(MakeUserServiceUrl(L"/api/photo"), Exception);
  service_.SetHandler(nullptr);
}

// A photo the signed-in user's cache refuses for its size reaches the user experience, which
// reports it to the send window.
TEST_F(ApplicationTest, APhotoTooBigForTheCacheIsReported) {
  service_.SetHandler(std::ref(accounts_));
  Application application;
  ASSERT_TRUE(PumpUntil([&] { return application.GetUserSession() != nullptr; }));
  const std::filesystem::path big = program_ / "big photo.jpg";
  Testing::WriteFile(big, "");
  std::filesystem::resize_file(big, 20971521);
  const std::string id = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  json::Object photo;
  photo[L"photo_guid"] = FromUtf8(id);
  photo[L"url"] = L"file://" + big.wstring();
  json::Array photos;
  photos.Insert(photo);
  application.GetUserSession()->CachePhotos(photos);
  const std::string reported =
      "Photo refused for its size, id:" + id + ", url:'file://" + big.string() + "', size=20971521";
  EXPECT_TRUE(PumpUntil([&] { return log_.Contains(reported); }));
  service_.SetHandler(nullptr);
}

// A user object the session cannot use must not end the program at every start.
TEST_F(ApplicationTest, AUserObjectWithoutItsAddressBookIsAFailedSignIn) {
  service_.SetAnswer(
      "/", FakeAnswer().WithBody("{\"user\":{\"email\":\"ann@example.com\",\"name\":\"Ann\","
                                 "\"auto_login_token\":\"al\"}}"));
  Application application;
  ASSERT_TRUE(PumpUntil([&] {
    return !application.service()->authorising() && !application.service()->authorised();
  }));
  EXPECT_EQ(application.GetUserSession(), nullptr);
  EXPECT_TRUE(log_.Contains("Couldn't start the user session"));
}

}  // namespace
}  // namespace Quillbeacon
