/*
 * Builds and sends one request to the web service, and gives a JSON body's shape, without its
 * text, for the log. operator() first adds the identification headers, each only where the caller
 * has not set one. It then logs the method and a URL text that carries no user name or password,
 * and opens a fresh HTTP session. Its deadline comes from ServiceRequestTimeLimit but never falls
 * after one the session already has. A GET goes out without a body; any other method streams
 * `body`. A JSON body may first be read for the log and rewound, so the same bytes are still sent.
 */
#include "LibService/ServiceRequest.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <utility>

#include "LibCommon/Clock.h"
#include "LibCommon/DebugLog.h"
#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "LibService/ServiceApi.h"
#include "LibService/ServiceProtocol.h"
#include "LibSystem/ClientDescription.h"
#include "Platform/Base/Ascii.h"

namespace Quillbeacon {
namespace {

// Matches by substring on the ASCII-lowered name, so "X_Auth_Token" and "passwordHint" both count
// as secret.
bool IsSecretName(const std::string& original) {
  const std::string name = Platform::AsciiLowered(original);
  for (const char* word : {"password", "passwd", "token", "cookie", "secret", "authorization"}) {
    if (name.find(word) != std::string::npos)
      return true;
  }
  return false;
}

// Keeps the names, numbers and the like; a text becomes its length, a secret a mask.
void Shape(json::Tree& node) {
  // A secret member is masked whole, whatever its type: {"token":{"a":1}} becomes
  // "token":"********". Any other member is walked further.
  if (node.is_object()) {
    for (auto& [name, value] : node.items()) {
      if (IsSecretName(name))
        value = "********";
      else
        Shape(value);
    }
  } else if (node.is_array()) {
    for (auto& element : node)
      Shape(element);
  } else if (node.is_string()) {
    // The count is of the UTF-8 bytes, so "héllo" becomes "(6 bytes)"; numbers, true, false and
    // null fall through unchanged.
    node = "(" + std::to_string(node.get_ref<const std::string&>().size()) + " bytes)";
  }
}

std::wstring MakeUrlText(const Internet::Url& url) {
  return url.scheme + L"://" + url.host + L":" + std::to_wstring(url.port) + url.path + url.extra;
}

// The longest JSON body read to be shown in the log; a longer one is only counted.
constexpr std::uint64_t kMaxLoggedBody = 64u << 10;

// Logs a JSON body, cut to a log line's excerpt, and puts the stream back where it was, so
// every byte is still sent. A stream that cannot go back is not read here.
void LogJsonBody(std::istream& body, std::uint64_t size) {
  // Above 65536 bytes nothing is read, so the stream is not touched at all.
  if (size > kMaxLoggedBody) {
    QB_LOG(3) << L"Content: (" << size << L" bytes, not shown)";
    return;
  }
  // tellg answers -1 for a stream that cannot report its position; returning before reading keeps
  // every byte for the send.
  const std::streampos start = body.tellg();
  if (start == std::streampos(-1))
    return;
  // A body shorter than `size` leaves gcount below it, and the text is cut to what was actually
  // read.
  std::string text(static_cast<std::size_t>(size), '\0');
  body.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(body.gcount()));
  QB_LOG(3) << L"Content: " << LogExcerpt(JsonShapeForLog(text));
  // Reading to the end sets the stream's flags; clearing them lets seekg return to `start`, so
  // HttpSend reads from the same position.
  body.clear();
  body.seekg(start);
}

}  // namespace

std::wstring JsonShapeForLog(std::string_view json_utf8) {
  // With exceptions off, text that is not JSON gives a discarded tree instead of throwing.
  json::Tree tree = json::Tree::parse(json_utf8.begin(), json_utf8.end(), nullptr, false);
  if (tree.is_discarded())
    return L"(" + std::to_wstring(json_utf8.size()) + L" bytes that are not JSON)";
  Shape(tree);
  // The replace handler swaps bytes that are not valid UTF-8 instead of throwing while dumping.
  return FromUtf8Lenient(tree.dump(-1, ' ', false, json::Tree::error_handler_t::replace));
}

Internet::Url MakeCredentialedUrl(const std::wstring& url, const std::wstring& user,
                                  const std::wstring& password) {
  Internet::Url cracked = Internet::CrackUrl(url);
  cracked.user = user;
  cracked.password = password;
  return cracked;
}

// client_id goes into every credentials text, even when the user and password are empty.
std::wstring MakeCredentialsJson(const std::wstring& user, const std::wstring& password) {
  json::Object credentials;
  credentials[ServiceProtocol::kEmail] = user;
  credentials[ServiceProtocol::kUserToken] = password;
  credentials[ServiceProtocol::kClientId] = System::client_id();
  return json::ToString(credentials);
}

// Ceiling division of bytes at kSlowestServiceRate: if the route's answer limit were 1048576 bytes
// and the body were empty, 1048576 * 1000 / 16384 = 64000 ms, so the limit would be 2 min 64 s.
std::chrono::milliseconds ServiceRequestTimeLimit(std::wstring_view path, std::uint64_t size) {
  const std::uint64_t bytes = size + ServiceAnswerLimit(path);
  return kServiceRequestTime +
         std::chrono::milliseconds((bytes * 1000 + kSlowestServiceRate - 1) / kSlowestServiceRate);
}

int ServiceRequest::operator()(std::ostream& out, const std::wstring& accept) {
  using namespace ServiceProtocol;
  // try_emplace leaves a header the caller already set unchanged.
  if (!accept.empty())
    headers.try_emplace(kAcceptHeader, accept);
  headers.try_emplace(kUserHeader, MakeCredentialsJson(target.user, target.password));
  // The client description is sent only with a request that has no user name.
  if (target.user.empty() && !headers.contains(kClientHeader))
    headers.emplace(kClientHeader, json::ToString(System::client_info()));
  if (!params.empty())
    headers.try_emplace(kParamsHeader, params);
  headers.try_emplace(kVersionHeader, kVersionValue);

  const std::wstring url = MakeUrlText(target);
  QB_LOG(3) << LogExcerpt(method) << L" " << LogExcerpt(url);

  // A new session for each request, made through `sessions`.
  const std::unique_ptr<Internet> session = MakeHttpSession(sessions);
  Internet& internet = *session;
  // An earlier deadline of the session's own stays.
  const Clock::SteadyTime deadline =
      GetClock().SteadyNow() + ServiceRequestTimeLimit(target.path, body != nullptr ? size : 0);
  // value_or(deadline) treats a session without a deadline as having ours, so min picks the
  // earlier of the two.
  internet.SetDeadline(std::min(deadline, internet.settings().deadline.value_or(deadline)));
  // A GET ignores `body` and `size`.
  if (method == L"GET")
    return internet.HttpGet(url, headers, out);

  // With a null body, a non-GET request sends an empty stream, but `size` is passed as it is.
  std::istringstream empty;
  std::istream& content = body != nullptr ? *body : empty;
  QB_LOG(3) << L"Content-Length: " << size;
  QB_LOG(3) << L"Content-Type: " << content_type;
  // The level check comes before LogJsonBody, so the body is read only when the line is actually
  // written.
  if (log_content && content_type == L"application/json" && IsLogLevelEnabled(3))
    LogJsonBody(content, size);
  return internet.HttpSend(method, url, headers, content, size, content_type, out);
}

}  // namespace Quillbeacon
