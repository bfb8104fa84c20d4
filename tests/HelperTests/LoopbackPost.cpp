#include "LoopbackPost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

#include "Helpers/BoundedWait.h"

namespace Quillbeacon::Testing {

LoopbackAnswer LoopbackPost(std::uint16_t port, const std::string& path, const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            const std::string& method) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return {};
  // Every wait on the service is bounded.
  timeval limit{static_cast<time_t>(kWaitLimit.count() / 1000), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return {};
  }
  // Connection: close makes the service end the connection after its answer, and that close is
  // what ends the read loop below.
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    out += name + ": " + value + "\r\n";
    has_length = has_length || name == "Content-Length";
  }
  // A caller-given Content-Length, even one that is no number, goes out as is and the real length
  // is not added.
  if (!has_length)
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  for (std::size_t sent = 0; sent < out.size();) {
    // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of a SIGPIPE
    // ending the test process.
    const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      break;
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  LoopbackAnswer answer;
  // For "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK..." the first block is erased and interim
  // becomes 1.
  while (in.rfind("HTTP/1.1 1", 0) == 0 && in.find("\r\n\r\n") != std::string::npos) {
    in.erase(0, in.find("\r\n\r\n") + 4);
    ++answer.interim;
  }
  if (in.rfind("HTTP/1.1 ", 0) != 0)
    return answer;
  // The status digits start right after the 9 characters of "HTTP/1.1 ".
  answer.status = std::atoi(in.c_str() + 9);
  if (const auto end = in.find("\r\n\r\n"); end != std::string::npos)
    answer.body = in.substr(end + 4);
  return answer;
}

}  // namespace Quillbeacon::Testing
