/*
 * Tests named mutexes and manual-reset events that behave like their Win32 counterparts, backed by
 * files in a private per-user runtime folder. Each test gets a fresh temporary environment, so no
 * object or folder carries over to the next test. Effects across processes are checked with the
 * helper program. ChildProcess drives it line by line over standard input and output, and
 * Testing::Run waits for its exit code. Error paths are checked by clearing the last error first
 * and reading GetLastError right after the failing call.
 */
#include "Platform/Kernel/Kernel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "Helpers/BoundedWait.h"
#include "Helpers/KernelChildProcess.h"
#include "Helpers/TempFolder.h"

namespace Quillbeacon::Platform {
namespace {

using Testing::ChildProcess;
using Testing::TempEnvironment;
using Testing::WriteFile;
using namespace std::chrono_literals;

// Path of the second-process helper, taken from the KERNEL_TEST_HELPER definition.
const std::string kHelper = KERNEL_TEST_HELPER;

class KernelTest : public ::testing::Test {
 protected:
  // The folder the tests expect the kernel objects to live in, under the temporary environment's
  // home.
  std::filesystem::path Folder() const { return environment_.home() / "run" / "Quillbeacon"; }

  // Runs the helper to its end and answers its exit code.
  int RunHelper(const std::string& command, const std::string& name, const std::string& ms) {
    // Exit codes from the helper are 0 for taken or set, 1 for a time-out, 2 for a failed call and
    // 3 for bad arguments.
    return Testing::Run({kHelper, command, name, ms}).exit_code;
  }

  // A new environment per test keeps the objects of one test from being seen by another.
  TempEnvironment environment_;
};

// A handle closed at the end of the scope.
struct Handle {
  // Null when a create call failed, so the destructor closes only real handles.
  HANDLE value;
  ~Handle() {
    if (value)
      CloseHandle(value);
  }
};

// Creating the first object is what makes the folder; no folder exists before this call.
TEST_F(KernelTest, RuntimeFolderIsCreatedPrivate) {
  Handle mutex{CreateMutexW(nullptr, false, L"Local\\QuillbeaconService")};
  ASSERT_NE(mutex.value, nullptr);
  struct stat info {};
  ASSERT_EQ(::stat(Folder().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(GetRuntimeFolder(), Folder());
}

TEST_F(KernelTest, RuntimeFolderWithWiderModeIsMadePrivate) {
  // The folder is there beforehand with group and other access, so GetRuntimeFolder must narrow an
  // existing folder, not just create a new one.
  std::filesystem::create_directories(Folder());
  ::chmod(Folder().c_str(), 0755);
  EXPECT_EQ(GetRuntimeFolder(), Folder());
  struct stat info {};
  ASSERT_EQ(::stat(Folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Without a runtime folder of the session's the objects live in the user's own home, where no
// other user can take the name first; every process of the user finds them there.
TEST_F(KernelTest, WithoutARuntimeVariableTheFolderIsPrivateInTheHome) {
  // A home with non-ASCII characters and a space checks that the path keeps its encoding on the
  // way to the file system.
  const auto home = environment_.home() / "Zo\u00eb \u5bb6";
  std::filesystem::create_directories(home);
  environment_.Set("HOME", home.string());
  const auto folder = home / ".local" / "share" / "Quillbeacon" / "run";
  // Three cases: unset, empty and relative. All three fall back to the same folder in the home.
  for (const char* runtime : {static_cast<const char*>(nullptr), "", "relative/run"}) {
    SCOPED_TRACE(runtime ? runtime : "unset");
    if (runtime)
      environment_.Set("XDG_RUNTIME_DIR", runtime);
    else
      environment_.Unset("XDG_RUNTIME_DIR");
    // Created already owned, so the helper's zero-millisecond wait at the end of the loop must
    // time out with exit code 1.
    Handle mutex{CreateMutexW(nullptr, true, L"Local\\QuillbeaconService")};
    ASSERT_NE(mutex.value, nullptr);
    EXPECT_EQ(GetRuntimeFolder(), folder);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The object's file is named by its kind and the name without its "Local\" prefix.
    EXPECT_TRUE(std::filesystem::exists(folder / "mutex-QuillbeaconService"));
    EXPECT_EQ(RunHelper("wait-mutex", "Local\\QuillbeaconService", "0"), 1);
  }
}

TEST_F(KernelTest, FileInPlaceOfTheFolderFailsBothKinds) {
  WriteFile(Folder(), "not a folder");
  // Clearing the error first ensures the check sees this call's error, not one left from earlier.
  SetLastError(0);
  EXPECT_EQ(CreateMutexW(nullptr, false, L"Local\\QuillbeaconService"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  SetLastError(0);
  EXPECT_EQ(CreateEventW(nullptr, true, false, L"Local\\QuillbeaconReady"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(KernelTest, FolderOfAnotherOwnerIsRefused) {
  // Only root may chown a folder to another user, so the test cannot run otherwise.
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root can give the folder away";
  std::filesystem::create_directories(Folder());
  // With the folder owned by another uid, the kernel refuses to put objects in it rather than
  // using it.
  ASSERT_EQ(::chown(Folder().c_str(), 65534, 65534), 0);
  EXPECT_EQ(CreateMutexW(nullptr, false, L"Local\\QuillbeaconService"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(KernelTest, BadNames) {
  struct Case {
    const wchar_t* name;
    DWORD error;
  };
  // A null or empty name is an invalid parameter, and "Local\" with nothing after it is an invalid
  // name. A "Global\" prefix or a further backslash is path-not-found, and both object kinds must
  // agree.
  for (const Case& c :
       {Case{nullptr, ERROR_INVALID_PARAMETER}, Case{L"", ERROR_INVALID_PARAMETER},
        Case{L"Local\\", ERROR_INVALID_NAME}, Case{L"Global\\Quillbeacon", ERROR_PATH_NOT_FOUND},
        Case{L"Local\\a\\b", ERROR_PATH_NOT_FOUND}}) {
    SetLastError(0);
    EXPECT_EQ(CreateMutexW(nullptr, false, c.name), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    SetLastError(0);
    EXPECT_EQ(CreateEventW(nullptr, true, false, c.name), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(KernelTest, NamesCannotLeaveTheFolder) {
  // A name that is not in the prefixed form is percent-encoded into a single file name in the
  // folder. For example, "../../escape" becomes "%2E%2E%2F%2E%2E%2Fescape", so no file appears
  // outside the folder.
  Handle mutex{CreateMutexW(nullptr, false, L"../../escape")};
  Handle event{CreateEventW(nullptr, true, true, L"/tmp/escape")};
  ASSERT_NE(mutex.value, nullptr);
  ASSERT_NE(event.value, nullptr);
  EXPECT_FALSE(std::filesystem::exists(environment_.home() / "escape"));
  EXPECT_TRUE(std::filesystem::exists(Folder() / "mutex-%2E%2E%2F%2E%2E%2Fescape"));
  EXPECT_TRUE(std::filesystem::exists(Folder() / "event-%2Ftmp%2Fescape"));
}

TEST_F(KernelTest, AutoResetEventIsNotOffered) {
  // Only manual-reset events exist; passing false for manual reset is refused.
  EXPECT_EQ(CreateEventW(nullptr, false, false, L"Local\\QuillbeaconReady"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(KernelTest, UnknownHandlesFail) {
  // A handle value that no create call here returned.
  const HANDLE bogus = reinterpret_cast<HANDLE>(0x7777);
  EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(bogus));
  EXPECT_FALSE(ReleaseMutex(bogus));
  EXPECT_FALSE(CloseHandle(bogus));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A mutex handle is not an event, nor the reverse.
  Handle mutex{CreateMutexW(nullptr, false, L"m")};
  Handle event{CreateEventW(nullptr, true, false, L"e")};
  EXPECT_FALSE(SetEvent(mutex.value));
  EXPECT_FALSE(ReleaseMutex(event.value));
}

// --- mutex ---------------------------------------------------------------------------------

TEST_F(KernelTest, MutexHeldByAnotherProcessTimesOutThenIsTaken) {
  // Reading "taken" before going on guarantees the child owns the mutex before this process waits.
  ChildProcess holder({kHelper, "hold-mutex", "Local\\QuillbeaconService"});
  ASSERT_EQ(holder.ReadLine(), "taken");

  Handle mutex{CreateMutexW(nullptr, false, L"Local\\QuillbeaconService")};
  ASSERT_NE(mutex.value, nullptr);
  // The holder keeps the mutex, so a one-second wait ends in a time-out.
  EXPECT_EQ(WaitForSingleObject(mutex.value, 1000), WAIT_TIMEOUT);

  // The line ends the child's getline, so it releases, closes and exits 0. Only then can this
  // process take the mutex.
  holder.WriteLine("release");
  ASSERT_EQ(holder.Wait(), 0);
  EXPECT_EQ(WaitForSingleObject(mutex.value, 1000), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex.value));
}

TEST_F(KernelTest, MutexOfAKilledOwnerIsFreeAgain) {
  ChildProcess holder({kHelper, "hold-mutex", "Local\\QuillbeaconService"});
  ASSERT_EQ(holder.ReadLine(), "taken");
  // Killed without a release; Wait reports a signal death as the negated signal number.
  holder.Kill(SIGKILL);
  ASSERT_EQ(holder.Wait(), -SIGKILL);

  Handle mutex{CreateMutexW(nullptr, false, L"Local\\QuillbeaconService")};
  // A dead owner does not keep the mutex. The wait succeeds plainly, with WAIT_OBJECT_0.
  EXPECT_EQ(WaitForSingleObject(mutex.value, 1000), WAIT_OBJECT_0);
}

TEST_F(KernelTest, MutexHeldHereKeepsAnotherProcessOutUntilReleased) {
  // Created under the bare name and taken at once with a zero-millisecond wait.
  Handle mutex{CreateMutexW(nullptr, false, L"QuillbeaconService")};
  ASSERT_EQ(WaitForSingleObject(mutex.value, 0), WAIT_OBJECT_0);
  // "Local\" names the same object as the bare name.
  EXPECT_EQ(RunHelper("wait-mutex", "Local\\QuillbeaconService", "100"), 1);
  ASSERT_TRUE(ReleaseMutex(mutex.value));
  EXPECT_EQ(RunHelper("wait-mutex", "Local\\QuillbeaconService", "1000"), 0);
}

TEST_F(KernelTest, ClosingTheLastHandleReleasesTheMutex) {
  // A raw handle rather than Handle, because it is closed partway through.
  HANDLE mutex = CreateMutexW(nullptr, true, L"QuillbeaconService");
  ASSERT_NE(mutex, nullptr);
  // Held from creation, so the helper fails to take it within zero milliseconds.
  EXPECT_EQ(RunHelper("wait-mutex", "QuillbeaconService", "0"), 1);
  CloseHandle(mutex);
  EXPECT_EQ(RunHelper("wait-mutex", "QuillbeaconService", "1000"), 0);
}

TEST_F(KernelTest, MutexIsRecursiveForItsOwnerAndRefusesOtherThreads) {
  // Two handles on one mutex in one thread: both waits succeed, so ownership counts per thread,
  // not per handle.
  Handle first{CreateMutexW(nullptr, false, L"m")};
  Handle second{CreateMutexW(nullptr, false, L"m")};
  ASSERT_EQ(WaitForSingleObject(first.value, 0), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(second.value, 0), WAIT_OBJECT_0);

  DWORD other_wait = 0;
  bool other_release = true;
  DWORD other_error = 0;
  // Another thread can neither take the mutex within 20 ms nor release it; its error code is
  // captured right after the failed release.
  std::thread([&] {
    other_wait = WaitForSingleObject(first.value, 20);
    other_release = ReleaseMutex(first.value);
    other_error = GetLastError();
  }).join();
  EXPECT_EQ(other_wait, WAIT_TIMEOUT);
  EXPECT_FALSE(other_release);
  EXPECT_EQ(other_error, 288u);

  // Taken twice, so released twice before another process gets it.
  ASSERT_TRUE(ReleaseMutex(first.value));
  EXPECT_EQ(RunHelper("wait-mutex", "m", "0"), 1);
  ASSERT_TRUE(ReleaseMutex(second.value));
  // A third release fails because the thread no longer owns the mutex.
  EXPECT_FALSE(ReleaseMutex(second.value));
  EXPECT_EQ(RunHelper("wait-mutex", "m", "1000"), 0);
}

// --- event ---------------------------------------------------------------------------------

TEST_F(KernelTest, EventSetInAnotherProcessIsSeenHereAndResetToo) {
  // The child creates and sets the event, then prints "set".
  ChildProcess setter({kHelper, "set-event", "Local\\QuillbeaconReady"});
  ASSERT_EQ(setter.ReadLine(), "set");

  Handle event{CreateEventW(nullptr, true, false, L"Local\\QuillbeaconReady")};
  ASSERT_NE(event.value, nullptr);
  // Opening an event that already exists still succeeds but reports ERROR_ALREADY_EXISTS.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(event.value, 5000), WAIT_OBJECT_0);

  // Waiting for the "reset" echo orders the check below after the child's ResetEvent.
  setter.WriteLine("reset");
  ASSERT_EQ(setter.ReadLine(), "reset");
  EXPECT_EQ(WaitForSingleObject(event.value, 0), WAIT_TIMEOUT);
}

TEST_F(KernelTest, EventSetHereReleasesAWaiterInAnotherProcess) {
  Handle event{CreateEventW(nullptr, true, false, L"Local\\QuillbeaconReady")};
  ASSERT_NE(event.value, nullptr);
  // A newly created event clears the last error to ERROR_SUCCESS.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ChildProcess waiter({kHelper, "wait-event", "Local\\QuillbeaconReady", "10000"});
  // The waiter has not been released before the set.
  EXPECT_FALSE(waiter.Wait(100ms));
  ASSERT_TRUE(SetEvent(event.value));
  EXPECT_EQ(waiter.Wait(), 0);

  ASSERT_TRUE(ResetEvent(event.value));
  // After the reset, the helper's 50 ms wait times out with exit code 1.
  EXPECT_EQ(RunHelper("wait-event", "Local\\QuillbeaconReady", "50"), 1);
}

TEST_F(KernelTest, EventIsNotLeftSetByAKilledProcess) {
  Handle event{CreateEventW(nullptr, true, false, L"Local\\QuillbeaconReady")};
  ChildProcess setter({kHelper, "set-event", "Local\\QuillbeaconReady"});
  ASSERT_EQ(setter.ReadLine(), "set");
  ASSERT_EQ(WaitForSingleObject(event.value, 0), WAIT_OBJECT_0);

  setter.Kill(SIGKILL);
  // The set state given by the killed process does not outlive it, even though this process still
  // holds a handle.
  EXPECT_EQ(WaitForSingleObject(event.value, 0), WAIT_TIMEOUT);
  // The event still works for the living.
  ASSERT_TRUE(SetEvent(event.value));
  EXPECT_EQ(RunHelper("wait-event", "Local\\QuillbeaconReady", "1000"), 0);
}

TEST_F(KernelTest, InitialStateAppliesOnlyToANewEvent) {
  // Created set; its initial state matters only because the event is new.
  Handle created{CreateEventW(nullptr, true, true, L"Local\\QuillbeaconReady")};
  ASSERT_NE(created.value, nullptr);
  // Opened elsewhere with "not set": the state is kept.
  EXPECT_EQ(RunHelper("wait-event", "Local\\QuillbeaconReady", "0"), 0);
  // Opened again in this process: the same object.
  Handle again{CreateEventW(nullptr, true, false, L"Local\\QuillbeaconReady")};
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(again.value, 0), WAIT_OBJECT_0);
}

TEST_F(KernelTest, EventNobodyHasOpenStartsAfresh) {
  // Created set, then its only handle is closed.
  HANDLE event = CreateEventW(nullptr, true, true, L"Local\\QuillbeaconReady");
  ASSERT_NE(event, nullptr);
  CloseHandle(event);
  // Reopened with nobody holding it, so it is new again and starts unset: the helper times out.
  EXPECT_EQ(RunHelper("wait-event", "Local\\QuillbeaconReady", "0"), 1);
}

TEST_F(KernelTest, SetReleasesEveryWaitingThread) {
  // The label names what the test is waiting for.
  Testing::Watchdog watchdog("the waiting threads to be released");
  Handle event{CreateEventW(nullptr, true, false, L"e")};
  std::promise<pid_t> waiting[3];
  std::promise<DWORD> results[3];
  std::thread waiters[3];
  for (int i = 0; i < 3; ++i) {
    waiters[i] = std::thread([&, i] {
      // Each thread reports its id before it waits, so the main thread can check that it is
      // blocked.
      waiting[i].set_value(Testing::ThisThreadId());
      results[i].set_value(WaitForSingleObject(event.value, 10000));
    });
  }
  // Every waiter is inside its wait before the set.
  std::future<DWORD> answers[3];
  for (int i = 0; i < 3; ++i) {
    std::future<pid_t> waiter = waiting[i].get_future();
    answers[i] = results[i].get_future();
    ASSERT_TRUE(Testing::ReadyWithin(waiter));
    // ReadyWithin bounds the wait for the id; Blocked checks that the thread has really entered
    // its wait.
    EXPECT_TRUE(Testing::Blocked(waiter.get()));
  }
  for (const auto& answer : answers)
    EXPECT_TRUE(Testing::StillPending(answer));
  ASSERT_TRUE(SetEvent(event.value));
  for (auto& waiter : waiters)
    waiter.join();
  for (auto& answer : answers) {
    ASSERT_TRUE(Testing::ReadyWithin(answer));
    EXPECT_EQ(answer.get(), WAIT_OBJECT_0);
  }
  // Manual reset: it stays set.
  EXPECT_EQ(WaitForSingleObject(event.value, 0), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace Quillbeacon::Platform
