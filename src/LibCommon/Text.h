#pragma once
// Small text helpers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Quillbeacon {

// Percent-encodes every byte except ASCII letters, digits and "-._~", with lower-case hex.
std::string UrlEncode(std::string_view bytes);

// Makes the text safe inside a double-quoted JavaScript string literal: a backslash before
// every quotation mark and backslash, and CR, LF, U+2028 and U+2029 as escapes (a raw line
// break would end the literal and lose the whole script).
std::wstring EscapeJavaScriptString(std::wstring_view text);

// True when both texts have at least `length` characters and their first `length` agree
// without regard to ASCII case.
bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix, std::size_t length);

// ASCII letters to lower case; everything else unchanged.
std::wstring ToLower(std::wstring text);

// A performance-counter tick count in milliseconds.
double TicksToMilliseconds(std::int64_t ticks);

}  // namespace Quillbeacon
