// The routes of the pages' own API, each as a table of exchanges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "LibWin32/RegistryKey.h"
#include "Quillbeacon/Maintenance.h"
#include "Quillbeacon/PageInterface/ClientFilterFixture.h"

namespace Quillbeacon::ClientFilterTesting {
namespace {

using ::testing::HasSubstr;

// Each row of Check gives the method, the route, the body, the expected status with its content
// type, and the expected body. Without a session, only the version, the last user name and the
// plug-in routes answer; every other route is 404.
TEST_F(ClientFilterTest, RoutesWithoutASignedInUser) {
  Start(false);
  Check({
      {"GET", "/profile/version", "", "200 application/json", "\"0.73.886 \""},
      {"POST", "/profile/version", "", "404 ", ""},
      {"GET", "/Profile/version", "", "404 ", ""},  // routes are case-sensitive
      {"GET", "/profile/last_username", "", "200 application/json", "\"\""},
      {"GET", "/credentials", "", "404 ", ""},
      {"PUT", "/credentials", "", "404 ", ""},
      {"GET", "/plugins", "", "200 application/json", "[]"},
      {"DELETE", "/plugins", "", "200 application/json", "[]"},
      {"GET", "/plugins/icon/Outlook", "", "200 image/png", ""},
      // Without packages nothing is new, and names that are not listed change nothing.
      {"GET", "/plugins/toast", "", "200 application/json", "{\"toast\":false}"},
      {"POST", "/plugins/toast", "", "200 application/json", "{}"},
      {"GET", "/plugins/skip", "", "200 ", ""},
      {"POST", "/plugins/restart/Outlook", "", "200 application/json",
       "{\"install_state\":\"restart\"}"},
      {"PUT", "/plugins/Outlook", "", "200 application/json", "{}"},
      {"DELETE", "/plugins/Outlook", "", "200 application/json", "{}"},
      {"GET", "/plugins/Outlook", "", "404 ", ""},
      // Everything else needs a signed-in user.
      {"GET", "/profile/username", "", "404 ", ""},
      {"GET", "/status_counts", "", "404 ", ""},
      {"GET", "/preferences/showStatus", "", "404 ", ""},
      {"POST", "/bundle/send", BundleJson(kBundle, {kPhotoA}), "404 ", ""},
      {"GET", "/external_contact_providers", "", "404 ", ""},
      {"GET", "/connect.htm", "", "404 ", ""},  // never reaches the page resources
  });
  // The refused bundle send above reached no queue, so no upload was started.
  EXPECT_EQ(uploads_started_, 0);
}

// The filter is called directly here, without a browser, to see what it does with paths that only
// look like its own: one with no slash after the prefix, one whose prefix is longer, and one
// differing only in case.
TEST_F(ClientFilterTest, LeavesPathsOutsideItsOwnToTheNextFilter) {
  ClientFilter filter(program_environment_, Application::GetPageHost());
  SchemeRequest request;
  request.method = L"GET";
  SchemeResponse response;
  for (const wchar_t* path : {L"/connect.htm", L"/client", L"/clients/x", L"/Client/x"}) {
    request.url.path = path;
    // A false result means the request is left to the next filter in the handler's chain.
    EXPECT_FALSE(filter(request, response)) << path;
  }
  // Because every path was declined, the response object was never written and keeps its
  // unanswered status.
  EXPECT_EQ(response.status, SchemeResponse::kNotAnswered);
}

TEST_F(ClientFilterTest, TheApplicationAnswersItsPagesThroughIt) {
  Start(true);
  // The application's scheme handler holds a ClientFilter, so pages reach the routes through it.
  EXPECT_NE(dynamic_cast<ClientFilter*>(application_->scheme_handler()->client_filter().get()),
            nullptr);
  InProcessBrowserRuntime runtime;
  // The scheme is registered with a factory that returns the application's own handler, so the
  // request goes through the whole handler rather than the fixture's.
  runtime.RegisterScheme(L"http", L"client", true, std::make_shared<SchemeHandlerFactory>([this] {
                           return application_->scheme_handler();
                         }));
  auto fetch = [&](const std::wstring& method, const std::wstring& route, std::string body) {
    BrowserRequest request;
    request.method = method;
    request.url = L"http://client/client" + route;
    request.post_data = {std::move(body)};
    // The fetch runs on another thread under a watchdog, so a deadlock between the runtime and the
    // filter fails the test instead of hanging it.
    Testing::Watchdog watchdog("a request of the application's client filter");
    return std::async(std::launch::async, [&] { return runtime.Fetch(request); }).get();
  };
  const auto version = fetch(L"GET", L"/profile/version", "");
  EXPECT_EQ(Describe(version), "200 application/json");
  EXPECT_EQ(version.body, "\"0.73.886 \"");
  // Queued, with the upload started by the application's own service: the service hears of
  // the bundle (the queue may be done with it by the time the test looks there).
  EXPECT_EQ(Describe(fetch(L"POST", L"/bundle/send", BundleJson(kBundle, {kPhotoA}))), "200 ");
  // The upload runs asynchronously on the service, so this polls; the bundle id is accepted either
  // in a request body or in one of its header values.
  EXPECT_TRUE(Testing::Eventually([&] {
    for (const Testing::RecordedRequest& request : service_.Requests()) {
      if (request.path.starts_with("/api/bundle") &&
          (request.body.find(kBundle) != std::string::npos ||
           std::any_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
             return header.second.find(kBundle) != std::string::npos;
           })))
        return true;
    }
    return false;
  }));
}

TEST_F(ClientFilterTest, RoutesOfASignedInUser) {
  Start(true);
  const std::pair<std::wstring, std::wstring> json_type{L"Content-Type", L"application/json"};
  // The preference rows form one sequence. The first read is 404 because nothing is set, a write
  // without a content type or with a charset is 400, and a lower-case header name is accepted. The
  // COLOUR read shows that names match whatever their case, and the read after DELETE is 404
  // again. A contact_sources value that is not an object makes external_contacts answer the error
  // body.
  Check({
      {"GET", "/profile/username", "", "200 application/json", Quoted(kEmail)},
      {"GET", "/profile/displayname", "", "200 application/json", "\"ann\""},
      {"GET", "/profile/last_username", "", "200 application/json", Quoted(kEmail)},
      {"POST", "/profile/version", "", "404 ", ""},
      {"GET", "/status_counts", "", "200 application/json", "[]"},
      {"GET", "/nothing", "", "404 ", ""},
      // Preferences: the content type must be exactly JSON's, or nothing is written.
      {"GET", "/preferences/colour", "", "404 ", ""},
      {"POST", "/preferences/colour", "\"blue\"", "200 ", "", {json_type}},
      {"GET", "/preferences/colour", "", "200 application/json", "\"blue\""},
      {"POST", "/preferences/colour", "\"red\"", "400 ", ""},
      {"PUT",
       "/preferences/colour",
       "\"red\"",
       "400 ",
       "",
       {{L"Content-Type", L"application/json; charset=utf-8"}}},
      // A header's name in any case, as fetch() writes it.
      {"PUT",
       "/preferences/colour",
       "\"red\"",
       "200 ",
       "",
       {{L"content-type", L"application/json"}}},
      {"GET", "/preferences/colour", "", "200 application/json", "\"red\""},
      {"PUT", "/preferences/colour", "\"gr\xc3\xbcn\"", "200 ", "", {json_type}},
      {"GET", "/preferences/COLOUR", "", "200 application/json", "\"gr\xc3\xbcn\""},
      {"PATCH", "/preferences/colour", "", "404 ", ""},
      {"DELETE", "/preferences/colour", "", "200 ", ""},
      {"GET", "/preferences/colour", "", "404 ", ""},
      // Contacts, through the importer the project builds, on a machine without address books:
      // only the (empty) contacts folder is offered.
      {"GET", "/external_contacts", "", "200 application/json", "[]"},
      {"GET", "/external_contact_providers", "", "200 application/json",
       R"([{"name":"WindowsContacts","installed":true}])"},
      {"POST", "/external_contact_providers/Outlook", "", "900 ", R"({"error":"true"})"},
      {"GET", "/external_contact_providers/Outlook", "", "404 ", ""},
      {"POST",
       "/preferences/contact_sources",
       R"({"WindowsContacts":{"x":1}})",
       "200 ",
       "",
       {json_type}},
      {"GET", "/external_contacts", "", "200 application/json", "[]"},
      {"POST", "/preferences/contact_sources", "[1,2]", "200 ", "", {json_type}},
      {"GET", "/external_contacts", "", "200 application/json", R"({"error":"true"})"},
  });
  EXPECT_EQ(uploads_started_, 0);
}

TEST_F(ClientFilterTest, SignsInWithATokenOrAPassword) {
  struct Case {
    std::string body;
    std::string status_and_type;
    bool verified;  // the password was checked with the service
    bool signed_in;
  };
  // The cases, in order: a token with an empty password signs in without asking the service; a
  // password is checked; a user_token that is not a string is passed over for the password; and a
  // wrong password gets 401 and leaves no session.
  const Case cases[] = {
      {R"({"username":"ann@example.com","password":"","user_token":"s3cret-token"})", "200 ", false,
       true},
      {R"({"username":"ann@example.com","password":"correct-horse-battery"})", "200 ", true, true},
      {R"({"username":"ann@example.com","password":"correct-horse-battery","user_token":7})",
       "200 ", true, true},
      {R"({"username":"ann@example.com","password":"wrong","user_token":""})", "401 ", true, false},
  };
  Start(false);
  for (const Case& c : cases) {
    // The count is taken before each case, so each case adds either one verify request or none.
    const std::size_t checks = RequestsTo("/api/user/verify");
    EXPECT_EQ(Describe(Fetch("POST", "/credentials", c.body)), c.status_and_type) << c.body;
    EXPECT_EQ(RequestsTo("/api/user/verify"), checks + (c.verified ? 1 : 0)) << c.body;
    if (c.signed_in) {
      // The session appears only once the UI thread has run the sign-in, hence the pumping.
      EXPECT_TRUE(PumpUntil([&] { return application_->GetUserSession() != nullptr; })) << c.body;
      std::wstring email, token;
      EXPECT_TRUE(Config::LoadCredentials(email, token));
      EXPECT_EQ(ToUtf8(email), kEmail);
      EXPECT_EQ(ToUtf8(token), kToken);
      // Stopping the service and erasing the credentials leaves the next case starting signed out.
      application_->service()->Stop();
      Config::EraseCredentials();
    } else {
      // The messages are pumped so that a sign-in posted by a refused request would have run
      // before the check that no session exists.
      PumpMessages();
      EXPECT_EQ(application_->GetUserSession(), nullptr) << c.body;
    }
  }

  // The check asks with the parameters in their order, the password only in its header.
  const std::vector<Testing::RecordedRequest> requests = service_.Requests();
  // The first verify request comes from the second case, the first one that checks a password.
  const auto check = std::find_if(requests.begin(), requests.end(),
                                  [](const auto& r) { return r.path == "/api/user/verify"; });
  ASSERT_NE(check, requests.end());
  EXPECT_EQ(check->method, "GET");
  EXPECT_EQ(check->target, "/api/user/verify");
  // The parameters go in the header in a fixed order, email first, then password, then client_id,
  // so the prefix is compared exactly.
  EXPECT_THAT(check->Header("X-Quillbeacon-Params"),
              ::testing::StartsWith(R"({"email":"ann@example.com","password":")" +
                                    std::string(kPassword) + R"(","client_id":")"));
  EXPECT_THAT(check->Header("X-Quillbeacon-Params"), HasSubstr(R"(","client_info":{)"));

  // The rejection is logged with the service's status and text, the password nowhere.
  EXPECT_TRUE(log_.Contains("Couldn't verify identity: HTTP 401 - '"));
  // Neither the correct password nor the wrong one may appear in any log message.
  for (const std::string& message : log_.Messages()) {
    EXPECT_THAT(message, ::testing::Not(HasSubstr(kPassword)));
    EXPECT_THAT(message, ::testing::Not(HasSubstr("\"wrong\"")));
  }
  // Files are searched as well, in both the home folder and the log folder, in case the password
  // was written outside the log messages.
  EXPECT_THAT(FilesHolding(environment_.home(), kPassword), ::testing::IsEmpty());
  EXPECT_THAT(FilesHolding(log_.path().parent_path(), kPassword), ::testing::IsEmpty());
}

// A truncated object, an array and an empty body each end in 500 before any verify request, even
// though the first two contain the password.
TEST_F(ClientFilterTest, ABodyThatIsNotAnObjectEndsTheSignInWithoutShowingThePassword) {
  Start(false);
  const std::string bodies[] = {
      R"({"username":"ann@example.com","password":"correct-horse-battery)",
      R"(["correct-horse-battery"])",
      "",
  };
  for (const std::string& body : bodies)
    EXPECT_EQ(Describe(Fetch("POST", "/credentials", body)), "500 ") << body;
  EXPECT_EQ(RequestsTo("/api/user/verify"), 0u);
  EXPECT_THAT(FilesHolding(log_.path().parent_path(), kPassword), ::testing::IsEmpty());
  EXPECT_THAT(FilesHolding(environment_.home(), kPassword), ::testing::IsEmpty());
}

TEST_F(ClientFilterTest, SignOutAnswersAtOnceAndSignsOutOnTheUiThread) {
  Start(true);
  // The 200 comes back at once, while the session still exists, because the sign-out is posted to
  // the UI thread.
  EXPECT_EQ(Describe(Fetch("DELETE", "/credentials")), "200 ");
  // Answered before anything happened: the sign-out waits for the UI thread.
  EXPECT_NE(application_->GetUserSession(), nullptr);
  EXPECT_TRUE(PumpUntil([&] { return application_->GetUserSession() == nullptr; }));
  EXPECT_FALSE(application_->service()->authorised());
  EXPECT_TRUE(log_.Contains("The sign-in page is wanted."));
  RegistryKey key;
  key.OpenKey(Platform::HKEY_CURRENT_USER, L"Software\\Quillbeacon", Platform::KEY_READ);
  // The email stays in the registry for the next sign-in, while the token is erased.
  EXPECT_EQ(ToUtf8(key.GetStringValue(L"Email")), kEmail);
  std::wstring email, token;
  EXPECT_FALSE(Config::LoadCredentials(email, token));  // the token is gone
  // Once signed out, the session-only routes are 404 again.
  EXPECT_EQ(Describe(Fetch("GET", "/status_counts")), "404 ");
}

TEST_F(ClientFilterTest, SendQueuesABundleOnceAndStartsTheUpload) {
  Start(true);
  const std::string bundle = BundleJson(kBundle, {kPhotoA, kPhotoB});
  const std::string counts =
      R"([{"bundle_guid":")" + std::string(kBundle) +
      R"(","photos":2,"photos_remaining":2,"errors":0,"message":"Holiday"}])";
  // GET on the send route is 404, so only POST queues; the status counts then show the bundle's
  // two photos, both still remaining.
  Check({
      {"GET", "/bundle/send", bundle, "404 ", ""},
      {"POST", "/bundle/send", bundle, "200 ", ""},
      {"GET", "/status_counts", "", "200 application/json", counts},
  });
  // The same bundle id gets 409 even with a different photo list; the counts and the upload count
  // stay as they were.
  EXPECT_EQ(uploads_started_, 1);
  // A second send of the same bundle changes nothing.
  Check({
      {"POST", "/bundle/send", BundleJson(kBundle, {kPhotoA}), "409 ", ""},
      {"GET", "/status_counts", "", "200 application/json", counts},
  });
  EXPECT_EQ(uploads_started_, 1);
  // The status window is wanted: no "showStatus" preference says otherwise.
  EXPECT_TRUE(PumpUntil([&] { return log_.Contains("The status window is wanted."); }));

  // The cancellation is the queue's own business; the upload is started for it.
  Check({
      {"POST", "/bundle/cancel", "{\"bundle_guid\":" + Quoted(kBundle) + "}", "200 ", ""},
  });
  // A cancellation is passed to the queue without being checked against it, and starts the upload
  // once more, which brings the count from one to two.
  EXPECT_EQ(uploads_started_, 2);
}

// A cancellation names its bundle as a send does: anything else is refused before the queue
// or the log holds it.
TEST_F(ClientFilterTest, ACancellationOfNoBundleIdIsRefused) {
  // The refused ids include an empty string, a number, a path prefix, a non-ASCII last character
  // and a 900000-byte string, each answered 400. The 4000000-byte body is over the body bound and
  // gets 413 before it is read.
  Start(true);
  const std::string bodies[] = {
      "{}",
      "not json",
      "[]",
      R"({"bundle_guid":7})",
      R"({"bundle_guid":""})",
      R"({"bundle_guid":"../A3C1E2B4-5D6F-4789-8ABC-DEF012345678"})",
      R"({"bundle_guid":"A3C1E2B4-5D6F-4789-8ABC-DEF01234567é"})",
      "{\"bundle_guid\":\"" + std::string(900000, 'b') + "\"}",
  };
  for (const std::string& body : bodies)
    EXPECT_EQ(Describe(Fetch("POST", "/bundle/cancel", body)), "400 ") << body.substr(0, 80);
  const std::string huge = "{\"bundle_guid\":\"" + std::string(4000000, 'b') + "\"}";
  EXPECT_EQ(Describe(Fetch("POST", "/bundle/cancel", huge)), "413 ");
  EXPECT_EQ(StatusCounts(), "[]");
  EXPECT_EQ(uploads_started_, 0);
  // Lines under 4000 bytes show that neither long id was written whole into the log.
  for (const std::string& line : log_.Lines())
    EXPECT_LT(line.size(), 4000u) << line.substr(0, 200);

  // A well-formed cancellation still works afterwards, so the refusals left nothing behind that
  // blocks it.
  EXPECT_EQ(Describe(Fetch("POST", "/bundle/cancel", "{\"bundle_guid\":" + Quoted(kBundle) + "}")),
            "200 ");
  EXPECT_EQ(uploads_started_, 1);
}

TEST_F(ClientFilterTest, AMalformedBundleIsRefusedBeforeAnythingIsQueued) {
  // Every body below must be refused with 400: one that is not an object, one with the bundle id
  // missing or not a string, one with summary_data or its members of the wrong type, and one with
  // photos missing, not an array, or holding entries without a string photo_guid of the right
  // shape.
  Start(true);
  const std::string summary = R"("summary_data":{"photo_count":1,"summary_message":"m"})";
  const std::string guid = R"("bundle_guid":")" + std::string(kBundle) + "\"";
  const std::string photos = R"("photos":[{"photo_guid":")" + std::string(kPhotoA) + "\"}]";
  const std::string bodies[] = {
      "not json",
      "",
      "[" + BundleJson(kBundle, {kPhotoA}) + "]",
      "{" + summary + "," + photos + "}",
      R"({"bundle_guid":7,)" + summary + "," + photos + "}",
      R"({"bundle_guid":"",)" + summary + "," + photos + "}",
      "{" + guid + "," + photos + "}",
      "{" + guid + R"(,"summary_data":[],)" + photos + "}",
      "{" + guid + R"(,"summary_data":{"photo_count":"1","summary_message":"m"},)" + photos + "}",
      "{" + guid + R"(,"summary_data":{"photo_count":1},)" + photos + "}",
      "{" + guid + "," + summary + "}",
      "{" + guid + "," + summary + R"(,"photos":{}})",
      "{" + guid + "," + summary + R"(,"photos":[")" + kPhotoA + "\"]}",
      "{" + guid + "," + summary + R"(,"photos":[{"url":"file:///etc/passwd"}]})",
      "{" + guid + "," + summary + R"(,"photos":[{"photo_guid":42}]})",
      "{" + guid + "," + summary + R"(,"photos":[{"photo_guid":"../../etc/passwd"}]})",
      BundleJson(kBundle, {kPhotoA, "6F9619FF-8B86-D011-B42D-00C04FC964F"}),
      BundleJson(kBundle, {kPhotoA, "{6F9619FF-8B86-D011-B42D-00C04FC964FF"}),
      // The bundle's own id has the shape of the ids the program makes.
      BundleJson("bundle-1", {kPhotoA}),
      BundleJson("A3C1E2B4-5D6F-4789-8ABC-DEF01234567", {kPhotoA}),
      BundleJson("{A3C1E2B4-5D6F-4789-8ABC-DEF012345678", {kPhotoA}),
      BundleJson("(A3C1E2B4-5D6F-4789-8ABC-DEF012345678)", {kPhotoA}),
      BundleJson("A3C1E2B4-5D6F-4789-8ABC_DEF012345678", {kPhotoA}),
      BundleJson("A3C1E2B4-5D6F-4789-8ABC-DEF01234567\u00e9", {kPhotoA}),
      BundleJson("../../A3C1E2B4-5D6F-4789-8ABC-DEF012345678", {kPhotoA}),
      BundleJson(std::string(1000, 'b'), {kPhotoA}),
  };
  for (const std::string& body : bodies)
    EXPECT_EQ(Describe(Fetch("POST", "/bundle/send", body)), "400 ") << body;
  EXPECT_EQ(StatusCounts(), "[]");
  EXPECT_EQ(uploads_started_, 0);
  // Pumping lets any posted status window request run, so its absence in the log means none was
  // posted.
  PumpMessages();
  EXPECT_FALSE(log_.Contains("The status window is wanted."));
}

// "friend0@example.com, friend1@example.com, ...", as one text or as a JSON list.
std::string Addresses(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += (i == 0 ? "" : ", ") + std::string("friend") + std::to_string(i) + "@example.com";
  return text;
}
std::string AddressList(std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i)
    list += (i == 0 ? "" : ",") + Quoted("friend" + std::to_string(i) + "@example.com");
  return "[" + list + "]";
}

// A bundle is bounded as a whole and member by member: beyond a bound it answers 413, queues
// nothing and leaves nothing of itself in the log.
TEST_F(ClientFilterTest, ABundleBeyondItsBoundsIsRefused) {
  Start(true);
  // One photo, with the message and recipients (JSON text) given, padded by a member the
  // filter does not read.
  const auto bundle = [](const std::string& guid, const std::string& message,
                         const std::string& recipients, std::size_t padding = 0) {
    // The padding goes into the unread "plugin" member, so the body grows without changing
    // anything the filter checks.
    return "{\"bundle_guid\":" + Quoted(guid) +
           ",\"summary_data\":{\"photo_count\":1,\"summary_message\":" + Quoted(message) +
           "},\"recipients\":" + recipients + ",\"plugin\":\"" + std::string(padding, 'p') +
           "\",\"photos\":[{\"photo_guid\":" + Quoted(kPhotoA) + "}]}";
  };
  int next = 0;
  // next 0 gives "{00000000-0000-4000-8000-000000000000}" and next 12 gives "...000000000012}".
  // Every id has the same length, so every body's size depends only on its message, recipients and
  // padding.
  const auto guid = [&next] {
    const std::string number = std::to_string(next++);
    return "{00000000-0000-4000-8000-" + std::string(12 - number.size(), '0') + number + "}";
  };
  std::string e_acute_10000;
  // Each é takes two bytes in UTF-8, so the 10000-character message is 20000 bytes. Accepting it
  // and refusing 10001 characters shows that the bound counts characters.
  for (int i = 0; i < 10000; ++i)
    e_acute_10000 += "\xc3\xa9";
  const std::string bob = Quoted("bob@example.com");
  const std::string fits = bundle(guid(), "Holiday", bob);
  // 1 MiB exactly, and one byte more.
  const std::size_t padding = (std::size_t{1} << 20) - fits.size();
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // 20u << 20 is 20971520 bytes of id, far beyond every bound, and the log entry gives its size,
  // which starts with the digits checked below. A recipient is 308 or 309 letters plus the 12
  // characters of "@example.com", so 320 or 321 in all.
  const Case cases[] = {
      {"a 20 MB bundle_guid", bundle(std::string(20u << 20, 'b'), "Holiday", bob), 413},
      {"a body of 1048576 bytes", bundle(guid(), "Holiday", bob, padding), 200},
      {"a body of 1048577 bytes", bundle(guid(), "Holiday", bob, padding + 1), 413},
      {"a message of 10000 characters", bundle(guid(), e_acute_10000, bob), 200},
      {"a message of 10001 characters", bundle(guid(), e_acute_10000 + "!", bob), 413},
      {"500 recipients in a text", bundle(guid(), "Holiday", Quoted(Addresses(500))), 200},
      {"501 recipients in a text", bundle(guid(), "Holiday", Quoted(Addresses(501))), 413},
      {"500 recipients in a list", bundle(guid(), "Holiday", AddressList(500)), 200},
      {"501 recipients in a list", bundle(guid(), "Holiday", AddressList(501)), 413},
      {"a recipient of 320 characters",
       bundle(guid(), "Holiday", Quoted(std::string(308, 'r') + "@example.com")), 200},
      {"a recipient of 321 characters",
       bundle(guid(), "Holiday", Quoted(std::string(309, 'r') + "@example.com")), 413},
      {"recipients as objects",
       bundle(guid(), "\xe5\x86\x99\xe7\x9c\x9f",
              R"([{"name":"Zo\u00eb","email":"zoe@example.com"}])"),
       200},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(Fetch("POST", "/bundle/send", c.body)), std::to_string(c.status) + " ")
        << c.name;
    // Only the accepted cases should be queued and uploaded, so the later checks compare against
    // this count.
    accepted += c.status == 200 ? 1 : 0;
  }
  json::Array queued;
  application_->GetUserSession()->work_queue().GetBundles(queued);
  EXPECT_EQ(queued.Size(), static_cast<std::size_t>(accepted));
  EXPECT_EQ(uploads_started_, accepted);
  EXPECT_TRUE(log_.Contains("A bundle was refused: its 20971"));
  // The log file stays under 1 MiB even though a 20 MB id was refused.
  EXPECT_LT(std::filesystem::file_size(log_.path()), std::size_t{1} << 20);
}

TEST_F(ClientFilterTest, TheStatusWindowFollowsItsPreference) {
  Start(true);
  const std::pair<std::wstring, std::wstring> json_type{L"Content-Type", L"application/json"};
  struct Case {
    std::string preference;  // empty: none
    bool shown;
  };
  // Only the JSON boolean false hides the window; the string "false", true and no preference at
  // all each show it.
  const Case cases[] = {{"false", false}, {"\"false\"", true}, {"true", true}, {"", true}};
  int bundle = 0;
  for (const Case& c : cases) {
    if (c.preference.empty())
      Fetch("DELETE", "/preferences/showStatus");
    else
      Fetch("PUT", "/preferences/showStatus", c.preference, {json_type});
    // The count before each send isolates that case's effect, since the log keeps the earlier
    // cases' messages.
    const std::size_t shown_before = Count(log_.Messages(), "The status window is wanted.");
    // With bundle running from 0 to 3, eleven zeros and one digit give the twelve digits of the
    // last group.
    const std::string guid =
        "{00000000-0000-4000-8000-00000000000" + std::to_string(bundle++) + "}";
    EXPECT_EQ(Describe(Fetch("POST", "/bundle/send", BundleJson(guid, {kPhotoA}))), "200 ");
    // Whatever the window, the refresh timer is set on the UI thread after it.
    PumpMessages();
    EXPECT_EQ(Count(log_.Messages(), "The status window is wanted."),
              shown_before + (c.shown ? 1 : 0))
        << c.preference;
  }
}

TEST_F(ClientFilterTest, TheServiceCacheIsRefreshedHalfAMinuteAfterASendWhileSignedIn) {
  // In place before the sign-in, so the session's own timers run on it too.
  Testing::ManualClock clock;
  Start(true);
  ASSERT_EQ(Describe(Fetch("POST", "/bundle/send", BundleJson(kBundle, {kPhotoA}))), "200 ");
  PumpMessages();  // sets the timer
  const std::size_t before = RequestsTo("/api/address_book");
  // 29999 ms is one millisecond short of the half minute.
  clock.Advance(std::chrono::milliseconds(29999));
  PumpMessages();
  // Not due yet: a refresh started now would reach the service from the worker in a moment.
  EXPECT_FALSE(Testing::Eventually([&] { return RequestsTo("/api/address_book") != before; },
                                   std::chrono::milliseconds(200)));
  // The last millisecond makes the timer due, and exactly one refresh follows.
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(PumpUntil([&] { return RequestsTo("/api/address_book") == before + 1; }));

  // After a sign-out the timer finds no session and asks nothing.
  const std::string other = "{00000000-0000-4000-8000-000000000009}";
  ASSERT_EQ(Describe(Fetch("POST", "/bundle/send", BundleJson(other, {kPhotoB}))), "200 ");
  PumpMessages();
  application_->service()->Stop();
  ASSERT_EQ(application_->GetUserSession(), nullptr);
  // The send's timer fires after the sign-out, but with no session it makes no request, so the
  // count stays where it was.
  clock.Advance(std::chrono::milliseconds(30000));
  PumpMessages();
  EXPECT_EQ(RequestsTo("/api/address_book"), before + 1);
}

// The refresh after a send asks the service on the worker: a service that does not answer
// holds neither the UI thread nor the sign-out.
TEST_F(ClientFilterTest, ARefreshFromAStalledServiceHoldsNeitherTheUiThreadNorTheSignOut) {
  // The address book request stalls for ten minutes while every other request gets the usual
  // account answers.
  service_.SetHandler([this](const Testing::RecordedRequest& request) {
    if (request.path == "/api/address_book")
      return Testing::FakeAnswer().WithDelay(std::chrono::minutes(10));
    return accounts_(request);
  });
  Start(true);
  Testing::ManualClock clock;
  ASSERT_EQ(Describe(Fetch("POST", "/bundle/send", BundleJson(kBundle, {kPhotoA}))), "200 ");
  PumpMessages();  // sets the timer
  Testing::Watchdog watchdog("the UI thread while the refresh waits for the service");
  clock.Advance(std::chrono::seconds(30));
  // The refresh has reached the service and now hangs there.
  ASSERT_TRUE(PumpUntil([&] { return RequestsTo("/api/address_book") == 1; }));
  bool answered = false;
  // A posted task running while the request is stalled shows that the UI thread is free.
  application_->dispatch().Post([&] { answered = true; });
  EXPECT_TRUE(PumpUntil([&] { return answered; }));
  // The sign-out completes while the refresh is still waiting for the service.
  application_->service()->Stop();
  EXPECT_EQ(application_->GetUserSession(), nullptr);
  // The handler is reset so that it does not outlive the test that set it.
  service_.SetHandler(nullptr);
}

// However many bundles are sent meanwhile, one refresh is pending at a time.
TEST_F(ClientFilterTest, ManySendsMakeOneRefreshAtATime) {
  Testing::ManualClock clock;
  Start(true);
  const auto send = [&](int number) {
    // number 5 gives "...000000000105}" and number 20 gives "...000000000120}", so each group
    // keeps its twelve digits.
    const std::string guid = "{00000000-0000-4000-8000-0000000001" +
                             std::string(number < 10 ? "0" : "") + std::to_string(number) + "}";
    EXPECT_EQ(Describe(Fetch("POST", "/bundle/send", BundleJson(guid, {kPhotoA}))), "200 ");
    PumpMessages();
  };
  // Waits until every refresh the timers asked for has run on the worker.
  const auto requests_after = [&](std::chrono::milliseconds duration) {
    clock.Advance(duration);
    PumpMessages();
    std::atomic<bool> drained{false};
    application_->dispatch().Schedule(0, [&] { drained = true; });
    EXPECT_TRUE(PumpUntil([&] { return drained.load(); }));
    return RequestsTo("/api/address_book");
  };
  // The first maintenance pass refreshes the cache as well; the next one is hours away.
  const std::size_t before = requests_after(std::chrono::milliseconds(Maintenance::kFirstDelayMs));
  const auto refreshes_after_half_a_minute = [&] {
    return requests_after(std::chrono::seconds(30)) - before;
  };
  for (int number = 0; number < 20; ++number)
    send(number);
  // Twenty sends within one half minute give one refresh. The difference is cumulative, so a
  // second 1 means another half minute with no send asked for nothing.
  EXPECT_EQ(refreshes_after_half_a_minute(), 1u);
  EXPECT_EQ(refreshes_after_half_a_minute(), 1u);
  // A send after that refresh asks for the next one.
  send(20);
  send(21);
  // Two sends after the first refresh bring the total to 2, so they are joined into one refresh as
  // well.
  EXPECT_EQ(refreshes_after_half_a_minute(), 2u);
}

TEST_F(ClientFilterTest, TheImporterGetsItsCommandAndInputAndItsAnswerIsPassedOn) {
  Start(true, IMPORTER_STAND_IN);
  Testing::WriteFile(program_ / "importer-mode", "echo");
  const std::pair<std::wstring, std::wstring> json_type{L"Content-Type", L"application/json"};
  // A name with a non-ASCII letter and an emoji must come back byte for byte.
  const std::string sources = "{\"Outlook\":{\"name\":\"Zo\xc3\xab \xf0\x9f\x98\x80\"}}";
  Check({
      {"POST", "/preferences/contact_sources", sources, "200 ", "", {json_type}},
      {"GET", "/external_contacts", "", "200 application/json", "load:" + sources},
      {"GET", "/external_contact_providers", "", "200 application/json", "list:"},
      // The name is the importer's input, never part of a command line.
      {"POST", "/external_contact_providers/Outlook$(id);x", "", "200 ",
       "initialize:Outlook$(id);x"},
  });
}

TEST_F(ClientFilterTest, AnImporterThatFloodsFailsOrIsMissingAnswersAsAFailedOne) {
  Start(true, IMPORTER_STAND_IN);
  const std::string failure = R"({"error":"true"})";
  // Both a flooding and a silent importer make the list route answer the error body with 200, and
  // make initialize answer it with 900.
  for (const std::string mode : {"flood", "silent"}) {
    Testing::WriteFile(program_ / "importer-mode", mode);
    Check({
        {"GET", "/external_contact_providers", "", "200 application/json", failure},
        {"POST", "/external_contact_providers/Outlook", "", "900 ", failure},
    });
  }
  EXPECT_TRUE(log_.Contains("The contact importer was stopped at its time or size limit: list"));
  EXPECT_TRUE(log_.Contains("The contact importer answered nothing: initialize"));
  // With the importer's file removed from the program folder, the list still answers the same
  // failure body.
  std::filesystem::remove(program_ / "Namesifter");
  Check({{"GET", "/external_contact_providers", "", "200 application/json", failure}});
}

TEST_F(ClientFilterTest, AnImporterThatDoesNotEndIsStoppedAtItsTimeLimit) {
  Start(true, IMPORTER_STAND_IN);
  Testing::WriteFile(program_ / "importer-mode", "hang");
  Testing::ManualClock clock;
  BrowserRequest request;
  request.url = L"http://client/client/external_contact_providers";
  // The fetch runs on another thread because it blocks until the hanging importer is stopped.
  auto answer = std::async(std::launch::async, [&] { return runtime_.Fetch(request); });
  // Moved on until the run has taken its whole time: the run reads the clock as it starts.
  EXPECT_TRUE(Testing::Eventually([&] {
    // Each poll advances the clock by the whole limit. The run reads the clock as it starts, so
    // the first advance may come before the run and be lost.
    clock.Advance(ClientFilter::kImporterTimeLimit);
    return answer.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
  }));
  Testing::Watchdog watchdog("the importer's run to end");
  const auto result = answer.get();
  EXPECT_EQ(Describe(result), "200 application/json");
  EXPECT_EQ(result.body, R"({"error":"true"})");
  EXPECT_TRUE(log_.Contains("The contact importer was stopped at its time or size limit: list"));
}

// However many pages ask at once, one importer runs: the same command with the same input takes
// the running one's answer, another command waits for it to end.
TEST_F(ClientFilterTest, OneContactImporterRunsAtATime) {
  Start(true, IMPORTER_STAND_IN);
  Testing::WriteFile(program_ / "importer-mode", "gate");
  const auto runs = [&] {
    return std::filesystem::exists(program_ / "runs") ? Testing::ReadFile(program_ / "runs") : "";
  };
  auto ask = [&](const wchar_t* method, const wchar_t* route) {
    BrowserRequest request;
    request.method = method;
    request.url = std::wstring(L"http://client/client") + route;
    return std::async(std::launch::async, [this, request] { return runtime_.Fetch(request); });
  };
  std::vector<std::future<InProcessBrowserRuntime::FetchResult>> lists;
  lists.push_back(ask(L"GET", L"/external_contact_providers"));
  // The first list must be running before the other requests are made, so that they find a run in
  // progress.
  ASSERT_TRUE(Testing::Eventually([&] { return runs() == "start list\n"; })) << runs();
  for (int i = 0; i < 5; ++i)
    lists.push_back(ask(L"GET", L"/external_contact_providers"));
  auto other = ask(L"POST", L"/external_contact_providers/Outlook");
  // All six later requests report that they wait: the five lists for the running one's answer and
  // the initialize for its end.
  ASSERT_TRUE(Testing::Eventually([&] {
    std::size_t waiting = 0;
    for (const std::string& message : log_.Messages())
      waiting += message.find("waits for it") != std::string::npos ? 1 : 0;
    return waiting == 6;
  }));
  // Writing the release file lets the gated run end.
  Testing::WriteFile(program_ / "release", "");

  Testing::Watchdog watchdog("the importer's runs");
  for (auto& list : lists) {
    const auto result = list.get();
    EXPECT_EQ(Describe(result), "200 application/json");
    EXPECT_EQ(result.body, R"(["list"])");
  }
  const auto result = other.get();
  EXPECT_EQ(Describe(result), "200 ");
  EXPECT_EQ(result.body, R"(["initialize"])");
  // Only one list run took place, and the initialize started after it ended.
  EXPECT_EQ(runs(), "start list\nend list\nstart initialize\nend initialize\n");
}

}  // namespace
}  // namespace Quillbeacon::ClientFilterTesting
