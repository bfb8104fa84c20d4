// What the browser writes on the DevTools pipe. Two bytes choose the head size and the size of
// the pieces the rest arrives in. Whatever the bytes, the reader hands on JSON objects only, no
// deeper than the program's bound, and the same messages however the bytes are split.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "LibCommon/JSON.h"
#include "Platform/Chromium/DevToolsPipe.h"

using namespace Quillbeacon;
using Platform::DevToolsPipeReader;
using Json = DevToolsPipeReader::Json;

namespace {

std::size_t Depth(const Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> open = {{&root, 1}};
  while (!open.empty()) {
    const auto [value, depth] = open.back();
    open.pop_back();
    if (!value->is_structured())
      continue;
    deepest = depth > deepest ? depth : deepest;
    for (const Json& child : *value)
      open.emplace_back(&child, depth + 1);
  }
  return deepest;
}

std::vector<DevToolsPipeReader::Message> Read(std::string_view bytes, std::size_t head,
                                              std::size_t piece) {
  // More of a message is allowed the more its beginning holds: cut and whole ones both come.
  DevToolsPipeReader reader(
      [head](const Json& beginning) {
        return head + (beginning.is_object() ? beginning.size() : 0);
      },
      head);
  std::vector<DevToolsPipeReader::Message> messages;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    reader.Feed(bytes.substr(at, piece), [&](DevToolsPipeReader::Message message) {
      messages.push_back(std::move(message));
    });
  }
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  const std::size_t head = 1 + data[0] % 96;
  const std::size_t piece = 1 + data[1] % 23;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto whole = Read(bytes, head, bytes.size() + 1);
  const auto pieces = Read(bytes, head, piece);
  if (whole.size() != pieces.size())
    __builtin_trap();
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (!whole[i].json.is_object() || Depth(whole[i].json) > json::kMaxNesting)
      __builtin_trap();
    if (whole[i].cut != pieces[i].cut || whole[i].json != pieces[i].json)
      __builtin_trap();
  }
  return 0;
}
