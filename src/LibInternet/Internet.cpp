/*
 * Implements the session side of the HTTP client: URL cracking, the mapping of WinINet error codes
 * to transport statuses, session options and the process-wide certificate authority file. HttpGet
 * and HttpSend each build one HttpRequest inside CatchAsStatus, so any WindowsError or
 * std::exception becomes a status. The request's destructor returns its connection to the
 * session's pool before that status is returned. CrackUrl takes scheme ids and default ports from
 * kSchemes, and ServiceTypeFromSchemeId decides which schemes may get a connection.
 */
#include "LibInternet/Internet.h"

#include <mutex>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibInternet/CurlTransport.h"
#include "LibInternet/HttpRequest.h"
#include "LibInternet/InternetConnectionPool.h"
#include "Platform/Base/Ascii.h"

namespace Quillbeacon {
namespace {

using namespace Platform;

struct SchemeInfo {
  const wchar_t* name;
  std::int32_t id;
  std::uint16_t default_port;
};

constexpr SchemeInfo kSchemes[] = {
    {L"ftp", INTERNET_SCHEME_FTP, 21},
    {L"gopher", INTERNET_SCHEME_GOPHER, 70},
    {L"http", INTERNET_SCHEME_HTTP, 80},
    {L"https", INTERNET_SCHEME_HTTPS, 443},
    {L"file", INTERNET_SCHEME_FILE, 0},
    {L"news", INTERNET_SCHEME_NEWS, 0},
    {L"mailto", INTERNET_SCHEME_MAILTO, 0},
    {L"socks", INTERNET_SCHEME_SOCKS, 1080},
    {L"javascript", INTERNET_SCHEME_JAVASCRIPT, 0},
    {L"vbscript", INTERNET_SCHEME_VBSCRIPT, 0},
    {L"res", INTERNET_SCHEME_RES, 0},
};

bool IsAsciiAlpha(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

bool IsSchemeChar(wchar_t c) {
  return IsAsciiAlpha(c) || (c >= L'0' && c <= L'9') || c == L'+' || c == L'-' || c == L'.';
}

[[noreturn]] void RaiseCrack(DWORD error) {
  Raise(WindowsError(error, L"InternetCrackUrl"));
}

std::mutex& AuthorityLock() {
  static std::mutex lock;
  return lock;
}

std::string& AuthorityFile() {
  static std::string path;
  return path;
}

// The caller's exception, caught around a whole call, becomes its status.
template <typename Body>
int CatchAsStatus(Body&& body) {
  // WindowsError is caught first so that its code maps through HttpStatusFromError; any other
  // std::exception gives 999, and anything not derived from std::exception passes on to the
  // caller.
  try {
    return body();
  } catch (const WindowsError& error) {
    QB_LOG(1) << L"Connection raised an exception: " << error;
    return HttpStatusFromError(error.code());
  } catch (const std::exception& error) {
    QB_LOG(1) << L"Connection raised an exception: " << error;
    return kOtherFailureStatus;
  }
}

}  // namespace

// The specific codes are tested before the range because they lie inside it; otherwise a time-out
// would report 901 instead of 408.
int HttpStatusFromError(std::int32_t error_code) {
  const auto code = static_cast<DWORD>(error_code);
  if (code == ERROR_INTERNET_TIMEOUT)
    return kTimeoutStatus;
  if (code == ERROR_INTERNET_NAME_NOT_RESOLVED || code == ERROR_INTERNET_CANNOT_CONNECT)
    return kConnectionLostStatus;
  if (code >= INTERNET_ERROR_BASE && code <= INTERNET_ERROR_LAST)
    return kTransportFailureStatus;
  return kOtherFailureStatus;
}

DWORD StreamSizeToDWORD(std::uint64_t size) {
  // 0xFFFFFFFF bytes still fits; 0x100000000 raises instead of wrapping to 0.
  if (size > 0xFFFFFFFFull)
    Raise(Exception(L"Out of bounds."));
  return static_cast<DWORD>(size);
}

Internet::Url Internet::CrackUrl(const std::wstring& text) {
  // The scheme is everything before the first ':'. It must be non-empty, start with a letter and
  // hold only scheme characters, so ":x" and "1http:x" raise ERROR_INTERNET_UNRECOGNIZED_SCHEME.
  const std::size_t colon = text.find(L':');
  if (colon == std::wstring::npos || colon == 0 || !IsAsciiAlpha(text[0]))
    RaiseCrack(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  for (std::size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(text[i]))
      RaiseCrack(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  }

  Url url;
  const std::wstring_view scheme(text.data(), colon);
  std::uint16_t default_port = 0;
  for (const SchemeInfo& info : kSchemes) {
    if (AsciiEqualNoCase(scheme, info.name)) {
      url.scheme_id = info.id;
      default_port = info.default_port;
    }
  }
  url.scheme = scheme;
  url.port = default_port;

  std::size_t position = colon + 1;
  if (text.compare(position, 2, L"//") == 0) {
    position += 2;
    std::size_t authority_end = text.find_first_of(L"/?#", position);
    if (authority_end == std::wstring::npos)
      authority_end = text.size();
    std::wstring_view authority(text.data() + position, authority_end - position);

    // The last '@' ends the user info, and the first ':' in it splits user from password. The
    // example gives user "u" and password "p"; a password may itself hold ':' or '@'.
    if (const std::size_t at = authority.rfind(L'@'); at != std::wstring_view::npos) {
      const std::wstring_view user_info = authority.substr(0, at);
      const std::size_t split = user_info.find(L':');
      url.user = user_info.substr(0, split);
      if (split != std::wstring_view::npos)
        url.password = user_info.substr(split + 1);
      authority.remove_prefix(at + 1);
    }

    std::size_t port_colon = std::wstring_view::npos;
    // For a bracketed IPv6 host, only a ':' right after ']' starts the port. So "[::1]:8080" gives
    // host "[::1]" and port 8080, and "[::1]" alone keeps the scheme's default port.
    if (!authority.empty() && authority.front() == L'[') {
      const std::size_t close = authority.find(L']');
      if (close == std::wstring_view::npos)
        RaiseCrack(ERROR_INTERNET_INVALID_URL);
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != L':')
          RaiseCrack(ERROR_INTERNET_INVALID_URL);
        port_colon = close + 1;
      }
    } else {
      port_colon = authority.rfind(L':');
    }
    url.host = authority.substr(0, port_colon);
    if (port_colon != std::wstring_view::npos) {
      const std::wstring_view digits = authority.substr(port_colon + 1);
      // Allowing at most five digits keeps the sum below 100000 before the 65535 check, so "99999"
      // raises without wrapping; an empty port, as in "host:", raises too.
      if (digits.empty() || digits.size() > 5)
        RaiseCrack(ERROR_INTERNET_INVALID_URL);
      std::uint32_t port = 0;
      for (wchar_t c : digits) {
        if (c < L'0' || c > L'9')
          RaiseCrack(ERROR_INTERNET_INVALID_URL);
        port = port * 10 + static_cast<std::uint32_t>(c - L'0');
      }
      if (port > 65535)
        RaiseCrack(ERROR_INTERNET_INVALID_URL);
      url.port = static_cast<std::uint16_t>(port);
    }
    position = authority_end;
  }

  // The path runs to the first '?' or '#', and the rest, marker included, is extra: "/a?b#c" gives
  // path "/a" and extra "?b#c".
  const std::size_t extra = text.find_first_of(L"?#", position);
  url.path =
      text.substr(position, extra == std::wstring::npos ? std::wstring::npos : extra - position);
  if (extra != std::wstring::npos)
    url.extra = text.substr(extra);
  return url;
}

DWORD Internet::ServiceTypeFromSchemeId(std::int32_t scheme_id) {
  // Only FTP, Gopher, HTTP and HTTPS have a service. The connection pool calls this before opening
  // anything, so no other scheme ever gets a connection.
  switch (scheme_id) {
    case INTERNET_SCHEME_FTP:
      return INTERNET_SERVICE_FTP;
    case INTERNET_SCHEME_GOPHER:
      return INTERNET_SERVICE_GOPHER;
    case INTERNET_SCHEME_HTTP:
    case INTERNET_SCHEME_HTTPS:
      return INTERNET_SERVICE_HTTP;
    default:
      QB_LOG(1) << L"Scheme '" << scheme_id << L"' isn't supported.";
      Raise(Exception(L"Unsupported service type"));
  }
}

Internet::Internet(const std::wstring& user_agent, DWORD access_type, const std::wstring& proxy,
                   const std::wstring& proxy_bypass, DWORD flags) {
  // The program opens every session the same way: the environment's proxy settings, no agent.
  (void)access_type;
  (void)proxy;
  (void)proxy_bypass;
  (void)flags;
  if (DWORD error = detail::InitializeCurl(); error != 0)
    Raise(WindowsError(error, L"InternetOpen"));
  settings_.user_agent = ToUtf8Lenient(user_agent);
  SetOption(INTERNET_OPTION_RECEIVE_TIMEOUT, 900000);
  SetOption(INTERNET_OPTION_SEND_TIMEOUT, 60000);
  pool_ = std::make_unique<ConnectionPool>();
}

// The connections go before the session they belong to.
Internet::~Internet() = default;

std::unique_ptr<Internet> MakeHttpSession(const HttpSessionFactory& sessions) {
  return sessions ? sessions() : std::make_unique<Internet>();
}

void Internet::SetOption(DWORD option, DWORD value) {
  switch (option) {
    case INTERNET_OPTION_CONNECT_TIMEOUT:
      settings_.connect_timeout_ms = value;
      return;
    case INTERNET_OPTION_SEND_TIMEOUT:
      settings_.send_timeout_ms = value;
      return;
    case INTERNET_OPTION_RECEIVE_TIMEOUT:
      settings_.receive_timeout_ms = value;
      return;
    default:
      Raise(WindowsError(ERROR_INTERNET_INVALID_OPTION, L"InternetSetOption"));
  }
}

int Internet::HttpGet(const std::wstring& url, const Headers& headers, std::ostream& out) {
  // The request lives inside the lambda, so its destructor runs on success and on failure before
  // CatchAsStatus turns an exception into a status. The status is read only after the whole body
  // has been copied.
  return CatchAsStatus([&] {
    HttpRequest request(*this);
    request.Get(url, headers, INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_COOKIES);
    request.RecvAll(out);
    return static_cast<int>(request.GetStatusCode());
  });
}

int Internet::HttpSend(const std::wstring& verb, const std::wstring& url, Headers headers,
                       std::istream& body, std::uint64_t size, const std::wstring& content_type,
                       std::ostream& out) {
  // This is set on the call's own copy of the headers, so the caller's map is unchanged. It
  // replaces an entry stored under exactly this lowercase name.
  headers[L"content-type"] = content_type;
  return CatchAsStatus([&] {
    HttpRequest request(*this);
    request.Send(verb, url, headers, body, size, INTERNET_FLAG_NO_COOKIES);
    request.RecvAll(out);
    return static_cast<int>(request.GetStatusCode());
  });
}

void Internet::SetCertificateAuthorityFile(const std::string& path) {
  // Every session reads this process-wide path, possibly from other threads, so both the write and
  // the copy-out run under the lock.
  std::lock_guard guard(AuthorityLock());
  AuthorityFile() = path;
}

std::string Internet::GetCertificateAuthorityFile() {
  std::lock_guard guard(AuthorityLock());
  return AuthorityFile();
}

std::wstring UrlForLog(const std::wstring& url) {
  const std::size_t start = url.find(L"://");
  if (start == std::wstring::npos)
    return LogExcerpt(url);
  const std::size_t authority = start + 3;
  const std::size_t end = std::min(url.find_first_of(L"/?#", authority), url.size());
  const std::size_t at = url.rfind(L'@', end == 0 ? 0 : end - 1);
  if (at == std::wstring::npos || at < authority || at >= end)
    return LogExcerpt(url);
  return LogExcerpt(url.substr(0, authority) + url.substr(at + 1));
}

std::wstring UrlWithoutQueryForLog(const std::wstring& url) {
  // The first "?" or "#" anywhere begins the query or the fragment: the authority and the
  // path both end there.
  return UrlForLog(url.substr(0, url.find_first_of(L"?#")));
}

}  // namespace Quillbeacon
