#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "LibInternet/Internet.h"
#include "LibService/ServiceApi.h"
#include "LibService/ServiceProtocol.h"
#include "LibService/ServiceRequest.h"
#include "LibSystem/ClientDescription.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

using namespace std::chrono_literals;
using Testing::ClosedPort;
using testing::ElementsAre;
using Testing::FakeAnswer;
using Testing::FakeWebService;
using testing::HasSubstr;
using Testing::LogCapture;
using testing::Not;
using Testing::RecordedRequest;
using Testing::TempEnvironment;

class ServiceRequestTest : public testing::Test {
 protected:
  ServiceRequestTest() {
    // Nothing in the environment may route the loopback requests elsewhere.
    environment_.Set("no_proxy", "*");
    environment_.Set("NO_PROXY", "*");
  }

  // The fake service's URL for the path, signed in as the user when one is given.
  Internet::Url Target(const wchar_t* path, const std::wstring& user = L"",
                       const std::wstring& token = L"") {
    Internet::Url url = Internet::CrackUrl(service_.Url(path));
    url.user = user;
    url.password = token;
    return url;
  }

  RecordedRequest OnlyRequest() {
    const auto requests = service_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest() : requests.front();
  }

  std::string AllLog() {
    std::string all;
    for (const std::string& line : log_.Lines())
      all += line + "\n";
    return all;
  }

  TempEnvironment environment_;
  LogCapture log_;
  FakeWebService service_;
};

TEST_F(ServiceRequestTest, UnsignedGetIdentifiesTheClientAndAnswersTheJson) {
  service_.SetAnswer("/update/windows", FakeAnswer().WithBody("{\"update_poll_time_ms\":5000}"));
  const json::Object answer = GetServiceJson(Target(L"/update/windows"));
  EXPECT_EQ(answer[L"update_poll_time_ms"].AsNumber(), 5000);

  const RecordedRequest request = OnlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/update/windows");
  EXPECT_THAT(
      request.HeaderNamesAfterHost(),
      ElementsAre("Accept", "X-Quillbeacon-Client", "X-Quillbeacon-User", "X-Quillbeacon-Version"));
  EXPECT_EQ(request.Header("Accept"), "application/json,application/javascript");
  EXPECT_EQ(
      request.Header("X-Quillbeacon-User"),
      "{\"email\":\"\",\"user_token\":\"\",\"client_id\":\"" + ToUtf8(System::client_id()) + "\"}");
  EXPECT_EQ(request.Header("X-Quillbeacon-Version"), "4");
  const json::Object client = json::Parse(request.Header("X-Quillbeacon-Client"));
  EXPECT_EQ(client.Names().front(), L"client_version");
  EXPECT_EQ(client.Names().back(), L"plugins");
  EXPECT_TRUE(log_.Contains("GET " + ToUtf8(service_.Url(L"/update/windows"))));
}

TEST_F(ServiceRequestTest, SignedRequestCarriesTheUserInAHeaderOnly) {
  service_.SetAnswer("/api/user/verify", FakeAnswer().WithBody("{\"user_token\":\"new\"}"));
  json::Object params;
  params[L"password"] = L"pa55";
  const json::Object answer =
      GetServiceJsonWithParams(Target(L"/api/user/verify", L"ann@example.org", L"t0ken"), params);
  EXPECT_EQ(answer[L"user_token"].AsString(), L"new");

  const RecordedRequest request = OnlyRequest();
  EXPECT_THAT(
      request.HeaderNamesAfterHost(),
      ElementsAre("Accept", "X-Quillbeacon-Params", "X-Quillbeacon-User", "X-Quillbeacon-Version"));
  EXPECT_EQ(request.Header("X-Quillbeacon-User"),
            "{\"email\":\"ann@example.org\",\"user_token\":\"t0ken\",\"client_id\":\"" +
                ToUtf8(System::client_id()) + "\"}");
  EXPECT_EQ(request.Header("X-Quillbeacon-Params"), "{\"password\":\"pa55\"}");
  EXPECT_EQ(request.target, "/api/user/verify");
  EXPECT_FALSE(request.HasHeader("Authorization"));
  EXPECT_THAT(request.Header("Host"), Not(HasSubstr("t0ken")));
  // The URL that is logged has neither.
  EXPECT_THAT(AllLog(), Not(HasSubstr("t0ken")));
  EXPECT_TRUE(log_.Contains("GET " + ToUtf8(service_.Url(L"/api/user/verify"))));
}

TEST_F(ServiceRequestTest, RawDataGoesAsTheWholeBodyWithItsParameters) {
  service_.SetAnswer("/api/photo", FakeAnswer().WithBody("{}"));
  std::string photo = std::string("\xff\xd8\xff\xe0", 4) + std::string(1, '\0') + "JFIF";
  photo += std::string(100000, '\x7f');
  std::istringstream body(photo);
  json::Object params;
  params[L"photo_guid"] = L"2f1d";
  params[L"type"] = L"original";
  PostServiceData(Target(L"/api/photo", L"ann@example.org", L"t0ken"), params, body, photo.size(),
                  L"application/octet-stream");

  const RecordedRequest request = OnlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, photo);
  EXPECT_THAT(request.HeaderNamesAfterHost(),
              ElementsAre("Accept", "Content-Length", "X-Quillbeacon-Params", "X-Quillbeacon-User",
                          "X-Quillbeacon-Version", "content-type"));
  EXPECT_EQ(request.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(request.Header("Content-Length"), std::to_string(photo.size()));
  EXPECT_EQ(request.Header("X-Quillbeacon-Params"),
            "{\"photo_guid\":\"2f1d\",\"type\":\"original\"}");
  EXPECT_TRUE(log_.Contains("Content-Length: " + std::to_string(photo.size())));
  EXPECT_TRUE(log_.Contains("Content-Type: application/octet-stream"));
  // Raw bodies are not written to the log.
  EXPECT_FALSE(log_.Contains("Content: "));
}

TEST_F(ServiceRequestTest, JsonBodyIsSentWholeAndLoggedByItsShape) {
  service_.SetAnswer("/api/user", FakeAnswer().WithBody("{\"user_token\":\"x\"}"));
  json::Object signup;
  signup[L"email"] = L"ann@example.org";
  signup[L"password"] = L"hunter2";
  signup[L"message"] = L"caf\u00e9";
  signup[L"client"][L"auto_login_token"] = L"alt-123";
  signup[L"client"][L"user_token"] = L"ut-456";
  signup[L"recipients"][std::size_t{0}][L"Cookie"] = L"ck-789";
  signup[L"recipients"][std::size_t{1}][L"email"] = L"zo\u00eb@\u4f8b\u3048.jp";
  PostServiceJson(Target(L"/api/user"), signup);

  const RecordedRequest request = OnlyRequest();
  EXPECT_EQ(request.body, ToUtf8(json::ToString(signup)));
  EXPECT_EQ(request.Header("content-type"), "application/json");
  EXPECT_EQ(request.Header("Content-Length"), std::to_string(request.body.size()));

  EXPECT_TRUE(log_.Contains("Content-Type: application/json"));
  EXPECT_TRUE(
      log_.Contains("Content: "
                    "{\"email\":\"(15 bytes)\",\"password\":\"********\",\"message\":\"(5 bytes)\","
                    "\"client\":{\"auto_login_token\":\"********\",\"user_token\":\"********\"},"
                    "\"recipients\":[{\"Cookie\":\"********\"},{\"email\":\"(14 bytes)\"}]}"));
  const std::string log = AllLog();
  for (const char* words :
       {"hunter2", "alt-123", "ut-456", "ck-789", "ann@", "caf\xc3\xa9", "@\xe4\xbe\x8b"})
    EXPECT_THAT(log, Not(HasSubstr(words))) << words;
}

// A request a page makes long (its query, its body) is sent whole, and its log lines stay
// short.
TEST_F(ServiceRequestTest, LongRequestsAreSentWholeAndLoggedInPart) {
  service_.SetAnswer("/api/things", FakeAnswer().WithBody("{}"));
  Internet::Url target = Target(L"/api/things");
  target.extra = L"?q=" + std::wstring(20000, L'q');
  const std::string long_member = "{\"guid\":\"" + std::string(200000, 'g') + "\"}";
  const std::string medium_member = "{\"guid\":\"" + std::string(20000, 'm') + "\"}";
  for (const std::string& body : {long_member, medium_member}) {
    std::istringstream content(body);
    ServiceRequest request;
    request.method = L"POST";
    request.target = target;
    request.body = &content;
    request.size = body.size();
    request.content_type = L"application/json";
    std::ostringstream answer;
    EXPECT_EQ(request(answer, L"application/json"), 200);
    EXPECT_EQ(service_.Requests().back().body, body);
    EXPECT_EQ(service_.Requests().back().target.size(), 14 + 20000u);
  }
  EXPECT_TRUE(
      log_.Contains("Content: (" + std::to_string(long_member.size()) + " bytes, not shown)"));
  EXPECT_TRUE(log_.Contains("Content: {\"guid\":\"(20000 bytes)\"}"));
  for (const std::string& line : log_.Lines())
    EXPECT_LT(line.size(), 2 * kLogExcerptLimit + 200) << line.substr(0, 200);
}

TEST_F(ServiceRequestTest, SecretJsonIsSentWholeNeverLoggedAndAnswersAsItIs) {
  json::Object signup;
  signup[L"user"][L"request_address"] = L"zo\u00eb@\u4f8b\u3048.jp";
  signup[L"user"][L"password"] = L"hunter2";
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {{200, "{\"user_token\":\"x\"}"}, {422, ""}, {400, "<html>no</html>"}};
  for (const Case& c : cases) {
    service_.SetAnswer("/api/user", FakeAnswer().WithStatus(c.status).WithBody(c.body));
    std::ostringstream answer;
    // Neither the status nor the text is looked at: the caller decides.
    EXPECT_EQ(PostSecretJson(Target(L"/api/user"), signup, answer), c.status);
    EXPECT_EQ(answer.str(), c.body);
  }
  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests.front().method, "POST");
  EXPECT_EQ(requests.front().body, ToUtf8(json::ToString(signup)));
  EXPECT_EQ(requests.front().Header("content-type"), "application/json");
  EXPECT_FALSE(log_.Contains("Content: "));
  EXPECT_THAT(AllLog(), Not(HasSubstr("hunter2")));
}

TEST_F(ServiceRequestTest, CredentialedUrlCarriesTheUserAndTokenOfItsCaller) {
  struct Case {
    std::wstring url, user, password;
    std::wstring host, path;
  };
  const Case cases[] = {
      {L"https://www.example.org/api/photo", L"zo\u00eb@\u4f8b\u3048.jp", L"t0ken",
       L"www.example.org", L"/api/photo"},
      // Whatever the URL carried is replaced; an empty password stays empty.
      {L"http://bob:secret@127.0.0.1:8765/", L"check_connection", L"", L"127.0.0.1", L"/"},
  };
  for (const Case& c : cases) {
    const Internet::Url url = MakeCredentialedUrl(c.url, c.user, c.password);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.password, c.password);
  }
}

TEST_F(ServiceRequestTest, ShapeForTheLog) {
  struct Case {
    std::string body;
    std::wstring logged;
  };
  for (const Case& c : {
           Case{"{\"name\":\"a\",\"count\":2,\"on\":true,\"none\":null}",
                L"{\"name\":\"(1 bytes)\",\"count\":2,\"on\":true,\"none\":null}"},
           Case{"{\"to\":[\"ann@example.org\",\"\"],\"message\":\"\u5199\u771f\"}",
                L"{\"to\":[\"(15 bytes)\",\"(0 bytes)\"],\"message\":\"(6 bytes)\"}"},
           Case{"{\"PassWord\":7,\"secret_answer\":[1]}",
                L"{\"PassWord\":\"********\",\"secret_answer\":\"********\"}"},
           Case{"[{\"token\":{\"a\":1}}]", L"[{\"token\":\"********\"}]"},
           Case{"password=hunter2", L"(16 bytes that are not JSON)"},
       }) {
    EXPECT_EQ(JsonShapeForLog(c.body), c.logged) << c.body;
  }
}

TEST_F(ServiceRequestTest, CallerHeadersWin) {
  service_.SetAnswer("/x", FakeAnswer().WithBody("ok"));
  ServiceRequest request;
  request.method = L"GET";
  request.target = Target(L"/x?y=1");
  request.headers[L"Accept"] = L"text/plain";
  request.headers[L"X-Quillbeacon-Client"] = L"{}";
  std::ostringstream out;
  EXPECT_EQ(request(out, L"application/json,application/javascript"), 200);
  EXPECT_EQ(out.str(), "ok");
  const RecordedRequest recorded = OnlyRequest();
  EXPECT_EQ(recorded.target, "/x?y=1");
  EXPECT_EQ(recorded.Header("Accept"), "text/plain");
  EXPECT_EQ(recorded.Header("X-Quillbeacon-Client"), "{}");
}

TEST_F(ServiceRequestTest, EveryStatusButTwoHundredRaisesServiceError) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  for (const Case& c : {
           Case{401, "{\"error\":\"bad token\"}", "{\"error\":\"bad token\"}"},
           Case{500, "{\"error\":\"oops\"}", "{\"error\":\"oops\"}"},
           Case{500, "", "nothing returned from server"},
           Case{404, "<html><body>missing</body></html>", "html returned from server"},
           // A proxy's page in Latin-1 keeps its status, so a retry still sees 503.
           Case{503, "<h1>Service indisponible \xe9</h1>", "html returned from server"},
           Case{502, "Mauvaise passerelle \xe9", "Mauvaise passerelle \xef\xbf\xbd"},
           Case{201, "{}", "{}"},
           Case{204, "", "nothing returned from server"},
       }) {
    SCOPED_TRACE(c.status);
    service_.SetAnswer("/api/bundle", FakeAnswer().WithStatus(c.status).WithBody(c.body));
    try {
      PostServiceJson(Target(L"/api/bundle"), json::Object());
      ADD_FAILURE() << "no error";
    } catch (const ServiceError& error) {
      EXPECT_EQ(error.status(), c.status);
      EXPECT_EQ(error.code(), 0);
      EXPECT_EQ(std::string(error.what()), c.text);
    }
    EXPECT_TRUE(log_.Contains("HTTP " + std::to_string(c.status) + " response: " + c.text));
  }
  // Thrown directly, without the raise helper's line.
  EXPECT_FALSE(log_.Contains("Exception raised - ServiceError"));
}

// Each route's answer is bounded: a larger one is not read further and fails, an error with
// its own status and a success as a failed transfer; what an error quotes of the answer, in
// its text and in the log, is only its beginning.
TEST_F(ServiceRequestTest, AnswersAreBoundedPerRoute) {
  const auto json_of_size = [](std::size_t size) {
    std::string text = "{\"update_poll_time_ms\":600000}";
    return text + std::string(size - text.size(), ' ');
  };
  struct Case {
    const char* name;
    const wchar_t* path;
    bool post;
    FakeAnswer answer;
    int status;  // 200: no error
  };
  const Case cases[] = {
      {"poll time at its limit", L"/update/windows", false,
       FakeAnswer().WithBody(json_of_size(kSmallAnswerLimit)), 200},
      {"poll time beyond", L"/update/windows", false,
       FakeAnswer().WithBody(json_of_size(kSmallAnswerLimit + 1)), 901},
      {"error page of 8 MiB", L"/update/windows", false,
       FakeAnswer().WithStatus(500).WithBody(std::string(8 << 20, 'e')), 500},
      {"log upload's answer", L"/api/client_logs/create", true,
       FakeAnswer().WithBody(json_of_size(1 << 20)), 901},
      {"profile of 1 MiB", L"/", false, FakeAnswer().WithBody(json_of_size(1 << 20)), 200},
      {"profile beyond its limit", L"/", false,
       FakeAnswer().WithBody(json_of_size(kAnswerLimit + 1)), 901},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = ToUtf8(c.path);
    service_.SetAnswer(path, c.answer);
    const std::uintmax_t logged = std::filesystem::file_size(log_.path());
    try {
      if (c.post) {
        std::istringstream body("log");
        PostServiceData(Target(c.path), json::Object(), body, 3, L"application/octet-stream");
      } else {
        EXPECT_EQ(GetServiceJson(Target(c.path))[L"update_poll_time_ms"].AsNumber(), 600000);
      }
      EXPECT_EQ(c.status, 200);
    } catch (const ServiceError& error) {
      EXPECT_EQ(error.status(), c.status);
      EXPECT_LE(std::string(error.what()).size(), kQuotedAnswerBytes + 3);
      if (c.status == 901) {
        EXPECT_TRUE(log_.Contains("The answer to " + path + " is larger than " +
                                  std::to_string(ServiceAnswerLimit(c.path)) + " bytes; refused."));
      }
    }
    // The log quotes a few lines' worth, whatever came.
    EXPECT_LT(std::filesystem::file_size(log_.path()) - logged, 8u * 1024);
  }
}

TEST_F(ServiceRequestTest, AnErrorQuotesOnlyTheBeginningOfItsAnswer) {
  // Two-byte characters, so that the cut falls inside one.
  std::string body = "x";
  while (body.size() < 100000)
    body += "\xc3\xa9";
  service_.SetAnswer("/api/bundle", FakeAnswer().WithStatus(422).WithBody(body));
  try {
    PostServiceJson(Target(L"/api/bundle"), json::Object());
    ADD_FAILURE() << "no error";
  } catch (const ServiceError& error) {
    EXPECT_EQ(error.status(), 422);
    EXPECT_EQ(std::string(error.what()), body.substr(0, kQuotedAnswerBytes - 1) + "...");
  }
  EXPECT_TRUE(
      log_.Contains("HTTP 422 response: " + body.substr(0, kQuotedAnswerBytes - 1) + "..."));
}

TEST_F(ServiceRequestTest, TransportFailuresRaiseTheirStatus) {
  ClosedPort closed;
  Internet::Url refused = Internet::CrackUrl(L"http://127.0.0.1:" + std::to_wstring(closed.port()) +
                                             L"/update/windows");
  try {
    GetServiceJson(refused);
    ADD_FAILURE() << "no error";
  } catch (const ServiceError& error) {
    EXPECT_EQ(error.status(), 900);
    EXPECT_STREQ(error.what(), "nothing returned from server");
  }

  const HttpSessionFactory short_wait = [] {
    auto internet = std::make_unique<Internet>();
    internet->SetOption(INTERNET_OPTION_RECEIVE_TIMEOUT, 300);
    return internet;
  };
  service_.SetAnswer("/api/photo", FakeAnswer().WithBody("{}").WithDelay(3s));
  std::istringstream body("bytes");
  try {
    PostServiceData(Target(L"/api/photo"), json::Object(), body, 5, L"application/octet-stream",
                    short_wait);
    ADD_FAILURE() << "no error";
  } catch (const ServiceError& error) {
    EXPECT_EQ(error.status(), 408);
    EXPECT_STREQ(error.what(), "nothing returned from server");
  }
}

// A service that trickles its answer is never silent long enough for the receive time-out:
// each request ends as a time-out once it has taken its route's time in all, an upload given the
// time its body needs as well.
TEST_F(ServiceRequestTest, EveryRequestEndsOnceItHasTakenItsRoutesTime) {
  const struct {
    const char* what;
    const wchar_t* path;
    std::size_t size;  // of the body; 0: a GET
    std::chrono::milliseconds limit;
  } cases[] = {
      // Two minutes, and 64 KiB, 16 MiB or 1 MiB and 64 KiB at 16 KiB a second.
      {"a small answer", ServiceProtocol::kBundleClosePath, 0, 2min + 4s},
      {"the user's profile", L"/", 0, 2min + 1024s},
      {"a photo of a megabyte", ServiceProtocol::kPhotoPath, 1u << 20, 2min + 64s + 4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::ManualClock clock;
    service_.SetAnswer(ToUtf8(c.path),
                       FakeAnswer().WithBody(std::string(100000, 'x')).Trickled(5ms));
    std::istringstream body(std::string(c.size, 'p'));
    ServiceRequest request;
    request.method = c.size == 0 ? L"GET" : L"POST";
    request.target = Target(c.path);
    if (c.size != 0) {
      request.body = &body;
      request.size = c.size;
    }
    const std::size_t before = service_.Requests().size();
    std::ostringstream out;
    std::promise<int> status;
    std::thread thread([&] { status.set_value(request(out, L"")); });
    auto result = status.get_future();
    ASSERT_TRUE(Testing::Eventually([&] { return service_.Requests().size() > before; }));
    clock.Advance(c.limit - 1ms);
    EXPECT_TRUE(Testing::StillPending(result));
    clock.Advance(1ms);
    ASSERT_TRUE(Testing::ReadyWithin(result));
    EXPECT_EQ(result.get(), 408);
    Testing::Join(thread);
    EXPECT_LT(out.str().size(), 100000u);
  }
}

// Each request runs on a new session of the factory it is given: here one that waits 300 ms
// for an answer, which a slow service does not give.
TEST_F(ServiceRequestTest, EachRequestRunsOnASessionOfItsFactory) {
  int sessions = 0;
  const HttpSessionFactory short_wait = [&sessions] {
    ++sessions;
    auto internet = std::make_unique<Internet>();
    internet->SetOption(INTERNET_OPTION_RECEIVE_TIMEOUT, 300);
    return internet;
  };
  service_.SetAnswer("/slow", FakeAnswer().WithBody("{}").WithDelay(3s));
  std::istringstream body("bytes");
  const std::vector<std::pair<const char*, std::function<void()>>> requests = {
      {"GetServiceJson", [&] { GetServiceJson(Target(L"/slow"), short_wait); }},
      {"GetServiceJsonWithParams",
       [&] { GetServiceJsonWithParams(Target(L"/slow"), json::Object(), short_wait); }},
      {"PostServiceJson", [&] { PostServiceJson(Target(L"/slow"), json::Object(), short_wait); }},
      {"PostServiceData",
       [&] {
         PostServiceData(Target(L"/slow"), json::Object(), body, 5, L"text/plain", short_wait);
       }},
  };
  int expected_sessions = 0;
  for (const auto& [name, request] : requests) {
    try {
      request();
      ADD_FAILURE() << name << ": no error";
    } catch (const ServiceError& error) {
      EXPECT_EQ(error.status(), 408) << name;
    }
    EXPECT_EQ(sessions, ++expected_sessions) << name;
  }
}

TEST_F(ServiceRequestTest, SuccessThatIsNotJsonRaisesTheParseError) {
  service_.SetAnswer("/", FakeAnswer().WithBody("<html>hello</html>"));
  EXPECT_THROW(GetServiceJson(Target(L"/")), json::ParseException);
  EXPECT_TRUE(log_.Contains("json::Parse error"));
}

}  // namespace
}  // namespace Quillbeacon
