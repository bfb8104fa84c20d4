/*
 * Runs the scripted service on a LoopbackServer: for each parsed request the server calls Answer,
 * which gets a FakeAnswer from AnswerFor and writes it with the delay, drop, cut or trickle it
 * asks for. AnswerFor records the request, then uses the handler if one is set, else a queued
 * answer, a set answer or 404. In https mode MakeTls creates an authority and a server certificate
 * before the server starts and hands over their SSL_CTX. Test calls and server threads share the
 * scripted state under mutex_.
 */
#include "Servers/FakeWebService.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cstdio>
#include <stdexcept>

namespace Quillbeacon::Testing {
namespace {

// An unlisted status still goes out with its own number, followed by "Status".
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

// Lets unique_ptr free OpenSSL objects, so a throw during set-up releases what was made so far.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Subject and issuer are both given so that "hash" and "keyid" can be computed from their keys.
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
  // Version value 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate is self-signed: its issuer name is its own subject and its own
  // key signs it, which is how the authority is made.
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

std::unique_ptr<FakeWebService::Tls> FakeWebService::MakeTls(
    const std::filesystem::path& folder, std::filesystem::path& authority_file) {
  KeyPtr authority_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  if (!authority_key || !server_key)
    throw std::runtime_error("key generation failed");
  CertPtr authority = MakeCertificate(authority_key.get(), "Test Authority", nullptr, nullptr, 1);
  CertPtr server =
      MakeCertificate(server_key.get(), "127.0.0.1", authority.get(), authority_key.get(), 2);

  // Filled into the caller's field so AuthorityFile() returns it; the file sits in the service's
  // TempFolder.
  authority_file = folder / "authority.pem";
  FILE* file = std::fopen(authority_file.c_str(), "w");
  if (file == nullptr)
    throw std::runtime_error("authority file failed");
  PEM_write_X509(file, authority.get());
  std::fclose(file);

  auto tls = std::make_unique<Tls>();
  tls->context = SSL_CTX_new(TLS_server_method());
  if (tls->context == nullptr || SSL_CTX_use_certificate(tls->context, server.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls->context, server_key.get()) != 1)
    throw std::runtime_error("TLS set-up failed");
  return tls;
}

// Fields are built in declaration order: folder_ and authority_file_ exist before tls_ is made
// from them, and server_, which starts accepting at once, comes last.
FakeWebService::FakeWebService(Mode mode, std::uint16_t port)
    : mode_(mode),
      tls_(mode == Https ? MakeTls(folder_.path(), authority_file_) : nullptr),
      server_([this](LoopbackRequest& request,
                     LoopbackConnection& connection) { return Answer(request, connection); },
              // A service may come back on its port while the last one's connections are still
              // closing.
              {.port = port, .reusable = true, .tls = tls_ ? tls_->context : nullptr}) {}

FakeWebService::~FakeWebService() = default;

// port() is the port actually bound, so an ephemeral one shows here.
std::wstring FakeWebService::BaseUrl() const {
  return std::wstring(mode_ == Https ? L"https" : L"http") + L"://127.0.0.1:" +
         std::to_wstring(port());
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
    // The request is recorded before an answer is chosen, so a dropped or delayed answer still
    // shows in Requests(); without bodies only the head and body_size are copied.
    if (record_bodies_) {
      requests_.push_back(request);
    } else {
      RecordedRequest head;
      head.method = request.method;
      head.target = request.target;
      head.path = request.path;
      head.headers = request.headers;
      head.body_size = request.body_size;
      requests_.push_back(std::move(head));
    }
    // The handler is copied and called after the lock is released, so a slow handler holds up no
    // other connection and may call back into this object, such as Requests(), without
    // deadlocking.
    handler = handler_;
    if (!handler) {
      auto queued = queued_.find(request.path);
      if (queued != queued_.end() && !queued->second.empty()) {
        // Queued answers go first in, first out; once a path's queue is empty its set answer
        // applies again.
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

bool FakeWebService::Answer(LoopbackRequest& request, LoopbackConnection& connection) {
  const FakeAnswer answer = AnswerFor(request);
  // Pause gives false when the service is stopping; that and a dropped answer both return false,
  // which closes the connection unanswered.
  if (!connection.Pause(answer.delay) || answer.drop)
    return false;
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) +
                    "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n";
  for (const auto& [name, value] : answer.headers)
    out += name + ": " + value + "\r\n";
  out += "\r\n";
  // Content-Length above is always the full length. Worked example: body "hello" with cut_body_at
  // 2 announces 5, sends "he" and returns false, closing the connection; the default maximum never
  // cuts.
  const bool cut = answer.cut_body_at < answer.body.size();
  const std::string body = cut ? answer.body.substr(0, answer.cut_body_at) : answer.body;
  if (answer.trickle.count() == 0) {
    out += body;
  } else {
    // The head goes out now and out is cleared, so the last Write below sends nothing more.
    if (!connection.Write(out))
      return false;
    out.clear();
    for (const char byte : body) {
      if (!connection.Pause(answer.trickle) || !connection.Write(std::string_view(&byte, 1)))
        return false;
    }
  }
  return connection.Write(out) && !cut;
}

// Bound but never listened on, so a connect to port_ is refused.
ClosedPort::ClosedPort() : socket_(BindLoopback(port_)) {}

ClosedPort::~ClosedPort() = default;

SilentServer::SilentServer() : socket_(BindLoopback(port_)) {
  // With a backlog of 16 and nothing that accepts, the kernel completes connections and no byte is
  // ever read or written.
  if (listen(socket_.get(), 16) != 0)
    throw std::runtime_error("listen failed");
}

SilentServer::~SilentServer() = default;

}  // namespace Quillbeacon::Testing
