#pragma once
// One HTTP request of an `Internet` session: a connection borrowed from the session's pool and
// the request on it. Open, send (Get, Put or Send), read the answer, then let it go; the
// destructor closes the request and hands the connection back. Failures raise WindowsError with
// WinINet's error numbers.

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "LibInternet/Internet.h"

namespace Quillbeacon {

namespace detail {
class Transfer;
}  // namespace detail

namespace detail {
// A request body read from a stream while it is sent.
struct StreamedBody {
  std::istream* stream = nullptr;
  std::streampos start{};
  std::uint64_t size = 0;
};
}  // namespace detail

class HttpRequest {
 public:
  // The session must outlive the request.
  explicit HttpRequest(Internet& internet);
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Takes a connection for the URL from the pool and prepares the request. Only http and https
  // connections carry requests.
  void Open(const std::wstring& verb, const std::wstring& url, Platform::DWORD flags);
  // Opens with "GET" and sends; a send that fails the certificate revocation check is repeated
  // at once, five sends in all.
  void Get(const std::wstring& url, const Internet::Headers& headers, Platform::DWORD flags);
  // Opens with the verb and sends the body once, with "Content-Length" set to its size.
  void Put(const std::wstring& verb, const std::wstring& url, Internet::Headers headers,
           const void* body, std::uint64_t size, Platform::DWORD flags);
  // Reads exactly `size` bytes of body from the stream and Puts them. A stream that ends
  // early raises Exception "Request body shorter than its size." and nothing is sent.
  void Send(const std::wstring& verb, const std::wstring& url, const Internet::Headers& headers,
            std::istream& body, std::uint64_t size, Platform::DWORD flags);

  // One read of the answer's body; 0 at its end.
  Platform::DWORD Recv(void* buffer, Platform::DWORD size);
  // Copies the whole answer's body to the stream, 32768 bytes at a time, until the stream fails
  // (the rest is then left unread); answers the total read.
  std::uint64_t RecvAll(std::ostream& out);

  Platform::DWORD QueryInfoDword(Platform::DWORD info_level,
                                 std::optional<Platform::DWORD> index = std::nullopt);
  Platform::DWORD GetStatusCode();

  // The header block: "name: value" CR LF per header with a value, in map order, as UTF-8.
  // A name or value holding CR, LF or NUL (or a name holding ':') raises WindowsError
  // ERROR_INVALID_PARAMETER.
  static std::string MakeHeaderBlock(const Internet::Headers& headers);

  static constexpr std::size_t kReadChunk = 32768;

 private:
  // Logs the send, sets "Content-Length" and opens the request; answers the headers to send.
  Internet::Headers OpenWithBody(const std::wstring& verb, const std::wstring& url,
                                 Internet::Headers headers, std::uint64_t size,
                                 Platform::DWORD flags);
  void SendRequest(std::string body, bool has_body, const Internet::Headers& headers, int attempts,
                   detail::StreamedBody streamed = {});
  void Close();

  Internet& internet_;
  Internet::Connection connection_ = nullptr;
  std::unique_ptr<detail::Transfer> request_;
  std::string verb_;
  std::string target_;
  bool sent_ = false;
};

}  // namespace Quillbeacon
