/*
 * Checks sleeps and tickers against a FakeClock, so that spans of many seconds pass without real
 * waiting, and ends with a short run on the real clock. The usual pattern starts the blocking call
 * with std::async, waits until WaitForSleepers sees it, and then moves the clock or cancels the
 * context. That order matters: Sleep works out its target from the current reading, so advancing
 * too early would push the target back.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FakeClockTest, SleepEndsWhenTimeReachesTarget) {
  FakeClock clock;
  MonoTime start = clock.Mono();
  // The async policy forces a separate thread; a deferred call would not start until get() and no
  // sleeper would ever appear.
  auto done = std::async(std::launch::async, [&] { return clock.Sleep(Background(), seconds(10)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(9));
  // 20 ms of real time in which a sleep that wrongly ended at 9 of its 10 seconds would show.
  EXPECT_EQ(done.wait_for(milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(seconds(1));
  EXPECT_TRUE(done.get());
  EXPECT_EQ(clock.Mono(), start + seconds(10));
  EXPECT_EQ(clock.Sleepers(), 0u);
}

// Steps of the wall reading (NTP, an operator) neither end nor stretch a
// sleep; only the monotonic reading does.
TEST(FakeClockTest, WallStepsLeaveSleepsAlone) {
  FakeClock clock;
  const TimePoint wall = clock.Now();
  auto done = std::async(std::launch::async, [&] { return clock.Sleep(Background(), seconds(10)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.StepWall(std::chrono::hours(1));
  clock.Set(wall + std::chrono::hours(2));
  EXPECT_EQ(done.wait_for(milliseconds(20)), std::future_status::timeout);
  // From wall + 2 h, set just above, back to wall - 1 h: the reading may also go backwards.
  clock.StepWall(-std::chrono::hours(3));
  EXPECT_EQ(clock.Now(), wall - std::chrono::hours(1));
  clock.Advance(seconds(10));
  EXPECT_TRUE(done.get());
  // Advance moves the wall reading too, by 10 s from where the steps left it.
  EXPECT_EQ(clock.Now(), wall - std::chrono::hours(1) + seconds(10));
}

TEST(FakeClockTest, SleepEndsWithContext) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  auto done = std::async(std::launch::async, [&, c = ctx] { return clock.Sleep(c, seconds(10)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  EXPECT_FALSE(done.get());
  // A sleep into the past or on an ended context returns at once.
  EXPECT_TRUE(clock.SleepUntil(Background(), clock.Mono()));
  // The callback runs during registration and the wait then sees the ended context; the target is
  // still 1 s away, so the result is false.
  EXPECT_FALSE(clock.Sleep(ctx, seconds(1)));
}

TEST(FakeClockTest, SetJumps) {
  FakeClock clock(TimePoint(seconds(100)));
  clock.Set(TimePoint(seconds(50)));
  EXPECT_EQ(clock.Now(), TimePoint(seconds(50)));
}

TEST(TickerTest, TicksAtFixedPeriodAndDropsExtraTicks) {
  FakeClock clock;
  MonoTime start = clock.Mono();
  Ticker ticker(clock, seconds(10));
  MonoTime tick;

  auto next = std::async(std::launch::async, [&] { return ticker.Next(Background(), &tick); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(10));
  // get() also orders the other thread's write to tick before the read below.
  ASSERT_TRUE(next.get());
  EXPECT_EQ(tick, start + seconds(10));

  // A slow reader: ticks at 20 and 30 fell due; one is held, the other dropped.
  clock.Advance(seconds(25));  // now start+35
  ASSERT_TRUE(ticker.Next(Background(), &tick));
  EXPECT_EQ(tick, start + seconds(20));
  // The next one comes at the next period boundary after now.
  next = std::async(std::launch::async, [&] { return ticker.Next(Background(), &tick); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The call above at start+35 left the next tick at start+40, five seconds away.
  clock.Advance(seconds(5));
  ASSERT_TRUE(next.get());
  EXPECT_EQ(tick, start + seconds(40));
}

TEST(TickerTest, FirstTickAtGivenTimeAndReset) {
  FakeClock clock;
  MonoTime start = clock.Mono();
  // With the first tick at start, Next finds it due and returns without sleeping, so no helper
  // thread is needed.
  Ticker ticker(clock, seconds(60), start);  // due at once
  MonoTime tick;
  ASSERT_TRUE(ticker.Next(Background(), &tick));
  EXPECT_EQ(tick, start);

  clock.Advance(seconds(5));
  // At start+5 this replaces the pending tick at start+60 with one at start+7.
  ticker.Reset(seconds(2));
  auto next = std::async(std::launch::async, [&] { return ticker.Next(Background(), &tick); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(2));
  ASSERT_TRUE(next.get());
  EXPECT_EQ(tick, start + seconds(7));
}

TEST(TickerTest, NextEndsWithContext) {
  FakeClock clock;
  Ticker ticker(clock, seconds(10));
  auto [ctx, cancel] = WithCancel(Background());
  auto next = std::async(std::launch::async, [&, c = ctx] { return ticker.Next(c); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  EXPECT_FALSE(next.get());
  // Makes the tick due, so the false below comes from the context check that Next does first.
  clock.Advance(seconds(10));
  EXPECT_FALSE(ticker.Next(ctx));  // an ended context never ticks
}

TEST(RealClockTest, SleepsAndWakesOnCancel) {
  Clock& clock = RealClock();
  TimePoint before = clock.Now();
  EXPECT_TRUE(clock.Sleep(Background(), milliseconds(2)));
  EXPECT_GE(clock.Now() - before, milliseconds(2));
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] { c(); });
  // The cancel may land before or during this sleep; either way it returns false long before the
  // hour is up.
  EXPECT_FALSE(clock.Sleep(ctx, std::chrono::hours(1)));
  t.join();
}

}  // namespace
}  // namespace base
