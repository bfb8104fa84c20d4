/*
 * Tests RestartManager calls against a configurable system object and helper child processes
 * started in named modes that write pid files. The fixture starts a session in SetUp and ends it
 * in TearDown. Tests register files or processes, then check three things. RmGetList must report
 * the live processes that hold a registered file. RmShutdown and RmRestart must act only on
 * processes registered by both id and start time. A restarted process must start with clean signal
 * state. Further tests cover the shutdown wait, short list buffers, refused arguments,
 * GetProcessStartTime, and a module with some or all functions missing.
 */
#include "Platform/RestartManager/RestartManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "Helpers/RestartManagerChildren.h"
#include "Helpers/SignalState.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon::Platform {
namespace {

using Testing::Child;

class RestartManagerStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Testing::WriteFile(file_, "photo bytes");
    // The key buffer needs one extra slot for the terminator. The key itself must fill exactly
    // CCH_RM_SESSION_KEY characters.
    wchar_t key[CCH_RM_SESSION_KEY + 1];
    ASSERT_EQ(RmStartSession(&session_, 0, key), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(key).size(), CCH_RM_SESSION_KEY);
  }
  void TearDown() override { RmEndSession(session_); }

  // The file is registered by its absolute path. Relative paths are refused, as a later test
  // shows.
  void RegisterFile() {
    const std::wstring name = FromPath(file_);
    const wchar_t* files[] = {name.c_str()};
    ASSERT_EQ(RmRegisterResources(session_, 1, files, 0, nullptr, 0, nullptr), ERROR_SUCCESS);
  }
  // The start time pairs with the id, so a process that reuses the id does not match.
  void RegisterProcess(pid_t pid) {
    RM_UNIQUE_PROCESS process;
    process.dwProcessId = static_cast<DWORD>(pid);
    ASSERT_TRUE(GetProcessStartTime(process.dwProcessId, &process.ProcessStartTime));
    ASSERT_EQ(RmRegisterResources(session_, 0, nullptr, 1, &process, 0, nullptr), ERROR_SUCCESS);
  }
  // Room for 8 entries. needed equals count only when everything fit, and starting reasons at 99
  // proves that the call wrote it.
  std::vector<RM_PROCESS_INFO> List() {
    std::vector<RM_PROCESS_INFO> list(8);
    UINT needed = 0;
    UINT count = static_cast<UINT>(list.size());
    DWORD reasons = 99;
    EXPECT_EQ(RmGetList(session_, &needed, &count, list.data(), &reasons), ERROR_SUCCESS);
    EXPECT_EQ(needed, count);
    EXPECT_EQ(reasons, RmRebootReasonNone);
    list.resize(count);
    return list;
  }

  RestartManagerSystem system_;
  Testing::TempFolder folder_;
  std::filesystem::path file_ = folder_ / "photo.jpg";
  DWORD session_ = 0;
};

// holder opens the file, mapper maps it, and idle does neither. Only the first two may be listed.
TEST_F(RestartManagerStandInTest, FindsTheProcessesThatHoldTheFileOpenOrMapped) {
  Child holder("hold", folder_ / "holder.pid", file_);
  Child mapper("map", folder_ / "mapper.pid", file_);
  Child idle("idle", folder_ / "idle.pid");
  ASSERT_TRUE(holder.started() && mapper.started() && idle.started());
  RegisterFile();

  std::vector<DWORD> found;
  for (const RM_PROCESS_INFO& info : List()) {
    found.push_back(info.Process.dwProcessId);
    EXPECT_EQ(std::wstring(info.strAppName), L"RmTestChild");
    EXPECT_EQ(info.AppStatus, RmStatusRunning);
    EXPECT_FALSE(info.bRestartable);  // found, not handed over: it will not be shut down
  }
  // Sorting both lists removes any dependence on the order of the list.
  std::sort(found.begin(), found.end());
  std::vector<DWORD> expected{static_cast<DWORD>(holder.pid()), static_cast<DWORD>(mapper.pid())};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

// With only the file registered, no process was handed over. Even a forced shutdown fails, and the
// holder keeps running.
TEST_F(RestartManagerStandInTest, NeverSignalsAProcessItWasNotGiven) {
  Child holder("hold", folder_ / "holder.pid", file_);
  ASSERT_TRUE(holder.started());
  RegisterFile();

  EXPECT_EQ(RmShutdown(session_, RmForceShutdown, nullptr), ERROR_FAIL_SHUTDOWN);
  EXPECT_TRUE(holder.Running());
}

TEST_F(RestartManagerStandInTest, ShutsDownOnlyTheRegisteredHolderAndStartsItAgain) {
  Child holder("hold", folder_ / "holder.pid", file_);
  Child idle("idle", folder_ / "idle.pid");
  ASSERT_TRUE(holder.started() && idle.started());
  RegisterFile();
  RegisterProcess(holder.pid());

  const auto list = List();
  // The holder both holds the file and is registered by id, yet it is listed once. idle is not
  // listed.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Process.dwProcessId, static_cast<DWORD>(holder.pid()));
  EXPECT_TRUE(list[0].bRestartable);

  // The old pid file is removed first, so WaitForPidFile can only see the restarted program's pid.
  std::filesystem::remove(folder_ / "holder.pid");
  ASSERT_EQ(RmShutdown(session_, 0, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(holder.Ended());
  EXPECT_TRUE(idle.Running());

  // The restarted program runs with the same command line: it holds the file again.
  ASSERT_EQ(RmRestart(session_, 0, nullptr), ERROR_SUCCESS);
  const auto restarted = Testing::WaitForPidFile(folder_ / "holder.pid");
  ASSERT_TRUE(restarted.has_value());
  EXPECT_NE(*restarted, holder.pid());
  EXPECT_TRUE(Testing::ProcessRuns(*restarted));
  // The restarted process is not a Child object, so it is ended here.
  Testing::KillStranger(*restarted);
}

TEST_F(RestartManagerStandInTest, ARestartedProgramHasNoSignalBlockedOrIgnored) {
  const auto pid_file = folder_ / "child.pid";
  const auto report = folder_ / "child.pid.signals";
  Child child("signals", pid_file);
  ASSERT_TRUE(child.started());
  RegisterProcess(child.pid());
  ASSERT_EQ(RmShutdown(session_, 0, nullptr), ERROR_SUCCESS);
  ASSERT_TRUE(child.Ended());
  // Stale files are removed, so the waits below read only what the restarted child writes.
  std::filesystem::remove(pid_file);
  std::filesystem::remove(report);
  {
    // As the main program does: the signals that end a session are blocked and ignored.
    Testing::BlockedAndIgnored parent({SIGTERM, SIGINT, SIGHUP});
    ASSERT_EQ(RmRestart(session_, 0, nullptr), ERROR_SUCCESS);
  }
  const auto restarted = Testing::WaitForPidFile(pid_file);
  ASSERT_TRUE(restarted.has_value());
  EXPECT_EQ(Testing::ReadFile(report), Testing::kNothingBlockedOrIgnored);

  // So a plain kill (or the end of the session) ends it again.
  ::kill(*restarted, SIGTERM);
  // Scaled stretches the timeout for slower test runs.
  EXPECT_TRUE(Testing::EndsWithin(*restarted, Testing::Scaled(std::chrono::seconds(20))));
  Testing::KillStranger(*restarted);
}

TEST_F(RestartManagerStandInTest, AProcessWithAnotherStartTimeIsNotTheOneRegistered) {
  Child idle("idle", folder_ / "idle.pid");
  ASSERT_TRUE(idle.started());
  RM_UNIQUE_PROCESS process;
  process.dwProcessId = static_cast<DWORD>(idle.pid());
  ASSERT_TRUE(GetProcessStartTime(process.dwProcessId, &process.ProcessStartTime));
  process.ProcessStartTime.dwLowDateTime += 1;  // the id was reused by another process
  ASSERT_EQ(RmRegisterResources(session_, 0, nullptr, 1, &process, 0, nullptr), ERROR_SUCCESS);

  // With the start time off by one, nothing matches. The list is empty, a forced shutdown succeeds
  // with nothing to do, and idle survives.
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(RmShutdown(session_, RmForceShutdown, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(idle.Running());
}

TEST_F(RestartManagerStandInTest, AShutDownWaitsOnlySoLong) {
  Child stubborn("stubborn", folder_ / "stubborn.pid");
  ASSERT_TRUE(stubborn.started());
  RegisterProcess(stubborn.pid());
  // After 200 ms a polite shutdown gives up with ERROR_FAIL_SHUTDOWN and leaves the child running.
  // Only the forced shutdown ends it.
  system_.SetShutdownWait(std::chrono::milliseconds(200));

  EXPECT_EQ(RmShutdown(session_, 0, nullptr), ERROR_FAIL_SHUTDOWN);
  EXPECT_TRUE(stubborn.Running());
  EXPECT_EQ(RmShutdown(session_, RmForceShutdown, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(stubborn.Ended());
}

TEST_F(RestartManagerStandInTest, AListWithoutRoomAsksForMore) {
  Child idle("idle", folder_ / "idle.pid");
  ASSERT_TRUE(idle.started());
  RegisterProcess(idle.pid());
  UINT needed = 0;
  UINT count = 0;
  DWORD reasons = 0;
  // With no buffer, the call reports ERROR_MORE_DATA, sets needed to 1 and leaves count at 0.
  EXPECT_EQ(RmGetList(session_, &needed, &count, nullptr, &reasons), ERROR_MORE_DATA);
  EXPECT_EQ(needed, 1u);
  EXPECT_EQ(count, 0u);
}

TEST_F(RestartManagerStandInTest, RefusesRelativeFilesServicesAndUnknownSessions) {
  const wchar_t* relative[] = {L"photo.jpg"};
  EXPECT_EQ(RmRegisterResources(session_, 1, relative, 0, nullptr, 0, nullptr),
            ERROR_INVALID_PARAMETER);
  const wchar_t* services[] = {L"spooler"};
  EXPECT_EQ(RmRegisterResources(session_, 0, nullptr, 0, nullptr, 1, services),
            ERROR_INVALID_PARAMETER);
  // session_ + 1000 is a session that was never started.
  EXPECT_EQ(RmShutdown(session_ + 1000, 0, nullptr), ERROR_INVALID_HANDLE);
}

TEST(RestartManagerStartTimeTest, IsStableForARunningProcessAndMissingForAnEndedOne) {
  FILETIME first, second;
  ASSERT_TRUE(GetProcessStartTime(static_cast<DWORD>(::getpid()), &first));
  ASSERT_TRUE(GetProcessStartTime(static_cast<DWORD>(::getpid()), &second));
  EXPECT_EQ(first, second);
  // Joins the two FILETIME halves into one 64-bit count.
  const std::uint64_t time = std::uint64_t{first.dwHighDateTime} << 32 | first.dwLowDateTime;
  EXPECT_GT(time, 132000000000000000ull);  // after 2019

  pid_t ended = ::fork();
  if (ended == 0)
    ::_exit(0);
  // Once the child has ended and been waited for, its pid no longer names a process, so no start
  // time is found.
  ASSERT_TRUE(Testing::WaitForChildEnd(ended));
  EXPECT_FALSE(GetProcessStartTime(static_cast<DWORD>(ended), &first));
}

TEST(RestartManagerModuleTest, CanBeMissingWholeOrInPart) {
  RestartManagerSystem system;
  // With the module absent, loading fails with ERROR_MOD_NOT_FOUND.
  system.SetModule(false);
  EXPECT_EQ(LoadRestartManagerLibrary(), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  // The module loads with RmGetList missing. That lookup fails with ERROR_PROC_NOT_FOUND, while
  // other names resolve to this build's functions.
  system.SetModule(true, {"RmGetList"});
  HMODULE module = LoadRestartManagerLibrary();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(GetRestartManagerProcAddress(module, "RmGetList"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetRestartManagerProcAddress(module, "RmStartSession"),
            reinterpret_cast<void*>(&RmStartSession));
}

}  // namespace
}  // namespace Quillbeacon::Platform
