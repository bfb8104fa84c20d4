#pragma once
// Standard Base64 (the "+/" alphabet, "=" padding, no line breaks).

#include <string>
#include <string_view>

namespace Quillbeacon {

// Appends the Base64 text of the bytes to `out`, written in place: texts may be tens of
// megabytes.
void AppendBase64(std::string_view bytes, std::string& out);
std::string EncodeBase64(std::string_view bytes);

// The bytes of a Base64 text. Lenient: padding may be missing, and decoding stops at the first
// character outside the alphabet ("=" included); a trailing partial byte is dropped.
std::string DecodeBase64(std::string_view text);

}  // namespace Quillbeacon
