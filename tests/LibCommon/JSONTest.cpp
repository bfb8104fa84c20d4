/*
 * Tests the JSON model: objects, arrays and scalar values, written compactly by ToString and read
 * back by Parse from UTF-8 bytes, wide strings or wide streams. Parse accepts only an object at
 * the top level. On failure it logs one "json::Parse error" line at level 1 and rethrows a
 * ParseException. The reader and the writer both refuse nesting deeper than kMaxNesting, which the
 * writer's message gives as 512. Indexing depends on constness: const reads throw on missing
 * members, wrong kinds or bad indices, while non-const reads create or replace values, and that is
 * how nested writes build structure.
 */
#include "LibCommon/JSON.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "Helpers/LogCapture.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon::json {
namespace {

using ::testing::ElementsAre;

// Runs the action and returns the text of the json::Exception it throws, or "no error" if it
// returns normally; other exception types pass through.
std::string ErrorOf(auto&& action) {
  try {
    action();
  } catch (const json::Exception& error) {
    return error.what();
  }
  return "no error";
}

TEST(JsonText, IsCompactAndKeepsMemberOrder) {
  Object bundle;
  // Members keep the order they were inserted in, not sorted order.
  bundle[L"bundle_guid"] = L"b-1";
  bundle[L"plugin"] = L"DragDrop";
  Array photos;
  Object photo;
  photo[L"photo_guid"] = L"p-1";
  photo[L"url"] = L"file:///home/ann/caf\u00e9.jpg";
  photos.Insert(photo);
  bundle[L"photos"] = photos;
  bundle[L"count"] = 1;
  bundle[L"ok"] = true;
  // nullptr stores a null value.
  bundle[L"none"] = nullptr;
  EXPECT_EQ(ToString(bundle),
            L"{\"bundle_guid\":\"b-1\",\"plugin\":\"DragDrop\",\"photos\":[{\"photo_guid\":\"p-1\","
            L"\"url\":\"file:///home/ann/caf\u00e9.jpg\"}],\"count\":1,\"ok\":true,\"none\":null}");
  EXPECT_THAT(bundle.Names(),
              ElementsAre(L"bundle_guid", L"plugin", L"photos", L"count", L"ok", L"none"));
}

TEST(JsonText, EscapesWhatJsonAndScriptsNeed) {
  Object object;
  // The NUL is appended separately because a wide literal would end there.
  object[L"s"] = std::wstring(L"q\" b\\ /\b\f\n\r\t\x01\x1f \u2028\u2029 \u00e9\U0001F600") +
                 std::wstring(1, L'\0');
  const std::wstring text = ToString(object);
  EXPECT_EQ(text,
            L"{\"s\":\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0001\\u001f \\u2028\\u2029 \u00e9\U0001F600"
            L"\\u0000\"}");
  // No raw line break survives, so the written text always fits on one line.
  EXPECT_EQ(text.find_first_of(L"\r\n"), std::wstring::npos);
  // Parsing the escaped text restores the exact string, including the NUL.
  EXPECT_EQ(Parse(text), object);
}

TEST(JsonText, WritesNumbersAsDoubles) {
  const struct {
    double number;
    const wchar_t* text;
  } cases[] = {
      {5, L"5"},       {-3, L"-3"}, {0.5, L"0.5"}, {1e21, L"1e+21"}, {4294967296.0, L"4294967296"},
      {0.25, L"0.25"},
  };
  for (const auto& c : cases) {
    Array array;
    array.Insert(c.number);
    // Whole numbers print without a fraction, 1e21 uses exponent form, and 2^32 prints in full.
    EXPECT_EQ(ToString(array), L"[" + std::wstring(c.text) + L"]");
  }
  Array not_finite;
  not_finite.Insert(std::numeric_limits<double>::infinity());
  not_finite.Insert(std::numeric_limits<double>::quiet_NaN());
  // Infinity and NaN have no JSON form and are written as null.
  EXPECT_EQ(ToString(not_finite), L"[null,null]");
}

TEST(JsonText, WritesALoneString) {
  // A bare String is written as a quoted, escaped string on its own.
  EXPECT_EQ(ToString(String(L"0.73.886 ")), L"\"0.73.886 \"");
  EXPECT_EQ(ToString(String(L"a\"b")), L"\"a\\\"b\"");
}

TEST(JsonParse, ReadsOneObjectWithNumbersAsDoubles) {
  const Object object = Parse(std::string(
      R"({"n": 12, "big": 9007199254740993, "f": 1.5, "s": "caf\u00e9", "a": [1, "x"], "o": {}})"));
  EXPECT_EQ(object[L"n"].AsNumber(), 12.0);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it rounds to 2^53.
  EXPECT_EQ(object[L"big"].AsNumber(), 9007199254740992.0);  // precision of a double
  EXPECT_EQ(object[L"s"].AsString(), L"caf\u00e9");
  EXPECT_EQ(object[L"a"][1].AsString(), L"x");
  EXPECT_EQ(object[L"a"].AsArray().Size(), 2u);
  EXPECT_TRUE(object[L"o"].AsObject().Empty());
  // When written back, numbers take their double form and members keep the input's order.
  EXPECT_EQ(ToString(object),
            L"{\"n\":12,\"big\":9007199254740992,\"f\":1.5,\"s\":\"caf\u00e9\",\"a\":[1,\"x\"],"
            L"\"o\":{}}");
}

TEST(JsonParse, AllThreeInputsAgree) {
  const std::wstring wide = L"{\"name\":\"\u00e9\U0001F600\"}";
  std::wistringstream stream(wide);
  const Object from_stream = Parse(stream);
  // The same text read from a stream, from a wide string and from UTF-8 bytes gives equal objects.
  EXPECT_EQ(from_stream, Parse(wide));
  EXPECT_EQ(from_stream, Parse(std::string("{\"name\":\"\xc3\xa9\xf0\x9f\x98\x80\"}")));
}

TEST(JsonParse, FailuresAreLoggedAndRethrown) {
  const char* bad_texts[] = {"",         "{",           "{\"a\":}",           "[1,2]",
                             "\"text\"", "{} trailing", "{\"a\":\"\\ud800\"}"};
  // The cases are: empty input, an unclosed object, a missing value, a top-level array, a
  // top-level string, text trailing the object, and a lone surrogate escape.
  for (const char* bad : bad_texts) {
    // A fresh capture for each case, so each failed parse must log exactly one line.
    Testing::LogCapture log;
    EXPECT_THROW(Parse(std::string(bad)), ParseException) << bad;
    EXPECT_THAT(log.Messages(), ElementsAre("json::Parse error")) << bad;
    EXPECT_THAT(log.Levels(), ElementsAre(1));
  }
}

TEST(JsonParse, IllFormedUtf8IsAConversionErrorNotAParseError) {
  Testing::LogCapture log;
  // The bytes fail conversion to wide text before parsing starts, so the error is the conversion's
  // Exception and the parse log line never appears.
  EXPECT_THROW(Parse(std::string("{\"a\":\"\xff\"}")), Quillbeacon::Exception);
  EXPECT_FALSE(log.Contains("json::Parse error"));
}

// An object holding arrays, `levels` deep in all.
std::string NestedText(std::size_t levels) {
  // levels must be at least 1, because levels - 1 wraps at zero. For 3 levels the result is
  // {"a":[[]]}: the object plus two arrays.
  return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// An object holding objects, `levels` deep in all.
Object Nested(std::size_t levels) {
  // For 3 levels the expected text {"a":{"a":{}}} shows what the assignments do. Assigning an
  // Element moves inner down one level, while assigning an Object sets the value there. The loop
  // runs levels - 2 times.
  Object object;
  Element inner = object[L"a"];
  for (std::size_t level = 2; level < levels; ++level)
    inner = inner[L"a"];
  inner = Object();
  return object;
}

TEST(JsonNesting, ParseAcceptsUpToTheBound) {
  // Exactly kMaxNesting levels is still accepted.
  const Object object = Parse(NestedText(kMaxNesting));
  EXPECT_EQ(object[L"a"].kind(), Kind::Array);
  // Brackets inside strings are text, not nesting.
  EXPECT_NO_THROW(Parse("{\"a\":\"" + std::string(2 * kMaxNesting, '[') + "\\\"{\"}"));
}

TEST(JsonNesting, ParseRefusesDeeperTextsAsParseErrors) {
  // Just past the bound, and deep enough to overflow the stack of a recursive reader.
  for (const std::size_t levels : {kMaxNesting + 1, std::size_t{300'000}}) {
    Testing::LogCapture log;
    EXPECT_THROW(Parse(NestedText(levels)), ParseException) << levels;
    EXPECT_TRUE(log.Contains("json::Parse error"));
  }
  // The stream reader applies the same bound.
  std::wistringstream stream(FromUtf8(NestedText(kMaxNesting + 1)));
  EXPECT_THROW(Parse(stream), ParseException);
}

TEST(JsonNesting, AnEscapedQuotationMarkDoesNotHideTheDepthThatFollows) {
  // Were the escaped mark to end the string, the next mark would open one that swallows the
  // brackets, and a deep enough text would reach the recursive code unbounded.
  for (const std::string string : {"\\\"", "a\\\"b", "\\\\\\\"\\\\"}) {
    // The object plus kMaxNesting arrays is one level past the bound. The third string is an
    // escaped backslash, an escaped quotation mark and another escaped backslash.
    const std::string text = "{\"s\":\"" + string + "\",\"a\":" + std::string(kMaxNesting, '[') +
                             std::string(kMaxNesting, ']') + "}";
    EXPECT_THROW(Parse(text), ParseException) << string;
  }
}

TEST(JsonNesting, WriteAcceptsUpToTheBoundAndRefusesDeeper) {
  EXPECT_EQ(ToString(Nested(3)), L"{\"a\":{\"a\":{}}}");
  // Each outer level writes {"a": and }, six characters, and the innermost level writes {}. So L
  // levels take 6(L - 1) + 2 = 6L - 4 characters; for 3 levels that is the 14 characters checked
  // above.
  EXPECT_EQ(ToString(Nested(kMaxNesting)).size(), 6 * kMaxNesting - 4);
  for (const std::size_t levels : {kMaxNesting + 1, std::size_t{20'000}}) {
    const Object deep = Nested(levels);
    EXPECT_EQ(ErrorOf([&] { ToString(deep); }), "JSON nested deeper than 512 levels") << levels;
  }
  Array array;
  // The array adds one level on top of Nested(kMaxNesting), making kMaxNesting + 1.
  array.Insert(Nested(kMaxNesting));
  EXPECT_THROW(ToString(array), json::Exception);
}

TEST(JsonAccess, ConstReadsAreChecked) {
  const Object object =
      Parse(std::wstring(L"{\"s\":\"x\",\"n\":1,\"a\":[true],\"o\":{\"k\":null}}"));
  // Reading through a const object never creates members.
  EXPECT_EQ(ErrorOf([&] { object[L"missing"]; }), "Object member not found: missing");
  // The missing name appears in the message converted to UTF-8.
  EXPECT_EQ(ErrorOf([&] { object[L"o"][L"caf\u00e9"]; }), "Object member not found: caf\xc3\xa9");
  EXPECT_EQ(ErrorOf([&] { object[L"s"].AsNumber(); }), "Bad cast");
  EXPECT_EQ(ErrorOf([&] { object[L"n"].AsString(); }), "Bad cast");
  EXPECT_EQ(ErrorOf([&] { object[L"a"].AsObject(); }), "Bad cast");
  EXPECT_EQ(ErrorOf([&] { object[L"o"].AsArray(); }), "Bad cast");
  // Indexing a string by name is a kind mismatch, not a missing member.
  EXPECT_EQ(ErrorOf([&] { object[L"s"][L"k"]; }), "Bad cast");
  EXPECT_EQ(ErrorOf([&] { object[L"a"][1]; }), "Array index out of range");
  EXPECT_TRUE(object[L"a"][0].AsBoolean());
  EXPECT_TRUE(object[L"o"][L"k"].IsNull());
  EXPECT_TRUE(object.Has(L"s"));
  // Member names are case-sensitive.
  EXPECT_FALSE(object.Has(L"S"));
}

TEST(JsonAccess, NonConstReadsTurnMissingOrMistypedValuesIntoEmptyOnes) {
  Object object = Parse(std::wstring(L"{\"n\":1,\"s\":\"x\"}"));
  EXPECT_EQ(object[L"missing"].AsString(), L"");
  // Reading a value as another kind through a non-const object replaces it in place with that
  // kind's empty value.
  EXPECT_EQ(object[L"n"].AsString(), L"");  // the number is replaced
  EXPECT_EQ(object[L"s"].AsNumber(), 0.0);
  EXPECT_FALSE(object[L"b"].AsBoolean());
  EXPECT_TRUE(object[L"photos"].AsArray().Empty());
  // Replaced members keep their place; new members are appended in the order they were first read.
  EXPECT_EQ(ToString(object), L"{\"n\":\"\",\"s\":0,\"missing\":\"\",\"b\":false,\"photos\":[]}");
}

TEST(JsonAccess, NestedWritesBuildTheStructure) {
  Object object;
  // Each missing level is created as an object on the way down.
  object[L"user"][L"address_book"][L"uri"] = L"https://example.test/ab";
  // Writing past the end of a new array fills the gap with nulls.
  object[L"list"][2] = 7;
  object[L"user"][L"name"] = L"Ann";
  EXPECT_EQ(ToString(object),
            L"{\"user\":{\"address_book\":{\"uri\":\"https://example.test/ab\"},\"name\":\"Ann\"},"
            L"\"list\":[null,null,7]}");
  object.Erase(L"list");
  EXPECT_EQ(object.Size(), 1u);
}

TEST(JsonAccess, CopiesAreIndependent) {
  Object original;
  original[L"a"] = 1;
  // Changing the copy leaves the original unchanged.
  Object copy = original;
  copy[L"a"] = 2;
  EXPECT_EQ(original[L"a"].AsNumber(), 1.0);
  // A ConstElement reads the value without creating or changing anything.
  const ConstElement view = copy[L"a"];
  EXPECT_EQ(view.AsValue(), Value(2));
}

}  // namespace
}  // namespace Quillbeacon::json
