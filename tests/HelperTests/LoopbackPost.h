#pragma once
// A bare HTTP/1.1 POST over a loopback socket, so the fake service's tests depend on no client
// of the program's own.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Quillbeacon::Testing {

struct LoopbackAnswer {
  int status = 0;  // 0: the connection closed without an answer
  std::string body;
  int interim = 0;  // 1xx answers before the final one
};

// Sends "Content-Length" of the body unless `headers` name one.
LoopbackAnswer LoopbackPost(std::uint16_t port, const std::string& path, const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& headers = {},
                            const std::string& method = "POST");

}  // namespace Quillbeacon::Testing
