// The scheduler's own cost per run. N checks re-arm themselves every period,
// as scrapers do; each run takes a deadline from the scheduler, holds its
// thread in a blocking wait for hold_us (a request on loopback) and ends the
// deadline. Against it, the floor of any timer driver: one thread sleeps
// until each due time and runs the same wait itself (one wake-up per run, no
// hand-off, no pool, no deadline). Rounds alternate; medians and the ratio.
//
//   scheduler_bench [checks=100] [period_ms=1000] [window_s=5] [hold_us=1000] [rounds=5]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <queue>
#include <thread>
#include <vector>

#include "base/context.h"
#include "scraper/scheduler.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

struct Usage {
  double cpu_s;
  long switches;
};

Usage Now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {s(u.ru_utime) + s(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
}

struct Figures {
  double us_per_run, switches_per_run, lag_us;
};

// Measures a window of a driver already running: CPU and context switches of
// the whole process per run started in it, and the mean start lag.
Figures Window(std::atomic<long>& runs, std::atomic<long>& lag_ns, int window_s) {
  const Usage u0 = Now();
  const long r0 = runs, l0 = lag_ns;
  std::this_thread::sleep_for(std::chrono::seconds(window_s));
  const Usage u1 = Now();
  const double n = static_cast<double>(runs - r0);
  return {(u1.cpu_s - u0.cpu_s) / n * 1e6, static_cast<double>(u1.switches - u0.switches) / n,
          static_cast<double>(lag_ns - l0) / n / 1e3};
}

void Hold(microseconds hold) { std::this_thread::sleep_for(hold); }

Figures Scheduled(int checks, milliseconds period, int window_s, microseconds hold) {
  std::atomic<long> runs{0}, lag_ns{0};
  std::atomic<bool> stop{false};
  Figures f{};
  {
    scraper::Scheduler sched;
    std::function<void(Clock::time_point)> arm = [&](Clock::time_point due) {
      sched.At(due, [&, due] {
        lag_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - due).count();
        auto [ctx, cancel] = sched.WithTimeout(base::Background(), period / 2);
        Hold(hold);
        cancel();
        ++runs;
        if (!stop) arm(due + period);
      });
    };
    const auto start = Clock::now() + milliseconds(100);
    for (int i = 0; i < checks; ++i) arm(start + period * i / checks);
    std::this_thread::sleep_for(period + milliseconds(100));  // every check has run once
    f = Window(runs, lag_ns, window_s);
    stop = true;
    sched.WaitQuiet(std::chrono::seconds(10));
  }
  return f;
}

Figures Bare(int checks, milliseconds period, int window_s, microseconds hold) {
  std::atomic<long> runs{0}, lag_ns{0};
  std::atomic<bool> stop{false};
  Figures f{};
  std::thread driver([&] {
    std::priority_queue<Clock::time_point, std::vector<Clock::time_point>, std::greater<>> due;
    const auto start = Clock::now() + milliseconds(100);
    for (int i = 0; i < checks; ++i) due.push(start + period * i / checks);
    while (!stop) {
      const auto at = due.top();
      due.pop();
      std::this_thread::sleep_until(at);
      lag_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - at).count();
      Hold(hold);
      ++runs;
      due.push(at + period);
    }
  });
  std::this_thread::sleep_for(period + milliseconds(100));
  f = Window(runs, lag_ns, window_s);
  stop = true;
  driver.join();
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, int def) { return argc > i ? std::atoi(argv[i]) : def; };
  const int checks = arg(1, 100);
  const milliseconds period(arg(2, 1000));
  const int window_s = arg(3, 5);
  const microseconds hold(arg(4, 1000));
  const int rounds = arg(5, 5);
  std::printf("%d checks every %lld ms, runs holding their thread %lld us; %d rounds of %d s\n", checks,
              static_cast<long long>(period.count()), static_cast<long long>(hold.count()), rounds, window_s);
  std::vector<double> s_us, s_cs, s_lag, b_us, b_cs, b_lag;
  for (int r = 0; r < rounds; ++r) {
    const Figures s = Scheduled(checks, period, window_s, hold);
    const Figures b = Bare(checks, period, window_s, hold);
    std::printf("round %d: scheduler %.1f us/run %.2f switches/run lag %.0f us; bare %.1f us/run %.2f switches/run\n",
                r + 1, s.us_per_run, s.switches_per_run, s.lag_us, b.us_per_run, b.switches_per_run);
    std::fflush(stdout);
    s_us.push_back(s.us_per_run);
    s_cs.push_back(s.switches_per_run);
    s_lag.push_back(s.lag_us);
    b_us.push_back(b.us_per_run);
    b_cs.push_back(b.switches_per_run);
    b_lag.push_back(b.lag_us);
  }
  std::printf("%-10s %10s %14s %10s\n", "driver", "us/run", "switches/run", "lag us");
  std::printf("%-10s %10.1f %14.2f %10.0f\n", "scheduler", Median(s_us), Median(s_cs), Median(s_lag));
  std::printf("%-10s %10.1f %14.2f %10.0f\n", "bare", Median(b_us), Median(b_cs), Median(b_lag));
  std::printf("scheduler/bare: %.2f us, %.2f switches\n", Median(s_us) / Median(b_us), Median(s_cs) / Median(b_cs));
  return 0;
}
