/*
 * Tests FaultPlan, which picks a Fault for each request by seeded weights, counts its picks, and
 * through Answer decides whether the request's handler runs and what status, drop flag and delay
 * the client gets. Picks draws from one plan in order, so plans with the same seed and weights can
 * be compared pick by pick. The plan is also drawn from by several threads at once.
 */
#include "Helpers/FaultPlan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace Quillbeacon::Testing {
namespace {

using namespace std::chrono_literals;

// The weights add up to 17, so over 1000 picks Pass should come near 1000 * 10 / 17, about 588,
// and each other fault near 59.
const std::map<Fault, unsigned> kMix = {
    {Fault::Pass, 10},      {Fault::ErrorAfter, 1}, {Fault::BadGateway, 1}, {Fault::Unavailable, 1},
    {Fault::DropBefore, 1}, {Fault::DropAfter, 1},  {Fault::Stall, 1},      {Fault::Slow, 1}};

std::vector<Fault> Picks(FaultPlan& plan, int count) {
  std::vector<Fault> picks;
  for (int i = 0; i < count; ++i)
    picks.push_back(plan.Next());
  return picks;
}

TEST(FaultPlanTest, SameSeedSameMix) {
  FaultPlan first(42, kMix, 1s);
  FaultPlan second(42, kMix, 1s);
  FaultPlan other(43, kMix, 1s);
  const std::vector<Fault> picks = Picks(first, 1000);
  EXPECT_EQ(Picks(second, 1000), picks);
  EXPECT_NE(Picks(other, 1000), picks);

  // Every weighted fault turns up, in proportion, and is counted.
  const auto counts = first.Counts();
  for (const auto& [fault, weight] : kMix) {
    EXPECT_EQ(counts.at(fault),
              static_cast<std::size_t>(std::count(picks.begin(), picks.end(), fault)));
    // A tolerance of 40 allows for the spread of a seeded draw yet still catches a weight that is
    // ignored (0 instead of about 59) or doubled (about 118).
    EXPECT_NEAR(static_cast<double>(counts.at(fault)), 1000.0 * weight / 17, 40.0);
  }
}

TEST(FaultPlanTest, NoWeightsAlwaysPass) {
  // The only named fault has weight zero, so none of the 20 picks may be that fault and each comes
  // out as Pass.
  FaultPlan plan(1, {{Fault::Unavailable, 0}}, 1s);
  EXPECT_THAT(Picks(plan, 20), testing::Each(Fault::Pass));
}

// Which faults let the request be recorded, and what the client gets.
TEST(FaultPlanTest, EachFaultShapesTheAnswer) {
  struct Case {
    Fault fault;
    bool recorded;
    int status;
    bool dropped;
    std::chrono::milliseconds delay;
  } cases[] = {
      {Fault::Pass, true, 200, false, 0ms},         {Fault::ErrorAfter, true, 500, false, 0ms},
      {Fault::BadGateway, false, 502, false, 0ms},  {Fault::Unavailable, false, 503, false, 0ms},
      {Fault::ErrorBefore, false, 500, false, 0ms}, {Fault::GatewayTimeout, false, 504, false, 0ms},
      {Fault::DropBefore, false, 200, true, 0ms},   {Fault::DropAfter, true, 200, true, 0ms},
      {Fault::Stall, true, 200, false, 2000ms},     {Fault::Slow, true, 200, false, 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    // With one weighted fault, the single Answer call meets exactly that fault, which the count of
    // 1 checks. Handled shows whether the handler was reached, that is, whether the request was
    // recorded.
    FaultPlan plan(7, {{c.fault, 1}}, 1s);
    int handled = 0;
    const FakeAnswer answer = plan.Answer(RecordedRequest(), [&](const RecordedRequest&) {
      ++handled;
      return FakeAnswer().WithBody("{}");
    });
    EXPECT_EQ(handled, c.recorded ? 1 : 0);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.drop, c.dropped);
    EXPECT_EQ(answer.delay, c.delay);
    EXPECT_EQ(plan.Counts().at(c.fault), 1u);
  }
}

// Picks from many threads are all counted: the plan is shared by the service's threads.
TEST(FaultPlanTest, CountsPicksFromManyThreads) {
  FaultPlan plan(3, kMix, 1s);
  std::vector<std::thread> threads;
  // Four threads of 500 picks each: any count lost to a race leaves the total below 2000.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&plan] { Picks(plan, 500); });
  for (std::thread& thread : threads)
    thread.join();
  std::size_t total = 0;
  for (const auto& [fault, count] : plan.Counts())
    total += count;
  EXPECT_EQ(total, 2000u);
}

}  // namespace
}  // namespace Quillbeacon::Testing
