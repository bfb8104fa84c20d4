// JSON text from outside: the service's answers and the pages' calls. What parses must write
// out and parse back to the same value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "LibCommon/Exceptions.h"
#include "LibCommon/JSON.h"

using namespace Quillbeacon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  json::Object object;
  try {
    object = json::Parse(text);
  } catch (const json::Exception&) {
    return 0;
  } catch (const Exception&) {  // not UTF-8
    return 0;
  }
  const std::wstring written = json::ToString(object);
  if (json::Parse(written) != object)
    __builtin_trap();
  return 0;
}
