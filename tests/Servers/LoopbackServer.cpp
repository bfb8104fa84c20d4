#include "Servers/LoopbackServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>

#include "Platform/Base/Ascii.h"

namespace Quillbeacon::Testing {
namespace {

// Reads ask for at most kChunk; kMaxHead is checked only between reads, so a head may pass it by
// up to one chunk before the connection closes.
constexpr std::size_t kChunk = 256u << 10;
// A head this long is no request of ours: the connection closes instead of growing without end.
constexpr std::size_t kMaxHead = 1u << 20;
// One allocation for a whole kept body, however large (a bogus length only caps the guess).
constexpr std::size_t kMaxReserve = 64u << 20;

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// The request line and headers of `head` (without its blank line); false when the request line
// is not "METHOD TARGET VERSION".
bool ParseHead(const std::string& head, LoopbackRequest& request) {
  // Worked example: "GET /a?b=1 HTTP/1.1\r\nHost: x" gives method "GET", target "/a?b=1", path
  // "/a" and the header ("Host", "x"); the version is not checked beyond the second space.
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  if (first_space == std::string::npos)
    return false;
  const auto second_space = request_line.find(' ', first_space + 1);
  if (second_space == std::string::npos)
    return false;
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  request.path = request.target.substr(0, request.target.find('?'));
  // The blank line is cut off, so the last line ends at npos; a line without a colon becomes a
  // name with an empty value.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    request.headers.emplace_back(line.substr(0, colon),
                                 colon == std::string::npos ? "" : Trim(line.substr(colon + 1)));
  }
  return true;
}

}  // namespace

// The first match ignoring ASCII case; a missing header and an empty one both give "", which
// HasHeader tells apart.
std::string LoopbackRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (Platform::AsciiEqualNoCase(key, name))
      return value;
  }
  return {};
}

bool LoopbackRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
    return Platform::AsciiEqualNoCase(header.first, name);
  });
}

std::vector<std::string> LoopbackRequest::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& header : headers)
    names.push_back(header.first);
  return names;
}

std::vector<std::string> LoopbackRequest::HeaderNamesAfterHost() const {
  std::vector<std::string> names = HeaderNames();
  if (!names.empty() && names.front() == "Host")
    names.erase(names.begin());
  return names;
}

// With port 0 the kernel picks a free port and getsockname writes it back through `port`; the
// error names the requested one.
Platform::FileDescriptor BindLoopback(std::uint16_t& port, bool reusable) {
  Platform::FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket)
    throw std::runtime_error("socket failed");
  if (reusable) {
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port));
  port = ntohs(address.sin_port);
  return socket;
}

// socket_ owns the descriptor from here, and the SSL object, when TLS is on, works on that same
// descriptor.
LoopbackConnection::LoopbackConnection(int socket, SSL_CTX* tls, const Platform::StopSignal& stop)
    : socket_(socket), stop_(stop) {
  // Never block: a thread waits only in the stop signal's poll, so that stopping reaches it.
  ::fcntl(socket_.get(), F_SETFL, ::fcntl(socket_.get(), F_GETFL) | O_NONBLOCK);
  if (tls != nullptr) {
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, socket_.get());
  }
}

LoopbackConnection::~LoopbackConnection() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  ::shutdown(socket_.get(), SHUT_RDWR);
}

// Only readiness gives true; a stop or a poll failure gives false, which every caller takes as the
// end of the connection.
bool LoopbackConnection::Wait(short events) const {
  return stop_.WaitFor(socket_.get(), events) == Platform::StopSignal::Wait::kReady;
}

// Worked example: Pause(200ms) is true after 200 ms, or false at once if stopping begins during
// the wait; Pause(0) only checks whether stopping has begun.
bool LoopbackConnection::Pause(std::chrono::milliseconds duration) const {
  if (duration.count() <= 0)
    return !stop_.IsSet();
  // poll skips a negative descriptor: this waits on the stop signal alone.
  return stop_.WaitFor(-1, POLLIN, static_cast<int>(duration.count())) ==
         Platform::StopSignal::Wait::kTimedOut;
}

// The non-blocking accept reports what it waits for; the loop polls for that and retries, failing
// on any other error or on stop.
bool LoopbackConnection::Handshake() {
  if (ssl_ == nullptr)
    return true;
  for (;;) {
    const int result = SSL_accept(ssl_);
    if (result == 1)
      return true;
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ ? !Wait(POLLIN)
                                     : error != SSL_ERROR_WANT_WRITE || !Wait(POLLOUT))
      return false;
  }
}

// Appends at most `limit` bytes and returns after the first read that gets any, which may be
// short; on close, error or stop out is shrunk back, so nothing is appended.
bool LoopbackConnection::Read(std::string& out, std::size_t limit) {
  const std::size_t had = out.size();
  out.resize(had + limit);
  for (;;) {
    short wanted = POLLIN;
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, out.data() + had, static_cast<int>(limit));
      if (n > 0) {
        out.resize(had + static_cast<std::size_t>(n));
        return true;
      }
      const int error = SSL_get_error(ssl_, n);
      // A TLS read may need to write first, so the wait turns to writable.
      if (error == SSL_ERROR_WANT_WRITE)
        wanted = POLLOUT;
      else if (error != SSL_ERROR_WANT_READ)
        break;
    } else {
      const ssize_t n = ::recv(socket_.get(), out.data() + had, limit, 0);
      if (n > 0) {
        out.resize(had + static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        break;
    }
    if (!Wait(wanted))
      break;
  }
  out.resize(had);
  return false;
}

bool LoopbackConnection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    short wanted = POLLOUT;
    if (ssl_ != nullptr) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_READ)
        wanted = POLLIN;
      else if (error != SSL_ERROR_WANT_WRITE)
        return false;
    } else {
      // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would
      // end the test process.
      const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return false;
    }
    if (!Wait(wanted))
      return false;
  }
  return true;
}

LoopbackServer::LoopbackServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(options), port_(options.port) {
  if (!stop_)
    throw std::runtime_error("stop signal failed");
  listener_ = BindLoopback(port_, options_.reusable);
  if (::listen(listener_.get(), 64) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port_));
  // The acceptor thread starts last, once the listener it polls is set.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  // The acceptor is joined first so no worker is added later; the workers are then moved out under
  // the lock and joined without it, since each finishing worker takes mutex_.
  stop_.Set();
  acceptor_.join();
  std::unordered_map<std::thread::id, std::thread> workers;
  {
    std::lock_guard guard(mutex_);
    workers.swap(workers_);
  }
  for (auto& [id, worker] : workers)
    worker.join();
}

void LoopbackServer::AcceptLoop() {
  for (;;) {
    const auto wait = stop_.WaitFor(listener_.get());
    if (wait == Platform::StopSignal::Wait::kStopped || wait == Platform::StopSignal::Wait::kFailed)
      return;
    const int socket = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0)
      continue;
    ++connections_;
    // The lock is held until the new worker is in workers_, and a worker needs it to add its id to
    // finished_, so at() always finds the ids here.
    std::lock_guard guard(mutex_);
    // A worker that has said it is done has only to return: joining it waits on no client.
    for (const std::thread::id id : finished_) {
      workers_.at(id).join();
      workers_.erase(id);
    }
    finished_.clear();
    std::thread worker([this, socket] {
      Serve(socket);
      std::lock_guard finished(mutex_);
      finished_.push_back(std::this_thread::get_id());
    });
    const std::thread::id id = worker.get_id();
    workers_.emplace(id, std::move(worker));
  }
}

void LoopbackServer::Serve(int socket) {
  // The connection and its socket close when Serve returns, for whatever reason.
  LoopbackConnection connection(socket, options_.tls, stop_);
  if (!connection.Handshake())
    return;
  std::string buffer;
  for (;;) {
    std::size_t header_end;
    // buffer may already hold a pipelined request left over after the previous body.
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead || !connection.Read(buffer, kChunk))
        return;
    }
    LoopbackRequest request;
    if (!ParseHead(buffer.substr(0, header_end), request))
      return;
    buffer.erase(0, header_end + 4);

    const std::string length_text = request.Header("Content-Length");
    std::uint64_t length = 0;
    // Anything but decimal digits, or a value beyond 64 bits, closes the connection; a missing
    // Content-Length means no body.
    if (!length_text.empty()) {
      const auto [end, error] =
          std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
      if (error != std::errc() || end != length_text.data() + length_text.size())
        return;
    }
    // A client that waits for leave to send its body (the curl tool does) gets it at once.
    if (buffer.size() < length &&
        Platform::AsciiEqualNoCase(request.Header("Expect"), "100-continue") &&
        !connection.Write("HTTP/1.1 100 Continue\r\n\r\n"))
      return;

    // Buffered bytes are counted first, then the rest is read into scratch, never more than is
    // still owed.
    if (options_.discard_bodies) {
      request.body_size = std::min<std::uint64_t>(buffer.size(), length);
      buffer.erase(0, request.body_size);
      std::string scratch;
      while (request.body_size < length) {
        scratch.clear();
        if (!connection.Read(scratch, std::min<std::uint64_t>(kChunk, length - request.body_size)))
          return;
        request.body_size += scratch.size();
      }
    } else {
      // Worked example: with length 10 and 15 bytes buffered, nothing is read, the body is the
      // first 10 and 5 stay for the next request; with exactly 10 the buffer is moved and then
      // cleared, since a moved-from string has no promised contents.
      buffer.reserve(std::min<std::uint64_t>(length, kMaxReserve));
      // Never past the body, so that the reservation holds it without growing.
      while (buffer.size() < length) {
        if (!connection.Read(buffer, std::min<std::uint64_t>(kChunk, length - buffer.size())))
          return;
      }
      if (buffer.size() == length) {
        request.body = std::move(buffer);
        buffer.clear();
      } else {
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
      }
      request.body_size = request.body.size();
    }

    // A handler returning false, or a client sending Connection: close, ends the loop and so the
    // connection.
    if (!handler_(request, connection) ||
        Platform::AsciiEqualNoCase(request.Header("Connection"), "close"))
      return;
  }
}

}  // namespace Quillbeacon::Testing
