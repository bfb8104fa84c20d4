// Internet::CrackUrl (Internet.cpp): URLs split into their parts as written, and text it
// cannot split.
#include <gtest/gtest.h>

#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibInternet/HttpRequest.h"
#include "LibInternet/Internet.h"

namespace Quillbeacon {
namespace {

using namespace Platform;

struct CrackCase {
  const wchar_t* url;
  const wchar_t* scheme;
  std::int32_t scheme_id;
  const wchar_t* host;
  std::uint16_t port;
  const wchar_t* user;
  const wchar_t* password;
  const wchar_t* path;
  const wchar_t* extra;
};

void PrintTo(const CrackCase& c, std::ostream* out) {
  *out << ToUtf8Lenient(c.url);
}

class CrackUrlTable : public testing::TestWithParam<CrackCase> {};

TEST_P(CrackUrlTable, SplitsTheUrlAsWritten) {
  const CrackCase& c = GetParam();
  const Internet::Url url = Internet::CrackUrl(c.url);
  EXPECT_EQ(url.scheme, c.scheme);
  EXPECT_EQ(url.scheme_id, c.scheme_id);
  EXPECT_EQ(url.host, c.host);
  EXPECT_EQ(url.port, c.port);
  EXPECT_EQ(url.user, c.user);
  EXPECT_EQ(url.password, c.password);
  EXPECT_EQ(url.path, c.path);
  EXPECT_EQ(url.extra, c.extra);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrackUrlTable,
    testing::Values(
        CrackCase{L"https://example.test/a/b?q=1#frag", L"https", 4, L"example.test", 443, L"", L"",
                  L"/a/b", L"?q=1#frag"},
        CrackCase{L"http://example.test:8080/x", L"http", 3, L"example.test", 8080, L"", L"", L"/x",
                  L""},
        CrackCase{L"http://me:secret@example.test/", L"http", 3, L"example.test", 80, L"me",
                  L"secret", L"/", L""},
        CrackCase{L"http://check_connection@example.test", L"http", 3, L"example.test", 80,
                  L"check_connection", L"", L"", L""},
        CrackCase{L"HTTPS://Example.Test/Path", L"HTTPS", 4, L"Example.Test", 443, L"", L"",
                  L"/Path", L""},
        CrackCase{L"ftp://files.test/f", L"ftp", 1, L"files.test", 21, L"", L"", L"/f", L""},
        CrackCase{L"gopher://g.test/", L"gopher", 2, L"g.test", 70, L"", L"", L"/", L""},
        CrackCase{L"file:///home/me/a%20b.jpg", L"file", 5, L"", 0, L"", L"", L"/home/me/a%20b.jpg",
                  L""},
        CrackCase{L"mailto:someone@example.test", L"mailto", 7, L"", 0, L"", L"",
                  L"someone@example.test", L""},
        CrackCase{L"custom://host.test:9/p", L"custom", -1, L"host.test", 9, L"", L"", L"/p", L""},
        CrackCase{L"http://[::1]:8080/v6", L"http", 3, L"[::1]", 8080, L"", L"", L"/v6", L""},
        CrackCase{L"http://host.test#only", L"http", 3, L"host.test", 80, L"", L"", L"", L"#only"},
        CrackCase{L"http://u:p:q@h.test/", L"http", 3, L"h.test", 80, L"u", L"p:q", L"/", L""}));

TEST(CrackUrl, RefusesTextItCannotSplit) {
  for (const wchar_t* text : {L"", L"no scheme here", L"://host/", L"1http://host/"}) {
    try {
      Internet::CrackUrl(text);
      ADD_FAILURE() << "cracked";
    } catch (const WindowsError& error) {
      EXPECT_STREQ(error.what(), "InternetCrackUrl");
      EXPECT_EQ(static_cast<DWORD>(error.code()), ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    }
  }
  for (const wchar_t* text : {L"http://host:99999/", L"http://host:8x/", L"http://host:/"}) {
    try {
      Internet::CrackUrl(text);
      ADD_FAILURE() << "cracked";
    } catch (const WindowsError& error) {
      EXPECT_EQ(static_cast<DWORD>(error.code()), ERROR_INTERNET_INVALID_URL);
    }
  }
}

TEST(CrackUrl, EmptyRecord) {
  const Internet::Url url;
  EXPECT_EQ(url.scheme_id, -1);
  EXPECT_EQ(url.port, 0);
  EXPECT_TRUE(url.scheme.empty() && url.host.empty() && url.path.empty() && url.extra.empty());
}

TEST(HttpStatusFromError, MapsTransportFailures) {
  const std::pair<std::int32_t, int> cases[] = {
      {11999, 999}, {12000, 901},
      {12002, 408}, {12007, 900},
      {12029, 900}, {12057, 901},
      {12175, 901}, {12176, 999},
      {2, 999},     {static_cast<std::int32_t>(0x80004005), 999},
  };
  for (const auto& [code, status] : cases)
    EXPECT_EQ(HttpStatusFromError(code), status) << code;
}

TEST(StreamSizeToDWORD, RefusesFourGigabytes) {
  EXPECT_EQ(StreamSizeToDWORD(0xFFFFFFFFull), 0xFFFFFFFFu);
  EXPECT_THROW(StreamSizeToDWORD(0x100000000ull), Exception);
}

TEST(ServiceTypeFromSchemeId, MapsTheWebSchemes) {
  EXPECT_EQ(Internet::ServiceTypeFromSchemeId(1), INTERNET_SERVICE_FTP);
  EXPECT_EQ(Internet::ServiceTypeFromSchemeId(2), INTERNET_SERVICE_GOPHER);
  EXPECT_EQ(Internet::ServiceTypeFromSchemeId(3), INTERNET_SERVICE_HTTP);
  EXPECT_EQ(Internet::ServiceTypeFromSchemeId(4), INTERNET_SERVICE_HTTP);
  EXPECT_THROW(Internet::ServiceTypeFromSchemeId(5), Exception);
}

TEST(HeaderBlock, MapOrderAndEmptyValuesLeftOut) {
  EXPECT_EQ(HttpRequest::MakeHeaderBlock({}), "");
  const Internet::Headers headers{{L"content-type", L"application/json"},
                                  {L"X-Quillbeacon-User", L"{\"email\":\"\u00e9\"}"},
                                  {L"Accept", L"*/*"},
                                  {L"Content-Length", L"3"},
                                  {L"X-Empty", L""}};
  EXPECT_EQ(HttpRequest::MakeHeaderBlock(headers),
            "Accept: */*\r\nContent-Length: 3\r\nX-Quillbeacon-User: {\"email\":\"\xc3\xa9\"}\r\n"
            "content-type: application/json\r\n");
}

TEST(HeaderBlock, RefusesLineBreaksInNamesAndValues) {
  for (const Internet::Headers& headers :
       {Internet::Headers{{L"X-A", L"1\r\nX-Injected: 2"}}, Internet::Headers{{L"X-A\n", L"1"}},
        Internet::Headers{{L"X-A: b", L"1"}},
        Internet::Headers{{L"X-A", std::wstring(L"1\0", 2)}}}) {
    EXPECT_THROW(HttpRequest::MakeHeaderBlock(headers), WindowsError);
  }
}

TEST(UrlForLog, LeavesOutUserAndPassword) {
  EXPECT_EQ(UrlForLog(L"https://me:secret@host.test:443/p?q"), L"https://host.test:443/p?q");
  EXPECT_EQ(UrlForLog(L"http://host.test/a@b"), L"http://host.test/a@b");
  EXPECT_EQ(UrlForLog(L"http://host.test"), L"http://host.test");
}

TEST(UrlWithoutQueryForLog, LeavesOutTheQueryAndTheFragmentToo) {
  struct Case {
    const wchar_t* url;
    const wchar_t* logged;
  };
  for (const Case& c : {
           Case{L"https://host.test:8443/session?al=t0ken&to=/x",
                L"https://host.test:8443/session"},
           Case{L"https://me:secret@host.test/p#al=t0ken", L"https://host.test/p"},
           Case{L"http://host.test?al=t0ken", L"http://host.test"},
           Case{L"https://h\u00f6st.test/\u5199\u771f", L"https://h\u00f6st.test/\u5199\u771f"},
       }) {
    EXPECT_EQ(UrlWithoutQueryForLog(c.url), c.logged) << c.url;
  }
}

}  // namespace
}  // namespace Quillbeacon
