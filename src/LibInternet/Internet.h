#pragma once
// A small synchronous HTTP client in the shape of WinINet, on libcurl. One `Internet` is one
// session with its own pool of server connections; HttpGet and HttpSend send one request on the
// calling thread, copy the whole answer into the caller's stream (until the stream fails: the
// rest is not fetched) and return the HTTP status, or
// a transport status when the request could not be carried out:
//
//   408  time-out (indistinguishable from a real 408 answer)
//   900  the host cannot be resolved or reached: connection lost
//   901  any other failure of the HTTP layer (a WinINet error number 12000 to 12175)
//   999  any other failure
//
// Transport failures carry WinINet's error numbers (Platform/Errors), so their texts and the
// statuses above hold whatever library does the work underneath.
//
// Safety, whatever the caller asks: certificates are always verified; only http and https are
// ever fetched; redirects are followed (at most 10) to http and https only, and the URL's user
// and password and the caller's headers go only to the origin (scheme, host, port) they were
// meant for; logged URLs and connection keys never show a user name or password; a header or a
// request target holding CR, LF or NUL is refused.

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "LibCommon/Clock.h"
#include "LibThread/Cancellation.h"
#include "Platform/Base/Errors.h"

namespace Quillbeacon {

namespace detail {
class Connection;
}  // namespace detail

// WinINet's numbers that the program passes around.
inline constexpr std::int32_t INTERNET_SCHEME_UNKNOWN = -1;
inline constexpr std::int32_t INTERNET_SCHEME_FTP = 1;
inline constexpr std::int32_t INTERNET_SCHEME_GOPHER = 2;
inline constexpr std::int32_t INTERNET_SCHEME_HTTP = 3;
inline constexpr std::int32_t INTERNET_SCHEME_HTTPS = 4;
inline constexpr std::int32_t INTERNET_SCHEME_FILE = 5;
inline constexpr std::int32_t INTERNET_SCHEME_NEWS = 6;
inline constexpr std::int32_t INTERNET_SCHEME_MAILTO = 7;
inline constexpr std::int32_t INTERNET_SCHEME_SOCKS = 8;
inline constexpr std::int32_t INTERNET_SCHEME_JAVASCRIPT = 9;
inline constexpr std::int32_t INTERNET_SCHEME_VBSCRIPT = 10;
inline constexpr std::int32_t INTERNET_SCHEME_RES = 11;

inline constexpr Platform::DWORD INTERNET_SERVICE_FTP = 1;
inline constexpr Platform::DWORD INTERNET_SERVICE_GOPHER = 2;
inline constexpr Platform::DWORD INTERNET_SERVICE_HTTP = 3;

inline constexpr Platform::DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
inline constexpr Platform::DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2;
inline constexpr Platform::DWORD INTERNET_OPTION_SEND_TIMEOUT = 5;
inline constexpr Platform::DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6;

inline constexpr Platform::DWORD INTERNET_FLAG_RELOAD = 0x80000000;
inline constexpr Platform::DWORD INTERNET_FLAG_NO_COOKIES = 0x00080000;
inline constexpr Platform::DWORD INTERNET_FLAG_SECURE = 0x00800000;

inline constexpr Platform::DWORD HTTP_QUERY_STATUS_CODE = 19;
inline constexpr Platform::DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;

// The transport statuses of the table above.
inline constexpr int kTimeoutStatus = 408;
inline constexpr int kConnectionLostStatus = 900;
inline constexpr int kTransportFailureStatus = 901;
inline constexpr int kOtherFailureStatus = 999;

// The status a call returns for a failure with this error code (see the table above).
int HttpStatusFromError(std::int32_t error_code);

// A body size as 32 bits; raises Exception "Out of bounds." from 2^32 bytes on.
Platform::DWORD StreamSizeToDWORD(std::uint64_t size);

class Internet {
 public:
  // A cracked URL; other code copies it freely.
  struct Url {
    std::wstring scheme;  // as written, without "://"
    std::int32_t scheme_id = INTERNET_SCHEME_UNKNOWN;
    std::wstring host;
    std::uint16_t port = 0;  // the scheme's default port when the URL names none
    std::wstring user;
    std::wstring password;
    std::wstring path;
    std::wstring extra;  // query and fragment, with their leading "?" or "#"
  };

  // Request headers, sent in this map's (case-sensitive) order.
  using Headers = std::map<std::wstring, std::wstring>;

  // The connection handle the pool hands out.
  using Connection = detail::Connection*;

  class ConnectionPool;

  // Redirects followed for one request at most.
  static constexpr int kMaxRedirects = 10;

  // Splits a URL into its parts, copied as they stand (nothing decoded). The scheme is
  // recognised without regard to case. Accepted forms: "scheme://[user[:password]@]host[:port]
  // [path][?query][#fragment]" (an IPv6 host keeps its brackets) and "scheme:rest" for schemes
  // without an authority (the rest becomes the path). Raises WindowsError "InternetCrackUrl"
  // (ERROR_INTERNET_UNRECOGNIZED_SCHEME when there is no scheme, ERROR_INTERNET_INVALID_URL for
  // a bad port) otherwise. An unknown scheme cracks with id -1 and port 0.
  static Url CrackUrl(const std::wstring& url);

  // The WinINet service of a scheme id: FTP, Gopher, or HTTP for both http and https. Logs
  // "Scheme '<n>' isn't supported." and raises Exception "Unsupported service type" otherwise.
  static Platform::DWORD ServiceTypeFromSchemeId(std::int32_t scheme_id);

  // The callers pass no agent, INTERNET_OPEN_TYPE_PRECONFIG (the environment's proxy
  // settings), no proxy, no bypass list and flags 0. Sets the receive time-out to 900000 ms
  // and the send time-out to 60000 ms.
  Internet(const std::wstring& user_agent = L"",
           Platform::DWORD access_type = INTERNET_OPEN_TYPE_PRECONFIG,
           const std::wstring& proxy = L"", const std::wstring& proxy_bypass = L"",
           Platform::DWORD flags = 0);
  ~Internet();
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;

  // INTERNET_OPTION_CONNECT_TIMEOUT, _SEND_TIMEOUT or _RECEIVE_TIMEOUT in milliseconds; the
  // send and receive time-outs bound the time without progress. Any other option raises
  // WindowsError "InternetSetOption".
  void SetOption(Platform::DWORD option, Platform::DWORD value);

  int HttpGet(const std::wstring& url, const Headers& headers, std::ostream& out);
  int HttpSend(const std::wstring& verb, const std::wstring& url, Headers headers,
               std::istream& body, std::uint64_t size, const std::wstring& content_type,
               std::ostream& out);

  ConnectionPool& pool() { return *pool_; }

  // The certificate authorities trusted by every session of the process: a PEM file, or the
  // system's store when empty (the default). Verification itself is never turned off; tests
  // point this at the authority of their own local server.
  static void SetCertificateAuthorityFile(const std::string& path);
  static std::string GetCertificateAuthorityFile();

  // What each send of a request passes through on its way to the wire: it answers the send's
  // WinINet error (0 for success) and reaches the wire by calling `send`.
  using Wire = std::function<Platform::DWORD(const std::function<Platform::DWORD()>& send)>;

  // The settings a request of this session runs with.
  struct Settings {
    std::uint32_t connect_timeout_ms = 60000;
    std::uint32_t send_timeout_ms = 0;
    std::uint32_t receive_timeout_ms = 0;
    std::string user_agent;
    // Cancelled from another thread, it ends the request in flight at once (ERROR_INTERNET_
    // OPERATION_CANCELLED, status 901), so an owner can join the thread that sends it without
    // waiting for a time-out. The sending thread's current token (ScopedCancellation) does the
    // same.
    CancellationToken cancel;
    // A request still running at this time of the process clock ends as a time-out (408),
    // however steadily its answer arrives; none when unset.
    std::optional<Clock::SteadyTime> deadline;
    // Empty: every send goes straight to the wire. A session may put something in front of
    // it, such as the failures a test wants a send to meet.
    Wire wire;
  };
  const Settings& settings() const { return settings_; }
  // For the requests opened from now on.
  void SetCancellation(CancellationToken cancel) { settings_.cancel = std::move(cancel); }
  void SetDeadline(std::optional<Clock::SteadyTime> deadline) { settings_.deadline = deadline; }
  void SetWire(Wire wire) { settings_.wire = std::move(wire); }

 private:
  Settings settings_;
  std::unique_ptr<ConnectionPool> pool_;
};

// Makes the session of one request to the web service. Empty: a plain session, as the program
// makes them; a test's may shorten the time-outs.
using HttpSessionFactory = std::function<std::unique_ptr<Internet>()>;
// A new session from the factory, or a plain one when it is empty.
std::unique_ptr<Internet> MakeHttpSession(const HttpSessionFactory& sessions);

// The URL as it may be logged: the user name and password are left out, and a long one is cut
// (LogExcerpt).
std::wstring UrlForLog(const std::wstring& url);
// UrlForLog without the query and the fragment: for a URL that may carry credentials there
// (the address that opens a page of the service signed in).
std::wstring UrlWithoutQueryForLog(const std::wstring& url);

}  // namespace Quillbeacon
