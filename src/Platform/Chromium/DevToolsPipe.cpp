#include "Platform/Chromium/DevToolsPipe.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "LibCommon/JSON.h"

namespace Quillbeacon::Platform {
namespace {

using Json = nlohmann::ordered_json;

// Builds the value as the parser reads it, keeping what is complete when the text ends early or
// goes wrong. The parser keeps its own stack; this one holds the containers open now, each in
// its parent's storage, which does not move while a child is open.
class Builder {
 public:
  explicit Builder(Json& root) : root_(root) {}

  bool null() { return Add(nullptr); }
  bool boolean(bool value) { return Add(value); }
  bool number_integer(Json::number_integer_t value) { return Add(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return Add(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return Add(value); }
  bool string(Json::string_t& value) { return Add(std::move(value)); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool key(Json::string_t& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

 private:
  Json* Place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool Add(Json value) {
    Place(std::move(value));
    return true;
  }
  bool Open(Json container) {
    // The same bound as the rest of the program's JSON: copying, comparing or destroying a
    // value recurses once per level.
    if (open_.size() >= json::kMaxNesting)
      return false;
    open_.push_back(Place(std::move(container)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;
  Json::string_t key_;
};

}  // namespace

bool ParseDevToolsJson(std::string_view text, Json& out) {
  out = Json();
  Builder builder(out);
  return Json::sax_parse(text.begin(), text.end(), &builder);
}

DevToolsPipeReader::DevToolsPipeReader(Allowance allowance, std::size_t head_size)
    : allowance_(std::move(allowance)), head_size_(head_size) {}

void DevToolsPipeReader::Feed(std::string_view bytes, const std::function<void(Message)>& take) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    Append(bytes.substr(0, end));
    if (end == std::string_view::npos)
      return;
    bytes.remove_prefix(end + 1);
    Finish(take);
  }
}

void DevToolsPipeReader::Append(std::string_view piece) {
  while (!cut_ && !piece.empty()) {
    const std::size_t bound = asked_ ? allowed_ : head_size_;
    const std::size_t room = bound > pending_.size() ? bound - pending_.size() : 0;
    const std::size_t taken = std::min(room, piece.size());
    pending_.append(piece.substr(0, taken));
    largest_ = std::max(largest_, pending_.size());
    piece.remove_prefix(taken);
    if (piece.empty())
      return;
    if (!asked_) {
      // Longer than its head: what its beginning says decides how much more may be kept.
      asked_ = true;
      ParseDevToolsJson(pending_, head_);
      allowed_ = std::max(allowance_ ? allowance_(head_) : head_size_, head_size_);
      continue;
    }
    cut_ = true;
    std::string().swap(pending_);
  }
}

void DevToolsPipeReader::Finish(const std::function<void(Message)>& take) {
  Message message;
  message.cut = cut_;
  if (cut_) {
    message.json = std::move(head_);
  } else if (!ParseDevToolsJson(pending_, message.json)) {
    message.json = Json();
  }
  if (pending_.capacity() > 4 * head_size_)
    std::string().swap(pending_);  // a long message's memory goes back
  pending_.clear();
  asked_ = false;
  allowed_ = 0;
  cut_ = false;
  head_ = Json();
  if (message.json.is_object())
    take(std::move(message));
}

}  // namespace Quillbeacon::Platform
