/*
 * Tests the exception types, the wide-stream form "'text' (code:message)" they are written in, the
 * Raise helper that logs and then throws, and the message lookup behind the text after the colon.
 * While a FakeMessageTables object lives, the platform's message tables are swapped for fixed
 * texts, and each lookup is recorded. Tests can then control what GetErrorMessage returns and
 * check which tables it asked, in what order. Tests without the fake see the real tables.
 * LogCapture collects what Raise logs, so tests can check the single line each raise produces.
 */
#include "LibCommon/Exceptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "Helpers/LogCapture.h"
#include "LibCommon/DebugLog.h"

namespace Quillbeacon {
namespace {

using Platform::DWORD;
using Platform::MessageTable;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Streams the exception through its wide operator<< and returns the result, so a test can compare
// the whole written form in one check.
std::wstring Form(const Exception& exception) {
  std::wostringstream stream;
  stream << exception;
  return stream.str();
}

// Replaces the message tables for the lifetime of the object and records every lookup.
class FakeMessageTables {
 public:
  // One recorded request; the defaulted equality lets ElementsAre compare whole lists of lookups.
  struct Lookup {
    MessageTable table;
    DWORD id;
    bool operator==(const Lookup&) const = default;
  };

  // texts_ and lookups_ are declared before in_place_, so they exist before the lambda is
  // installed. in_place_ is destroyed first, so the tables are restored while both still exist. A
  // missed lookup is still recorded and returns nullopt, which the code under test treats as the
  // table not knowing the code.
  explicit FakeMessageTables(std::map<std::pair<MessageTable, DWORD>, std::wstring> texts)
      : texts_(std::move(texts)), in_place_([this](MessageTable table, DWORD id) {
          lookups_.push_back({table, id});
          auto found = texts_.find({table, id});
          return found == texts_.end() ? std::nullopt : std::optional<std::wstring>(found->second);
        }) {}

  const std::vector<Lookup>& lookups() const { return lookups_; }

 private:
  std::map<std::pair<MessageTable, DWORD>, std::wstring> texts_;
  std::vector<Lookup> lookups_;
  Platform::ScopedMessageTables in_place_;
};

TEST(ExceptionForm, WritesTextAndCode) {
  FakeMessageTables tables({{{MessageTable::System, 5}, L"Denied.\r\n"},
                            {{MessageTable::System, 0x80070005}, L"Denied (COM).\r\n"}});
  // A plain Exception has code 0 and no message part after it.
  EXPECT_EQ(Form(Exception(L"x")), L"'x' (0)");
  // Code 5 is found in the System table, and its trailing "\r\n" is trimmed before the text is
  // written after the colon.
  EXPECT_EQ(Form(WindowsError(5, L"CreateEvent")), L"'CreateEvent' (5:Denied.)");
  // 0x80070005 does not fit a signed 32-bit int, so it is cast; written as unsigned it is
  // 2147942405.
  EXPECT_EQ(Form(WindowsError(static_cast<std::int32_t>(0x80070005), L"CoCreateInstance")),
            L"'CoCreateInstance' (2147942405:Denied (COM).)");
  // The code is written as an unsigned 32-bit number, so -5 shows as 2^32 - 5 = 4294967291. The
  // fallback text for a code no table knows keeps the signed value.
  EXPECT_EQ(Form(WindowsError(-5, L"y")), L"'y' (4294967291:Error #-5)");
  // The extra fields of these are not written.
  EXPECT_EQ(Form(ServiceError(503, L"busy")), L"'busy' (0)");
  EXPECT_EQ(Form(GdiplusError(7, L"DrawImage")), L"'DrawImage' (0)");
  EXPECT_EQ(Form(PhotoTooBigError(30'000'000)), L"'Photo too big.' (0)");
}

TEST(ExceptionForm, NonAsciiTextSurvivesTheUtf8RoundTrip) {
  EXPECT_EQ(Form(Exception(L"Couldn't open 'caf\u00e9'")), L"'Couldn't open 'caf\u00e9'' (0)");
  // what() gives the text as UTF-8 bytes, and Form turns it back into the same wide text.
  EXPECT_STREQ(Exception(L"caf\u00e9").what(), "caf\xc3\xa9");
}

TEST(ExceptionForm, StandardExceptionsShowOnlyTheirText) {
  std::wostringstream stream;
  // Bound as std::exception, only what() is reachable, so the code and the message part are
  // dropped.
  const std::exception& as_standard = WindowsError(5, L"SetEvent");
  stream << as_standard;
  EXPECT_EQ(stream.str(), L"'SetEvent'");
}

TEST(ExceptionForm, NarrowTextIsTakenAsUtf8) {
  std::wostringstream stream;
  // A narrow string streamed into a wide stream is read as UTF-8; the byte that is not valid UTF-8
  // becomes U+FFFD.
  stream << "caf\xc3\xa9 \xff";
  EXPECT_EQ(stream.str(), L"caf\u00e9 \uFFFD");
}

TEST(Raise, LogsOneLevelOneLineThenThrowsTheSameType) {
  Testing::LogCapture log;
  FakeMessageTables tables({{{MessageTable::System, 6}, L"Bad handle.\r\n"}});
  try {
    // FAIL is reached only if Raise returns instead of throwing.
    Raise(WindowsError(6, L"SetEvent"));
    FAIL() << "did not throw";
  } catch (const Exception& error) {
    // The dynamic type survives even though the catch names the base class.
    EXPECT_NE(dynamic_cast<const WindowsError*>(&error), nullptr);
    EXPECT_EQ(error.code(), 6);
    EXPECT_STREQ(error.what(), "SetEvent");
  }
  // The single line names the type and then carries the same form that Form writes.
  EXPECT_THAT(log.Messages(),
              ElementsAre("Exception raised - WindowsError - 'SetEvent' (6:Bad handle.)"));
  EXPECT_THAT(log.Levels(), ElementsAre(1));
}

TEST(Raise, KeepsTheFieldsOfEachType) {
  Testing::LogCapture log;
  EXPECT_THROW(Raise(Exception(L"a")), Exception);
  try {
    // 21 << 20 is 22020096 bytes, and size() must give it back unchanged.
    Raise(PhotoTooBigError(21 << 20));
  } catch (const PhotoTooBigError& error) {
    EXPECT_EQ(error.size(), 21u << 20);
  }
  try {
    Raise(GdiplusError(2, L"Image::FromFile"));
  } catch (const GdiplusError& error) {
    EXPECT_EQ(error.status(), 2);
  }
  // The log lines carry only the common form, never the size or status fields.
  EXPECT_THAT(log.Messages(),
              ElementsAre("Exception raised - Exception - 'a' (0)",
                          "Exception raised - PhotoTooBigError - 'Photo too big.' (0)",
                          "Exception raised - GdiplusError - 'Image::FromFile' (0)"));
}

TEST(WindowsErrorTest, FromLastErrorTakesTheThreadsLastError) {
  // This is set on the calling thread just before the call, so FromLastError reads exactly this
  // value.
  Platform::SetLastError(Platform::ERROR_SHARING_VIOLATION);
  const WindowsError error = WindowsError::FromLastError(L"Couldn't load library");
  EXPECT_EQ(error.code(), 32);
}

TEST(GetErrorMessage, TrimsTrailingLineBreaksOnly) {
  FakeMessageTables tables({{{MessageTable::System, 1}, L"abc\r\n"},
                            {{MessageTable::System, 2}, L"a\r\nb\r\n"},
                            {{MessageTable::System, 3}, L"\r\n\r\n"}});
  // Only the trailing run of "\r\n" is removed: inner line breaks stay, and a text made only of
  // line breaks becomes empty.
  EXPECT_EQ(GetErrorMessage(1), L"abc");
  EXPECT_EQ(GetErrorMessage(2), L"a\r\nb");
  EXPECT_EQ(GetErrorMessage(3), L"");
}

TEST(GetErrorMessage, LooksWinInetCodesUpInTheirOwnTableFirst) {
  FakeMessageTables tables({{{MessageTable::System, 12002}, L"system text\r\n"}});
  // The WinInet table misses, so the System text is used after a second lookup.
  EXPECT_EQ(GetErrorMessage(12002), L"system text");
  EXPECT_THAT(tables.lookups(),
              ElementsAre(FakeMessageTables::Lookup{MessageTable::WinInet, 12002},
                          FakeMessageTables::Lookup{MessageTable::System, 12002}));
}

TEST(GetErrorMessage, CodesOutsideTheWinInetRangeNeverReachItsTable) {
  FakeMessageTables tables({});
  // 11999 and 12176 lie on either side of the range that holds 12002, and 5 is an ordinary code.
  // The return values are ignored; only the tables asked matter.
  for (int code : {11999, 12176, 5})
    GetErrorMessage(code);
  for (const auto& lookup : tables.lookups())
    EXPECT_EQ(lookup.table, MessageTable::System);
}

TEST(GetErrorMessage, BuiltInTablesKnowTheCommonCodes) {
  // No fake is installed, so these texts come from the real tables.
  EXPECT_EQ(GetErrorMessage(2), L"The system cannot find the file specified.");
  EXPECT_EQ(GetErrorMessage(12007), L"The server name or address could not be resolved.");
}

TEST(GetErrorMessage, AFailedLookupIsLoggedAndFallsBackWithoutRecursing) {
  Testing::LogCapture log;
  FakeMessageTables tables({});  // no table knows any code, not even the lookup's own failure
  // -2147024891 is 0x80070005 read as signed 32-bit. Its lookup fails, and that failure is raised
  // once as code 317. The lookup for 317 fails too, but it falls back to "Error #317" without
  // raising again, so only one line is logged. The caller then gets the fallback text for the
  // original code.
  EXPECT_EQ(GetErrorMessage(-2147024891), L"Error #-2147024891");
  EXPECT_THAT(log.Messages(),
              ElementsAre("Exception raised - WindowsError - 'FormatMessage' (317:Error #317)"));
}

TEST(FormatMessageWTest, RaisesWhenNoTableHasTheMessage) {
  Testing::LogCapture log;
  try {
    // Calls the formatting function directly, against the real system table, with an id the test
    // expects no table to hold; it must raise rather than return empty text.
    FormatMessageW(Platform::FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x7777, 0);
    FAIL() << "did not throw";
  } catch (const WindowsError& error) {
    EXPECT_STREQ(error.what(), "FormatMessage");
    EXPECT_EQ(error.code(), static_cast<int>(Platform::ERROR_MR_MID_NOT_FOUND));
  }
  EXPECT_THAT(log.Messages(),
              ElementsAre(HasSubstr("'FormatMessage' (317:The system cannot find")));
}

}  // namespace
}  // namespace Quillbeacon
