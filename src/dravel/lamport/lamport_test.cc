/*
 * Checks that observing a time moves the clock one past it but never backwards, that the top value
 * sticks, and that concurrent ticks are not lost.
 */
#include "dravel/lamport/lamport.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace dravel::lamport {
namespace {

TEST(ClockTest, ObserveMovesPastTheObservedTimeOnly) {
  struct Case {
    Time start, observed, want;
  };
  for (const Case& c : {Case{3, 5, 6}, Case{6, 5, 6}, Case{6, 6, 7}, Case{0, 0, 1}}) {
    Clock clock;
    while (clock.Now() < c.start) clock.Tick();
    clock.Observe(c.observed);
    EXPECT_EQ(clock.Now(), c.want) << c.start << " observe " << c.observed;
  }
}

TEST(ClockTest, SaturatesAtTheTopInsteadOfWrapping) {
  Clock clock;
  clock.Observe(kMaxTime - 1);
  EXPECT_EQ(clock.Now(), kMaxTime);
  EXPECT_EQ(clock.Tick(), kMaxTime);
  clock.Observe(kMaxTime);
  EXPECT_EQ(clock.Now(), kMaxTime);

  Clock fresh;
  fresh.Observe(kMaxTime);
  EXPECT_EQ(fresh.Now(), kMaxTime);
}

TEST(ClockTest, ConcurrentTicksAreAllCounted) {
  Clock clock;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10000; ++j) {
        clock.Tick();
        // Half of a value that is at least 1, plus one, never exceeds that value, so these
        // observations add contention but no count and the total stays exactly 4 x 10000.
        clock.Observe(clock.Now() / 2);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.Now(), 40000u);
}

}  // namespace
}  // namespace dravel::lamport
