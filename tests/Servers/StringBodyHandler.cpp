#include "Servers/StringBodyHandler.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Quillbeacon::Testing {

bool StringBodyHandler::ReadResponse(void* buffer, int bytes_to_read, int& bytes_read) {
  const std::size_t n = std::min(body_.size() - at_, static_cast<std::size_t>(bytes_to_read));
  if (n == 0)
    return false;
  std::memcpy(buffer, body_.data() + at_, n);
  at_ += n;
  bytes_read = static_cast<int>(n);
  return true;
}

std::int64_t StringBodyHandler::Serve(std::string body) {
  body_ = std::move(body);
  at_ = 0;
  return static_cast<std::int64_t>(body_.size());
}

}  // namespace Quillbeacon::Testing
