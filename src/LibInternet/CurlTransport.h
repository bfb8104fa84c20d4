#pragma once
// The wire underneath LibInternet: WinINet-shaped connections and requests on libcurl. Every
// failure comes back as a WinINet error number; nothing here logs or raises.

#include <chrono>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "LibInternet/Internet.h"

namespace Quillbeacon::detail {

// Makes curl ready for use by any thread; the first call wins.
Platform::DWORD InitializeCurl();

// What InternetConnectW leaves: where to connect and as whom. Opening one does no network
// work. Live server connections (and TLS sessions and name lookups) are kept for the whole
// process, as the system's HTTP library keeps them: a request reuses an idle connection to the
// same server with the same TLS settings, whichever session or connection handle it came from.
class Connection {
 public:
  Connection(const Internet::Url& url, Platform::DWORD service);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Platform::DWORD service() const { return service_; }
  bool secure() const { return secure_; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  // Whether a URL of this scheme, host and port may see this connection's credentials.
  bool SameOrigin(bool secure, const std::string& host, std::uint16_t port) const;

 private:
  Platform::DWORD service_;
  bool secure_;
  std::string host_;
  std::uint16_t port_;
  std::string user_;
  std::string password_;
};

// One request on the wire and its answer, read as it arrives. Redirects are followed here.
class Transfer {
 public:
  struct Request {
    std::string verb;
    std::string target;                // path and extra, as the request line shows it
    std::vector<std::string> headers;  // "Name: value", in order
    std::string body;
    bool has_body = false;
    // A body read from a stream while it is sent (instead of `body`): `stream_size` bytes from
    // `stream_start`, read again from there whenever the request goes out again.
    std::istream* stream = nullptr;
    std::streampos stream_start{};
    std::uint64_t stream_size = 0;
  };

  Transfer(Connection& connection, const Internet::Settings& settings);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request and waits for the answer's headers; 0 or a WinINet error number.
  Platform::DWORD Send(Request request);
  // Copies up to `size` bytes of the answer's body; `read` 0 at its end.
  Platform::DWORD Read(char* buffer, std::size_t size, std::size_t& read);
  // What has arrived and is not read yet. Once it reaches kMaxBuffered the answer is held back
  // (the server waits) until the reader has taken it, so a reader that is slow or stops early
  // never holds more than that and one of curl's writes (CURL_MAX_WRITE_SIZE).
  static constexpr std::size_t kMaxBuffered = 256 * 1024;
  std::size_t buffered() const { return pending_.size() - pending_offset_; }
  // The final answer's status.
  long status() const { return status_; }
  // Which time-out ended the transfer, INTERNET_OPTION_SEND_TIMEOUT or _RECEIVE_TIMEOUT, with
  // its limit; 0 when none did.
  Platform::DWORD timed_out_option() const { return timed_out_option_; }
  std::uint32_t timed_out_limit_ms() const { return timed_out_limit_ms_; }

 private:
  struct Hop {
    bool secure;
    std::string host;
    std::uint16_t port;
  };

  Platform::DWORD Start(const Hop& hop);
  bool Cancelled() const { return settings_.cancel.IsCancelled() || thread_cancel_.IsCancelled(); }
  Platform::DWORD PumpOnce();
  Platform::DWORD ErrorOfResult(CURLcode result);
  void Finish();

  static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnRead(char* data, std::size_t size, std::size_t count, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);
  static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow);

  Connection& connection_;
  Internet::Settings settings_;
  // The token of the thread that made the request (ScopedCancellation).
  const CancellationToken thread_cancel_ = CancellationToken::Current();
  Request request_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  bool headers_done_ = false;
  bool paused_ = false;  // the answer held back until the reader has caught up
  bool done_ = false;
  Platform::DWORD error_ = 0;
  long status_ = 0;
  Platform::DWORD timed_out_option_ = 0;
  std::uint32_t timed_out_limit_ms_ = 0;
  std::uint64_t stream_sent_ = 0;  // of a streamed body, in this hop
  std::string pending_;
  std::size_t pending_offset_ = 0;
  curl_off_t last_down_ = -1;
  curl_off_t last_up_ = -1;
  std::chrono::steady_clock::time_point last_progress_;
};

}  // namespace Quillbeacon::detail
