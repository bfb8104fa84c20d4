// Requests from other local processes to a shared window. A request that decodes is exactly its
// header, name and data, and the views point into the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "Platform/Windowing/CrossProcess.h"

using namespace Quillbeacon::Platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const CrossProcessRequest request = DecodeCrossProcessRequest(bytes);
  switch (request.status) {
    case CrossProcessRequest::Status::kRefused:
      if (request.refusal == nullptr)
        __builtin_trap();
      break;
    case CrossProcessRequest::Status::kIncomplete:
      if (request.needed <= size)
        __builtin_trap();
      break;
    case CrossProcessRequest::Status::kComplete: {
      const std::size_t header = sizeof(CrossProcessRequestHeader);
      if (request.name.size() != request.header.name_size ||
          request.data.size() != request.header.data_size ||
          header + request.name.size() + request.data.size() != size)
        __builtin_trap();
      if (request.name.data() != bytes.data() + header ||
          request.data.data() != bytes.data() + header + request.name.size())
        __builtin_trap();
      if (std::memcmp(&request.header, data, header) != 0)
        __builtin_trap();
      break;
    }
  }
  return 0;
}
