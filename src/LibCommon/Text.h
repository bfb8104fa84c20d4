#pragma once
// Small text helpers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Quillbeacon {

// Percent-encodes every byte except ASCII letters, digits and "-._~", with lower-case hex.
std::string UrlEncode(std::string_view bytes);

// What goes into a double-quoted string literal as an escape. Both rules write a backslash
// before every quotation mark and backslash, and CR, LF, U+2028 and U+2029 as \r, \n, \u2028
// and \u2029 (a raw line break would end the literal and lose the whole script); everything
// else, non-ASCII included, is written unchanged unless the rule says otherwise.
enum class StringEscapes {
  JavaScript,  // nothing more
  Json,        // also \b \f \t, and every other character below U+0020 as \u00xx
};

// Appends the text, escaped by that rule, to `out` (without the enclosing quotation marks).
void AppendEscapedString(std::wstring_view text, StringEscapes rule, std::wstring& out);

// The text made safe inside a double-quoted JavaScript string literal.
std::wstring EscapeJavaScriptString(std::wstring_view text);

// True when both texts have at least `length` characters and their first `length` agree
// without regard to ASCII case.
bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix, std::size_t length);

// True for "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" of hex digits, bare or in braces: the shape
// of the ids the program makes for photos and bundles.
bool IsGuidText(std::wstring_view text);

// ASCII letters to lower case; everything else unchanged.
std::wstring ToLower(std::wstring text);

// A performance-counter tick count in milliseconds.
double TicksToMilliseconds(std::int64_t ticks);

}  // namespace Quillbeacon
