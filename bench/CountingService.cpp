#include "CountingService.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "Platform/Base/Ascii.h"

namespace Quillbeacon::Bench {
namespace {

constexpr const char* kRoutes[] = {"/api/bundle", "/api/photo", "/api/bundle/close",
                                   "/api/bundle/cancel"};

bool SendAll(int socket, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Answer(const char* status, const std::string& body) {
  return std::string("HTTP/1.1 ") + status +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The value of a header in a lowered head, or empty.
std::string HeaderValue(const std::string& lowered_head, const std::string& name) {
  const auto at = lowered_head.find("\r\n" + name + ":");
  if (at == std::string::npos)
    return {};
  const auto start = lowered_head.find_first_not_of(" \t", at + name.size() + 3);
  const auto end = lowered_head.find("\r\n", at + 2);
  return start == std::string::npos || start >= end ? std::string()
                                                    : lowered_head.substr(start, end - start);
}

}  // namespace

CountingService::CountingService(std::uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0)
    throw std::runtime_error("socket failed");
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

CountingService::~CountingService() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(lock_);
    for (const int socket : open_)
      ::shutdown(socket, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers)
    worker.join();
  ::close(listener_);
}

std::string CountingService::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::map<std::string, CountingService::Count> CountingService::Counts() const {
  std::lock_guard guard(lock_);
  return counts_;
}

std::string CountingService::CountsJson() const {
  std::string json = "{";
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
  Count& count = counts_[route];
  ++count.requests;
  count.bytes += bytes;
}

void CountingService::Accept() {
  while (!stopping_) {
    const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
      if (stopping_)
        return;
      continue;
    }
    std::lock_guard guard(lock_);
    if (stopping_) {
      ::close(socket);
      return;
    }
    open_.push_back(socket);
    workers_.emplace_back([this, socket] {
      Serve(socket);
      // A long shell loop makes a connection per request: none may stay open.
      std::lock_guard guard(lock_);
      open_.erase(std::find(open_.begin(), open_.end(), socket));
      ::close(socket);
    });
  }
}

void CountingService::Serve(int socket) {
  std::vector<char> buffer(256 * 1024);
  std::string head;
  for (;;) {
    // The head, up to its blank line; what follows it starts the body.
    std::size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      if (head.size() > 64 * 1024)
        return;
      const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
      if (n <= 0)
        return;
      head.append(buffer.data(), static_cast<std::size_t>(n));
    }
    const std::string lowered = Platform::AsciiLowered(head.substr(0, end));
    const auto first_space = lowered.find(' ');
    const auto second_space = lowered.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos)
      return;
    const std::string method = head.substr(0, first_space);
    std::string route = head.substr(first_space + 1, second_space - first_space - 1);
    route = route.substr(0, route.find('?'));
    const std::string length_text = HeaderValue(lowered, "content-length");
    char* length_end = nullptr;
    const std::uint64_t length = std::strtoull(length_text.c_str(), &length_end, 10);
    if (*length_end != '\0')
      return;
    std::uint64_t have = std::min<std::uint64_t>(head.size() - end - 4, length);
    if (have < length && HeaderValue(lowered, "expect") == "100-continue" &&
        !SendAll(socket, "HTTP/1.1 100 Continue\r\n\r\n"))
      return;

    head.erase(0, end + 4 + have);
    while (have < length) {
      const ssize_t n =
          ::recv(socket, buffer.data(), std::min<std::uint64_t>(buffer.size(), length - have), 0);
      if (n <= 0)
        return;
      have += static_cast<std::uint64_t>(n);
    }

    std::string answer;
    if (method == "POST" &&
        std::find(std::begin(kRoutes), std::end(kRoutes), route) != std::end(kRoutes)) {
      Add(route, have);
      answer = Answer("200 OK", "{}");
    } else if (method == "GET" && route == "/counts") {
      answer = Answer("200 OK", CountsJson());
    } else {
      answer = Answer("404 Not Found", "{\"error\":\"not found\"}");
    }
    if (!SendAll(socket, answer) || HeaderValue(lowered, "connection") == "close")
      return;
  }
}

}  // namespace Quillbeacon::Bench
