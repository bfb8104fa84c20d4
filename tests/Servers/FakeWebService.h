#pragma once
// A stand-in for the web service, for tests: an HTTP/1.1 server on 127.0.0.1 (an ephemeral
// port) that answers what the test scripts and records every request exactly as it arrived.
//
//   FakeWebService service;                       // or FakeWebService(FakeWebService::Https)
//   service.SetAnswer("/api/bundle", FakeAnswer().WithBody("{}"));
//   service.QueueAnswer("/api/photo", FakeAnswer().Dropped());  // next call only, then the set one
//   ... client calls service.Url(L"/api/bundle") ...
//   service.Requests()[0].headers                 // in the order they came
//
// A path with no answer gets 404 "not found". Keep-alive connections are served until the
// client closes them or the service stops; the destructor stops at once, also while an answer
// is delayed, so every test stays bounded in time.
//
// The https variant makes its own certificate authority at run time and a certificate for
// 127.0.0.1 and "localhost" signed by it; AuthorityFile() is that authority as a PEM file, for
// the client's trust setting (Internet::SetCertificateAuthorityFile). Each service has its own
// authority, so another service's file is an untrusted one. Reset the client's setting to ""
// at the end of the test.
//
// The client honours the environment's proxy settings: a test sets "no_proxy" to "*" (with
// TempEnvironment::Set) so that no proxy sees its loopback requests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Helpers/TempFolder.h"
#include "Servers/LoopbackServer.h"

namespace Quillbeacon::Testing {

struct FakeAnswer {
  int status = 200;
  std::string body;
  // Extra answer headers, in order (Content-Length is always written).
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // Close the connection instead of answering.
  bool drop = false;
  // Announce the whole body but send only this many bytes of it, then close.
  std::size_t cut_body_at = std::numeric_limits<std::size_t>::max();
  // Send the headers at once and then the body one byte at a time, this long apart.
  std::chrono::milliseconds trickle{0};

  // FakeAnswer().WithStatus(404).WithBody("missing")
  FakeAnswer& WithStatus(int value) { return status = value, *this; }
  FakeAnswer& WithBody(std::string value) { return body = std::move(value), *this; }
  FakeAnswer& WithHeader(std::string name, std::string value) {
    return headers.emplace_back(std::move(name), std::move(value)), *this;
  }
  FakeAnswer& WithDelay(std::chrono::milliseconds value) { return delay = value, *this; }
  FakeAnswer& Dropped() { return drop = true, *this; }
  FakeAnswer& CutAt(std::size_t bytes) { return cut_body_at = bytes, *this; }
  FakeAnswer& Trickled(std::chrono::milliseconds interval) { return trickle = interval, *this; }
};

// Every request as it arrived (its body is kept unless the service stops recording bodies).
using RecordedRequest = LoopbackRequest;

class FakeWebService {
 public:
  enum Mode { Http, Https };

  // On an ephemeral port, or on `port` when it is not 0 (a service that comes back where an
  // earlier one was, or one a person runs on a known port).
  explicit FakeWebService(Mode mode = Http, std::uint16_t port = 0);
  ~FakeWebService();
  FakeWebService(const FakeWebService&) = delete;
  FakeWebService& operator=(const FakeWebService&) = delete;

  std::uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:<port>" (or https).
  std::wstring BaseUrl() const;
  std::wstring Url(std::wstring_view path_and_query) const;

  // The answer for every request to the path (the target without its query).
  void SetAnswer(const std::string& path, FakeAnswer answer);
  // An answer for the next request to the path only; queued answers go first, in order.
  void QueueAnswer(const std::string& path, FakeAnswer answer);
  // Decides every answer itself when set (scripted answers are then not used).
  void SetHandler(std::function<FakeAnswer(const RecordedRequest&)> handler);

  // Every request in arrival order. With SetRecordBodies(false) the bodies are still handed to
  // the answers and the handler but not kept here, so long runs of large uploads stay small.
  std::vector<RecordedRequest> Requests() const;
  void SetRecordBodies(bool record);
  std::size_t ConnectionCount() const { return server_.ConnectionCount(); }

  // The certificate authority of the https variant, as a PEM file.
  const std::filesystem::path& AuthorityFile() const { return authority_file_; }

 private:
  struct Tls;

  // A certificate authority of its own, written to `authority_file` in `folder`, and a server
  // certificate for 127.0.0.1 and "localhost" signed by it.
  static std::unique_ptr<Tls> MakeTls(const std::filesystem::path& folder,
                                      std::filesystem::path& authority_file);
  bool Answer(LoopbackRequest& request, LoopbackConnection& connection);
  FakeAnswer AnswerFor(const RecordedRequest& request);

  Mode mode_;
  TempFolder folder_;
  std::filesystem::path authority_file_;
  std::unique_ptr<Tls> tls_;

  mutable std::mutex mutex_;
  std::map<std::string, FakeAnswer> answers_;
  std::map<std::string, std::vector<FakeAnswer>> queued_;
  std::function<FakeAnswer(const RecordedRequest&)> handler_;
  std::vector<RecordedRequest> requests_;
  bool record_bodies_ = true;
  // Last: stopped first, while what its threads read is still there.
  LoopbackServer server_;
};

// A port on 127.0.0.1 that refuses connections: bound, never listened on, for as long as the
// object lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;  // before socket_: filled while socket_ is made
  Platform::FileDescriptor socket_;
};

// A server on 127.0.0.1 that accepts connections and never answers, until it is destroyed.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;  // before socket_: filled while socket_ is made
  Platform::FileDescriptor socket_;
};

}  // namespace Quillbeacon::Testing
