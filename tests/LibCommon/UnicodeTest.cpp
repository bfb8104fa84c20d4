/*
 * Tests conversion between wide text, UTF-8, UTF-16 and UTF-16LE bytes, code pages and filesystem
 * paths. Strict conversions raise an Exception with one of two messages: kPartial when input ends
 * inside a character, and kIllegal for malformed input. The lenient forms put U+FFFD where the
 * strict ones would raise. Utf16ToUtf8 and Utf8ToUtf16 take pointer pairs that they advance, and
 * stop with TargetExhausted before a character that does not fit.
 */
#include "LibCommon/Unicode.h"

#include <gtest/gtest.h>

#include <sstream>

#include "LibCommon/Exceptions.h"

namespace Quillbeacon {
namespace {

constexpr const char* kPartial = "partial character in source, but hit end";
constexpr const char* kIllegal = "source sequence is illegal/malformed";

// Returns the text of the Exception the conversion raised, or "no error" if it succeeded.
std::string ErrorOf(auto&& convert) {
  try {
    convert();
  } catch (const Exception& error) {
    return error.what();
  }
  return "no error";
}

TEST(Unicode, RoundTripsThroughUtf8) {
  struct Case {
    std::wstring wide;
    std::string utf8;
  };
  const Case cases[] = {
      {L"", ""},
      {L"plain ASCII", "plain ASCII"},
      {L"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
      {L"\U0001F600 and \U0010FFFF", "\xf0\x9f\x98\x80 and \xf4\x8f\xbf\xbf"},
      {std::wstring(L"nul\0inside", 10), std::string("nul\0inside", 10)},
      {std::wstring(1000, L'\u20ac'),
       [] {
         std::string s;
         for (int i = 0; i < 1000; ++i)
           s += "\xe2\x82\xac";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUtf8(c.wide), c.utf8);
    // Each case must convert both ways to exactly its paired form.
    EXPECT_EQ(FromUtf8(c.utf8), c.wide);
  }
}

TEST(Unicode, SurrogatePairsInWideTextFormOneCharacter) {
  // Two wide units holding a surrogate pair are joined into one four-byte character rather than
  // encoded one by one.
  const std::wstring pair = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
  EXPECT_EQ(ToUtf8(pair), "\xf0\x9f\x98\x80");
}

TEST(Unicode, IllFormedWideTextRaises) {
  const struct {
    std::wstring text;
    const char* error;
  } cases[] = {
      {{L'a', static_cast<wchar_t>(0xD83D)}, kPartial},
      {{static_cast<wchar_t>(0xDE00), L'a'}, kIllegal},
      {{static_cast<wchar_t>(0xD83D), L'a'}, kIllegal},
      {{static_cast<wchar_t>(0x110000)}, kIllegal},
  };
  for (const auto& c : cases) {
    // A high surrogate at the end is partial. A low surrogate with nothing before it, or a high
    // surrogate followed by a non-surrogate, is illegal, and 0x110000 lies past the last code
    // point. ToUtf8 and ToUtf16 must give the same error for each case.
    EXPECT_EQ(ErrorOf([&] { ToUtf8(c.text); }), c.error);
    EXPECT_EQ(ErrorOf([&] { ToUtf16(c.text); }), c.error);
  }
}

TEST(Unicode, IllFormedUtf8Raises) {
  const struct {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"ab\xe2\x82", kPartial},            // ends inside a character
      {"\xf5", kPartial},                  // a lead byte whose sequence runs past the end
      {"\xc0\x80", kIllegal},              // overlong
      {"\xed\xa0\x80", kIllegal},          // an encoded surrogate
      {"\xf5\x80\x80\x80", kIllegal},      // beyond U+10FFFF
      {"\xf4\x90\x80\x80", kIllegal},      // beyond U+10FFFF
      {"\xe0\x80\xaf", kIllegal},          // overlong three-byte form
      {"\x80", kIllegal},                  // a lone continuation byte
      {"\xc3\x28", kIllegal},              // a lead byte without its continuation
      {"\xf8\x88\x80\x80\x80", kIllegal},  // five-byte form
  };
  for (const auto& c : cases) {
    // PrintToString shows the bytes escaped in the failure message.
    EXPECT_EQ(ErrorOf([&] { FromUtf8(c.bytes); }), c.error) << testing::PrintToString(c.bytes);
  }
}

TEST(Unicode, ConversionFailuresAreLoggedRaises) {
  // The raise helper logs them like every other raise; see ExceptionsTest for the line.
  EXPECT_THROW(FromUtf8("\xff"), Exception);
}

TEST(Unicode, IsLegalUtf8SequenceFollowsTheWellFormednessTable) {
  const struct {
    std::string bytes;
    bool legal;
  } cases[] = {
      {"a", true},
      {"\x7f", true},
      {"\xc2\x80", true},
      {"\xc1\xbf", false},
      {"\xe0\xa0\x80", true},
      {"\xe0\x9f\xbf", false},
      {"\xed\x9f\xbf", true},
      {"\xed\xa0\x80", false},
      {"\xf0\x90\x80\x80", true},
      {"\xf0\x8f\xbf\xbf", false},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xf4\x90\x80\x80", false},
      {"\xc2\xc0", false},
  };
  for (const auto& c : cases) {
    // Each case is one whole sequence of its given length. Pairs of cases sit just inside and just
    // outside each limited range of the second byte, and the last case has a lead byte followed by
    // a byte that is not a continuation.
    EXPECT_EQ(IsLegalUtf8Sequence(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                  static_cast<int>(c.bytes.size())),
              c.legal)
        << testing::PrintToString(c.bytes);
  }
}

TEST(Unicode, CoreRoutinesStopBeforeACharacterThatDoesNotFit) {
  const std::wstring text = L"a\u20ac";
  const wchar_t* source = text.data();
  char buffer[3];
  char* target = buffer;
  // The buffer has 3 bytes. 'a' takes one, leaving two, too few for the three-byte euro sign, so
  // conversion stops after 'a'.
  EXPECT_EQ(Utf16ToUtf8(source, text.data() + text.size(), target, buffer + 3),
            ConversionResult::TargetExhausted);
  // Both pointers have advanced past what was converted and no further.
  EXPECT_EQ(source, text.data() + 1);
  EXPECT_EQ(target, buffer + 1);

  const std::string bytes = "\xf0\x9f\x98\x80";
  const char* in = bytes.data();
  char16_t units[1];
  char16_t* out = units;
  // The four-byte character needs two UTF-16 units, but only one slot exists, so nothing is
  // consumed.
  EXPECT_EQ(Utf8ToUtf16(in, bytes.data() + bytes.size(), out, units + 1),
            ConversionResult::TargetExhausted);
  EXPECT_EQ(in, bytes.data());
}

TEST(Unicode, Utf16LeCarriesNonBmpCharactersAsPairs) {
  const std::wstring text = L"A\u00e9\U0001F600";
  const std::string bytes = ToUtf16Le(text);
  // Each unit takes two bytes, low byte first, and the non-BMP character becomes a surrogate pair
  // of four bytes.
  EXPECT_EQ(bytes, std::string("A\0\xe9\0\x3d\xd8\x00\xde", 8));
  EXPECT_EQ(FromUtf16Le(bytes), text);
  // Counts UTF-16 units: 1 + 1 + 2 = 4.
  EXPECT_EQ(Utf16Length(text), 4u);
  // Three bytes leave half a unit at the end, which is partial; a lone low surrogate is illegal.
  EXPECT_EQ(ErrorOf([] { FromUtf16Le(std::string("A\0B", 3)); }), kPartial);
  EXPECT_EQ(ErrorOf([] { FromUtf16Le(std::string("\x00\xdc", 2)); }), kIllegal);
}

TEST(Unicode, LenientConversionsReplaceWhatCannotBeConverted) {
  // Each unpaired surrogate, at the end or not, becomes one replacement character, and its
  // neighbours are kept.
  EXPECT_EQ(ToUtf8Lenient(std::wstring{L'a', static_cast<wchar_t>(0xDC00), L'b'}),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(ToUtf8Lenient(std::wstring{L'a', static_cast<wchar_t>(0xD800)}), "a\xef\xbf\xbd");
  EXPECT_EQ(FromUtf8Lenient("a\xff\xc3\xa9"), L"a\uFFFD\u00e9");
  // A cut-off sequence gives one replacement per byte: two bytes, two replacements.
  EXPECT_EQ(FromUtf8Lenient("\xe2\x82"), L"\uFFFD\uFFFD");
  // The nine bytes hold A, a valid pair, a lone low surrogate and one final odd byte; the last two
  // each give a replacement.
  EXPECT_EQ(FromUtf16LeLenient(std::string("A\0\x3d\xd8\x00\xde\x00\xdc"
                                           "B",
                                           9)),
            L"A\U0001F600\uFFFD\uFFFD");
}

TEST(Unicode, ToMultiByteUsesWindows1252ForTheAnsiCodePage) {
  EXPECT_EQ(ToMultiByte(L"", CP_ACP), "");
  // With CP_ACP each character maps to a Windows-1252 byte, and a character that code page lacks
  // becomes '?'.
  EXPECT_EQ(ToMultiByte(L"Caf\u00e9 \u20ac\u2122 \u4e2d", CP_ACP), "Caf\xe9 \x80\x99 ?");
  EXPECT_EQ(ToMultiByte(L"\u00e9", CP_UTF8), "\xc3\xa9");
  try {
    // A code page the conversion rejects fails in the measuring call and is raised as a
    // WindowsError with ERROR_INVALID_PARAMETER.
    ToMultiByte(L"x", 12345);
    FAIL() << "no error";
  } catch (const WindowsError& error) {
    EXPECT_STREQ(error.what(), "WideCharToMultiByte (measure)");
    EXPECT_EQ(error.code(), static_cast<int>(Platform::ERROR_INVALID_PARAMETER));
  }
}

TEST(Unicode, PathsHoldUtf8) {
  struct Case {
    const wchar_t* wide;
    const char* bytes;
  };
  const Case cases[] = {
      {L"/tmp/caf\u00e9", "/tmp/caf\xc3\xa9"},
      {L"/home/J\u00f3zef/\u5199\u771f.jpg", "/home/J\xc3\xb3zef/\xe5\x86\x99\xe7\x9c\x9f.jpg"},
      {L"/tmp/\U0001F4F7 two words.jpg", "/tmp/\xf0\x9f\x93\xb7 two words.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // native() holds the path's UTF-8 bytes, and both readers give back the wide text.
    EXPECT_EQ(ToPath(c.wide).native(), c.bytes);
    EXPECT_EQ(FromPath(c.bytes), c.wide);
    EXPECT_EQ(FromPathLenient(c.bytes), c.wide);
  }
  // A name that is not UTF-8 has no wide form: refused, or marked where only a reader sees it.
  EXPECT_THROW(FromPath("/tmp/caf\xe9.jpg"), Exception);
  EXPECT_EQ(FromPathLenient("/tmp/caf\xe9.jpg"), L"/tmp/caf\ufffd.jpg");
  // A lone surrogate has no UTF-8 form, so building a path from it raises.
  EXPECT_THROW(ToPath(std::wstring(L"/tmp/") + static_cast<wchar_t>(0xD800)), Exception);
}

TEST(Unicode, WideTextGoesToNarrowStreamsAsUtf8) {
  std::ostringstream stream;
  // Wide text streamed into a narrow stream is written as UTF-8.
  stream << L"caf\u00e9";
  EXPECT_EQ(stream.str(), "caf\xc3\xa9");
}

}  // namespace
}  // namespace Quillbeacon
