// URLs from outside (redirects, the service's answers, the pages). Every part is copied from the
// URL as it stands.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibInternet/Internet.h"

using namespace Quillbeacon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring text =
      FromUtf8Lenient(std::string_view(reinterpret_cast<const char*>(data), size));
  Internet::Url url;
  try {
    url = Internet::CrackUrl(text);
  } catch (const Exception&) {
    return 0;
  }
  for (const std::wstring* part :
       {&url.scheme, &url.host, &url.user, &url.password, &url.path, &url.extra})
    if (text.find(*part) == std::wstring::npos)
      __builtin_trap();
  return 0;
}
