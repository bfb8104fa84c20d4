// The system wrappers of LibWin32: Library.cpp, Performance.cpp, Uuid.cpp and Version.cpp.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Clock.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/Library.h"
#include "LibWin32/Performance.h"
#include "LibWin32/Uuid.h"
#include "LibWin32/Version.h"

namespace Quillbeacon::Win32 {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const std::filesystem::path kPlugin = TEST_PLUGIN_PATH;

int Call(const Library& library) {
  auto answer = reinterpret_cast<int (*)()>(Platform::GetProcAddress(library.handle, "Answer"));
  return answer ? answer() : -1;
}

// A sleeper that returns at once and runs a step after a given number of sleeps.
class SleepRecorder final : public Clock {
 public:
  SleepRecorder(int after, std::function<void()> step) : after_(after), step_(std::move(step)) {}
  SystemTime Now() override { return {}; }
  SteadyTime SteadyNow() override { return {}; }
  void Sleep(std::chrono::milliseconds duration) override {
    sleeps.push_back(duration);
    if (static_cast<int>(sleeps.size()) == after_ && step_)
      step_();
  }
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  int after_;
  std::function<void()> step_;
  ScopedClock in_place_{*this};
};

// A copy of the test library that an installer holds locked while it writes it.
class HeldLibrary {
 public:
  HeldLibrary() : path_(folder_ / "held.so") {
    std::filesystem::copy_file(kPlugin, path_);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ::flock(fd_, LOCK_EX);
  }
  ~HeldLibrary() { ::close(fd_); }
  void Release() { ::flock(fd_, LOCK_UN); }
  std::wstring path() const { return FromPath(path_); }

 private:
  Testing::TempFolder folder_;
  std::filesystem::path path_;
  int fd_ = -1;
};

TEST(LibraryTest, LoadsAndFindsFunctions) {
  Library library(FromPath(kPlugin));
  EXPECT_EQ(Call(library), 42);
  EXPECT_EQ(Platform::GetModulePath(library.handle), kPlugin.string());
}

TEST(LibraryTest, AMissingFileRaisesAtOnce) {
  Testing::LogCapture log;
  SleepRecorder clock(0, nullptr);
  try {
    Library library(L"/nonexistent/library.so");
    FAIL() << "loaded";
  } catch (const WindowsError& error) {
    EXPECT_STREQ(error.what(), "LoadLibrary");
    EXPECT_EQ(error.code(), static_cast<int>(Platform::ERROR_MOD_NOT_FOUND));
  }
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_THROW(Library(L"/nonexistent/library.so", 0), WindowsError);
  EXPECT_TRUE(log.Contains("Exception raised - WindowsError - 'LoadLibraryEx' (126:"));
}

TEST(LibraryTest, WaitsForAnInstallerThatHoldsTheFile) {
  HeldLibrary held;
  SleepRecorder clock(3, [&] { held.Release(); });
  Library library(held.path());
  EXPECT_EQ(Call(library), 42);
  EXPECT_THAT(clock.sleeps, ElementsAre(0ms, 250ms, 500ms));
}

TEST(LibraryTest, GivesUpAfterFiveRetries) {
  HeldLibrary held;
  SleepRecorder clock(0, nullptr);
  try {
    Library library(held.path());
    FAIL() << "loaded";
  } catch (const WindowsError& error) {
    EXPECT_EQ(error.code(), static_cast<int>(Platform::ERROR_SHARING_VIOLATION));
  }
  EXPECT_THAT(clock.sleeps, ElementsAre(0ms, 250ms, 500ms, 750ms, 1000ms));
}

TEST(LibraryTest, CompositionLibraryIsMissingHere) {
  Testing::LogCapture log;
  EXPECT_THROW(DwmIsCompositionEnabled(), WindowsError);
}

TEST(UuidTest, TextIsLowerCaseWithoutBraces) {
  EXPECT_EQ(UuidToStringW(UUID{}), L"00000000-0000-0000-0000-000000000000");
  UUID known;
  known.Data1 = 0x00021401;
  known.Data2 = 0;
  known.Data3 = 0;
  const std::uint8_t tail[8] = {0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  std::copy(std::begin(tail), std::end(tail), known.Data4);
  EXPECT_EQ(UuidToStringW(known), L"00021401-0000-0000-c000-000000000046");
}

TEST(UuidTest, NewUuidsAreRandomAndDistinct) {
  const std::wregex form(L"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::wstring> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::wstring text = UuidToStringW(UuidCreate());
    ASSERT_TRUE(std::regex_match(text, form)) << ToUtf8(text);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(VersionTest, ComparesTheEmulatedWindowsVersion) {
  Testing::TempEnvironment environment;
  const struct {
    const char* version;
    std::uint32_t major, minor;
    std::uint8_t comparison;
    bool expected;
  } cases[] = {
      {"6.1.7601", 6, 1, VER_GREATER_EQUAL, true},
      {"6.1.7601", 6, 0, VER_GREATER_EQUAL, true},
      {"6.1.7601", 5, 1, VER_GREATER_EQUAL, true},
      {"6.0.6002", 6, 1, VER_GREATER_EQUAL, false},
      {"5.1.2600", 6, 0, VER_GREATER_EQUAL, false},
      {"5.1.2600", 5, 1, VER_EQUAL, true},
      {"10.0.19045", 6, 1, VER_GREATER, true},
      {"6.1.7601", 6, 2, VER_LESS, true},
      {"5.1", 5, 1, VER_EQUAL, true},
      {"5.1", 6, 0, VER_GREATER_EQUAL, false},
      {"10.0", 6, 1, VER_GREATER, true},
  };
  for (const auto& c : cases) {
    environment.Set("QUILLBEACON_WINDOWS_VERSION", c.version);
    EXPECT_EQ(CheckWindowsVersion(c.major, c.minor, c.comparison), c.expected)
        << c.version << " vs " << c.major << "." << c.minor;
  }
}

// A value that is no version is not guessed at: the default (6.1) stands, and the log says why.
TEST(VersionTest, AValueThatIsNoVersionIsRefusedWithALogLine) {
  Testing::TempEnvironment environment;
  for (const char* value : {"not a version", "6", "6.", ".1", "6..1", "6.1.7601.1", "6.1 ", " 6.1",
                            "-5.1", "+5.1", "5,1", "", "5.1.x", "1234567890.1", "Windows 5.1"}) {
    Testing::LogCapture log;
    environment.Set("QUILLBEACON_WINDOWS_VERSION", value);
    EXPECT_TRUE(CheckWindowsVersion(6, 1, VER_EQUAL)) << '"' << value << '"';
    EXPECT_FALSE(CheckWindowsVersion(5, 1, VER_EQUAL)) << '"' << value << '"';
    EXPECT_TRUE(log.Contains("QUILLBEACON_WINDOWS_VERSION \"" + std::string(value) +
                             "\" is not a version (major.minor or major.minor.build); using "
                             "6.1.7601."))
        << '"' << value << '"';
  }
}

TEST(VersionTest, LocaleNameComesFromTheEnvironment) {
  Testing::TempEnvironment environment;
  const struct {
    const char* lc_all;
    const char* lang;
    const wchar_t* expected;
  } cases[] = {
      {"", "de_DE.UTF-8", L"de-DE"}, {"fr_CA.UTF-8", "de_DE.UTF-8", L"fr-CA"},
      {"", "sr_RS@latin", L"sr-RS"}, {"", "C.UTF-8", L"en-US"},
      {"", "POSIX", L"en-US"},       {"", "", L"en-US"},
      {"", "x;rm -rf", L"en-US"},
  };
  for (const auto& c : cases) {
    environment.Set("LC_ALL", c.lc_all);
    environment.Set("LANG", c.lang);
    EXPECT_EQ(GetUserDefaultLocaleName(), c.expected) << c.lc_all << "|" << c.lang;
  }
}

TEST(VersionTest, OnlyTheDeliverablesCarryAFileVersion) {
  EXPECT_EQ(GetFileVersion(nullptr), L"");  // the test program
  Library library(FromPath(kPlugin));
  EXPECT_EQ(GetFileVersion(library.handle), L"");
  EXPECT_EQ(Platform::GetFileVersion("/opt/Quillbeacon/Quillbeacon"), L"0.73.886 ");
  EXPECT_EQ(Platform::GetFileVersion("/opt/Quillbeacon/Namesifter64"), L"0.73.886 ");
}

TEST(PerformanceTest, ReadsTheUpTime) {
  EXPECT_GT(GetSystemUpTime(), 0);
  std::int64_t seconds = 0;
  GetPerformanceData(L"\\System\\System Up Time", seconds);
  EXPECT_GT(seconds, 0);
}

TEST(PerformanceTest, AnUnknownCounterRaises) {
  Testing::LogCapture log;
  std::int32_t value = 7;
  try {
    GetPerformanceData(L"\\Processor(_Total)\\% Processor Time", value);
    FAIL() << "read";
  } catch (const WindowsError& error) {
    EXPECT_STREQ(error.what(), "PdhAddCounter");
    EXPECT_EQ(error.code(), PDH_CSTATUS_NO_OBJECT);
  }
}

}  // namespace
}  // namespace Quillbeacon::Win32
