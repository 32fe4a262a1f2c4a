// The schedule of a check as a pure "next event" function: after the first
// run, runs come one period apart (counted from the end of the first run),
// and for checks slower than maxIdle, idle ticks republish the last result
// unless they fall within minGap of a run. Like tickers, each source holds
// at most one pending tick while a step is in progress.
#pragma once

#include <chrono>
#include <optional>

namespace scraper {

using Duration = std::chrono::nanoseconds;
using SysTime = std::chrono::system_clock::time_point;

inline constexpr Duration kMaxPublishInterval = std::chrono::minutes(2);
inline constexpr Duration kMinPublishGap = std::chrono::seconds(10);

// Uniform in [0, min(frequency, maxPublishInterval)) from the process-wide
// random source; 0 when that range is empty.
Duration RandomOffset(Duration frequency);

enum class StepKind { kWork, kRepublish, kSkip };

struct Step {
  StepKind kind;
  SysTime at;  // the tick's time
  bool operator==(const Step&) const = default;
};

class Schedule {
 public:
  Schedule(Duration period, Duration max_idle, Duration min_gap);

  // The first run ran for tick first_tick and returned at finished; both
  // tickers count from finished.
  void Begin(SysTime first_tick, SysTime finished);
  // The next step and its tick time (which may lie in the past when the
  // tick fell due during the previous step).
  Step Next() const;
  // The step returned by Next is taken at now (>= its time).
  void Take(const Step& step, SysTime now);

  SysTime LastTick() const { return last_tick_; }

 private:
  Duration period_;
  Duration max_idle_;
  Duration min_gap_;
  SysTime last_tick_{};
  SysTime next_work_{};
  std::optional<SysTime> next_idle_;
};

}  // namespace scraper
