// The pages' way to the web service, asked as the page engine asks it: through the application's
// scheme handler, signed in against the fake web service or not.

#include "Quillbeacon/PageInterface/ServiceFilter.h"

#include <nlohmann/json.hpp>

#include "ClientFilterFixture.h"

namespace Quillbeacon::ClientFilterTesting {
namespace {

using Testing::FakeAnswer;
using Testing::RecordedRequest;

class ServiceFilterTest : public ClientFilterTest {
 protected:
  ServiceFilterTest() {
    // The service's own paths answer as scripted; sign-in goes to the accounts.
    service_.SetHandler([this](const RecordedRequest& request) {
      if (request.path.rfind("/api/things", 0) == 0 || request.path.rfind("/pics/", 0) == 0 ||
          (request.path == "/" && request.method != "GET")) {
        std::lock_guard hold(answers_lock_);
        auto found = answers_.find(request.path);
        return found != answers_.end() ? found->second : FakeAnswer().WithBody(R"({"ok":1})");
      }
      return accounts_(request);
    });
  }

  void Answer(const std::string& path, FakeAnswer answer) {
    std::lock_guard hold(answers_lock_);
    answers_[path] = std::move(answer);
  }

  InProcessBrowserRuntime::FetchResult Ask(
      const std::string& method, const std::wstring& target, const std::string& body = "",
      std::vector<std::pair<std::wstring, std::wstring>> headers = {}) {
    BrowserRequest request;
    request.method = FromUtf8(method);
    request.url = L"http://client" + target;
    request.headers = std::move(headers);
    if (!body.empty())
      request.post_data = {body};
    Testing::Watchdog watchdog("a request of the service filter");
    return std::async(std::launch::async, [&] { return runtime_.Fetch(request); }).get();
  }

  std::vector<RecordedRequest> RequestsFor(const std::string& path) const {
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& request : service_.Requests()) {
      if (request.path == path)
        found.push_back(request);
    }
    return found;
  }

  std::mutex answers_lock_;
  std::map<std::string, FakeAnswer> answers_;
};

TEST_F(ServiceFilterTest, ForwardsThePathAndQueryAsNobodyBeforeSignIn) {
  Start(false);
  Answer("/api/things/%C3%A9", FakeAnswer().WithStatus(403).WithBody(R"({"version":7,"no":1})"));
  // The prefix in any case; the rest of the path and the query unchanged.
  const auto result = Ask("GET", L"/SERVICE/api/things/%C3%A9?x=1&y=%20");
  EXPECT_EQ(result.status, 403);
  EXPECT_EQ(result.body, R"({"version":7,"no":1})");
  EXPECT_EQ(result.mime_type, L"application/json,application/javascript");
  const auto seen = RequestsFor("/api/things/%C3%A9");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/things/%C3%A9?x=1&y=%20");
  const auto user = nlohmann::json::parse(seen[0].Header("X-Quillbeacon-User"));
  EXPECT_EQ(user["email"], "");
  EXPECT_EQ(user["user_token"], "");
  EXPECT_TRUE(seen[0].HasHeader("X-Quillbeacon-Client"));
  // Not the service's: left to the other filters.
  EXPECT_EQ(Ask("GET", L"/servicex/api/things").status, 404);
  EXPECT_EQ(RequestsFor("/servicex/api/things").size(), 0u);
}

TEST_F(ServiceFilterTest, SignedInRequestsCarryTheUserAndAreAnsweredFromTheCache) {
  Start(true);
  Answer("/api/things", FakeAnswer().WithBody(R"({"version":5,"items":["ä"]})"));
  const auto first = Ask("GET", L"/service/api/things?page=2");
  EXPECT_EQ(first.status, 200);
  ASSERT_EQ(RequestsFor("/api/things").size(), 1u);
  const auto user =
      nlohmann::json::parse(RequestsFor("/api/things")[0].Header("X-Quillbeacon-User"));
  EXPECT_EQ(user["email"], kEmail);
  EXPECT_EQ(user["user_token"], kToken);
  EXPECT_FALSE(RequestsFor("/api/things")[0].HasHeader("X-Quillbeacon-Client"));

  // A page that knows version 3 gets the stored 5 without asking the service; one that knows
  // 6, or another query, is forwarded.
  const auto cached = Ask("GET", L"/service/api/things?page=2", "", {{L"version", L"3"}});
  EXPECT_EQ(cached.status, 200);
  EXPECT_EQ(cached.body, R"({"version":5,"items":["ä"]})");
  EXPECT_EQ(RequestsFor("/api/things").size(), 1u);
  EXPECT_EQ(Ask("GET", L"/service/api/things?page=2", "", {{L"version", L"6"}}).status, 200);
  EXPECT_EQ(Ask("GET", L"/service/api/things?page=3", "", {{L"version", L"3"}}).status, 200);
  EXPECT_EQ(RequestsFor("/api/things").size(), 3u);

  // A version that is not a decimal integer is the page's error, refused before anything is
  // sent.
  for (const std::wstring bad : {L"3a", L"+3", L"", L" 3", L"0x3", L"3.0", L"99999999999", L"٣"}) {
    EXPECT_EQ(Ask("GET", L"/service/api/things?page=2", "", {{L"version", bad}}).status, 400)
        << ToUtf8(bad);
  }
  EXPECT_EQ(RequestsFor("/api/things").size(), 3u);
}

// Header names are the page's to write in any case; fetch() sends them in lower case.
TEST_F(ServiceFilterTest, HeaderNamesMatchInAnyCase) {
  Start(true);
  Answer("/api/things", FakeAnswer().WithBody(R"({"version":5})"));
  ASSERT_EQ(Ask("GET", L"/service/api/things").status, 200);
  const auto cached = Ask("GET", L"/service/api/things", "", {{L"VERSION", L"4"}});
  EXPECT_EQ(cached.status, 200);
  EXPECT_EQ(RequestsFor("/api/things").size(), 1u);
  const auto sent = Ask("POST", L"/service/api/things", R"({"a":"ß"})",
                        {{L"content-type", L"application/json"}, {L"accept", L"text/plain"}});
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.mime_type, L"text/plain");
  const auto seen = RequestsFor("/api/things");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].Header("Accept"), "text/plain");
}

TEST_F(ServiceFilterTest, AnErrorAnswerIsNeverKeptToBeServedAsGood) {
  Start(true);
  Answer("/api/things", FakeAnswer().WithStatus(500).WithBody(R"({"version":9,"error":1})"));
  EXPECT_EQ(Ask("GET", L"/service/api/things").status, 500);
  Answer("/api/things", FakeAnswer().WithBody(R"({"version":2})"));
  const auto later = Ask("GET", L"/service/api/things", "", {{L"version", L"1"}});
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, R"({"version":2})");
  EXPECT_EQ(RequestsFor("/api/things").size(), 2u);
}

TEST_F(ServiceFilterTest, ABodyGoesWithItsTypeAndWithoutOneIsRefused) {
  Start(true);
  const std::string body = R"({"name":"Zoë 写真"})";
  EXPECT_EQ(Ask("POST", L"/service/api/things", body).status, 400);
  EXPECT_EQ(RequestsFor("/api/things").size(), 0u);
  const auto sent =
      Ask("PUT", L"/service/api/things", body, {{L"Content-Type", L"application/json"}});
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, R"({"ok":1})");
  const auto seen = RequestsFor("/api/things");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
}

TEST_F(ServiceFilterTest, APictureArrivesAsADataUrl) {
  Start(false);
  const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
  Answer("/pics/a.png", FakeAnswer().WithBody(png).WithHeader("Content-Type", "image/png"));
  const auto picture = Ask("GET", L"/service/pics/a.png", "", {{L"Accept", L"image/png"}});
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.body, "data:image/png;base64,iVBORw0KGgoA/w==");
  EXPECT_EQ(picture.mime_type, L"image/png");
  // Extension in capitals: the bytes as they came.
  Answer("/pics/b.PNG", FakeAnswer().WithBody(png));
  EXPECT_EQ(Ask("GET", L"/service/pics/b.PNG").body, png);
}

// A picture is kept with the version the page named: a page that knows it gets it from the
// cache, one that asks for a newer one goes to the service.
TEST_F(ServiceFilterTest, APictureIsKeptWithThePagesVersion) {
  Start(true);
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  Answer("/pics/a.png", FakeAnswer().WithBody(png));
  const std::string url = "data:image/png;base64,iVBORw0KGgo=";
  EXPECT_EQ(Ask("GET", L"/service/pics/a.png?s=1", "", {{L"version", L"3"}}).body, url);
  ASSERT_EQ(RequestsFor("/pics/a.png").size(), 1u);
  for (const wchar_t* known : {L"3", L"2"}) {
    const auto cached = Ask("GET", L"/service/pics/a.png?s=1", "", {{L"version", known}});
    EXPECT_EQ(cached.status, 200);
    EXPECT_EQ(cached.body, url);
  }
  EXPECT_EQ(RequestsFor("/pics/a.png").size(), 1u);
  EXPECT_EQ(Ask("GET", L"/service/pics/a.png?s=1", "", {{L"version", L"4"}}).body, url);
  EXPECT_EQ(RequestsFor("/pics/a.png").size(), 2u);
}

// The service's bytes never become a page of the program's own origin.
TEST_F(ServiceFilterTest, AnAcceptTextThatWouldMakeAPageIsAnsweredAsText) {
  Start(false);
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"text/html", L"text/plain"},
      {L"application/xhtml+xml,text/html;q=0.9", L"text/plain"},
      {L"image/svg+xml", L"text/plain"},
      {L"text/XML", L"text/plain"},
      {L"", L"text/plain"},
      {L"application/json", L"application/json"},
      {L"text/plain", L"text/plain"},
  };
  for (const auto& [accept, type] : cases) {
    const auto result = Ask("GET", L"/service/api/things", "", {{L"Accept", accept}});
    EXPECT_EQ(result.mime_type, type) << ToUtf8(accept);
    if (!accept.empty()) {  // the service gets what the page asked for
      EXPECT_EQ(RequestsFor("/api/things").back().Header("Accept"), ToUtf8(accept));
    }
  }
}

TEST_F(ServiceFilterTest, APreFetchedRootAnswersTheFirstGetOnly) {
  Start(true);
  const std::size_t before = RequestsFor("/").size();
  application_->GetUserSession()->service_cache().PreFetch({});
  // A write to the path of a pending pre-fetch is sent, not answered with the fetched read.
  EXPECT_EQ(Ask("POST", L"/service/", "{}", {{L"Content-Type", L"application/json"}}).body,
            R"({"ok":1})");
  const auto fetched = Ask("GET", L"/service/");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_NE(fetched.body.find(kEmail), std::string::npos);
  // Its type is the one the page asked for, as for an answer fetched now: never one the
  // browser would have to guess.
  EXPECT_EQ(fetched.mime_type, L"application/json,application/javascript");
  EXPECT_EQ(RequestsFor("/").size(), before + 2);  // the pre-fetch and the write
  EXPECT_EQ(Ask("GET", L"/service/").status, 200);
  EXPECT_EQ(RequestsFor("/").size(), before + 3);
}

// The pre-fetch is of the bare path: a read with a query asks the service, and the fetched
// answer still waits for the bare read.
TEST_F(ServiceFilterTest, AReadWithAQueryIsNeverAnsweredWithThePreFetch) {
  Start(true);
  const std::size_t before = RequestsFor("/").size();
  application_->GetUserSession()->service_cache().PreFetch({});
  EXPECT_EQ(Ask("GET", L"/service/?filter=sent").status, 200);
  EXPECT_EQ(Ask("GET", L"/service/").status, 200);
  const auto seen = RequestsFor("/");
  ASSERT_EQ(seen.size(), before + 2);  // the pre-fetch and the read with the query
  EXPECT_TRUE(std::any_of(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end(),
                          [](const RecordedRequest& r) { return r.target == "/?filter=sent"; }));
}

}  // namespace
}  // namespace Quillbeacon::ClientFilterTesting
