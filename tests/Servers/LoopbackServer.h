#pragma once
// The one loopback HTTP/1.1 server core of the tests, tools and benchmarks: it listens on
// 127.0.0.1, serves each connection on a thread of its own with keep-alive, reads every request
// (its head and a Content-Length body, answering "Expect: 100-continue") and hands it to the
// handler, which writes the whole answer itself. The fake web service, the benchmarks' counting
// service and their file server are built on it.
//
//   LoopbackServer server([](LoopbackRequest& request, LoopbackConnection& connection) {
//     return connection.Write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
//   });
//
// The destructor stops at once through one stop signal, also while a handler pauses or a client
// keeps its connection open idle, and joins every thread it started. A connection closes when the
// handler answers false, the request said "Connection: close", the head or Content-Length is
// malformed, or the peer goes.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/StopSignal.h"

namespace Quillbeacon::Testing {

struct LoopbackRequest {
  std::string method;
  std::string target;  // as in the request line: path and query
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // as they came, values trimmed
  std::string body;                                          // empty when bodies are discarded
  std::uint64_t body_size = 0;                               // the bytes of the body read

  // The first header of that name (ASCII case ignored); empty when there is none.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The header names in the order they came.
  std::vector<std::string> HeaderNames() const;
  // The same without the "Host" line that a client's transport puts first.
  std::vector<std::string> HeaderNamesAfterHost() const;
};

// One accepted connection, plain or TLS, as the handler sees it.
class LoopbackConnection {
 public:
  LoopbackConnection(int socket, SSL_CTX* tls, const Platform::StopSignal& stop);
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  // False when the peer is gone or the server stops.
  bool Write(std::string_view bytes);
  // Waits that long; false when the server stops meanwhile.
  bool Pause(std::chrono::milliseconds duration) const;

 private:
  friend class LoopbackServer;
  bool Handshake();
  // Reads at most `limit` bytes, appended to `out`; false when the peer is gone or the server
  // stops.
  bool Read(std::string& out, std::size_t limit);
  bool Wait(short events) const;

  Platform::FileDescriptor socket_;
  const Platform::StopSignal& stop_;
  SSL* ssl_ = nullptr;
};

class LoopbackServer {
 public:
  // Answers the request through the connection; false closes the connection.
  using Handler = std::function<bool(LoopbackRequest&, LoopbackConnection&)>;

  struct Options {
    // An ephemeral port when 0.
    std::uint16_t port = 0;
    // A server may come back on its port while an earlier one's connections are still closing.
    bool reusable = false;
    // Serves TLS with this context when given (it must outlive the server).
    SSL_CTX* tls = nullptr;
    // Bodies are read and counted in `body_size` but not kept, so that a server of large
    // uploads costs the same whatever it is sent.
    bool discard_bodies = false;
  };

  // Throws std::runtime_error when it cannot listen.
  LoopbackServer(Handler handler, Options options);
  explicit LoopbackServer(Handler handler) : LoopbackServer(std::move(handler), Options()) {}
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t ConnectionCount() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(int socket);

  Handler handler_;
  Options options_;
  Platform::FileDescriptor listener_;
  std::uint16_t port_ = 0;
  Platform::StopSignal stop_;
  std::atomic<std::size_t> connections_{0};

  std::mutex mutex_;
  // One thread per connection; one that has served is joined at the next connection, so that a
  // long run holds only the threads of the connections still open.
  std::unordered_map<std::thread::id, std::thread> workers_;
  std::vector<std::thread::id> finished_;
  std::thread acceptor_;
};

// A loopback TCP socket bound to an ephemeral port, or to `port` when it is not 0; `port`
// receives the port bound. With `reusable`, a later socket may bind the port while this one's
// connections wait out their closing (both must say so). Throws std::runtime_error.
Platform::FileDescriptor BindLoopback(std::uint16_t& port, bool reusable = false);

}  // namespace Quillbeacon::Testing
