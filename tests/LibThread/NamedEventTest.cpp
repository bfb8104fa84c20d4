// The named form of LibThread's Event, on the kernel stand-in (Kernel.cpp).

#include <gtest/gtest.h>

#include <string>

#include "Helpers/BoundedWait.h"
#include "Helpers/KernelChildProcess.h"
#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "LibThread/Event.h"
#include "Platform/Kernel/Kernel.h"

namespace Quillbeacon {
namespace {

using Testing::ChildProcess;

// Path of the helper program, taken from the EVENT_TEST_HELPER macro.
const std::string kHelper = EVENT_TEST_HELPER;

// Runs wait-event in a second process and returns its exit code: 0 if the event was set within ms
// milliseconds, 1 on time-out, 2 on failure.
int WaitInOtherProcess(const std::string& name, const std::string& ms) {
  return Testing::Run({kHelper, "wait-event", name, ms}).exit_code;
}

TEST(NamedEventTest, SetInOneProcessReleasesSyncInAnother) {
  // Each test gets its own temporary home; named events are kept under its run/Quillbeacon folder,
  // as the last two tests show.
  Testing::TempEnvironment environment;
  Event ready(L"Local\\QuillbeaconReady", false);
  ChildProcess waiter({kHelper, "sync-event", "Local\\QuillbeaconReady"});
  // The helper prints waiting once it holds the named event, so the Set below reaches an event
  // both processes share.
  ASSERT_EQ(waiter.ReadLine(), "waiting");
  ready.Set();
  EXPECT_EQ(waiter.ReadLine(), "signalled");
  EXPECT_EQ(waiter.Wait(), 0);
}

TEST(NamedEventTest, OpeningAnExistingEventKeepsItsState) {
  Testing::TempEnvironment environment;
  // The setter keeps running until its standard input ends, holding the set event open while this
  // process opens it.
  ChildProcess setter({kHelper, "set-event", "Local\\QuillbeaconReady"});
  ASSERT_EQ(setter.ReadLine(), "set");
  // Created "not set" here, yet the other process's set holds.
  Event ready(L"Local\\QuillbeaconReady", false);
  Testing::Watchdog watchdog("the event the other process set");
  EXPECT_EQ(ready.Sync(), Event::kWaitObject0);
}

TEST(NamedEventTest, ScopedSetHoldsTheEventForItsScope) {
  Testing::TempEnvironment environment;
  Event ready(L"Local\\QuillbeaconReady", false);
  // With 0 ms the other process only looks, and 1 means the event is not set.
  EXPECT_EQ(WaitInOtherProcess("Local\\QuillbeaconReady", "0"), 1);
  {
    Event::ScopedSet set(ready);
    EXPECT_EQ(WaitInOtherProcess("Local\\QuillbeaconReady", "1000"), 0);
  }
  // Once the scope ends, the event is unset again.
  EXPECT_EQ(WaitInOtherProcess("Local\\QuillbeaconReady", "0"), 1);
}

TEST(NamedEventTest, NullNameIsAnUnnamedEvent) {
  Testing::TempEnvironment environment;
  Event event(nullptr, true);
  Testing::Watchdog watchdog("the event made set");
  EXPECT_EQ(event.Sync(), Event::kWaitObject0);
  EXPECT_FALSE(std::filesystem::exists(environment.home() / "run" / "Quillbeacon"));
}

TEST(NamedEventTest, CreateFailureRaisesWindowsError) {
  Testing::TempEnvironment environment;
  // A file where the run/Quillbeacon folder should be makes creating a named event fail with
  // ERROR_PATH_NOT_FOUND, and the failure is also logged.
  Testing::WriteFile(environment.home() / "run" / "Quillbeacon", "a file where the folder goes");
  Testing::LogCapture log;
  try {
    Event ready(L"Local\\QuillbeaconReady", false);
    FAIL() << "no exception";
  } catch (const WindowsError& error) {
    EXPECT_STREQ(error.what(), "CreateEvent");
    EXPECT_EQ(error.code(), static_cast<std::int32_t>(Platform::ERROR_PATH_NOT_FOUND));
  }
  EXPECT_TRUE(log.Contains("CreateEvent"));
}

}  // namespace
}  // namespace Quillbeacon
