/*
 * Converts between the program's wide text (one code point per wchar_t) and UTF-8, UTF-16 and
 * UTF-16LE bytes, and narrows it to Windows-1252. Two templated cores, WideToUtf8 and Utf8ToWide,
 * step one character at a time and stop at the first problem with the source cursor on that
 * character. Convert drives them strictly, growing the output on TargetExhausted and raising on
 * anything else; ConvertLeniently writes U+FFFD and skips one unit instead. The UTF-16 routines
 * work on whole strings and raise through RaiseConversionError, while paths and the stream
 * operator go through the UTF-8 routines.
 */
#include "LibCommon/Unicode.h"

#include <cstdint>

#include "LibCommon/Exceptions.h"
#include "Platform/Base/Errors.h"

namespace Quillbeacon {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(std::uint32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(std::uint32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

int Utf8Length(std::uint32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Bytes that follow a lead byte, by the classic table (five- and six-byte forms included, so
// that their length is known before they are found illegal).
int TrailingBytes(unsigned char lead) {
  if (lead < 0xC0)
    return 0;
  if (lead < 0xE0)
    return 1;
  if (lead < 0xF0)
    return 2;
  if (lead < 0xF8)
    return 3;
  if (lead < 0xFC)
    return 4;
  return 5;
}

template <typename Unit>
ConversionResult WideToUtf8(const Unit*& source, const Unit* source_end, char*& target,
                            char* target_end) {
  while (source < source_end) {
    // The cursor is rewound to start on every failure, so the caller finds it on the first
    // unconverted character and can resume or skip from there.
    const Unit* start = source;
    std::uint32_t c = static_cast<std::uint32_t>(*source++);
    if (IsHighSurrogate(c)) {
      if (source == source_end) {
        source = start;
        return ConversionResult::SourceExhausted;
      }
      const std::uint32_t low = static_cast<std::uint32_t>(*source);
      if (!IsLowSurrogate(low)) {
        source = start;
        return ConversionResult::SourceIllegal;
      }
      ++source;
      // Two units form one code point: D83D followed by DE00 gives (0x3D << 10) + 0x200 + 0x10000
      // = U+1F600.
      c = ((c - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
    } else if (IsLowSurrogate(c) || c > 0x10FFFF) {
      source = start;
      return ConversionResult::SourceIllegal;
    }
    const int length = Utf8Length(c);
    // The whole character must fit, and nothing is written partly, so on TargetExhausted the
    // output ends on a character boundary.
    if (target_end - target < length) {
      source = start;
      return ConversionResult::TargetExhausted;
    }
    switch (length) {
      case 1:
        *target++ = static_cast<char>(c);
        break;
      // Two bytes cover U+0080 to U+07FF: U+00E9 becomes C3 A9.
      case 2:
        *target++ = static_cast<char>(0xC0 | (c >> 6));
        *target++ = static_cast<char>(0x80 | (c & 0x3F));
        break;
      case 3:
        *target++ = static_cast<char>(0xE0 | (c >> 12));
        *target++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *target++ = static_cast<char>(0x80 | (c & 0x3F));
        break;
      default:
        *target++ = static_cast<char>(0xF0 | (c >> 18));
        *target++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *target++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *target++ = static_cast<char>(0x80 | (c & 0x3F));
        break;
    }
  }
  return ConversionResult::Ok;
}

template <typename Unit>
ConversionResult Utf8ToWide(const char*& source, const char* source_end, Unit*& target,
                            Unit* target_end) {
  while (source < source_end) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(source);
    const int extra = TrailingBytes(bytes[0]);
    // The length is checked before legality, so even a five- or six-byte lead that runs past the
    // end is SourceExhausted rather than SourceIllegal.
    if (extra >= source_end - source)
      return ConversionResult::SourceExhausted;
    if (!IsLegalUtf8Sequence(bytes, extra + 1))
      return ConversionResult::SourceIllegal;
    // The lead keeps 7, 5, 4 or 3 payload bits depending on the length, and each trailing byte
    // adds six more: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
    std::uint32_t c = extra == 0   ? bytes[0]
                      : extra == 1 ? bytes[0] & 0x1Fu
                      : extra == 2 ? bytes[0] & 0x0Fu
                                   : bytes[0] & 0x07u;
    for (int i = 1; i <= extra; ++i)
      c = (c << 6) | (bytes[i] & 0x3Fu);
    if (IsHighSurrogate(c) || IsLowSurrogate(c) || c > 0x10FFFF) {
      return ConversionResult::SourceIllegal;
    }
    // This branch applies only to char16_t targets: a value above U+FFFF becomes a pair, U+1F600
    // giving D83D DE00, and both units must fit before either is written.
    if constexpr (sizeof(Unit) == 2) {
      if (c > 0xFFFF) {
        if (target_end - target < 2)
          return ConversionResult::TargetExhausted;
        c -= 0x10000;
        *target++ = static_cast<Unit>(0xD800 + (c >> 10));
        *target++ = static_cast<Unit>(0xDC00 + (c & 0x3FF));
        // The source advances only after the character is written, so every early return leaves it
        // on the failing sequence.
        source += extra + 1;
        continue;
      }
    }
    if (target == target_end)
      return ConversionResult::TargetExhausted;
    *target++ = static_cast<Unit>(c);
    source += extra + 1;
  }
  return ConversionResult::Ok;
}

// Any result other than the two source failures maps to "failed".
[[noreturn]] void RaiseConversionError(ConversionResult result) {
  const wchar_t* text =
      result == ConversionResult::SourceExhausted ? L"partial character in source, but hit end"
      : result == ConversionResult::SourceIllegal ? L"source sequence is illegal/malformed"
                                                  : L"failed";
  Raise(Exception(text));
}

// Runs a core routine over the whole input, sizing the output from the input and doubling it
// whenever the routine runs out of room.
template <typename Out, typename In, typename Core>
Out Convert(const In* begin, const In* end, std::size_t initial_size, Core core) {
  Out out;
  if (begin == end)
    return out;
  out.resize(initial_size);
  std::size_t used = 0;
  for (;;) {
    auto* target = out.data() + used;
    // begin is passed by reference, so after TargetExhausted the next call resumes where the last
    // one stopped, and used keeps what was already written across the resize.
    ConversionResult result = core(begin, end, target, out.data() + out.size());
    used = static_cast<std::size_t>(target - out.data());
    if (result == ConversionResult::Ok)
      break;
    if (result != ConversionResult::TargetExhausted)
      RaiseConversionError(result);
    // The output doubles after each shortfall. ToUtf8 of three three-byte characters starts with 6
    // bytes, stops after two characters, and finishes in 12, trimmed to 9.
    out.resize(out.size() * 2);
  }
  out.resize(used);
  return out;
}

// Converts what it can and puts U+FFFD in place of each unit that cannot be converted.
template <typename Out, typename In, typename Core, typename Replace>
Out ConvertLeniently(const In* begin, const In* end, std::size_t initial_size, Core core,
                     Replace replace) {
  Out out;
  if (begin == end)
    return out;
  out.resize(initial_size + 4);
  std::size_t used = 0;
  while (begin != end) {
    auto* target = out.data() + used;
    ConversionResult result = core(begin, end, target, out.data() + out.size());
    used = static_cast<std::size_t>(target - out.data());
    if (result == ConversionResult::Ok)
      break;
    if (result == ConversionResult::TargetExhausted) {
      out.resize(out.size() * 2);
      continue;
    }
    // On a source failure the core has left begin on the bad character. The output is cut to what
    // was written, U+FFFD is appended, and room is made again for the rest at two units each plus
    // four.
    out.resize(used);
    replace(out);
    used = out.size();
    out.resize(used + static_cast<std::size_t>(end - begin) * 2 + 4);
    // Only one input unit is skipped per replacement. A truncated UTF-8 tail E2 82 therefore
    // yields two U+FFFD: E2 fails as exhausted, then 82 fails as an illegal lead.
    ++begin;
  }
  out.resize(used);
  return out;
}

void AppendReplacementUtf8(std::string& out) {
  out += "\xEF\xBF\xBD";
}
void AppendReplacementWide(std::wstring& out) {
  out += static_cast<wchar_t>(kReplacement);
}

// Windows-1252 for the characters 0x80 to 0x9F; the slots it leaves undefined map to the
// C1 control of the same number, as Windows does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char ToCp1252(wchar_t c) {
  const auto code = static_cast<std::uint32_t>(c);
  // ASCII and U+00A0 to U+00FF keep their byte value. Other characters are looked up in the table,
  // where entry i becomes byte 0x80 + i, and anything not found becomes '?'.
  if (code < 0x80 || (code >= 0xA0 && code <= 0xFF))
    return static_cast<char>(code);
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == code)
      return static_cast<char>(0x80 + i);
  }
  return '?';
}

}  // namespace

ConversionResult Utf16ToUtf8(const wchar_t*& source, const wchar_t* source_end, char*& target,
                             char* target_end) {
  return WideToUtf8(source, source_end, target, target_end);
}

ConversionResult Utf16ToUtf8(const char16_t*& source, const char16_t* source_end, char*& target,
                             char* target_end) {
  return WideToUtf8(source, source_end, target, target_end);
}

ConversionResult Utf8ToUtf16(const char*& source, const char* source_end, wchar_t*& target,
                             wchar_t* target_end) {
  return Utf8ToWide(source, source_end, target, target_end);
}

ConversionResult Utf8ToUtf16(const char*& source, const char* source_end, char16_t*& target,
                             char16_t* target_end) {
  return Utf8ToWide(source, source_end, target, target_end);
}

bool IsLegalUtf8Sequence(const unsigned char* bytes, int length) {
  if (length < 1 || length > 4)
    return false;
  const unsigned char lead = bytes[0];
  // Leads C0 and C1 could only start overlong two-byte forms, and leads above F4 would exceed
  // U+10FFFF.
  if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4)
    return false;
  if (length == 1)
    return lead < 0x80;
  // The lead's own length must match the length asked for, so E2 checked with a length of 2 is
  // false.
  if (TrailingBytes(lead) != length - 1)
    return false;
  for (int i = 1; i < length; ++i) {
    if (bytes[i] < 0x80 || bytes[i] > 0xBF)
      return false;
  }
  const unsigned char second = bytes[1];
  // For four leads the second byte is narrowed further: E0 and F0 forbid overlong forms, ED
  // forbids the surrogates U+D800 to U+DFFF, and F4 stops at U+10FFFF.
  switch (lead) {
    case 0xE0:
      return second >= 0xA0;
    case 0xED:
      return second <= 0x9F;
    case 0xF0:
      return second >= 0x90;
    case 0xF4:
      return second <= 0x8F;
    default:
      return true;
  }
}

std::string ToUtf8(std::wstring_view text) {
  return Convert<std::string>(text.data(), text.data() + text.size(), text.size() * 2,
                              [](const wchar_t*& s, const wchar_t* se, char*& t, char* te) {
                                return Utf16ToUtf8(s, se, t, te);
                              });
}

std::wstring FromUtf8(std::string_view bytes) {
  return Convert<std::wstring>(bytes.data(), bytes.data() + bytes.size(), bytes.size(),
                               [](const char*& s, const char* se, wchar_t*& t, wchar_t* te) {
                                 return Utf8ToUtf16(s, se, t, te);
                               });
}

std::u16string ToUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<std::uint32_t>(text[i]);
    // A pair already present in the wide text is checked and copied as is, so UTF-16 held in a
    // std::wstring passes through unchanged.
    if (IsHighSurrogate(c)) {
      if (i + 1 == text.size())
        RaiseConversionError(ConversionResult::SourceExhausted);
      if (!IsLowSurrogate(static_cast<std::uint32_t>(text[i + 1]))) {
        RaiseConversionError(ConversionResult::SourceIllegal);
      }
      out += static_cast<char16_t>(c);
      out += static_cast<char16_t>(text[++i]);
    } else if (IsLowSurrogate(c) || c > 0x10FFFF) {
      RaiseConversionError(ConversionResult::SourceIllegal);
    } else if (c > 0xFFFF) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::wstring FromUtf16(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t c = text[i];
    if (IsHighSurrogate(c)) {
      if (i + 1 == text.size())
        RaiseConversionError(ConversionResult::SourceExhausted);
      const std::uint32_t low = text[i + 1];
      if (!IsLowSurrogate(low))
        RaiseConversionError(ConversionResult::SourceIllegal);
      out += static_cast<wchar_t>(((c - 0xD800) << 10) + (low - 0xDC00) + 0x10000);
      ++i;
    } else if (IsLowSurrogate(c)) {
      RaiseConversionError(ConversionResult::SourceIllegal);
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

std::string ToUtf16Le(std::wstring_view text) {
  const std::u16string units = ToUtf16(text);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t unit : units) {
    // Low byte first: U+00E9 gives the bytes E9 00.
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

std::wstring FromUtf16Le(std::string_view bytes) {
  // An odd byte count is refused before anything is converted.
  if (bytes.size() % 2 != 0)
    RaiseConversionError(ConversionResult::SourceExhausted);
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return FromUtf16(units);
}

std::wstring FromUtf16LeLenient(std::string_view bytes) {
  std::wstring text;
  text.reserve(bytes.size() / 2);
  auto unit = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                      (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t c = unit(i);
    // A pair is joined only when the next unit is a low surrogate. A lone high or low surrogate
    // becomes one U+FFFD, and the following unit is read on its own.
    if (IsHighSurrogate(c) && i + 1 < units && IsLowSurrogate(unit(i + 1))) {
      text += static_cast<wchar_t>(((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00) + 0x10000);
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      text += L'\uFFFD';
    } else {
      text += static_cast<wchar_t>(c);
    }
  }
  // The odd last byte, which the loop never reads, adds one U+FFFD at the end.
  if (bytes.size() % 2 != 0)
    text += L'\uFFFD';
  return text;
}

std::size_t Utf16Length(std::wstring_view text) {
  std::size_t units = 0;
  for (wchar_t c : text)
    units += static_cast<std::uint32_t>(c) > 0xFFFF ? 2 : 1;
  return units;
}

std::string ToUtf8Lenient(std::wstring_view text) {
  return ConvertLeniently<std::string>(
      text.data(), text.data() + text.size(), text.size() * 2,
      [](const wchar_t*& s, const wchar_t* se, char*& t, char* te) {
        return Utf16ToUtf8(s, se, t, te);
      },
      AppendReplacementUtf8);
}

std::wstring FromUtf8Lenient(std::string_view bytes) {
  return ConvertLeniently<std::wstring>(
      bytes.data(), bytes.data() + bytes.size(), bytes.size(),
      [](const char*& s, const char* se, wchar_t*& t, wchar_t* te) {
        return Utf8ToUtf16(s, se, t, te);
      },
      AppendReplacementWide);
}

std::string ToMultiByte(std::wstring_view text, unsigned int code_page) {
  // Empty text returns before the code page is examined, so even an unknown code page gives an
  // empty string.
  if (text.empty())
    return {};
  switch (code_page) {
    case CP_UTF8:
      return ToUtf8Lenient(text);
    case CP_ACP: {
      std::string out;
      out.reserve(text.size());
      for (wchar_t c : text)
        out += ToCp1252(c);
      return out;
    }
    default:
      Raise(WindowsError(Platform::ERROR_INVALID_PARAMETER, L"WideCharToMultiByte (measure)"));
  }
}

std::filesystem::path ToPath(std::wstring_view text) {
  // Strict: a lone surrogate or a value above U+10FFFF in the name raises instead of making a
  // path.
  return std::filesystem::path(ToUtf8(text));
}

std::wstring FromPath(const std::filesystem::path& path) {
  return FromUtf8(path.native());
}

std::wstring FromPathLenient(const std::filesystem::path& path) {
  return FromUtf8Lenient(path.native());
}

std::ostream& operator<<(std::ostream& stream, const wchar_t* text) {
  // A null pointer writes nothing.
  return stream << ToUtf8Lenient(text == nullptr ? std::wstring_view() : std::wstring_view(text));
}

}  // namespace Quillbeacon
