/*
 * Tests SchemeHandler::TaskHandler, which turns a browser request into a SchemeRequest and asks
 * the service, client and resource filters in turn until one answers. It then hands the answer to
 * the browser in reads of the size the browser asks for. The fixture registers a factory with an
 * in-process browser runtime, and the factory gives each request a TaskHandler over three
 * ScriptedFilters that record what they were asked. Further tests cover the 403 gate for requests
 * not from the client page, thrown errors, and GetMimeType. The rest cover how Authorize and
 * ResetServiceFilter replace the service filter, and RegisterClientScheme serving only while an
 * Application exists.
 */
#include "Quillbeacon/PageInterface/SchemeHandler.h"

#include <gtest/gtest.h>

#include <thread>

#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "Platform/InProcessBrowser/InProcessBrowser.h"
#include "Quillbeacon/Application.h"
#include "Quillbeacon/PageInterface/ServiceFilter.h"

namespace Quillbeacon {
namespace {

using Platform::BrowserRequest;
using Platform::InProcessBrowserRuntime;

// A filter that records what it was asked and answers with a scripted action.
class ScriptedFilter : public SchemeFilter {
 public:
  // With no action the filter records the request and declines by returning false.
  explicit ScriptedFilter(std::function<bool(SchemeRequest&, SchemeResponse&)> action = {})
      : action_(std::move(action)) {}

  // Everything is recorded before the action runs, so a test can inspect a filter's request even
  // when that filter answered.
  bool operator()(SchemeRequest& request, SchemeResponse& response) override {
    ++asked;
    method = request.method;
    path = request.url.path;
    extra = request.url.extra;
    headers = request.headers;
    body = request.body.str();
    body_size = request.body_size;
    return action_ ? action_(request, response) : false;
  }

  int asked = 0;
  std::wstring method, path, extra;
  SchemeHeaders headers;
  std::string body;
  std::uint64_t body_size = 0;

 private:
  std::function<bool(SchemeRequest&, SchemeResponse&)> action_;
};

// Sets status, body and type, and returns true, so a filter's action can return it directly as its
// answer.
bool Answer(SchemeResponse& response, int status, const std::string& body,
            const std::wstring& type = L"") {
  response.status = status;
  response.body << body;
  response.content_type = type;
  return true;
}

// The runtime with a factory that hands every request the test's three filters.
class SchemeHandlerTest : public ::testing::Test {
 protected:
  class Factory : public Platform::BrowserSchemeHandlerFactory {
   public:
    explicit Factory(SchemeHandlerTest& test) : test_(test) {}
    // The fixture's filter pointers are read at each Create, so a filter a test swaps in after
    // SetUp is used by later requests.
    std::shared_ptr<Platform::BrowserSchemeHandler> Create(const std::wstring&,
                                                           const std::wstring&) override {
      return std::make_shared<SchemeHandler::TaskHandler>(test_.service_, test_.client_,
                                                          test_.resource_);
    }

   private:
    SchemeHandlerTest& test_;
  };

  void SetUp() override {
    runtime_.RegisterScheme(L"http", L"client", true, std::make_shared<Factory>(*this));
  }

  // chunk is the size the runtime asks for on each read; the default 32768 gives the read pattern
  // checked in the long-answer test.
  InProcessBrowserRuntime::FetchResult Get(const std::wstring& url, int chunk = 32768) {
    BrowserRequest request;
    request.url = url;
    return runtime_.Fetch(request, chunk);
  }

  Testing::TempEnvironment env_;
  InProcessBrowserRuntime runtime_;
  // Each filter declines until a test replaces it with one that answers.
  std::shared_ptr<ScriptedFilter> service_ = std::make_shared<ScriptedFilter>();
  std::shared_ptr<ScriptedFilter> client_ = std::make_shared<ScriptedFilter>();
  std::shared_ptr<ScriptedFilter> resource_ = std::make_shared<ScriptedFilter>();
};

TEST_F(SchemeHandlerTest, RequestReachesTheFiltersWithPathExtraAndFirstHeaderValues) {
  BrowserRequest request;
  request.url = L"http://client/connect.htm?type=signin";
  // "ACCEPT" repeats "Accept" with different case, so only the first value, "text/html", reaches
  // the filters.
  request.headers = {{L"Accept", L"text/html"}, {L"version", L"2"}, {L"ACCEPT", L"*/*"}};
  runtime_.Fetch(request);
  EXPECT_EQ(service_->method, L"GET");
  EXPECT_EQ(service_->path, L"/connect.htm");
  // The query keeps its "?" and is split off from the path.
  EXPECT_EQ(service_->extra, L"?type=signin");
  EXPECT_EQ(service_->headers, (SchemeHeaders{{L"Accept", L"text/html"}, {L"version", L"2"}}));
  // Header lookup ignores case.
  EXPECT_EQ(service_->headers.at(L"VERSION"), L"2");
  EXPECT_EQ(service_->body_size, 0u);
}

TEST_F(SchemeHandlerTest, PostDataElementsArriveAsOneBodyInOrder) {
  BrowserRequest request;
  request.method = L"POST";
  request.url = L"http://client/client/upload";
  // Four elements, including an empty one and NUL bytes, are joined: 3 + 0 + 6 + 1 = 10 bytes.
  request.post_data = {std::string("\x00\x01\xff", 3), "", "middle", std::string(1, '\0')};
  runtime_.Fetch(request);
  EXPECT_EQ(service_->method, L"POST");
  // The length argument is needed because the literal contains NULs that would otherwise end it
  // early.
  EXPECT_EQ(service_->body, std::string("\x00\x01\xffmiddle\x00", 10));
  EXPECT_EQ(service_->body_size, 10u);
}

// The service filter declines, the client filter answers, and so the resource filter is never
// asked.
TEST_F(SchemeHandlerTest, FiltersAreAskedInOrderUntilOneAnswers) {
  client_ = std::make_shared<ScriptedFilter>(
      [](SchemeRequest&, SchemeResponse& response) { return Answer(response, 200, "{}"); });
  InProcessBrowserRuntime::FetchResult result = Get(L"http://client/client/state");
  EXPECT_EQ(service_->asked, 1);
  EXPECT_EQ(client_->asked, 1);
  EXPECT_EQ(resource_->asked, 0);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "{}");
  EXPECT_EQ(result.mime_type, L"");  // none given when the filter set none
}

TEST_F(SchemeHandlerTest, NoFilterAnswersGives404WithNothingElse) {
  InProcessBrowserRuntime::FetchResult result = Get(L"http://client/nothing.htm");
  EXPECT_EQ(resource_->asked, 1);
  EXPECT_EQ(result.status, 404);
  EXPECT_EQ(result.mime_type, L"");
  // A 404 with no answer has an unknown length (-1) and no reads at all.
  EXPECT_EQ(result.response_length, -1);
  EXPECT_TRUE(result.reads.empty());
}

TEST_F(SchemeHandlerTest, PagesElsewhereGetResourcesOnly) {
  auto answering = [](SchemeRequest&, SchemeResponse& response) {
    return Answer(response, 200, "answer");
  };
  service_ = std::make_shared<ScriptedFilter>(answering);
  // Paths whose first element is "client" or "service" are refused with 403 for these requests.
  // "clientele.htm" and "services.htm" pass because the whole element must match.
  const std::pair<const wchar_t*, int> cases[] = {
      {L"http://client/client/bundles", 403},
      {L"http://client/service/api/user", 403},
      // The service's path is matched in any case, and so is the gate.
      {L"http://client/SERVICE/api/user", 403},
      {L"http://client/Service/api/user", 403},
      {L"http://client/CLIENT/bundles", 403},
      {L"http://client/connect.htm", 200},
      {L"http://client/clientele.htm", 200},
      {L"http://client/services.htm", 200},
  };
  for (const auto& [url, status] : cases) {
    BrowserRequest request;
    request.url = url;
    // Marks the request as coming from a page other than the client page.
    request.from_client_page = false;
    InProcessBrowserRuntime::FetchResult result = runtime_.Fetch(request);
    EXPECT_EQ(result.status, status) << url;
    EXPECT_EQ(result.body, status == 200 ? "answer" : "") << url;
  }
  EXPECT_EQ(service_->asked, 3);  // the refused ones never reach a filter
}

TEST_F(SchemeHandlerTest, LongAnswerIsHandedOutInPiecesAndEmptyAnswerNotAtAll) {
  // The last byte differs, so a lost or misordered final piece would show.
  std::string page(100000, 'x');
  page[99999] = 'z';
  // page is captured by reference, so clearing it below makes the next answer empty.
  resource_ = std::make_shared<ScriptedFilter>([&page](SchemeRequest&, SchemeResponse& response) {
    return Answer(response, 200, page, L"text/html");
  });
  InProcessBrowserRuntime::FetchResult result = Get(L"http://client/send_bundle.htm");
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.mime_type, L"text/html");
  EXPECT_EQ(result.response_length, 100000);
  // 3 × 32768 = 98304, leaving 100000 − 98304 = 1696 for the last read.
  EXPECT_EQ(result.reads, (std::vector<int>{32768, 32768, 32768, 1696}));
  EXPECT_EQ(result.body, page);

  page.clear();
  result = Get(L"http://client/empty.htm");
  EXPECT_EQ(result.status, 200);
  // An empty answer reports length 0 and gets no reads.
  EXPECT_EQ(result.response_length, 0);
  EXPECT_TRUE(result.reads.empty());
}

TEST_F(SchemeHandlerTest, ThrownStatusOrErrorEndsTheRequestWithoutABody) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    int status;
  } cases[] = {
      {"status", [] { Raise(RequestRefusedError(kStatusBadRequest, L"refused")); }, 400},
      {"service status", [] { Raise(RequestRefusedError(401, L"not signed in")); }, 401},
      {"transport code", [] { Raise(RequestRefusedError(901, L"unreachable")); }, 901},
      {"exception", [] { Raise(Exception(L"broken")); }, 500},
      {"standard", [] { throw std::runtime_error("broken"); }, 500},
      {"other", [] { throw 7; }, 500},
  };
  for (const Case& c : cases) {
    // c is captured by reference, which holds because each request completes before the loop moves
    // on.
    client_ = std::make_shared<ScriptedFilter>([&c](SchemeRequest&, SchemeResponse& response) {
      // A partial 200 answer is written before the throw, so the checks show that the thrown
      // status replaces it and that the body and type are dropped.
      Answer(response, 200, "partial answer", L"text/html");
      c.thrower();
      return true;
    });
    InProcessBrowserRuntime::FetchResult result = Get(L"http://client/client/x");
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.mime_type, L"") << c.name;
    EXPECT_TRUE(result.body.empty()) << c.name;
    EXPECT_TRUE(result.reads.empty()) << c.name;
  }
}

TEST_F(SchemeHandlerTest, ReadResponseNeverReadsPastTheAnswer) {
  auto filter = std::make_shared<ScriptedFilter>(
      [](SchemeRequest&, SchemeResponse& response) { return Answer(response, 200, "abcde"); });
  // The first filter answers, so the null client and resource filters are not reached.
  SchemeHandler::TaskHandler handler(filter, nullptr, nullptr);
  BrowserRequest request;
  request.url = L"http://client/a";
  std::wstring redirect;
  Platform::BrowserResponse response;
  std::int64_t length = -1;
  ASSERT_TRUE(handler.ProcessRequest(request, redirect, response, length));
  EXPECT_EQ(length, 5);

  char buffer[16];
  // Filled with '#' so the check below can show that exactly three bytes were written.
  std::memset(buffer, '#', sizeof buffer);
  int read = -1;
  // A zero or negative size reads nothing, and the call still returns true.
  EXPECT_TRUE(handler.ReadResponse(buffer, 0, read));  // asks for nothing, gets nothing
  EXPECT_EQ(read, 0);
  EXPECT_TRUE(handler.ReadResponse(buffer, -3, read));
  EXPECT_EQ(read, 0);
  EXPECT_TRUE(handler.ReadResponse(buffer, 2, read));
  EXPECT_EQ(std::string(buffer, 2), "ab");
  // The read is capped at the 3 bytes left after "ab".
  EXPECT_TRUE(handler.ReadResponse(buffer, 1 << 30, read));  // far more than is left
  EXPECT_EQ(read, 3);
  EXPECT_EQ(std::string(buffer, 4), "cde#");
  // Once the answer is used up, the call returns false and reads 0.
  EXPECT_FALSE(handler.ReadResponse(buffer, 16, read));
  EXPECT_EQ(read, 0);
}

TEST(GetMimeTypeTest, ByTheLastElementsExtension) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"/images/logo.PNG", L"image/png"},
      {L"/x/y.HTM", L"text/html"},
      {L"/page.html", L"text/html"},
      {L"/style.css", L"text/css"},
      {L"/a.gif", L"image/gif"},
      {L"/thumb.jpg", L"image/jpeg"},
      {L"/framework/qb.js", L"text/javascript"},
      {L"/data.json", L"application/json"},
      {L"/photo.jpeg", L"application/octet-stream"},
      {L"/noext", L"application/octet-stream"},
      {L"/a.b/c", L"application/octet-stream"},
      {L"", L"application/octet-stream"},
  };
  // Matching uses the extension of the last element and ignores case. ".jpeg" is not mapped, and
  // "/a.b/c" has a dot only in a folder name.
  for (const auto& [path, type] : cases)
    EXPECT_EQ(GetMimeType(path), type) << path;
}

const Internet::Url& ServiceUrl(const std::shared_ptr<SchemeFilter>& filter) {
  // A dynamic_cast to a reference throws std::bad_cast when the filter is not a ServiceFilter,
  // which fails the test.
  return dynamic_cast<const ServiceFilter&>(*filter).url();
}

TEST(SchemeHandlerFiltersTest, AuthorizeAndResetReplaceTheServiceFilterOnly) {
  Testing::TempEnvironment env;
  const auto handler =
      std::make_shared<SchemeHandler>(Environment::Default(), Application::GetPageHost());
  SchemeHandlerFactory factory([handler] { return handler; });
  const std::shared_ptr<SchemeFilter> anonymous = handler->service_filter();
  const std::shared_ptr<SchemeFilter> client = handler->client_filter();
  EXPECT_TRUE(ServiceUrl(anonymous).user.empty());
  // This task is created before Authorize, so it holds the anonymous service filter.
  std::shared_ptr<Platform::BrowserSchemeHandler> earlier = factory.Create(L"http", L"client");

  json::Object user;
  user[L"email"] = L"ann@example.com";
  user[L"token"] = L"t0k";
  // The new service URL takes the email as user and the token as password and keeps the host; the
  // client filter is not replaced.
  handler->Authorize(user);
  EXPECT_EQ(ServiceUrl(handler->service_filter()).user, L"ann@example.com");
  EXPECT_EQ(ServiceUrl(handler->service_filter()).password, L"t0k");
  EXPECT_EQ(ServiceUrl(handler->service_filter()).host, ServiceUrl(anonymous).host);
  EXPECT_EQ(handler->client_filter(), client);
  // The request made before keeps its filter alive: this one is its only other owner.
  EXPECT_EQ(anonymous.use_count(), 2);
  // Dropping the earlier task releases its hold on the old filter.
  earlier.reset();
  EXPECT_EQ(anonymous.use_count(), 1);

  json::Object no_token;
  no_token[L"email"] = L"bob@example.com";
  const std::shared_ptr<SchemeFilter> signed_in = handler->service_filter();
  // Authorize without a token throws, and the signed-in filter stays in place.
  try {
    handler->Authorize(no_token);
    FAIL() << "no error";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "Object member not found: token");
  }
  EXPECT_EQ(handler->service_filter(), signed_in);

  // Resetting returns to a service URL without user or password.
  handler->ResetServiceFilter();
  EXPECT_TRUE(ServiceUrl(handler->service_filter()).user.empty());
  EXPECT_TRUE(ServiceUrl(handler->service_filter()).password.empty());
}

TEST(SchemeHandlerFiltersTest, RequestsMadeWhileTheServiceFilterIsReplaced) {
  Testing::TempEnvironment env;
  const auto handler =
      std::make_shared<SchemeHandler>(Environment::Default(), Application::GetPageHost());
  SchemeHandlerFactory factory([handler] { return handler; });
  json::Object user;
  user[L"email"] = L"ann@example.com";
  user[L"token"] = L"t0k";
  // 2000 Creates on one thread race 200 Authorize/Reset pairs on this one; every Create must still
  // return a task.
  std::thread requests([&factory] {
    for (int i = 0; i < 2000; ++i) {
      std::shared_ptr<Platform::BrowserSchemeHandler> task = factory.Create(L"http", L"client");
      ASSERT_NE(task, nullptr);
    }
  });
  for (int i = 0; i < 200; ++i) {
    handler->Authorize(user);
    handler->ResetServiceFilter();
  }
  requests.join();
}

TEST(RegisterClientSchemeTest, RequestsGetTheApplicationsFiltersWhileItExists) {
  Testing::TempEnvironment env;
  auto runtime = std::make_shared<InProcessBrowserRuntime>();
  Platform::BrowserInitialize(runtime);
  // Registers the scheme before any Application exists; the handler is found at request time.
  RegisterClientScheme(Application::GetPageHost());
  BrowserRequest request;
  request.url = L"http://client/connect.htm";
  {
    Application application;
    // The pages come from the page archive built beside the programs; no other filter answers
    // yet, so anything else is not found.
    InProcessBrowserRuntime::FetchResult result = runtime->Fetch(request);
    // served means some handler took the request, whatever its status.
    EXPECT_TRUE(result.served);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.mime_type, L"text/html");
    EXPECT_NE(result.body.find("<html"), std::string::npos);
    BrowserRequest missing;
    missing.url = L"http://client/no-such-page.htm";
    result = runtime->Fetch(missing);
    EXPECT_TRUE(result.served);
    EXPECT_EQ(result.status, 404);
  }
  // Once the Application is destroyed, no handler takes the request.
  EXPECT_FALSE(runtime->Fetch(request).served);  // no application, no handler
  Platform::BrowserShutdown();
  // Shutdown clears the current runtime.
  EXPECT_EQ(Platform::CurrentBrowserRuntime(), nullptr);
}

}  // namespace
}  // namespace Quillbeacon
