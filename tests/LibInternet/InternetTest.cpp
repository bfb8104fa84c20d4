// Internet (Internet.cpp) with its requests (HttpRequest.cpp) over the curl transport
// (CurlTransport.cpp), against the fake web service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/FileNames.h"
#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibInternet/CurlTransport.h"
#include "LibInternet/HttpRequest.h"
#include "LibInternet/Internet.h"
#include "LibThread/Cancellation.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

using namespace Platform;
using namespace std::chrono_literals;
using Testing::ClosedPort;
using testing::ElementsAre;
using Testing::FakeAnswer;
using Testing::FakeWebService;
using Testing::LogCapture;
using Testing::RecordedRequest;
using Testing::SilentServer;
using Testing::TempEnvironment;

std::wstring PortUrl(std::uint16_t port, const wchar_t* path) {
  return L"http://127.0.0.1:" + std::to_wstring(port) + path;
}

class HttpClientTest : public testing::Test {
 protected:
  HttpClientTest() {
    // Nothing in the environment may route the loopback requests elsewhere.
    environment_.Set("no_proxy", "*");
    environment_.Set("NO_PROXY", "*");
  }
  ~HttpClientTest() override { Internet::SetCertificateAuthorityFile(""); }

  int Get(const std::wstring& url, const Internet::Headers& headers = {}) {
    out_.str("");
    return internet_.HttpGet(url, headers, out_);
  }
  int Post(const std::wstring& url, const std::string& body, const Internet::Headers& headers = {},
           const wchar_t* content_type = L"application/octet-stream") {
    std::istringstream in(body);
    out_.str("");
    return internet_.HttpSend(L"POST", url, headers, in, body.size(), content_type, out_);
  }

  TempEnvironment environment_;
  LogCapture log_;
  FakeWebService service_;
  Internet internet_;
  std::ostringstream out_;
};

TEST_F(HttpClientTest, AnyStatusComesBackWithItsBody) {
  const std::string big(100000, 'x');
  struct Case {
    int status;
    std::string body;
  };
  for (const Case& c : {Case{200, "{\"ok\":true}"}, Case{404, "missing"}, Case{500, "<html>"},
                        Case{200, big}, Case{200, ""}}) {
    service_.SetAnswer("/answer", FakeAnswer().WithStatus(c.status).WithBody(c.body));
    EXPECT_EQ(Get(service_.Url(L"/answer?x=1")), c.status);
    EXPECT_EQ(out_.str(), c.body);
  }
  EXPECT_EQ(service_.Requests().back().target, "/answer?x=1");
  EXPECT_EQ(service_.Requests().back().method, "GET");
}

TEST_F(HttpClientTest, GetSendsTheHeadersInMapOrder) {
  const Internet::Headers headers{{L"X-Quillbeacon-Version", L"4"},
                                  {L"X-Quillbeacon-User", L"{\"email\":\"\u00e9\"}"},
                                  {L"Accept", L"application/json,application/javascript"},
                                  {L"X-Empty", L""}};
  ASSERT_EQ(Get(service_.Url(L"/api/user/verify"), headers), 404);
  const RecordedRequest request = service_.Requests().at(0);
  EXPECT_THAT(request.HeaderNamesAfterHost(),
              ElementsAre("Accept", "X-Quillbeacon-User", "X-Quillbeacon-Version"));
  EXPECT_EQ(request.Header("Accept"), "application/json,application/javascript");
  EXPECT_EQ(request.Header("X-Quillbeacon-User"), "{\"email\":\"\xc3\xa9\"}");
}

TEST_F(HttpClientTest, PostSendsTheBodyWhole) {
  service_.SetAnswer("/api/photo", FakeAnswer().WithStatus(200).WithBody("{}"));
  const std::string body("\x00\x01 photo bytes \xff", 16);
  const Internet::Headers headers{{L"X-Quillbeacon-Version", L"4"},
                                  {L"X-Quillbeacon-Params", L"{\"type\":\"screen\"}"},
                                  {L"X-Quillbeacon-User", L"{}"},
                                  {L"Accept", L"application/json"}};
  ASSERT_EQ(Post(service_.Url(L"/api/photo"), body, headers), 200);
  EXPECT_EQ(out_.str(), "{}");
  const RecordedRequest request = service_.Requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, body);
  EXPECT_THAT(request.HeaderNamesAfterHost(),
              ElementsAre("Accept", "Content-Length", "X-Quillbeacon-Params", "X-Quillbeacon-User",
                          "X-Quillbeacon-Version", "content-type"));
  EXPECT_EQ(request.Header("Content-Length"), "16");
  EXPECT_EQ(request.Header("content-type"), "application/octet-stream");
  EXPECT_TRUE(log_.Contains("POST '" + ToUtf8(service_.Url(L"/api/photo")) + "' (16 bytes)"));
}

TEST_F(HttpClientTest, EmptyBodyIsSentWithLengthZero) {
  ASSERT_EQ(Post(service_.Url(L"/api/bundle/close"), ""), 404);
  const RecordedRequest request = service_.Requests().at(0);
  EXPECT_EQ(request.Header("Content-Length"), "0");
  EXPECT_TRUE(request.body.empty());
}

TEST_F(HttpClientTest, BodyShorterThanItsSizeIsNotSent) {
  std::istringstream in("abc");
  in.seekg(1);
  EXPECT_EQ(internet_.HttpSend(L"POST", service_.Url(L"/api/photo"), {}, in, 10,
                               L"application/octet-stream", out_),
            999);
  EXPECT_TRUE(service_.Requests().empty());
  // Measuring it did not move it.
  EXPECT_EQ(in.tellg(), std::streampos(1));
  EXPECT_TRUE(
      log_.Contains("Connection raised an exception: 'Request body shorter than its size.'"));
}

// A photo file's buffer that counts what the HTTP layer asks of it: every seek and every read
// that reaches past its buffer is a system call on the file.
class CountingFileBuffer : public std::filebuf {
 public:
  int seeks = 0;
  int reads = 0;

 protected:
  pos_type seekoff(off_type offset, std::ios::seekdir way, std::ios::openmode which) override {
    ++seeks;
    return std::filebuf::seekoff(offset, way, which);
  }
  pos_type seekpos(pos_type position, std::ios::openmode which) override {
    ++seeks;
    return std::filebuf::seekpos(position, which);
  }
  std::streamsize xsgetn(char* data, std::streamsize count) override {
    ++reads;
    return std::filebuf::xsgetn(data, count);
  }
  int_type underflow() override {
    ++reads;
    return std::filebuf::underflow();
  }
};

// A small photo goes out in one read of its file, after the few seeks that measure it and put
// it at its start, whatever the file's name.
TEST_F(HttpClientTest, ASmallPhotoIsMeasuredOnceAndReadInOneGo) {
  service_.SetAnswer("/api/photo", FakeAnswer().WithBody("{}"));
  Testing::TempFolder folder;
  std::string photo(100 * 1024, '\0');
  for (std::size_t i = 0; i < photo.size(); ++i)
    photo[i] = static_cast<char>(i * 7 + i / 251);
  for (const Testing::FileName& name : Testing::FileNames()) {
    SCOPED_TRACE(name.label);
    const std::filesystem::path path = folder / name.bytes;
    std::ofstream(path, std::ios::binary).write(photo.data(), std::streamsize(photo.size()));
    CountingFileBuffer file;
    ASSERT_NE(file.open(path, std::ios::in | std::ios::binary), nullptr);
    std::istream body(&file);
    out_.str("");
    ASSERT_EQ(internet_.HttpSend(L"POST", service_.Url(L"/api/photo"), {}, body, photo.size(),
                                 L"image/jpeg", out_),
              200);
    EXPECT_EQ(service_.Requests().back().body, photo);
    EXPECT_EQ(file.reads, 1);
    EXPECT_LE(file.seeks, 3);
  }
}

TEST_F(HttpClientTest, SizeOfFourGigabytesIsRefused) {
  std::istringstream in("abc");
  EXPECT_EQ(internet_.HttpSend(L"POST", service_.Url(L"/x"), {}, in, 0x100000000ull, L"a/b", out_),
            999);
  EXPECT_TRUE(log_.Contains("'Out of bounds.'"));
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(HttpClientTest, ReceiveTimeOutGives408) {
  internet_.SetOption(INTERNET_OPTION_RECEIVE_TIMEOUT, 300);
  SilentServer silent;
  {
    // The server never answers: only the time-out ends the request.
    Testing::Watchdog watchdog("the receive time-out");
    EXPECT_EQ(Get(PortUrl(silent.port(), L"/")), 408);
  }
  EXPECT_TRUE(log_.Contains("No progress within the receive time-out (300 ms)."));

  service_.SetAnswer("/slow", FakeAnswer().WithBody("late").WithDelay(3s));
  EXPECT_EQ(Get(service_.Url(L"/slow")), 408);
}

// The owner of a request thread ends it at once, whatever the time-outs: before the request
// starts and while it waits for an answer; through the session's token or the token current on
// the thread that sends.
TEST_F(HttpClientTest, ACancelledRequestEndsAtOnceWith901) {
  for (const bool on_thread : {false, true}) {
    SCOPED_TRACE(on_thread ? "the thread's token" : "the session's token");
    CancellationSource cancel;
    internet_.SetCancellation(on_thread ? CancellationToken() : cancel.token());
    SilentServer silent;
    std::promise<int> status;
    std::thread request([&] {
      std::optional<ScopedCancellation> scope;
      if (on_thread)
        scope.emplace(cancel.token());
      status.set_value(Get(PortUrl(silent.port(), L"/")));
      EXPECT_EQ(Get(service_.Url(L"/answer")), 901);
    });
    auto result = status.get_future();
    EXPECT_TRUE(Testing::StillPending(result));
    cancel.Cancel();
    ASSERT_TRUE(Testing::ReadyWithin(result));
    EXPECT_EQ(result.get(), 901);
    Testing::Join(request);
    EXPECT_TRUE(service_.Requests().empty());
  }
  // Outside the scope the thread's requests go on.
  internet_.SetCancellation(CancellationToken());
  EXPECT_EQ(Get(service_.Url(L"/answer")), 404);
}

// An answer that keeps arriving, a byte at a time, is never silent long enough for the receive
// time-out: the deadline ends it.
TEST_F(HttpClientTest, TheDeadlineEndsAnAnswerThatTricklesWith408) {
  Testing::ManualClock clock;
  service_.SetAnswer("/trickle", FakeAnswer().WithBody(std::string(100000, 'x')).Trickled(5ms));
  internet_.SetDeadline(clock.SteadyNow() + 10min);
  std::promise<int> status;
  std::thread request([&] { status.set_value(Get(service_.Url(L"/trickle"))); });
  auto result = status.get_future();
  ASSERT_TRUE(Testing::Eventually([&] { return !service_.Requests().empty(); }));
  EXPECT_TRUE(Testing::StillPending(result));
  clock.Advance(10min - 1ms);
  EXPECT_TRUE(Testing::StillPending(result));
  clock.Advance(1ms);
  ASSERT_TRUE(Testing::ReadyWithin(result));
  EXPECT_EQ(result.get(), 408);
  Testing::Join(request);
  EXPECT_LT(out_.str().size(), 100000u);
}

// A peer that stops taking a streamed body: the send time-out ends the upload, long before the
// receive time-out would.
TEST_F(HttpClientTest, AStalledUploadEndsOnTheSendTimeOut) {
  internet_.SetOption(INTERNET_OPTION_SEND_TIMEOUT, 300);
  internet_.SetOption(INTERNET_OPTION_RECEIVE_TIMEOUT, 10000);
  SilentServer silent;
  // Far more than the sockets between the two can hold, streamed from a sparse file.
  Testing::TempFolder folder;
  const std::filesystem::path photo = folder / "photo.jpg";
  std::ofstream(photo).close();
  constexpr std::uint64_t kSize = 64u << 20;
  std::filesystem::resize_file(photo, kSize);
  std::ifstream body(photo, std::ios::binary);
  EXPECT_EQ(internet_.HttpSend(L"POST", PortUrl(silent.port(), L"/api/photo"), {}, body, kSize,
                               L"image/jpeg", out_),
            408);
  EXPECT_TRUE(log_.Contains("No progress within the send time-out (300 ms)."));
  EXPECT_FALSE(log_.Contains("receive time-out"));
}

TEST_F(HttpClientTest, RefusedConnectionGives900) {
  ClosedPort closed;
  EXPECT_EQ(Get(PortUrl(closed.port(), L"/")), 900);
  EXPECT_TRUE(log_.Contains("Connection raised an exception: 'HttpSendRequestA' (12029:"));
}

TEST_F(HttpClientTest, BrokenAnswersGive901) {
  service_.QueueAnswer("/drop", FakeAnswer().Dropped());
  EXPECT_EQ(Get(service_.Url(L"/drop")), 901);

  // A body that stops short of its announced length is a failure, not a short success.
  service_.QueueAnswer("/cut", FakeAnswer().WithBody(std::string(5000, 'b')).CutAt(100));
  EXPECT_EQ(Get(service_.Url(L"/cut")), 901);
  EXPECT_TRUE(log_.Contains("'InternetReadFile'"));
}

// A reader that takes a large answer a little at a time never has more than a bounded part of
// it waiting in memory: the rest waits at the server.
TEST_F(HttpClientTest, AReaderThatLagsHoldsOnlyABoundedPartOfTheAnswer) {
  const std::size_t size = 16 << 20;
  service_.SetAnswer("/big", FakeAnswer().WithBody(std::string(size, 'b')));
  ASSERT_EQ(detail::InitializeCurl(), 0u);
  detail::Connection connection(Internet::CrackUrl(service_.Url(L"/big")), INTERNET_SERVICE_HTTP);
  Internet session;
  detail::Transfer transfer(connection, session.settings());
  detail::Transfer::Request request;
  request.verb = "GET";
  request.target = "/big";
  ASSERT_EQ(transfer.Send(request), 0u);
  std::size_t total = 0;
  std::size_t most = 0;
  char buffer[4096];
  std::size_t read = 0;
  do {
    ASSERT_EQ(transfer.Read(buffer, sizeof buffer, read), 0u);
    total += read;
    most = std::max(most, transfer.buffered());
  } while (read != 0);
  EXPECT_EQ(transfer.status(), 200);
  EXPECT_EQ(total, size);
  EXPECT_LE(most, detail::Transfer::kMaxBuffered + CURL_MAX_WRITE_SIZE);
}

// A stream that takes no more ends the reading; the status is still the answer's.
TEST_F(HttpClientTest, AStreamThatFailsEndsTheReading) {
  service_.SetAnswer("/big", FakeAnswer().WithBody(std::string(4 << 20, 'b')));
  std::ostringstream out;
  Internet session;
  HttpRequest request(session);
  request.Get(service_.Url(L"/big"), {}, 0);
  std::string first(HttpRequest::kReadChunk, '\0');
  ASSERT_GT(request.Recv(first.data(), static_cast<DWORD>(first.size())), 0u);
  out.setstate(std::ios::badbit);
  EXPECT_LE(request.RecvAll(out), HttpRequest::kReadChunk);
  EXPECT_EQ(request.GetStatusCode(), 200u);
}

TEST_F(HttpClientTest, RevocationCheckFailureIsResentByGetOnly) {
  service_.SetAnswer("/r", FakeAnswer().WithBody("fine"));
  struct Case {
    int failures;
    DWORD error;
    int expected_status;
    int expected_sends;
  };
  for (const Case c : {Case{4, ERROR_INTERNET_SEC_CERT_REV_FAILED, 200, 5},
                       Case{5, ERROR_INTERNET_SEC_CERT_REV_FAILED, 901, 5},
                       Case{1, ERROR_INTERNET_CONNECTION_RESET, 901, 1}}) {
    std::atomic<int> sends{0};
    internet_.SetWire([&](const std::function<DWORD()>& send) -> DWORD {
      return ++sends <= c.failures ? c.error : send();
    });
    EXPECT_EQ(Get(service_.Url(L"/r")), c.expected_status) << c.failures;
    EXPECT_EQ(sends.load(), c.expected_sends) << c.failures;
  }
  std::atomic<int> sends{0};
  internet_.SetWire([&](const std::function<DWORD()>& send) -> DWORD {
    return ++sends <= 1 ? ERROR_INTERNET_SEC_CERT_REV_FAILED : send();
  });
  EXPECT_EQ(Post(service_.Url(L"/r"), "body"), 901);
  EXPECT_EQ(sends.load(), 1);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreFetched) {
  EXPECT_EQ(Get(L"file:///etc/hostname"), 999);
  EXPECT_TRUE(log_.Contains("Scheme '5' isn't supported."));

  const std::wstring port = std::to_wstring(service_.port());
  EXPECT_EQ(Get(L"ftp://127.0.0.1:" + port + L"/file"), 901);
  EXPECT_EQ(Get(L"gopher://127.0.0.1:" + port + L"/file"), 901);
  EXPECT_EQ(service_.ConnectionCount(), 0u);
}

TEST_F(HttpClientTest, RequestLineCannotBeInjected) {
  EXPECT_EQ(Get(service_.Url(L"/a\r\nX-Injected: 1")), 999);
  EXPECT_EQ(Get(service_.Url(L"/a"), {{L"X-A", L"1\r\nX-Injected: 1"}}), 999);
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(HttpClientTest, WhatTheRequestLineCannotCarryRawIsEscaped) {
  struct Case {
    const wchar_t* path;
    std::string target;
  };
  for (const Case& c : {Case{L"/a b.jpg", "/a%20b.jpg"},
                        Case{L"/Zo\u00eb/\u5199\u771f.jpg", "/Zo%C3%AB/%E5%86%99%E7%9C%9F.jpg"},
                        Case{L"/p?q=a b&r=%20", "/p?q=a%20b&r=%20"}}) {
    ASSERT_EQ(Get(service_.Url(c.path)), 404) << c.target;
    EXPECT_EQ(service_.Requests().back().target, c.target);
  }
}

TEST_F(HttpClientTest, RequestsOfOneSessionShareTheConnection) {
  service_.SetAnswer("/a", FakeAnswer().WithBody("1"));
  EXPECT_EQ(Get(service_.Url(L"/a")), 200);
  EXPECT_EQ(Get(service_.Url(L"/a")), 200);
  EXPECT_EQ(service_.ConnectionCount(), 1u);
  EXPECT_TRUE(log_.Contains("retrieved from the cache with 1 references now."));
}

TEST_F(HttpClientTest, SessionsOneAfterAnotherReuseTheServersConnection) {
  service_.SetAnswer("/a", FakeAnswer().WithBody("1"));
  service_.SetAnswer("/closing", FakeAnswer().WithBody("2").WithHeader("Connection", "close"));
  const auto session_get = [&](const wchar_t* path) {
    // A session of its own, as each service request makes one.
    Internet internet;
    std::ostringstream out;
    return internet.HttpGet(service_.Url(path), {}, out);
  };
  const auto session_post = [&](const std::string& body) {
    Internet internet;
    std::istringstream in(body);
    std::ostringstream out;
    return internet.HttpSend(L"POST", service_.Url(L"/a"), {}, in, body.size(),
                             L"application/octet-stream", out);
  };
  EXPECT_EQ(session_get(L"/a"), 200);
  EXPECT_EQ(session_post(std::string(100 * 1024, 'p')), 200);
  EXPECT_EQ(session_get(L"/a"), 200);
  EXPECT_EQ(service_.ConnectionCount(), 1u);

  // A server that ends the connection gets a new one for the next request.
  EXPECT_EQ(session_get(L"/closing"), 200);
  EXPECT_EQ(session_get(L"/a"), 200);
  EXPECT_EQ(service_.ConnectionCount(), 2u);
  EXPECT_EQ(service_.Requests().size(), 5u);
}

TEST_F(HttpClientTest, SessionsOnSeveralThreadsGetTheirOwnAnswers) {
  Testing::Watchdog watchdog("the requests of several threads");
  service_.SetHandler(
      [](const RecordedRequest& request) { return FakeAnswer().WithBody(request.target); });
  constexpr int kThreads = 4;
  constexpr int kRequests = 5;
  std::promise<void> go;
  const std::shared_future<void> start = go.get_future().share();
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      start.wait();
      for (int i = 0; i < kRequests; ++i) {
        // One session per call, as the service requests make them.
        Internet internet;
        std::ostringstream out;
        const std::string target = "/t" + std::to_string(t) + "?i=" + std::to_string(i);
        EXPECT_EQ(internet.HttpGet(service_.Url(FromUtf8(target)), {}, out), 200);
        EXPECT_EQ(out.str(), target);
      }
    });
  }
  go.set_value();
  for (auto& client : clients)
    client.join();
  EXPECT_EQ(service_.Requests().size(), static_cast<std::size_t>(kThreads * kRequests));
}

TEST_F(HttpClientTest, NoPasswordReachesTheLog) {
  service_.SetAnswer("/p", FakeAnswer().WithBody("{}"));
  const std::wstring url =
      L"http://someone:hunter2@127.0.0.1:" + std::to_wstring(service_.port()) + L"/p";
  EXPECT_EQ(Get(url), 200);
  EXPECT_EQ(Post(url, "data"), 200);
  ClosedPort closed;
  EXPECT_EQ(Get(L"http://someone:hunter2@127.0.0.1:" + std::to_wstring(closed.port()) + L"/"), 900);
  EXPECT_TRUE(log_.Contains(ToUtf8(service_.Url(L"/p"))));
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("someone"), std::string::npos) << line;
  }
}

TEST_F(HttpClientTest, CredentialsAnswerTheServersChallenge) {
  service_.SetHandler([](const RecordedRequest& request) {
    if (request.Header("Authorization").empty())
      return FakeAnswer().WithStatus(401).WithHeader("WWW-Authenticate", "Basic realm=\"t\"");
    return FakeAnswer().WithBody(request.Header("Authorization"));
  });
  const std::wstring url =
      L"http://me:pw@127.0.0.1:" + std::to_wstring(service_.port()) + L"/check";
  EXPECT_EQ(Get(url), 200);
  EXPECT_EQ(out_.str(), "Basic bWU6cHc=");
}

// A thread's requests go out on the same curl handles one after another; none takes along
// what the one before it had: credentials, headers, a body, a failed connection.
TEST_F(HttpClientTest, ARequestCarriesNothingOfTheOneBeforeIt) {
  service_.SetHandler([](const RecordedRequest& request) {
    if (request.Header("Authorization").empty())
      return FakeAnswer().WithStatus(401).WithHeader("WWW-Authenticate", "Basic realm=\"t\"");
    return FakeAnswer().WithBody(request.Header("Authorization"));
  });
  const std::wstring port = std::to_wstring(service_.port());
  EXPECT_EQ(
      Post(L"http://me:pw@127.0.0.1:" + port + L"/check", "body", {{L"X-A", L"1"}}, L"text/plain"),
      200);
  EXPECT_EQ(out_.str(), "Basic bWU6cHc=");
  EXPECT_EQ(Get(service_.Url(L"/check")), 401);
  ClosedPort closed;
  EXPECT_EQ(Get(PortUrl(closed.port(), L"/")), 900);
  EXPECT_EQ(Get(service_.Url(L"/check"), {{L"X-B", L"2"}}), 401);
  const auto requests = service_.Requests();
  ASSERT_GE(requests.size(), 3u);
  // The challenge's answer to the post, then the two gets of their own.
  const RecordedRequest& first_get = requests[requests.size() - 2];
  const RecordedRequest& last_get = requests.back();
  for (const RecordedRequest* request : {&first_get, &last_get}) {
    EXPECT_EQ(request->method, "GET");
    EXPECT_TRUE(request->body.empty());
    EXPECT_FALSE(request->HasHeader("Authorization"));
    EXPECT_FALSE(request->HasHeader("Content-Length"));
    EXPECT_FALSE(request->HasHeader("Content-Type"));
    EXPECT_FALSE(request->HasHeader("X-A"));
  }
  EXPECT_FALSE(first_get.HasHeader("X-B"));
  EXPECT_EQ(last_get.Header("X-B"), "2");
}

class RedirectTest : public HttpClientTest {
 protected:
  FakeWebService other_;
};

TEST_F(RedirectTest, CredentialsAndHeadersStayWithTheirHost) {
  other_.SetHandler([](const RecordedRequest& request) {
    if (request.Header("Authorization").empty())
      return FakeAnswer().WithStatus(401).WithHeader("WWW-Authenticate", "Basic realm=\"t\"");
    return FakeAnswer().WithBody("leaked");
  });
  service_.SetAnswer(
      "/away", FakeAnswer().WithStatus(302).WithHeader("Location", ToUtf8(other_.Url(L"/t"))));
  const std::wstring url = L"http://me:pw@127.0.0.1:" + std::to_wstring(service_.port()) + L"/away";
  EXPECT_EQ(Get(url, {{L"X-Quillbeacon-User", L"{\"user_token\":\"tok\"}"}}), 401);
  ASSERT_EQ(other_.Requests().size(), 1u);
  const RecordedRequest moved = other_.Requests().at(0);
  EXPECT_EQ(moved.target, "/t");
  EXPECT_FALSE(moved.HasHeader("X-Quillbeacon-User"));
  EXPECT_FALSE(moved.HasHeader("Authorization"));
}

TEST_F(RedirectTest, SameHostKeepsHeadersAndPostBecomesGet) {
  service_.SetAnswer("/old", FakeAnswer().WithStatus(303).WithHeader("Location", "/new?q=1"));
  service_.SetAnswer("/new", FakeAnswer().WithBody("here"));
  EXPECT_EQ(Post(service_.Url(L"/old"), "payload", {{L"X-Quillbeacon-User", L"{}"}}), 200);
  EXPECT_EQ(out_.str(), "here");
  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/new?q=1");
  EXPECT_TRUE(requests[1].body.empty());
  EXPECT_FALSE(requests[1].HasHeader("Content-Length"));
  EXPECT_EQ(requests[1].Header("X-Quillbeacon-User"), "{}");
}

TEST_F(RedirectTest, AStreamedBodyIsSentWholeAgainAfterA307) {
  const std::string photo(3 << 20, 'p');  // sent as it is read, never whole in memory
  service_.SetAnswer("/api/photo", FakeAnswer().WithStatus(307).WithHeader("Location", "/moved"));
  service_.SetAnswer("/moved", FakeAnswer().WithBody("ok"));
  std::istringstream in("skipped" + photo);
  in.seekg(7);  // the body starts where the stream stands
  EXPECT_EQ(internet_.HttpSend(L"POST", service_.Url(L"/api/photo"), {}, in, photo.size(),
                               L"application/octet-stream", out_),
            200);
  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, photo);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, photo);
}

TEST_F(RedirectTest, OnlyWebSchemesAreFollowedAndNotForever) {
  service_.SetAnswer("/file",
                     FakeAnswer().WithStatus(302).WithHeader("Location", "file:///etc/passwd"));
  EXPECT_EQ(Get(service_.Url(L"/file")), 302);
  service_.SetAnswer("/loop", FakeAnswer().WithStatus(302).WithHeader("Location", "/loop"));
  EXPECT_EQ(Get(service_.Url(L"/loop")), 901);
  // "/file" once, then "/loop" and the ten redirects that are followed.
  EXPECT_EQ(service_.Requests().size(), 12u);
}

class HttpsTest : public HttpClientTest {
 protected:
  FakeWebService secure_{FakeWebService::Https};
};

TEST_F(HttpsTest, TrustedAuthorityIsAccepted) {
  Internet::SetCertificateAuthorityFile(secure_.AuthorityFile().string());
  secure_.SetAnswer("/api/user", FakeAnswer().WithBody("{\"user_token\":\"t\"}"));
  EXPECT_EQ(Post(secure_.Url(L"/api/user"), "{}", {}, L"application/json"), 200);
  EXPECT_EQ(out_.str(), "{\"user_token\":\"t\"}");
  EXPECT_EQ(Get(L"https://localhost:" + std::to_wstring(secure_.port()) + L"/api/user"), 200);
}

TEST_F(HttpsTest, UntrustedCertificateIsRefused) {
  FakeWebService stranger(FakeWebService::Https);
  Internet::SetCertificateAuthorityFile(stranger.AuthorityFile().string());
  EXPECT_EQ(Get(secure_.Url(L"/api/user")), 901);
  EXPECT_TRUE(log_.Contains("'HttpSendRequestA' (12045:"));
  EXPECT_TRUE(secure_.Requests().empty());

  Internet::SetCertificateAuthorityFile("");
  EXPECT_EQ(Get(secure_.Url(L"/api/user")), 901);
  EXPECT_TRUE(secure_.Requests().empty());
}

}  // namespace
}  // namespace Quillbeacon
