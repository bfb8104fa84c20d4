#pragma once
// What the browser writes on the DevTools pipe, read: the bytes split into messages (each ended
// by a NUL byte) and each parsed as JSON under the program's nesting bound. The browser is
// outside input: a message that is not a JSON object is dropped, and how much of a long message
// is kept is decided from its beginning, so that no message can take memory without bound.

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace Quillbeacon::Platform {

class DevToolsPipeReader {
 public:
  using Json = nlohmann::ordered_json;

  struct Message {
    Json json;
    // Longer than it was allowed to be: json holds what its first head-size bytes completed
    // (the members before the cut, the containers around it with the members they had).
    bool cut = false;
  };

  // How many bytes of a message may be kept whole: asked once a message is longer than the
  // head size, with its beginning as a cut message would hold it.
  using Allowance = std::function<std::size_t(const Json& head)>;

  static constexpr std::size_t kHeadSize = std::size_t{64} << 10;

  explicit DevToolsPipeReader(Allowance allowance, std::size_t head_size = kHeadSize);

  // Takes the next bytes from the pipe; every message they end goes to `take`, in order.
  void Feed(std::string_view bytes, const std::function<void(Message)>& take);

  // The bytes of the message being read that are kept (for its owner's bookkeeping).
  std::size_t pending() const { return pending_.size(); }
  // The most bytes of one message kept so far.
  std::size_t largest() const { return largest_; }

 private:
  void Append(std::string_view piece);
  void Finish(const std::function<void(Message)>& take);

  const Allowance allowance_;
  const std::size_t head_size_;
  std::string pending_;  // the message being read, as far as it is kept
  bool asked_ = false;   // its allowance is known
  std::size_t allowed_ = 0;
  std::size_t largest_ = 0;
  bool cut_ = false;  // the rest of it is dropped
  Json head_;
};

// Parses one JSON text under the program's nesting bound; false (with `out` holding what was
// complete before the fault) for anything else, a text cut short included.
bool ParseDevToolsJson(std::string_view text, nlohmann::ordered_json& out);

}  // namespace Quillbeacon::Platform
