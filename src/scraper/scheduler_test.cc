#include "scraper/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fixture_common.h"
#include "metrics/registry.h"

namespace scraper {
namespace {

using namespace std::chrono;

using testfixtures::Eventually;

double Value(Scheduler& s, const std::string& name, const std::string& field = "") {
  metrics::Registry r;
  for (auto& c : s.Collectors()) r.MustRegister(c);
  std::vector<metrics::model::MetricFamily> families;
  EXPECT_FALSE(r.Gather(&families));
  for (const auto& f : families) {
    if (f.name != name) continue;
    const auto& m = f.metrics.at(0);
    if (m.gauge) return *m.gauge;
    if (m.counter) return *m.counter;
    if (m.histogram) return field == "sum" ? m.histogram->sample_sum : static_cast<double>(m.histogram->sample_count);
  }
  ADD_FAILURE() << "no " << name;
  return -1;
}

TEST(Scheduler, TimersFireInOrderOnceTheMonotonicClockGetsThere) {
  base::FakeClock clock;
  Scheduler s({.clock = &clock, .max_threads = 1});
  std::mutex mu;
  std::vector<int> fired;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> l(mu);
      fired.push_back(n);
    };
  };
  const auto t0 = clock.Mono();
  s.At(t0 + seconds(2), record(2));
  s.At(t0 + seconds(1), record(1));
  s.At(t0 + seconds(2), record(3));  // same time: after the one armed first
  auto dropped = s.At(t0 + seconds(1), record(99));
  EXPECT_TRUE(s.Cancel(dropped));
  EXPECT_FALSE(s.Cancel(dropped));

  ASSERT_TRUE(s.WaitQuiet());
  clock.StepWall(hours(3));  // the wall clock moves nothing
  ASSERT_TRUE(s.WaitQuiet());
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_TRUE(fired.empty());
  }
  clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return fired.size() == 1;
  }));
  clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return fired.size() == 3;
  }));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST(Scheduler, RunDeadlinesEndOnTheSchedulersTimer) {
  base::FakeClock clock;
  Scheduler s({.clock = &clock});
  auto [ctx, cancel] = s.WithTimeout(base::Background(), seconds(10));
  ASSERT_TRUE(ctx->Deadline());
  EXPECT_EQ(*ctx->Deadline(), clock.Mono() + seconds(10));
  clock.StepWall(hours(1));
  clock.Advance(seconds(9));
  ASSERT_TRUE(s.WaitQuiet());
  EXPECT_FALSE(ctx->Done());
  clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&, c = ctx] { return c->Done(); }));
  EXPECT_TRUE(base::Is(ctx->Err(), base::DeadlineExceeded()));

  // Cancelled first: the cause stays and the timer is gone.
  auto [ctx2, cancel2] = s.WithTimeout(base::Background(), seconds(5));
  cancel2();
  EXPECT_TRUE(base::Is(ctx2->Err(), base::Canceled()));
  clock.Advance(seconds(5));
  ASSERT_TRUE(s.WaitQuiet());
  EXPECT_TRUE(base::Is(ctx2->Err(), base::Canceled()));
}

// Many checks, few threads: the pool grows to the runs in progress, never
// past its cap; runs that wait for a thread are counted and their lag seen.
TEST(Scheduler, PoolIsCappedAndCountsRunsThatWaited) {
  base::FakeClock clock;
  Scheduler s({.clock = &clock, .max_threads = 4, .idle_retire = milliseconds(50)});
  std::atomic<bool> release{false};
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < 8; ++i) {
    s.Submit([&] {
      ++started;
      while (!release) std::this_thread::sleep_for(milliseconds(1));
      ++done;
    });
  }
  ASSERT_TRUE(Eventually([&] { return started == 4; }));
  EXPECT_EQ(s.Threads(), 4u);
  EXPECT_EQ(Value(s, "wm_agent_scheduler_delayed_runs_total"), 4);
  clock.Advance(seconds(3));  // the waiting runs start 3 s late
  release = true;
  ASSERT_TRUE(Eventually([&] { return done == 8; }));
  EXPECT_EQ(Value(s, "wm_agent_scheduler_lag_seconds"), 8);
  EXPECT_EQ(Value(s, "wm_agent_scheduler_lag_seconds", "sum"), 12);
  EXPECT_EQ(Value(s, "wm_agent_scheduler_run_threads"), 4);

  // Idle threads retire; a thousand quick jobs need far fewer than a thousand.
  ASSERT_TRUE(Eventually([&] { return s.Threads() == 0; }));
  std::atomic<int> quick{0};
  for (int i = 0; i < 1000; ++i) s.At(clock.Mono() + seconds(1), [&] { ++quick; });
  clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return quick == 1000; }));
  EXPECT_LE(s.Threads(), 4u);
}

// Runs one after another go to the thread that went idle last: a warm
// thread serves a trickle of runs, and the other idle threads retire even
// though runs keep coming more often than their idle limit.
TEST(Scheduler, TrickleOfRunsGoesToTheLastIdleThreadAndTheRestRetire) {
  base::FakeClock clock;
  Scheduler s({.clock = &clock, .max_threads = 4, .idle_retire = milliseconds(500)});
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) {
    s.Submit([&] {
      ++started;
      while (!release) std::this_thread::sleep_for(milliseconds(1));
    });
  }
  ASSERT_TRUE(Eventually([&] { return started == 4; }));
  release = true;

  std::mutex mu;
  std::set<std::thread::id> ran_on;
  const auto until = steady_clock::now() + seconds(2);
  while (steady_clock::now() < until) {
    std::atomic<bool> done{false};
    s.Submit([&] {
      std::lock_guard<std::mutex> l(mu);
      ran_on.insert(std::this_thread::get_id());
      done = true;
    });
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    std::this_thread::sleep_for(milliseconds(25));  // the thread is idle again
  }
  // A run submitted before the last one's thread is idle again goes to the
  // next idle thread: two threads at the most, never the others.
  EXPECT_LE(ran_on.size(), 2u);
  EXPECT_LE(s.Threads(), 2u);
}

TEST(Scheduler, DestructionDropsWhatIsPendingAndWaitsForRunningJobs) {
  auto owned = std::make_shared<int>(1);
  std::atomic<bool> started{false}, ran{false};
  {
    base::FakeClock clock;
    Scheduler s({.clock = &clock});
    s.At(clock.Mono() + hours(1), [owned] {});
    s.Submit([&] {
      started = true;
      std::this_thread::sleep_for(milliseconds(20));
      ran = true;
    });
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(owned.use_count(), 1);
}

}  // namespace
}  // namespace scraper
