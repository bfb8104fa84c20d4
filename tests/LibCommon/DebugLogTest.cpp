/*
 * Tests for the debug log. The first group covers time stamps and excerpts. A second group uses
 * LogCapture to check the format of QB_LOG lines, level filtering and thread safety. The
 * DebugLogFile fixture then drives OpenDebugLog, ExportDebugLog and CloseDebugLog on real files in
 * a temporary folder and closes the log in TearDown, so a failing test does not leave a log open
 * for the next one.
 */
#include "LibCommon/DebugLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "Helpers/WaitScale.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "Platform/Base/ProcessFacts.h"

namespace Quillbeacon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono;

// Keeps only the lines ended by CRLF: "a\r\nb" gives just "a", and a bare "\n" stays inside its
// line.
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The file name of the running test program, which every log line and the version banner carry.
std::string ProgramName() {
  return std::filesystem::path(Platform::GetProcessImagePath()).filename().string();
}

TEST(LogTimeStamp, ShowsMicrosecondsOnlyWhenThereAreAny) {
  const sys_time<microseconds> base =
      sys_days(year(2026) / 12 / 14) + hours(9) + minutes(5) + seconds(7);
  EXPECT_EQ(FormatLogTimeStamp(base), L"20261214T090507");
  // One microsecond gives six fraction digits; a whole second gives none.
  EXPECT_EQ(FormatLogTimeStamp(base + microseconds(1)), L"20261214T090507.000001");
  EXPECT_EQ(FormatLogTimeStamp(base + microseconds(999999)), L"20261214T090507.999999");
  // Finer parts are cut off, not rounded.
  EXPECT_EQ(FormatLogTimeStamp(time_point_cast<system_clock::duration>(base) + nanoseconds(1999)),
            L"20261214T090507.000001");
  EXPECT_EQ(FormatLogTimeStamp(time_point_cast<system_clock::duration>(base) + nanoseconds(999)),
            L"20261214T090507");
}

TEST(LogExcerptTest, LongTextIsCutWithTheCountLeftOut) {
  // With a limit of 4, "abcdé" keeps four of its five characters and reports 1 left over; 5000
  // characters report 4996.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"", L""},
      {L"Zoë", L"Zoë"},
      {L"abcd", L"abcd"},
      {L"abcdé", L"abcd... (1 more characters)"},
      {std::wstring(5000, L'写'), L"写写写写... (4996 more characters)"},
  };
  for (const auto& [text, excerpt] : cases)
    EXPECT_EQ(LogExcerpt(text, 4), excerpt) << ToUtf8(text);
  // Without a limit argument, kLogExcerptLimit applies: one character over it yields the limit
  // plus the suffix.
  EXPECT_EQ(LogExcerpt(std::wstring(kLogExcerptLimit + 1, L'x')).size(),
            kLogExcerptLimit + std::wstring(L"... (1 more characters)").size());
}

TEST(LogLineTest, HasThePrefixAndWindowsLineEnds) {
  Testing::LogCapture log;
  QB_LOG(3) << L"first " << 42 << L" caf\u00e9";
  QB_LOG(1) << L"two\nlines";
  const std::vector<std::string> lines = SplitCrLf(Testing::ReadFile(log.path()));
  // The first two lines are the opening banners; the "lines" part of the second message follows on
  // a line of its own, with no prefix.
  ASSERT_EQ(lines.size(), 5u);  // two banners, then three lines (one message holds a break)
  // The prefix is a time stamp, the program name, the thread id and then the level before the
  // colon.
  const std::string prefix = R"(\d{8}T\d{6}(\.\d{6})? \| )" + ProgramName() + R"( \| )" +
                             std::to_string(Platform::GetCurrentThreadId()) + R"( \| )";
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(prefix + "3: first 42 caf\xc3\xa9")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(prefix + "1: two"))) << lines[3];
  EXPECT_EQ(lines[4], "lines");
}

TEST(LogLineTest, LevelsAboveFourAreNotWritten) {
  Testing::LogCapture log;
  EXPECT_TRUE(IsLogLevelEnabled(4));
  EXPECT_FALSE(IsLogLevelEnabled(5));
  int evaluated = 0;
  // The count staying at 0 shows that a level-5 statement never evaluates its operands.
  QB_LOG(5) << (++evaluated, L"dropped");
  QB_LOG(4) << L"kept";
  EXPECT_EQ(evaluated, 0);
  EXPECT_THAT(log.Messages(), ElementsAre("kept"));
}

TEST(LogLineTest, NoLineIsBuiltWhileNoLogIsOpen) {
  int evaluated = 0;
  QB_LOG(1) << (++evaluated, L"nowhere to go");
  {
    Testing::LogCapture log;
    QB_LOG(1) << (++evaluated, L"kept");
    EXPECT_THAT(log.Messages(), ElementsAre("kept"));
  }
  QB_LOG(1) << (++evaluated, L"closed");
  // Only the middle statement, written while the capture was open, evaluated its operands.
  EXPECT_EQ(evaluated, 1);
}

TEST(LogLineTest, LevelOneLinesReachTheFileAtOnce) {
  Testing::LogCapture log;
  QB_LOG(1) << L"urgent";
  // The file is read while the log is still open, so a level-1 line has to be written out
  // immediately, not only when the log is closed.
  EXPECT_THAT(Testing::ReadFile(log.path()), HasSubstr("1: urgent\r\n"));
}

TEST(LogLineTest, TextThatCannotBeConvertedIsWrittenWithReplacementCharacters) {
  Testing::LogCapture log;
  const std::wstring bad = {L'a', static_cast<wchar_t>(0xD800), L'b'};
  QB_LOG(2) << bad;
  // The lone surrogate comes out as U+FFFD, the UTF-8 bytes EF BF BD, while the characters around
  // it are kept.
  EXPECT_THAT(log.Messages(), ElementsAre("a\xef\xbf\xbd"
                                          "b"));
}

TEST(LogLineTest, ARaiseInsideALogStatementIsWrittenToo) {
  Testing::LogCapture log;
  auto failing = []() -> std::wstring { Raise(Exception(L"inner")); };
  try {
    QB_LOG(3) << L"outer " << failing();
  } catch (const Exception&) {
  }
  QB_LOG(3) << L"after";
  // The inner line comes first; the outer line is written with what it had when the raise
  // left it.
  EXPECT_THAT(log.Messages(),
              ElementsAre("Exception raised - Exception - 'inner' (0)", "outer ", "after"));
}

TEST(LogLineTest, EightThreadsWriteWholeLines) {
  Testing::LogCapture log;
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        QB_LOG(3) << L"thread " << t << L" line " << i << L" end";
    });
  }
  for (auto& thread : threads)
    thread.join();

  const std::vector<std::string> messages = log.Messages();
  // 8 threads with 1000 lines each give 8000 messages; one that was interleaved or broken would
  // fail the regular expression below.
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  const std::regex pattern(R"(thread (\d) line (\d+) end)");
  std::smatch match;
  for (const std::string& message : messages) {
    ASSERT_TRUE(std::regex_match(message, match, pattern)) << message;
    const int t = std::stoi(match[1]);
    EXPECT_EQ(std::stoi(match[2]), next[t]++);  // each thread's lines stay in order
  }
}

class DebugLogFile : public ::testing::Test {
 protected:
  void TearDown() override { CloseDebugLog(); }

  std::wstring At(const std::string& name) { return FromPath(folder_ / name); }
  std::vector<std::string> LinesOf(const std::string& name) {
    return SplitCrLf(Testing::ReadFile(folder_ / name));
  }

  Testing::TempFolder folder_;
};

TEST_F(DebugLogFile, OpenCreatesMissingFoldersAndWritesTheBanners) {
  QB_LOG(1) << L"before any log is open";  // goes nowhere, and does not prevent the open
  OpenDebugLog(At("a/b/Quillbeacon.log"));
  CloseDebugLog();
  EXPECT_THAT(LinesOf("a/b/Quillbeacon.log"),
              ElementsAre(MatchesRegex(R"(\*\*\*\* LOG OPENED: [0-9T.]+ \*\*\*\*)"),
                          "**** " + ProgramName() + " version  ****",
                          MatchesRegex(R"(\*\*\*\* LOG CLOSED: [0-9T.]+ \*\*\*\*)")));
}

TEST_F(DebugLogFile, TheLogIsPrivate) {
  Testing::WriteFile(folder_ / "old.log", "left by an older run\r\n");
  // The old file starts at 0644 and the umask of 022 would give a new file 0644 too, so 0600 for
  // both shows that the open itself restricts permissions; the old content is kept, so the open
  // appends.
  std::filesystem::permissions(folder_ / "old.log", std::filesystem::perms(0644));
  const mode_t umask_before = ::umask(022);
  for (const char* name : {"new.log", "old.log"}) {
    SCOPED_TRACE(name);
    OpenDebugLog(At(name));
    CloseDebugLog();
    EXPECT_EQ(std::filesystem::status(folder_ / name).permissions(), std::filesystem::perms(0600));
  }
  ::umask(umask_before);
  EXPECT_EQ(LinesOf("old.log").front(), "left by an older run");
}

TEST_F(DebugLogFile, ReopeningAppends) {
  OpenDebugLog(At("x.log"));
  QB_LOG(3) << L"one";
  CloseDebugLog();
  OpenDebugLog(At("x.log"));
  QB_LOG(3) << L"two";
  CloseDebugLog();
  // Each open and close writes two banners, one message and a closing banner, that is 4 lines,
  // twice over.
  EXPECT_EQ(LinesOf("x.log").size(), 8u);
}

TEST_F(DebugLogFile, ASecondOpenFailsAndLeavesTheOpenLogAlone) {
  OpenDebugLog(At("first.log"));
  try {
    OpenDebugLog(At("second.log"));
    FAIL() << "did not throw";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Couldn't open debug log.");
  }
  // The failed open must not even create the second file.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "second.log"));
  // The export still hands over the log that is really open.
  ExportDebugLog(At("export.log"));
  EXPECT_THAT(LinesOf("export.log").front(), StartsWith("**** LOG OPENED"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "second.log"));
}

TEST_F(DebugLogFile, OpenFailsWhereTheFileCannotBe) {
  std::filesystem::create_directories(folder_ / "taken.log");  // a folder where the file goes
  // A folder at the path makes the open fail with runtime_error; the open that follows shows that
  // no log was left open.
  EXPECT_THROW(OpenDebugLog(At("taken.log")), std::runtime_error);
  OpenDebugLog(At("fine.log"));  // nothing was left half-open
}

// A link is never followed and a fifo never waited on: the open is refused at once and
// leaves whatever is there as it was.
TEST_F(DebugLogFile, ALinkOrAFifoAtThePathIsRefusedAtOnce) {
  const std::string name = "Fête 日志.log";
  Testing::WriteFile(folder_ / "other file.txt", "someone's file\n");
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"link to a file",
       [&](const auto& at) { std::filesystem::create_symlink(folder_ / "other file.txt", at); }},
      {"link to nothing",
       [&](const auto& at) { std::filesystem::create_symlink(folder_ / "missing.txt", at); }},
      {"fifo", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto at = folder_ / name;
    c.make(at);
    // The open runs on another thread so that a call blocked on the fifo cannot hang the test past
    // the scaled 30 seconds.
    auto opening = std::async(std::launch::async, [&] { OpenDebugLog(At(name)); });
    int reader = -1;
    if (opening.wait_for(Testing::Scaled(std::chrono::seconds(30))) != std::future_status::ready) {
      // Let a writer that waits on the fifo go, so that the failure is reported, not hung.
      reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK);
      opening.wait();
      ADD_FAILURE() << "the open waited";
    }
    EXPECT_THROW(opening.get(), std::runtime_error);
    CloseDebugLog();
    if (reader >= 0)
      ::close(reader);
    std::filesystem::remove(at);
  }
  EXPECT_EQ(Testing::ReadFile(folder_ / "other file.txt"), "someone's file\n");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "missing.txt"));
}

TEST_F(DebugLogFile, ExportHandsTheLogOverAndStartsAFreshOne) {
  OpenDebugLog(At("Quillbeacon.log"));
  QB_LOG(3) << L"old line";
  ExportDebugLog(At("debug_log.upload"));
  QB_LOG(3) << L"new line";
  CloseDebugLog();

  const auto old_log = LinesOf("debug_log.upload");
  // At least two banners, the old line, the export-started line and the closing banner.
  ASSERT_GE(old_log.size(), 5u);
  EXPECT_THAT(old_log[2], HasSubstr("3: old line"));
  EXPECT_THAT(old_log[old_log.size() - 2], StartsWith("**** LOG EXPORT STARTED: "));
  EXPECT_THAT(old_log.back(), StartsWith("**** LOG CLOSED: "));

  const auto new_log = LinesOf("Quillbeacon.log");
  // The new log has two opening banners, the export-complete note, the new line and the closing
  // banner.
  ASSERT_EQ(new_log.size(), 5u);
  EXPECT_THAT(new_log[0], StartsWith("**** LOG OPENED: "));
  EXPECT_THAT(new_log[1], HasSubstr(" version "));
  EXPECT_THAT(new_log[2], StartsWith("**** LOG EXPORT COMPLETE: "));
  EXPECT_THAT(new_log[3], HasSubstr("3: new line"));
  EXPECT_THAT(new_log[4], StartsWith("**** LOG CLOSED: "));
}

// The export hands over the file the log was written to, not whatever stands at its path
// by then.
TEST_F(DebugLogFile, ExportReadsTheOpenLogNotWhatIsNowAtItsPath) {
  Testing::WriteFile(folder_ / "secret.txt", "not for upload");
  OpenDebugLog(At("Quillbeacon.log"));
  QB_LOG(3) << L"old line";
  // After the rename and the new link, the path names a different file from the one the log is
  // writing to.
  std::filesystem::rename(folder_ / "Quillbeacon.log", folder_ / "moved.log");
  std::filesystem::create_symlink(folder_ / "secret.txt", folder_ / "Quillbeacon.log");
  ExportDebugLog(At("debug_log.upload"));
  QB_LOG(3) << L"new line";
  CloseDebugLog();

  const std::string handed_over = Testing::ReadFile(folder_ / "debug_log.upload");
  EXPECT_THAT(handed_over, HasSubstr("3: old line"));
  EXPECT_THAT(handed_over, Not(HasSubstr("not for upload")));
  EXPECT_EQ(std::filesystem::status(folder_ / "debug_log.upload").permissions(),
            std::filesystem::perms(0600));
  EXPECT_EQ(Testing::ReadFile(folder_ / "secret.txt"), "not for upload");
  // The link went with the handover; the fresh log is a file of its own.
  EXPECT_FALSE(std::filesystem::is_symlink(folder_ / "Quillbeacon.log"));
  EXPECT_THAT(Testing::ReadFile(folder_ / "Quillbeacon.log"), HasSubstr("3: new line"));
}

TEST_F(DebugLogFile, AFailedExportKeepsLoggingAtTheOldPlace) {
  OpenDebugLog(At("Quillbeacon.log"));
  Testing::WriteFile(folder_ / "debug_log.upload", "left from before");
  // An existing target makes the export throw, and both the file at the target and the running log
  // are left as they were.
  EXPECT_THROW(ExportDebugLog(At("debug_log.upload")), std::filesystem::filesystem_error);
  QB_LOG(3) << L"still logging";
  CloseDebugLog();
  EXPECT_EQ(Testing::ReadFile(folder_ / "debug_log.upload"), "left from before");
  EXPECT_THAT(Testing::ReadFile(folder_ / "Quillbeacon.log"), HasSubstr("3: still logging"));
}

// The failure is raised, and so logged, while the log is open: the log takes it like any line.
TEST_F(DebugLogFile, ANameWithoutAUtf8FormIsRefusedAndTheRefusalLogged) {
  // Raised before any log is open, the first refusal has nowhere to be written; the ones after the
  // open go into Quillbeacon.log.
  const std::wstring broken = At("Fête") + L"\xD800.log";  // a lone surrogate
  EXPECT_THROW(OpenDebugLog(broken), Exception);
  OpenDebugLog(At("Quillbeacon.log"));
  EXPECT_THROW(OpenDebugLog(broken), Exception);
  EXPECT_THROW(ExportDebugLog(broken), Exception);
  QB_LOG(3) << L"still logging";
  CloseDebugLog();
  const std::string log = Testing::ReadFile(folder_ / "Quillbeacon.log");
  EXPECT_THAT(log, HasSubstr("Exception raised"));
  EXPECT_THAT(log, HasSubstr("3: still logging"));
  EXPECT_THAT(log, Not(HasSubstr("LOG EXPORT STARTED")));
}

TEST_F(DebugLogFile, CloseWithoutAnOpenLogDoesNothing) {
  CloseDebugLog();
  CloseDebugLog();
  // Two closes in a row are harmless, and neither one creates a file.
  EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));
}

}  // namespace
}  // namespace Quillbeacon
