/*
 * Tests CreateProcessW and CreateProcessWithPipes by starting the child program in one of its
 * modes and checking the exit code, the decoded output or the file the child writes.
 * CreateProcessW answers with an optional exit code: the child's own code when waited for, zero at
 * once when not, and no value with a logged WindowsError when the program cannot start or its end
 * cannot be learnt. CreateProcessWithPipes sends wide text as the child's input and decodes its
 * UTF-16LE output, killing the child at a time or size limit. Tests that change the parent's
 * signal state do so through BlockedAndIgnored, and LogCapture collects the logged messages.
 */
#include "LibWin32/Process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "Helpers/BoundedWait.h"
#include "Helpers/FolderWatch.h"
#include "Helpers/LogCapture.h"
#include "Helpers/SignalState.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon::Win32 {
namespace {

using ::testing::HasSubstr;
using ::testing::Optional;

// Path of the child program, given to the build as UTF-8 and converted once to the wide form both
// functions take.
const std::wstring kChild = FromUtf8(PROCESS_CHILD_PATH);

// Whether the file is there in time (a detached child writes it in its own time).
bool WaitForFile(const std::filesystem::path& file) {
  // Polls up to the shared scaled limit instead of sleeping a fixed time, so a slow machine only
  // makes the wait longer.
  return Testing::AppearsWithin(file, Testing::kWaitLimit);
}

TEST(CreateProcessWTest, WaitsForTheExitCode) {
  // The child returns atoi of its second argument, so "7" comes back as 7u.
  EXPECT_THAT(CreateProcessW(kChild, {L"exit", L"0"}, true), Optional(0u));
  EXPECT_THAT(CreateProcessW(kChild, {L"exit", L"7"}, true), Optional(7u));
}

TEST(CreateProcessWTest, WithoutWaitingAnswersZeroAtOnce) {
  // The child cannot end before the gate exists, and the gate is made only after the call
  // has returned: a call that waited would get the child's exit code 3 when it gives up.
  Testing::TempFolder folder;
  const auto gate = folder / "gate";
  EXPECT_THAT(CreateProcessW(kChild, {L"gate", FromPath(gate)}, false), Optional(0u));
  EXPECT_FALSE(std::filesystem::exists(folder / "gate.passed"));
  // Creating the gate lets the child go on and write gate.passed.
  Testing::WriteFile(gate, "open");
  EXPECT_TRUE(WaitForFile(folder / "gate.passed"));  // it was running all along
}

TEST(CreateProcessWTest, TheChildHasNoSignalBlockedOrIgnored) {
  Testing::TempFolder folder;
  // As the main program does: the signals that end a session are blocked and ignored.
  Testing::BlockedAndIgnored parent({SIGTERM, SIGINT, SIGHUP});
  // Both the waited and the detached path must clear the parent's blocked and ignored signals; the
  // detached child writes its report later, hence the wait for the file.
  for (const bool wait : {true, false}) {
    const auto report = folder / (wait ? "waited" : "detached");
    ASSERT_THAT(CreateProcessW(kChild, {L"signals", FromPath(report)}, wait), Optional(0u));
    ASSERT_TRUE(WaitForFile(report)) << wait;
    EXPECT_EQ(Testing::ReadFile(report), Testing::kNothingBlockedOrIgnored) << wait;
  }
}

TEST(CreateProcessWTest, AFolderAndNoInheritanceWhenAsked) {
  Testing::TempFolder folder;
  const std::string here = std::filesystem::current_path().string();
  std::error_code error;
  // Where our own standard output points, which a child that inherits handles should share; with
  // an error code passed, a failed read gives an empty path instead of throwing.
  const std::string our_output = std::filesystem::read_symlink("/proc/self/fd/1", error).string();
  const auto report = folder / "where";
  const std::string null_streams = "/dev/null\n/dev/null\n/dev/null\n";
  const struct {
    std::wstring folder;
    bool inherit_handles;
    std::string expected_folder;
    std::string expected_output;
  } cases[] = {
      {L"", true, here, our_output},  // as before: our folder and streams
      {FromPath(folder.path()), false, folder.path().string(), "/dev/null"},
  };
  for (const auto& test : cases) {
    ASSERT_THAT(CreateProcessW(kChild, {L"where", FromPath(report)}, true, test.folder,
                               test.inherit_handles),
                Optional(0u));
    const std::string text = Testing::ReadFile(report);
    // The report's first line is the child's working folder, and the next three are the targets of
    // its descriptors 0 to 2.
    EXPECT_EQ(text.substr(0, text.find('\n')), test.expected_folder);
    EXPECT_THAT(text, HasSubstr("\n" + test.expected_output + "\n"));
    if (!test.inherit_handles) {
      // Without inheritance, all three standard streams of the child point at /dev/null.
      EXPECT_THAT(text, ::testing::EndsWith(null_streams));
    }
  }
}

// With SIGCHLD ignored the system reaps children itself and waitpid fails: how the child
// ended is unknown, which must not read as success.
TEST(CreateProcessWTest, AnEndThatCannotBeLearntIsNoExitCode) {
  Testing::LogCapture log;
  Testing::BlockedAndIgnored parent({SIGCHLD});
  // The child exits with 7, yet no value comes back, because the exit code could not be learnt.
  EXPECT_EQ(CreateProcessW(kChild, {L"exit", L"7"}, true), std::nullopt);
  EXPECT_TRUE(log.Contains("Exception raised - WindowsError - ''"));
}

TEST(CreateProcessWTest, AProgramThatCannotStartIsLoggedAndToldApart) {
  Testing::LogCapture log;
  EXPECT_EQ(CreateProcessW(L"/nonexistent/program", {}, true), std::nullopt);
  EXPECT_EQ(CreateProcessW(L"/nonexistent/program", {}, false), std::nullopt);
  // Each call, waited or detached, logs error 2 for the missing file once, so exactly two
  // messages.
  EXPECT_THAT(log.Messages(),
              ::testing::ElementsAre(HasSubstr("Exception raised - WindowsError - '' (2:"),
                                     HasSubstr("Exception raised - WindowsError - '' (2:")));
}

TEST(CreateProcessWTest, RefusesPathsThatAreNotAbsolute) {
  Testing::LogCapture log;
  // A bare name is refused with code 87 even though a program of that name is found on the search
  // path.
  EXPECT_EQ(CreateProcessW(L"sh", {L"-c", L"exit 0"}, true), std::nullopt);
  EXPECT_TRUE(log.Contains("Exception raised - WindowsError - '' (87:"));
}

TEST(CreateProcessWithPipesTest, CarriesNonAsciiTextBothWays) {
  // Covers a two-byte, a three-byte and a supplementary-plane character, which needs a surrogate
  // pair in UTF-16.
  const std::wstring text = L"{\"name\":\"Zo\u00eb \u4e2d \U0001F600\"}";
  // Output starts non-empty to show the call appends to it instead of replacing it.
  std::wstring output = L"kept: ";
  EXPECT_THAT(CreateProcessWithPipes(kChild, {L"echo"}, text, output), Optional(0u));
  EXPECT_EQ(output, L"kept: " + text);
}

TEST(CreateProcessWithPipesTest, ArgumentsReachTheChildUnchanged) {
  std::wstring output;
  CreateProcessWithPipes(kChild, {L"args", L"two words", L"$HOME", L"\"quoted\"", L";ls"}, L"",
                         output);
  // Each argument arrives as one whole argument, with no splitting, variable expansion, quote
  // removal or command separation.
  EXPECT_EQ(output, L"two words\n$HOME\n\"quoted\"\n;ls\n");
}

TEST(CreateProcessWithPipesTest, AChildThatWritesBeforeReadingDoesNotDeadlock) {
  // Both directions well beyond a pipe's buffer.
  const std::wstring input(300'000, L'y');
  std::wstring output;
  // The child writes 600000 bytes before reading any input, so the call must read output while it
  // is still writing its own 600000 bytes.
  EXPECT_THAT(CreateProcessWithPipes(kChild, {L"chatty", L"300000"}, input, output), Optional(0u));
  EXPECT_EQ(output, std::wstring(300'000, L'x') + input);
}

TEST(CreateProcessWithPipesTest, NothingWrittenGivesNothing) {
  std::wstring output;
  // The child ends without reading its input; the unread input does not fail the call, and exit
  // code 3 comes through.
  EXPECT_THAT(CreateProcessWithPipes(kChild, {L"exit", L"3"}, L"ignored", output), Optional(3u));
  EXPECT_EQ(output, L"");
}

TEST(CreateProcessWithPipesTest, AnOddLastByteIsNotLostSilently) {
  std::wstring output;
  CreateProcessWithPipes(kChild, {L"odd"}, L"", output);
  // The two bytes of "A" give L'A', and the lone last byte becomes U+FFFD.
  EXPECT_EQ(output, L"A\uFFFD");
}

TEST(CreateProcessWithPipesTest, OnlyTheStandardStreamsReachTheChild) {
  // The child counts descriptors above 2 other than its own directory handle, so 0 shows this one
  // was not passed on.
  const int stray = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC on purpose
  std::wstring output;
  CreateProcessWithPipes(kChild, {L"descriptors"}, L"", output);
  ::close(stray);
  EXPECT_EQ(output, L"0");
}

TEST(CreateProcessWithPipesTest, AChildThatDoesNotEndIsKilled) {
  std::wstring output;
  bool cut_short = false;
  // Killed (SIGKILL) at the time limit, long before the child's own end.
  const ExitCode code = CreateProcessWithPipes(L"/bin/sleep", {L"600"}, L"", output,
                                               std::chrono::milliseconds(200), 1024, &cut_short);
  // A kill is reported as 128 plus the signal number, 9 for SIGKILL.
  EXPECT_THAT(code, Optional(128u + 9u));
  EXPECT_TRUE(cut_short);
}

TEST(CreateProcessWithPipesTest, AChildThatWritesMoreThanTheLimitIsKilled) {
  struct Case {
    std::size_t limit;
    std::wstring output;
    bool cut_short;
  };
  // "chatty 2000" writes 2000 "x" (4000 bytes) and then echoes its (empty) input.
  const Case cases[] = {
      {4000, std::wstring(2000, L'x'), false},
      {3999, std::wstring(1999, L'x') + L"\uFFFD", true},
      {10, std::wstring(5, L'x'), true},
  };
  // Limit 4000 holds all 2000 units; 3999 keeps 1999 whole units and one odd byte that becomes
  // U+FFFD; 10 bytes give 5 units.
  for (const Case& c : cases) {
    std::wstring output;
    // Starting at the opposite of the expected value shows the call sets the flag either way.
    bool cut_short = !c.cut_short;
    const ExitCode code = CreateProcessWithPipes(kChild, {L"chatty", L"2000"}, L"", output,
                                                 std::chrono::minutes(1), c.limit, &cut_short);
    EXPECT_EQ(output, c.output) << c.limit;
    EXPECT_EQ(cut_short, c.cut_short) << c.limit;
    if (!c.cut_short) {
      EXPECT_THAT(code, Optional(0u)) << c.limit;
    }
  }
}

// The call returns 137 instead of waiting out the child's 60-second sleep.
TEST(CreateProcessWithPipesTest, AChildThatClosedItsOutputButLingersIsKilled) {
  std::wstring output;
  // Killed (SIGKILL) once its output has closed, not waited for through its minute of sleep.
  EXPECT_THAT(CreateProcessWithPipes(kChild, {L"hang"}, L"", output), Optional(128u + 9u));
}

TEST(CreateProcessWithPipesTest, AnEndThatCannotBeLearntIsNoExitCodeButKeepsTheOutput) {
  Testing::LogCapture log;
  Testing::BlockedAndIgnored parent({SIGCHLD});
  std::wstring output;
  // The output is still returned even though no exit code is.
  EXPECT_EQ(CreateProcessWithPipes(kChild, {L"args", L"said"}, L"", output), std::nullopt);
  EXPECT_EQ(output, L"said\n");
  EXPECT_TRUE(log.Contains("Exception raised - WindowsError - ''"));
}

TEST(CreateProcessWithPipesTest, AMissingProgramGivesNoOutput) {
  Testing::LogCapture log;
  std::wstring output = L"before";
  EXPECT_EQ(CreateProcessWithPipes(L"/nonexistent/Namesifter", {L"list"}, L"", output),
            std::nullopt);
  // When the program cannot start, the output string is left as it was.
  EXPECT_EQ(output, L"before");
  EXPECT_TRUE(log.Contains("Exception raised - WindowsError - '' (2:"));
}

}  // namespace
}  // namespace Quillbeacon::Win32
