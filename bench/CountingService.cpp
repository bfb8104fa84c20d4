/*
 * Implements the counting service: the loopback server calls Answer for each request, and Answer
 * routes by method and path. Only the four bundle routes go through Add, which updates the
 * per-route counts under lock_. Counts copies the map under the same lock, so CountsJson and
 * callers read a snapshot while requests keep arriving.
 */
#include "CountingService.h"

#include <algorithm>
#include <iterator>

namespace Quillbeacon::Bench {
namespace {

// The path must equal one of these exactly; any other path, even for a POST, falls through to the
// later branches or to 404.
constexpr const char* kRoutes[] = {"/api/bundle", "/api/photo", "/api/bundle/close",
                                   "/api/bundle/cancel"};

std::string JsonAnswer(const char* status, const std::string& body) {
  return std::string("HTTP/1.1 ") + status +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The e-mail of the request's user header, {"email":"...",...}; the service believes anybody.
std::string UserEmail(const Testing::LoopbackRequest& request) {
  const std::string user = request.Header("X-Quillbeacon-User");
  const std::string key = "\"email\":\"";
  const std::size_t start = user.find(key);
  const std::size_t end =
      start == std::string::npos ? std::string::npos : user.find('"', start + key.size());
  return end == std::string::npos ? std::string()
                                  : user.substr(start + key.size(), end - start - key.size());
}

std::string UserRoot(const std::string& email, const std::string& base_url) {
  return "{\"user\":{\"email\":\"" + email + "\",\"name\":\"" + email.substr(0, email.find('@')) +
         "\",\"auto_login_token\":\"\",\"user_level\":\"registered\",\"address_book\":{"
         "\"uri\":\"" +
         base_url + "/api/address_book\"}}}";
}

}  // namespace

CountingService::CountingService(std::uint16_t port)
    : server_(
          [this](Testing::LoopbackRequest& request, Testing::LoopbackConnection& connection) {
            return Answer(request, connection);
          },
          {.port = port, .reusable = true, .discard_bodies = true}) {}

CountingService::~CountingService() = default;

std::string CountingService::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::map<std::string, CountingService::Count> CountingService::Counts() const {
  std::lock_guard guard(lock_);
  return counts_;
}

std::string CountingService::CountsJson() const {
  std::string json = "{";
  // Counts returns a copy, so the JSON is built without holding the lock. A comma goes before
  // every route but the first, because json is longer than "{" only after the first route has been
  // appended.
  for (const auto& [route, count] : Counts()) {
    if (json.size() > 1)
      json += ",";
    json += "\"" + route + "\":{\"requests\":" + std::to_string(count.requests) +
            ",\"bytes\":" + std::to_string(count.bytes) + "}";
  }
  return json + "}";
}

void CountingService::Reset() {
  std::lock_guard guard(lock_);
  counts_.clear();
}

void CountingService::Add(const std::string& route, std::uint64_t bytes) {
  std::lock_guard guard(lock_);
  // operator[] creates a zeroed Count the first time a route is posted, which is why routes
  // without requests are absent from Counts.
  Count& count = counts_[route];
  ++count.requests;
  count.bytes += bytes;
}

bool CountingService::Answer(const Testing::LoopbackRequest& request,
                             Testing::LoopbackConnection& connection) {
  std::string answer;
  if (request.method == "POST" &&
      std::find(std::begin(kRoutes), std::end(kRoutes), request.path) != std::end(kRoutes)) {
    // The count uses body_size, the body's length, so the body need not be kept.
    Add(request.path, request.body_size);
    answer = JsonAnswer("200 OK", "{}");
  } else if (request.method == "GET" && request.path == "/" && !UserEmail(request).empty()) {
    answer = JsonAnswer("200 OK", UserRoot(UserEmail(request), BaseUrl()));
  } else if (request.method == "POST" && request.path == "/api/client/update_info") {
    answer = JsonAnswer("200 OK", "{}");
  } else if (request.method == "GET" && request.path == "/counts") {
    answer = JsonAnswer("200 OK", CountsJson());
  } else {
    answer = JsonAnswer("404 Not Found", "{\"error\":\"not found\"}");
  }
  return connection.Write(answer);
}

}  // namespace Quillbeacon::Bench
