/*
 * Checks the crash handler by running each crash in a forked child and inspecting what it leaves
 * behind. Those traces are the wait status, the report at report_path, the captured standard
 * error, the debug log, and the file the on_escaped_exception callback writes. A fatal signal must
 * write a report, print the notice, and end the child by that same signal. An exception escaping a
 * thread must write the report, flush the log, run the callback and end by SIGABRT. Settings()
 * builds each handler's settings from the fixture's temporary paths.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "Helpers/LogCapture.h"
#include "Helpers/ProcessWait.h"
#include "Helpers/TempFolder.h"
#include "Helpers/WaitScale.h"
#include "LibCommon/DebugLog.h"
#include "LibCommon/Unicode.h"
#include "Platform/System/Crash.h"

namespace Quillbeacon::Platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Testing::ReadFile;
using Testing::TempFolder;
using Testing::WriteFile;
using namespace std::chrono_literals;

// The handler must print this notice on a fatal signal but not on an escaped exception.
constexpr const char* kNotice = "Quillbeacon: the program has to close.\n";

// Runs `body` in a forked child whose standard error goes to `stderr_file`, and answers the
// child's wait status. The child never returns into the test; a child that hangs is killed.
int RunChild(const std::filesystem::path& stderr_file, const std::function<void()>& body) {
  // Standard error is reopened onto the file before body runs, so everything the handler prints is
  // captured. A body that returns ends in _exit(0), skipping the test's exit handlers.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    body();
    ::_exit(0);
  }
  // A child still running after the scaled wait is killed and then reaped, so no zombie remains,
  // and the test records the hang.
  if (const std::optional<int> status = Testing::ReapWithin(child, Testing::Scaled(60s)))
    return *status;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ADD_FAILURE() << "the child hung";
  return status;
}

class CrashTest : public ::testing::Test {
 protected:
  CrashHandlerSettings Settings() {
    CrashHandlerSettings settings;
    settings.report_path = report_;
    settings.fatal_signal_notice = kNotice;
    // The callback proves it ran by leaving "said" in the last-words file.
    settings.on_escaped_exception = [this] { WriteFile(last_words_, "said"); };
    return settings;
  }

  TempFolder folder_;
  std::filesystem::path report_ = folder_ / "Quillbeacon.dmp";
  std::filesystem::path stderr_ = folder_ / "stderr.txt";
  std::filesystem::path last_words_ = folder_ / "last-words.txt";
};

// Checks the report's signal line, a UTC time in YYYY-MM-DDTHH:MM:SSZ form, a numeric thread id,
// and a stack trace.
void ExpectReport(const std::string& report, const std::string& signal_line) {
  EXPECT_THAT(report, HasSubstr("Signal: " + signal_line + "\n"));
  EXPECT_TRUE(
      std::regex_search(report, std::regex("\nTime: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
      << report;
  EXPECT_TRUE(std::regex_search(report, std::regex("\nThread: \\d+\n"))) << report;
  // At least one frame follows the heading.
  EXPECT_TRUE(std::regex_search(report, std::regex("\nStack trace:\n.*\\[0x[0-9a-f]+\\]\n")))
      << report;
}

TEST_F(CrashTest, AFatalSignalWritesTheReportAndEndsByThatSignal) {
  struct Case {
    int signal_number;
    const char* line;
  };
  const Case cases[] = {{SIGSEGV, "SIGSEGV (11)"},
                        {SIGBUS, "SIGBUS (7)"},
                        {SIGFPE, "SIGFPE (8)"},
                        {SIGILL, "SIGILL (4)"},
                        {SIGABRT, "SIGABRT (6)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The older text is longer than any new report, so a leftover tail would show if the file were
    // reused without truncation.
    WriteFile(report_, "an older report, longer than the new one will be at its start");
    const int status = RunChild(stderr_, [&] {
      InstallCrashHandler(Settings());
      ::raise(c.signal_number);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal_number);
    const std::string report = ReadFile(report_);
    ExpectReport(report, c.line);
    EXPECT_THAT(report, Not(HasSubstr("older report")));
    // A raised signal has no faulting address, so the report has no Address line.
    EXPECT_THAT(report, Not(HasSubstr("Address:")));  // sent, not a fault
    EXPECT_EQ(ReadFile(stderr_), kNotice);
    // The callback runs only for escaped exceptions, never for signals.
    EXPECT_FALSE(std::filesystem::exists(last_words_));
  }
}

TEST_F(CrashTest, TheReportNeverFollowsALinkAndIsPrivate) {
  const std::filesystem::path target = folder_ / "elsewhere.txt";
  // In the linked round, the report path is a symlink to the target. The handler must not write
  // through it, the target keeps its text, and report_ ends up a regular file. In the other round,
  // an existing 0644 report must come out 0600.
  for (const bool linked : {true, false}) {
    SCOPED_TRACE(linked);
    std::filesystem::remove(report_);
    WriteFile(target, "not a report");
    if (linked) {
      std::filesystem::create_symlink(target, report_);
    } else {
      WriteFile(report_, "an older report");
      std::filesystem::permissions(report_, std::filesystem::perms(0644));
    }
    const int status = RunChild(stderr_, [&] {
      InstallCrashHandler(Settings());
      ::raise(SIGSEGV);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(ReadFile(target), "not a report");
    ASSERT_FALSE(std::filesystem::is_symlink(report_));
    ExpectReport(ReadFile(report_), "SIGSEGV (11)");
    EXPECT_EQ(std::filesystem::status(report_).permissions(), std::filesystem::perms(0600));
  }
}

TEST_F(CrashTest, AFaultOnAWorkerThreadNamesTheAddress) {
  const int status = RunChild(stderr_, [&] {
    InstallCrashHandler(Settings());
    // Writing to address 16 faults on the worker. The report names it as 0x0000000000000010, 16
    // hex digits zero-padded.
    std::thread worker([] { *reinterpret_cast<volatile int*>(std::uintptr_t{16}) = 1; });
    worker.join();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const std::string report = ReadFile(report_);
  ExpectReport(report, "SIGSEGV (11)");
  EXPECT_THAT(report, HasSubstr("Address: 0x0000000000000010\n"));
}

TEST_F(CrashTest, AnEscapedExceptionWritesTheReportFlushesTheLogAndSaysItsLastWords) {
  const std::filesystem::path log = folder_ / "Quillbeacon.log";
  const int status = RunChild(stderr_, [&] {
    // The log opens before the handler. The line at level 3 must reach the file even though the
    // process dies, so the handler flushes the log.
    OpenDebugLog(FromPath(log));
    InstallCrashHandler(Settings());
    QB_LOG(3) << L"a buffered line";
    // An exception escaping a std::thread body calls std::terminate. The report gives its type and
    // what() text, and the child ends by SIGABRT.
    std::thread worker([] { throw std::runtime_error("lost connection"); });
    worker.join();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  const std::string report = ReadFile(report_);
  ExpectReport(report, "SIGABRT (6)");
  EXPECT_THAT(report, HasSubstr("Reason: escaped exception std::runtime_error: lost connection\n"));
  EXPECT_THAT(ReadFile(log), HasSubstr("a buffered line"));
  EXPECT_EQ(ReadFile(last_words_), "said");
  EXPECT_EQ(ReadFile(stderr_).find(kNotice), std::string::npos);
}

TEST_F(CrashTest, AnExceptionOfAnyTypeAndACrashingLastWordStillEndTheProcess) {
  auto settings = Settings();
  // The callback itself throws an int and the worker throws another; neither may keep the process
  // alive. An exception without what() is reported by its type name alone.
  settings.on_escaped_exception = [] { throw 7; };
  const int status = RunChild(stderr_, [&] {
    InstallCrashHandler(settings);
    std::thread worker([] { throw 42; });
    worker.join();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_THAT(ReadFile(report_), HasSubstr("Reason: escaped exception int\n"));
}

// A data folder that cannot take the report does not keep the process alive or stop the rest.
TEST_F(CrashTest, AReportThatCannotBeWrittenIsLoggedAndTheProcessStillEnds) {
  // A regular file named "data" means the report path beneath it cannot be created. Each round
  // must still end by its own signal and log the failure.
  WriteFile(folder_ / "data", "a file where the data folder should be");
  auto settings = Settings();
  settings.report_path = folder_ / "data" / "Quillbeacon.dmp";
  const std::filesystem::path log = folder_ / "Quillbeacon.log";
  for (const bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal);
    const int status = RunChild(stderr_, [&] {
      OpenDebugLog(FromPath(log));
      InstallCrashHandler(settings);
      // With by_signal set, the raise ends the child and the worker never starts.
      if (by_signal)
        ::raise(SIGSEGV);
      std::thread worker([] { throw std::logic_error("bad state"); });
      worker.join();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), by_signal ? SIGSEGV : SIGABRT);
  }
  EXPECT_THAT(ReadFile(log), HasSubstr("Couldn't create dump file."));
  // Only the exception round writes the last words; a signal never runs the callback.
  EXPECT_EQ(ReadFile(last_words_), "said");
}

TEST(MessageBoxTest, TheFatalBoxIsLoggedAndWrittenToStandardError) {
  Testing::LogCapture log;
  const std::wstring text =
      L"Quillbeacon has encountered a unrecoverable error and needs to close.";
  ::testing::internal::CaptureStderr();
  // The fatal box returns IDOK at once. It writes "Quillbeacon: " and the text to standard error,
  // and logs the box at level 1 as the log's last message.
  EXPECT_EQ(MessageBoxW(nullptr, text, L"Quillbeacon", MB_OK), IDOK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quillbeacon: " + ToUtf8(text) + "\n");
  ASSERT_FALSE(log.Messages().empty());
  EXPECT_EQ(log.Messages().back(), "Message box 'Quillbeacon': " + ToUtf8(text));
  EXPECT_EQ(log.Levels().back(), 1);
}

}  // namespace
}  // namespace Quillbeacon::Platform
