// The UTF-8 and UTF-16 conversions. The strict ones either raise or convert back to exactly
// their input; the lenient ones never raise.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"

using namespace Quillbeacon;

namespace {

bool HasSurrogate(std::wstring_view text) {
  for (wchar_t c : text)
    if (c >= 0xD800 && c <= 0xDFFF)
      return true;
  return false;
}

void Check(bool condition) {
  if (!condition)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  try {
    const std::wstring text = FromUtf8(bytes);
    Check(ToUtf8(text) == bytes);
    const std::u16string utf16 = ToUtf16(text);
    Check(Utf16Length(text) == utf16.size());
    Check(FromUtf16(utf16) == text);
  } catch (const Exception&) {
  }
  FromUtf8Lenient(bytes);

  try {
    Check(ToUtf16Le(FromUtf16Le(bytes)) == bytes);
  } catch (const Exception&) {
  }
  FromUtf16LeLenient(bytes);

  // The same bytes as wide units, as text inside the program may hold anything.
  std::wstring wide(size / sizeof(wchar_t), L'\0');
  std::memcpy(wide.data(), data, wide.size() * sizeof(wchar_t));
  try {
    const std::string utf8 = ToUtf8(wide);
    // A surrogate pair held in wide units becomes one code point.
    Check(HasSurrogate(wide) || FromUtf8(utf8) == wide);
  } catch (const Exception&) {
  }
  try {
    ToUtf16Le(wide);
    ToMultiByte(wide, CP_ACP);
  } catch (const Exception&) {
  }
  ToUtf8Lenient(wide);
  return 0;
}
