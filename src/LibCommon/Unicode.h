#pragma once
// Text conversion. Inside the program text is std::wstring, one Unicode code point per wchar_t
// (wchar_t is 32 bits here). UTF-8 is used at the edges (log, files, SQL, HTTP, JSON) and
// UTF-16LE where a wire or a store carries UTF-16.
//
// The strict conversions raise Exception with one of three texts:
//   "partial character in source, but hit end"  - the text ends inside a character
//   "source sequence is illegal/malformed"      - a sequence that is not well formed
//   "failed"                                     - anything else
// The lenient ones never raise: each ill-formed unit becomes U+FFFD. Use them only where a
// failure must not escape (log lines, error texts).

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

namespace Quillbeacon {

enum class ConversionResult { Ok, SourceExhausted, TargetExhausted, SourceIllegal };

// The core routines. Both stop at the first problem, leaving the cursors after the last whole
// character converted. Lack of room for a whole character is TargetExhausted.
//
// Utf16ToUtf8 reads wide units: a high surrogate followed by a low surrogate forms one code
// point (so UTF-16 held in a wide string also converts); a high surrogate as the last unit is
// SourceExhausted; any other surrogate, and a value above U+10FFFF, is SourceIllegal.
ConversionResult Utf16ToUtf8(const wchar_t*& source, const wchar_t* source_end, char*& target,
                             char* target_end);
ConversionResult Utf16ToUtf8(const char16_t*& source, const char16_t* source_end, char*& target,
                             char* target_end);

// Utf8ToUtf16 writes one code point per wchar_t, or UTF-16 (surrogate pairs) into char16_t.
// A sequence that runs past the end is SourceExhausted, one that is not well formed
// (IsLegalUtf8Sequence) is SourceIllegal.
ConversionResult Utf8ToUtf16(const char*& source, const char* source_end, wchar_t*& target,
                             wchar_t* target_end);
ConversionResult Utf8ToUtf16(const char*& source, const char* source_end, char16_t*& target,
                             char16_t* target_end);

// True when the `length` bytes form one well-formed UTF-8 character: continuation bytes 80-BF,
// after E0 at least A0, after ED at most 9F, after F0 at least 90, after F4 at most 8F; lead
// bytes 80-C1 and above F4 are never legal.
bool IsLegalUtf8Sequence(const unsigned char* bytes, int length);

// Strict conversions, raising through Raise<Exception> as described above.
std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view bytes);

// UTF-16 conversions for wires and stores that carry UTF-16.
std::u16string ToUtf16(std::wstring_view text);
std::wstring FromUtf16(std::u16string_view text);
// The same as little-endian bytes without terminator or byte-order mark. An odd trailing byte
// is a partial character.
std::string ToUtf16Le(std::wstring_view text);
std::wstring FromUtf16Le(std::string_view bytes);
// The number of UTF-16 units the text takes (what a Windows length or cbData counts).
std::size_t Utf16Length(std::wstring_view text);

// Never raising.
std::string ToUtf8Lenient(std::wstring_view text);
std::wstring FromUtf8Lenient(std::string_view bytes);
// An ill-formed unit, and an odd last byte, become U+FFFD.
std::wstring FromUtf16LeLenient(std::string_view bytes);

// Code pages for ToMultiByte.
inline constexpr unsigned int CP_ACP = 0;  // the ANSI code page: Windows-1252 here
inline constexpr unsigned int CP_UTF8 = 65001;

// Narrow text in a code page. A character the code page lacks becomes "?". An unknown code
// page raises WindowsError "WideCharToMultiByte (measure)".
std::string ToMultiByte(std::wstring_view text, unsigned int code_page);

// File-system paths hold UTF-8 here, whatever the locale: every path that meets wide text goes
// through these (never path.wstring() or a path made from wide text, which convert through the
// locale and throw on any non-ASCII name in the "C" locale the program runs in). A name that is
// not UTF-8 raises, as ToUtf8 and FromUtf8 do.
std::filesystem::path ToPath(std::wstring_view text);
std::wstring FromPath(const std::filesystem::path& path);
// For log lines and error texts: never raises.
std::wstring FromPathLenient(const std::filesystem::path& path);

// Writes a wide C string to a narrow stream as UTF-8 (leniently: streams feed logs and pipes).
std::ostream& operator<<(std::ostream& stream, const wchar_t* text);

}  // namespace Quillbeacon
