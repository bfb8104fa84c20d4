#pragma once
// ASCII case folding: what "without regard to case" means for names, keys, schemes and headers.
// Only A-Z and a-z change; every other character, non-ASCII included, stays as it is, whatever
// the C locale says (std::tolower would follow it).

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>

namespace Quillbeacon::Platform {

template <typename Char>
concept AsciiChar = std::is_same_v<Char, char> || std::is_same_v<Char, wchar_t>;

template <AsciiChar Char>
constexpr Char AsciiToLower(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

inline std::string AsciiLowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), AsciiToLower<char>);
  return out;
}

inline std::wstring AsciiLowered(std::wstring_view text) {
  std::wstring out(text);
  std::transform(out.begin(), out.end(), out.begin(), AsciiToLower<wchar_t>);
  return out;
}

constexpr bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiToLower(x) == AsciiToLower(y); });
}

constexpr bool AsciiEqualNoCase(std::wstring_view a, std::wstring_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](wchar_t x, wchar_t y) { return AsciiToLower(x) == AsciiToLower(y); });
}

}  // namespace Quillbeacon::Platform
