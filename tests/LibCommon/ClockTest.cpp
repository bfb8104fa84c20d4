#include "LibCommon/Clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Helpers/ManualClock.h"

namespace Quillbeacon {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, RealTimeByDefault) {
  const auto before = std::chrono::system_clock::now();
  const auto now = GetClock().Now();
  EXPECT_GE(now, before);
  const auto steady = GetClock().SteadyNow();
  GetClock().Sleep(1ms);
  EXPECT_GE(GetClock().SteadyNow() - steady, 1ms);
}

TEST(ClockTest, AManualClockStandsInWhileItLives) {
  Clock* real = &GetClock();
  {
    Testing::ManualClock manual;
    EXPECT_EQ(&GetClock(), &manual);
    const auto start = GetClock().SteadyNow();
    const auto wall = GetClock().Now();
    GetClock().Sleep(3600s);  // returns at once
    manual.Advance(250ms);
    EXPECT_EQ(GetClock().SteadyNow() - start, 3600250ms);
    EXPECT_EQ(GetClock().Now() - wall, 3600250ms);
    EXPECT_THAT(manual.sleeps(), ::testing::ElementsAre(3600s));
  }
  EXPECT_EQ(&GetClock(), real);
}

// A timer set on the real clock before a test puts its own in place is neither due at once nor
// hours away, however long the machine has been up.
TEST(ClockTest, AManualClockStartsWhereTheClockItReplacesStands) {
  const auto before = GetClock().SteadyNow();
  const auto due = before + 60s;
  Testing::ManualClock manual;
  const auto after = std::chrono::steady_clock::now();
  EXPECT_GE(manual.SteadyNow(), before);
  EXPECT_LE(manual.SteadyNow(), after);
  manual.Advance(60s);
  EXPECT_GE(manual.SteadyNow(), due);
}

}  // namespace
}  // namespace Quillbeacon
