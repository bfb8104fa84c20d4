#include "LibWin32/RestartManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <tuple>
#include <vector>

#include "Helpers/LogCapture.h"
#include "Helpers/RestartManagerChildren.h"
#include "Helpers/TempFolder.h"

namespace Quillbeacon {
namespace {

using namespace Platform;
using Testing::Child;

class RestartManagerTest : public ::testing::Test {
 protected:
  template <typename Function>
  void Override(const char* name, Function function) {
    system_.ReplaceFunction(name, reinterpret_cast<void*>(function));
  }

  RestartManagerSystem system_;
  Testing::LogCapture log_;
  Testing::TempFolder folder_;
};

TEST_F(RestartManagerTest, FindsAndShutsDownOnlyTheProcessItWasGiven) {
  Testing::WriteFile(folder_ / "plugin.so", "code");
  Child host("hold", folder_ / "host.pid", folder_ / "plugin.so");
  Child other("hold", folder_ / "other.pid", folder_ / "plugin.so");
  ASSERT_TRUE(host.started() && other.started());

  RestartManager manager;
  manager.StartSession();
  manager.AddProcess(static_cast<DWORD>(host.pid()));
  manager.RegisterResources();
  manager.GetList();
  ASSERT_EQ(manager.process_count(), 1u);
  EXPECT_EQ(manager.reboot_reasons(), 0u);
  const RM_PROCESS_INFO info = manager.process_info(0);
  EXPECT_EQ(info.Process.dwProcessId, static_cast<DWORD>(host.pid()));
  FILETIME start;
  ASSERT_TRUE(GetProcessStartTime(info.Process.dwProcessId, &start));
  EXPECT_EQ(info.Process.ProcessStartTime, start);
  EXPECT_TRUE(info.bRestartable);

  std::filesystem::remove(folder_ / "host.pid");
  manager.Shutdown(0);
  EXPECT_TRUE(host.Ended());
  EXPECT_TRUE(other.Running());

  manager.Restart();
  const auto restarted = Testing::WaitForPidFile(folder_ / "host.pid");
  ASSERT_TRUE(restarted.has_value());
  EXPECT_TRUE(Testing::ProcessRuns(*restarted));
  Testing::KillStranger(*restarted);
}

TEST_F(RestartManagerTest, AnEndedProcessIsAddedButMatchesNothing) {
  const pid_t ended = ::fork();
  if (ended == 0)
    ::_exit(0);
  ASSERT_TRUE(Testing::WaitForChildEnd(ended));

  RestartManager manager;
  manager.StartSession();
  EXPECT_NO_THROW(manager.AddProcess(static_cast<DWORD>(ended)));
  manager.RegisterResources();
  manager.GetList();
  EXPECT_EQ(manager.process_count(), 0u);
  EXPECT_NO_THROW(manager.Shutdown(RmForceShutdown));
}

UINT scripted_needed[8];
DWORD scripted_status[8];
UINT scripted_capacity[8];
int get_list_calls = 0;

DWORD ScriptedGetList(DWORD, UINT* needed, UINT* count, RM_PROCESS_INFO list[], DWORD* reasons) {
  const int call = get_list_calls++;
  scripted_capacity[call] = *count;
  *needed = scripted_needed[call];
  *reasons = 0;
  if (scripted_status[call] != ERROR_SUCCESS) {
    *count = 0;
    return scripted_status[call];
  }
  for (UINT i = 0; i < *needed; ++i)
    list[i].Process.dwProcessId = 100 + i;
  *count = *needed;
  return ERROR_SUCCESS;
}

TEST_F(RestartManagerTest, GetListAsksAgainWhileTheListGrows) {
  Override("RmGetList", &ScriptedGetList);
  struct Case {
    std::vector<std::pair<UINT, DWORD>> answers;  // needed, status
    std::vector<UINT> capacities;
    DWORD failure;  // 0: the list is read
  };
  const Case cases[] = {
      {{{0, ERROR_SUCCESS}}, {1}, 0},
      {{{1, ERROR_SUCCESS}}, {1}, 0},
      {{{3, ERROR_MORE_DATA}, {3, ERROR_SUCCESS}}, {1, 3}, 0},
      // A host started between the calls.
      {{{3, ERROR_MORE_DATA}, {4, ERROR_MORE_DATA}, {4, ERROR_SUCCESS}}, {1, 3, 4}, 0},
      {{{2, ERROR_MORE_DATA},
        {3, ERROR_MORE_DATA},
        {4, ERROR_MORE_DATA},
        {5, ERROR_MORE_DATA},
        {6, ERROR_MORE_DATA}},
       {1, 2, 3, 4, 5},
       ERROR_MORE_DATA},
      {{{0, ERROR_INVALID_HANDLE}}, {1}, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    get_list_calls = 0;
    for (std::size_t i = 0; i < c.answers.size(); ++i)
      std::tie(scripted_needed[i], scripted_status[i]) = c.answers[i];
    RestartManager manager;
    manager.StartSession();
    if (c.failure == 0) {
      manager.GetList();
      const UINT expected = c.answers.back().first;
      EXPECT_EQ(manager.process_count(), expected);
      if (expected > 0) {
        EXPECT_EQ(manager.process_info(expected - 1).Process.dwProcessId, 100 + expected - 1);
      }
    } else {
      try {
        manager.GetList();
        ADD_FAILURE() << "read a list that failed";
      } catch (const WindowsError& error) {
        EXPECT_STREQ(error.what(), "RestartManager couldn't get list");
        EXPECT_EQ(error.code(), static_cast<std::int32_t>(c.failure));
      }
      EXPECT_EQ(manager.process_count(), 0u);
    }
    EXPECT_EQ(std::vector<UINT>(scripted_capacity, scripted_capacity + get_list_calls),
              c.capacities);
  }
}

TEST_F(RestartManagerTest, ProcessInfoRefusesAnIndexPastTheList) {
  get_list_calls = 0;
  scripted_needed[0] = 2;
  scripted_status[0] = ERROR_MORE_DATA;
  scripted_needed[1] = 2;
  scripted_status[1] = ERROR_SUCCESS;
  Override("RmGetList", &ScriptedGetList);
  RestartManager manager;
  EXPECT_THROW(manager.process_info(0), Exception);
  manager.StartSession();
  manager.GetList();
  EXPECT_EQ(manager.process_info(1).Process.dwProcessId, 101u);
  try {
    manager.process_info(2);
    ADD_FAILURE() << "read past the list";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "RestartManager process index out of range");
  }
}

ULONG shutdown_flags = 0;
DWORD ScriptedShutdown(DWORD, ULONG flags, RM_WRITE_STATUS_CALLBACK) {
  shutdown_flags = flags;
  return ERROR_FAIL_SHUTDOWN;
}
DWORD FailingRestart(DWORD, DWORD, RM_WRITE_STATUS_CALLBACK) {
  return ERROR_FAIL_RESTART;
}
DWORD FailingStart(DWORD*, DWORD, wchar_t*) {
  return ERROR_MAX_SESSIONS_REACHED;
}
DWORD FailingRegister(DWORD, UINT, const wchar_t* const[], UINT, const RM_UNIQUE_PROCESS[], UINT,
                      const wchar_t* const[]) {
  return ERROR_INVALID_PARAMETER;
}

TEST_F(RestartManagerTest, EachFailureRaisesItsTextWithTheStatus) {
  Override("RmShutdown", &ScriptedShutdown);
  Override("RmRestart", &FailingRestart);
  Override("RmStartSession", &FailingStart);
  Override("RmRegisterResources", &FailingRegister);
  RestartManager manager;
  struct Case {
    std::function<void()> call;
    const char* text;
    DWORD status;
  };
  const Case cases[] = {
      {[&] { manager.StartSession(); }, "RestartManager couldn't start session",
       ERROR_MAX_SESSIONS_REACHED},
      {[&] { manager.RegisterResources(); }, "RestartManager couldn't register resources",
       ERROR_INVALID_PARAMETER},
      {[&] { manager.Shutdown(RmForceShutdown); }, "RestartManager couldn't shutdown session",
       ERROR_FAIL_SHUTDOWN},
      {[&] { manager.Restart(); }, "RestartManager couldn't restart session", ERROR_FAIL_RESTART},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.text;
    } catch (const WindowsError& error) {
      EXPECT_STREQ(error.what(), c.text);
      EXPECT_EQ(error.code(), static_cast<std::int32_t>(c.status));
    }
  }
  EXPECT_EQ(shutdown_flags, RmForceShutdown);
}

TEST_F(RestartManagerTest, AMissingModuleFailsAtConstruction) {
  system_.SetModule(false);
  try {
    RestartManager manager;
    ADD_FAILURE() << "loaded a missing module";
  } catch (const WindowsError& error) {
    EXPECT_STREQ(error.what(), "LoadLibrary");
    EXPECT_EQ(error.code(), static_cast<std::int32_t>(ERROR_MOD_NOT_FOUND));
  }
}

TEST_F(RestartManagerTest, AMissingFunctionFailsOnlyItsOperation) {
  system_.SetModule(true, {"RmGetList", "RmRestart"});
  RestartManager manager;
  manager.StartSession();
  manager.RegisterResources();
  for (const auto& [call, text] : std::vector<std::pair<std::function<void()>, const char*>>{
           {[&] { manager.GetList(); }, "RestartManager couldn't find RmGetList funtion"},
           {[&] { manager.Restart(); }, "RestartManager couldn't find RmRestart funtion"}}) {
    try {
      call();
      ADD_FAILURE() << text;
    } catch (const WindowsError&) {
      ADD_FAILURE() << "a missing function is no Windows error";
    } catch (const Exception& error) {
      EXPECT_STREQ(error.what(), text);
    }
  }
}

TEST_F(RestartManagerTest, TheSessionEndsWithTheObject) {
  // The system allows 64 sessions at a time: ending none would run out.
  for (int i = 0; i < 100; ++i) {
    RestartManager manager;
    manager.StartSession();
  }
  for (int i = 0; i < 100; ++i)
    RestartManager manager;  // never started: nothing to end
}

}  // namespace
}  // namespace Quillbeacon
