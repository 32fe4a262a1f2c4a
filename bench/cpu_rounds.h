// CPU time per call of a probe-like function, for the bench programs that
// compare a prober with its bare library loop and a spawned command line
// tool in one run.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace bench {

struct Usage {
  double user_cpu;
  double self_cpu;
  double child_cpu;
  std::chrono::steady_clock::time_point wall;
};

inline double Seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

// This process's CPU (all threads) and its reaped children's.
inline Usage Now() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return {Seconds(self.ru_utime), Seconds(self.ru_utime) + Seconds(self.ru_stime),
          Seconds(children.ru_utime) + Seconds(children.ru_stime), std::chrono::steady_clock::now()};
}

struct Result {
  double user_us;
  double cpu_us;
  double wall_us;
  int failures;
};

// n calls of once after n/10+1 warm-up calls; per-call figures.
inline Result Measure(int n, const std::function<bool()>& once) {
  for (int i = 0; i < n / 10 + 1; ++i) once();
  int failures = 0;
  Usage a = Now();
  for (int i = 0; i < n; ++i) failures += once() ? 0 : 1;
  Usage b = Now();
  double cpu = (b.self_cpu - a.self_cpu) + (b.child_cpu - a.child_cpu);
  double wall = std::chrono::duration<double>(b.wall - a.wall).count();
  return {(b.user_cpu - a.user_cpu) / n * 1e6, cpu / n * 1e6, wall / n * 1e6, failures};
}

// The round with the median CPU figure, carrying the most failures of any
// round.
inline Result Median(std::vector<Result> v) {
  std::sort(v.begin(), v.end(), [](const Result& a, const Result& b) { return a.cpu_us < b.cpu_us; });
  Result m = v[v.size() / 2];
  for (const auto& x : v) m.failures = std::max(m.failures, x.failures);
  return m;
}

// a and b measured in alternating rounds of n/rounds calls, so the noise of
// a loaded machine moves both alike. ratio is the median of the rounds' own
// a/b CPU ratios.
struct Paired {
  Result a, b;
  double ratio;
};
inline Paired MeasurePaired(int n, int rounds, const std::function<bool()>& a, const std::function<bool()>& b) {
  std::vector<Result> ra, rb;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    ra.push_back(Measure(n / rounds, a));
    rb.push_back(Measure(n / rounds, b));
    ratios.push_back(ra.back().cpu_us / rb.back().cpu_us);
  }
  std::sort(ratios.begin(), ratios.end());
  return {Median(ra), Median(rb), ratios[ratios.size() / 2]};
}

}  // namespace bench
