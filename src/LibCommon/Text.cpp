/*
 * Small text helpers that share no state: percent-encoding of bytes, escaping of wide text for
 * JavaScript or JSON string literals, ASCII-only case tests and lowering, a GUID shape check, and
 * a conversion of performance-counter ticks to milliseconds. Only TicksToMilliseconds keeps a
 * value, the counter frequency, which it reads once on its first call.
 */
#include "LibCommon/Text.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>

#include "Platform/Base/Ascii.h"
#include "Platform/Base/ProcessFacts.h"

namespace Quillbeacon {

std::string UrlEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char c : bytes) {
    // The cast keeps bytes above 0x7F positive, so byte >> 4 and byte & 0x0F both index kHex
    // within 0-15: byte 0xE9 becomes "%e9", and a space becomes "%20".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

void AppendEscapedString(std::wstring_view text, StringEscapes rule, std::wstring& out) {
  const bool json = rule == StringEscapes::Json;
  for (wchar_t c : text) {
    switch (c) {
      case L'"':
        out += L"\\\"";
        break;
      case L'\\':
        out += L"\\\\";
        break;
      case L'\r':
        out += L"\\r";
        break;
      case L'\n':
        out += L"\\n";
        break;
      case L'\b':
        out += json ? L"\\b" : L"\b";
        break;
      case L'\f':
        out += json ? L"\\f" : L"\f";
        break;
      case L'\t':
        out += json ? L"\\t" : L"\t";
        break;
      default:
        if ((json && static_cast<std::uint32_t>(c) < 0x20) || c == 0x2028 || c == 0x2029) {
          wchar_t escape[8];
          std::swprintf(escape, 8, L"\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
}

std::wstring EscapeJavaScriptString(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size() + 8);
  AppendEscapedString(text, StringEscapes::JavaScript, out);
  return out;
}

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix, std::size_t length) {
  return text.size() >= length && prefix.size() >= length &&
         Platform::AsciiEqualNoCase(text.substr(0, length), prefix.substr(0, length));
}

bool IsGuidText(std::wstring_view text) {
  if (text.size() == 38) {
    if (text.front() != L'{' || text.back() != L'}')
      return false;
    text = text.substr(1, 36);
  }
  if (text.size() != 36)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    // Positions 8, 13, 18 and 23 of the bare form must be dashes, and every other position must be
    // a hex digit of either case.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex =
        (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
    if (dash ? c != L'-' : !hex)
      return false;
  }
  return true;
}

std::wstring ToLower(std::wstring text) {
  return Platform::AsciiLowered(text);
}

double TicksToMilliseconds(std::int64_t ticks) {
  static const double ticks_per_millisecond = [] {
    std::int64_t frequency = Platform::QueryPerformanceFrequency();
    if (frequency <= 0)
      frequency = 1;
    // Ticks per millisecond, never below 1. A frequency of 10,000,000 gives 10,000, so 25,000
    // ticks are 2.5 ms; a frequency of 500, zero or a negative one yields 1.
    return std::max(static_cast<double>(frequency) / 1000.0, 1.0);
  }();
  return static_cast<double>(ticks) / ticks_per_millisecond;
}

}  // namespace Quillbeacon
