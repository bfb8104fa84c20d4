#include "LibThread/UiThread.h"

#include <gtest/gtest.h>

#include <thread>

#include "Platform/System/MachineFacts.h"

namespace Quillbeacon {
namespace {

TEST(UiThreadTest, IsTheThreadThatRunsMain) {
  // The test runner runs tests on the main thread.
  EXPECT_EQ(ui_thread_id, Platform::GetCurrentThreadId());
  EXPECT_TRUE(IsUiThread());
  bool elsewhere = true;
  std::thread([&] { elsewhere = IsUiThread(); }).join();
  EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace Quillbeacon
