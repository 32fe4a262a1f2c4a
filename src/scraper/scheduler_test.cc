#include "scraper/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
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

// Makes n run threads and leaves them idle: the first to go idle waits for
// the earliest timer, the next one stands by.
void IdleThreads(Scheduler& s, int n) {
  auto met = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < n; ++i) {
    s.Submit([met, n] {
      ++*met;
      while (*met < n) std::this_thread::sleep_for(milliseconds(1));
    });
  }
  ASSERT_TRUE(s.WaitQuiet());
  ASSERT_EQ(s.Threads(), static_cast<size_t>(n));
}

// Checks that re-arm themselves from their runs, run deadlines (some ended
// early), cancels and submitted jobs, on a pool smaller than the runs in
// flight: after every step of the clock no due timer is left waiting, so the
// timers are watched whichever thread (an idle run thread, the one after it,
// the timer thread) waits for them.
TEST(Scheduler, EveryDueTimerFiresWhoeverWaitsForIt) {
  base::FakeClock clock;
  Scheduler s({.clock = &clock, .max_threads = 3});
  const auto t0 = clock.Mono();
  std::mutex mu;
  std::mt19937 rng(29);
  std::map<int, int> runs;  // by check
  int early = 0, dropped_ran = 0;
  std::vector<std::pair<base::ContextPtr, base::MonoTime>> deadlines;
  std::vector<Scheduler::TimerId> to_cancel;
  std::function<void(int, base::MonoTime)> arm = [&](int check, base::MonoTime at) {
    s.At(at, [&, check, at] {
      const auto now = clock.Mono();
      auto [ctx, cancel] = s.WithTimeout(base::Background(), milliseconds(30 + 40 * (check % 3)));
      std::lock_guard<std::mutex> l(mu);
      if (now < at) ++early;
      if (check % 2) cancel();  // ended by the run, before its deadline
      deadlines.emplace_back(ctx, *ctx->Deadline());
      if (++runs[check] < 6) arm(check, now + milliseconds(100 * (1 + rng() % 7)));
      if (check == 0) to_cancel.push_back(s.At(now + milliseconds(120), [&] { ++dropped_ran; }));
    });
  };
  IdleThreads(s, 2);
  for (int check = 0; check < 12; ++check) arm(check, t0 + milliseconds(37 * check));
  for (int step = 0; step < 150; ++step) {
    ASSERT_TRUE(s.WaitQuiet()) << "step " << step;
    {
      std::lock_guard<std::mutex> l(mu);
      for (const auto& [ctx, deadline] : deadlines) {
        if (deadline <= clock.Mono()) {
          ASSERT_TRUE(ctx->Done()) << "step " << step;
        }
      }
      for (auto id : to_cancel) s.Cancel(id);
      to_cancel.clear();
    }
    if (step % 10 == 0) s.Submit([] {});
    clock.Advance(milliseconds(step % 3 ? 20 : 75));
  }
  ASSERT_TRUE(s.WaitQuiet());
  std::lock_guard<std::mutex> l(mu);
  for (int check = 0; check < 12; ++check) EXPECT_EQ(runs[check], 6) << "check " << check;
  EXPECT_EQ(early, 0);
  EXPECT_EQ(dropped_ran, 0);
  EXPECT_LE(s.Threads(), 3u);
}

// The idle thread that waits for the timers takes a job that runs until the
// next timer fires: another idle thread takes over the wait, else a second
// run thread when it was the only one, else (at the cap, or with the other
// threads busy) the timer thread; either way the deadline ends the run.
TEST(Scheduler, TimersStayWatchedWhileTheWaitingThreadRunsAJob) {
  struct Case {
    size_t max_threads;
    int idle;
    bool one_busy;  // one of the idle threads is then given a long job
    size_t threads_after;
  };
  for (const Case& c : {Case{1, 1, false, 1}, Case{4, 1, false, 2}, Case{4, 2, false, 2}, Case{4, 2, true, 2}}) {
    SCOPED_TRACE(testing::Message() << "cap " << c.max_threads << ", idle " << c.idle << ", one busy " << c.one_busy);
    base::FakeClock clock;
    Scheduler s({.clock = &clock, .max_threads = c.max_threads});
    IdleThreads(s, c.idle);
    std::atomic<bool> busy{c.one_busy}, busy_started{false};
    if (c.one_busy) {
      s.Submit([&] {
        busy_started = true;
        while (busy) std::this_thread::sleep_for(milliseconds(1));
      });
      ASSERT_TRUE(Eventually([&] { return busy_started.load(); }));
    }
    const auto t0 = clock.Mono();
    auto [ctx, cancel] = s.WithTimeout(base::Background(), seconds(2));
    std::atomic<bool> started{false}, ended{false};
    s.At(t0 + seconds(1), [&, ctx = ctx] {
      started = true;
      ctx->WaitFor(seconds(20));  // real time: only a lost deadline gets there
      ended = ctx->Done();
    });
    clock.Advance(seconds(1));
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    clock.Advance(seconds(1));
    ASSERT_TRUE(Eventually([&] { return ended.load(); }));
    EXPECT_TRUE(base::Is(ctx->Err(), base::DeadlineExceeded()));
    EXPECT_EQ(s.Threads(), c.threads_after);
    busy = false;
    ASSERT_TRUE(s.WaitQuiet());
    cancel();
  }
}

// A timer earlier than the one an idle thread waits for ends that wait, on
// the fake clock and on the real one.
TEST(Scheduler, AnEarlierTimerCutsTheWaitShort) {
  {
    base::FakeClock clock;
    Scheduler s({.clock = &clock});
    IdleThreads(s, 1);
    std::atomic<int> ran{0};
    s.At(clock.Mono() + hours(1), [&] { ran += 100; });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    s.At(clock.Mono() + seconds(1), [&] { ++ran; });
    clock.Advance(seconds(1));
    ASSERT_TRUE(Eventually([&] { return ran == 1; }));
    ASSERT_TRUE(s.WaitQuiet());
    EXPECT_EQ(ran, 1);
  }
  Scheduler s({.max_threads = 4});
  IdleThreads(s, 1);
  std::atomic<int> ran{0};
  s.At(steady_clock::now() + hours(1), [&] { ran += 100; });
  for (int i = 1; i <= 20; ++i) s.At(steady_clock::now() + milliseconds(5 * i), [&] { ++ran; });
  ASSERT_TRUE(Eventually([&] { return ran == 20; }));
  ASSERT_TRUE(s.WaitQuiet());
  EXPECT_EQ(ran, 20);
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
