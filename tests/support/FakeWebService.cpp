#include "support/FakeWebService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "Platform/Base/Ascii.h"

namespace Quillbeacon::Testing {
namespace {

constexpr auto kSlice = std::chrono::milliseconds(20);
constexpr std::size_t kMaxReserve = 64u << 20;

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 415:
      return "Unsupported Media Type";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// A loopback TCP socket bound to an ephemeral port, or to `port` when it is not 0. With
// `reusable`, a later socket may bind the port while this one's connections wait out their
// closing (both must say so).
int BindLoopback(std::uint16_t& port, bool reusable = false) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error("socket failed");
  if (reusable) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  port = ntohs(address.sin_port);
  return fd;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr)
    throw std::runtime_error("certificate extension failed");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

CertPtr MakeCertificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                        long serial) {
  CertPtr certificate(X509_new());
  X509* cert = certificate.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  AddExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer, NID_authority_key_identifier, "keyid");
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  if (X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0)
    throw std::runtime_error("certificate signing failed");
  return certificate;
}

}  // namespace

struct FakeWebService::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() { SSL_CTX_free(context); }
};

// One accepted connection, plain or TLS, read and written with short waits so that a stopping
// service is noticed at once.
class FakeWebService::Channel {
 public:
  Channel(int socket, SSL_CTX* tls, const std::atomic<bool>& stopping)
      : socket_(socket), stopping_(stopping) {
    // Never block: a stopping service must be noticed within one slice.
    fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) | O_NONBLOCK);
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, socket_);
    }
  }
  ~Channel() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    shutdown(socket_, SHUT_RDWR);
    close(socket_);
  }

  bool Handshake() {
    if (ssl_ == nullptr)
      return true;
    for (;;) {
      const int result = SSL_accept(ssl_);
      if (result == 1)
        return true;
      const int error = SSL_get_error(ssl_, result);
      if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || !Wait())
        return false;
    }
  }

  // Bytes read into `out`; false when the peer is gone or the service stops.
  bool Read(std::string& out) {
    char buffer[16384];
    for (;;) {
      if (ssl_ != nullptr) {
        const int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n > 0) {
          out.append(buffer, static_cast<std::size_t>(n));
          return true;
        }
        const int error = SSL_get_error(ssl_, n);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
          return false;
      } else {
        const ssize_t n = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          out.append(buffer, static_cast<std::size_t>(n));
          return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
          return false;
      }
      if (!Wait())
        return false;
    }
  }

  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      if (ssl_ != nullptr) {
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n > 0) {
          bytes.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        const int error = SSL_get_error(ssl_, n);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
          return false;
      } else {
        const ssize_t n = send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
          bytes.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
          return false;
      }
      if (!Wait(POLLOUT))
        return false;
    }
    return true;
  }

 private:
  bool Wait(short events = POLLIN) {
    if (stopping_)
      return false;
    pollfd entry{socket_, events, 0};
    poll(&entry, 1, static_cast<int>(kSlice.count()));
    return !stopping_;
  }

  int socket_;
  const std::atomic<bool>& stopping_;
  SSL* ssl_ = nullptr;
};

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (Platform::AsciiEqualNoCase(key, name))
      return value;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (Platform::AsciiEqualNoCase(header.first, name))
      return true;
  }
  return false;
}

std::vector<std::string> RecordedRequest::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& header : headers)
    names.push_back(header.first);
  return names;
}

FakeWebService::FakeWebService(Mode mode, std::uint16_t port) : mode_(mode), port_(port) {
  if (mode_ == Https) {
    KeyPtr authority_key(EVP_EC_gen("P-256"));
    KeyPtr server_key(EVP_EC_gen("P-256"));
    if (!authority_key || !server_key)
      throw std::runtime_error("key generation failed");
    CertPtr authority = MakeCertificate(authority_key.get(), "Test Authority", nullptr, nullptr, 1);
    CertPtr server =
        MakeCertificate(server_key.get(), "127.0.0.1", authority.get(), authority_key.get(), 2);

    authority_file_ = folder_ / "authority.pem";
    FILE* file = std::fopen(authority_file_.c_str(), "w");
    if (file == nullptr)
      throw std::runtime_error("authority file failed");
    PEM_write_X509(file, authority.get());
    std::fclose(file);

    tls_ = std::make_unique<Tls>();
    tls_->context = SSL_CTX_new(TLS_server_method());
    if (tls_->context == nullptr || SSL_CTX_use_certificate(tls_->context, server.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls_->context, server_key.get()) != 1)
      throw std::runtime_error("TLS set-up failed");
  }

  // A service may come back on its port while the last one's connections are still closing.
  listener_ = BindLoopback(port_, /*reusable=*/true);
  if (listen(listener_, 64) != 0) {
    close(listener_);
    throw std::runtime_error("listen failed");
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeWebService::~FakeWebService() {
  stopping_ = true;
  acceptor_.join();
  std::unordered_map<std::thread::id, std::thread> workers;
  {
    std::lock_guard guard(mutex_);
    workers.swap(workers_);
  }
  for (auto& [id, worker] : workers)
    worker.join();
  close(listener_);
}

std::wstring FakeWebService::BaseUrl() const {
  return std::wstring(mode_ == Https ? L"https" : L"http") + L"://127.0.0.1:" +
         std::to_wstring(port_);
}

std::wstring FakeWebService::Url(std::wstring_view path_and_query) const {
  return BaseUrl() + std::wstring(path_and_query);
}

void FakeWebService::SetAnswer(const std::string& path, FakeAnswer answer) {
  std::lock_guard guard(mutex_);
  answers_[path] = std::move(answer);
}

void FakeWebService::QueueAnswer(const std::string& path, FakeAnswer answer) {
  std::lock_guard guard(mutex_);
  queued_[path].push_back(std::move(answer));
}

void FakeWebService::SetHandler(std::function<FakeAnswer(const RecordedRequest&)> handler) {
  std::lock_guard guard(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeWebService::Requests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}

void FakeWebService::SetRecordBodies(bool record) {
  std::lock_guard guard(mutex_);
  record_bodies_ = record;
}

FakeAnswer FakeWebService::AnswerFor(const RecordedRequest& request) {
  std::function<FakeAnswer(const RecordedRequest&)> handler;
  {
    std::lock_guard guard(mutex_);
    if (record_bodies_) {
      requests_.push_back(request);
    } else {
      RecordedRequest head;
      head.method = request.method;
      head.target = request.target;
      head.path = request.path;
      head.headers = request.headers;
      requests_.push_back(std::move(head));
    }
    handler = handler_;
    if (!handler) {
      auto queued = queued_.find(request.path);
      if (queued != queued_.end() && !queued->second.empty()) {
        FakeAnswer answer = std::move(queued->second.front());
        queued->second.erase(queued->second.begin());
        return answer;
      }
      auto found = answers_.find(request.path);
      if (found != answers_.end())
        return found->second;
      return FakeAnswer().WithStatus(404).WithBody("not found");
    }
  }
  return handler(request);
}

bool FakeWebService::Pause(std::chrono::milliseconds duration) const {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (!stopping_ && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(kSlice, end - std::chrono::steady_clock::now()));
  return !stopping_;
}

void FakeWebService::AcceptLoop() {
  while (!stopping_) {
    pollfd entry{listener_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(kSlice.count())) <= 0)
      continue;
    const int socket = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0)
      continue;
    ++connections_;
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

void FakeWebService::Serve(int socket) {
  Channel channel(socket, tls_ ? tls_->context : nullptr, stopping_);
  if (!channel.Handshake())
    return;
  std::string buffer;
  for (;;) {
    std::size_t header_end;
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!channel.Read(buffer))
        return;
    }
    RecordedRequest request;
    const std::string head = buffer.substr(0, header_end);
    buffer.erase(0, header_end + 4);

    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    const auto second_space = request_line.find(' ', first_space + 1);
    request.method = request_line.substr(0, first_space);
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    request.path = request.target.substr(0, request.target.find('?'));
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      request.headers.emplace_back(line.substr(0, colon),
                                   colon == std::string::npos ? "" : Trim(line.substr(colon + 1)));
    }
    const std::string length_text = request.Header("Content-Length");
    std::size_t length = 0;
    if (!length_text.empty()) {
      const auto [end, error] =
          std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
      if (error != std::errc() || end != length_text.data() + length_text.size())
        return;
    }
    // One allocation for the whole body, however large (a bogus length only caps the guess).
    buffer.reserve(std::min<std::size_t>(length, kMaxReserve));
    // A client that waits for leave to send its body (the curl tool does) gets it at once.
    if (buffer.size() < length &&
        Platform::AsciiEqualNoCase(request.Header("Expect"), "100-continue") &&
        !channel.Write("HTTP/1.1 100 Continue\r\n\r\n"))
      return;
    while (buffer.size() < length) {
      if (!channel.Read(buffer))
        return;
    }
    if (buffer.size() == length) {
      request.body = std::move(buffer);
      buffer.clear();
    } else {
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
    }

    const FakeAnswer answer = AnswerFor(request);
    if (!Pause(answer.delay) || answer.drop)
      return;
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) +
                      "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n";
    for (const auto& [name, value] : answer.headers)
      out += name + ": " + value + "\r\n";
    out += "\r\n";
    const bool cut = answer.cut_body_at < answer.body.size();
    const std::string body = cut ? answer.body.substr(0, answer.cut_body_at) : answer.body;
    if (answer.trickle.count() == 0) {
      out += body;
    } else {
      if (!channel.Write(out))
        return;
      out.clear();
      for (const char byte : body) {
        if (!Pause(answer.trickle) || !channel.Write(std::string_view(&byte, 1)))
          return;
      }
    }
    if (!channel.Write(out) || cut)
      return;
    if (Platform::AsciiEqualNoCase(request.Header("Connection"), "close"))
      return;
  }
}

ClosedPort::ClosedPort() : socket_(BindLoopback(port_)) {}

ClosedPort::~ClosedPort() {
  close(socket_);
}

SilentServer::SilentServer() : socket_(BindLoopback(port_)) {
  if (listen(socket_, 16) != 0)
    throw std::runtime_error("listen failed");
}

SilentServer::~SilentServer() {
  close(socket_);
}

}  // namespace Quillbeacon::Testing
