// The schedule of a check as a pure "next event" function: after the first
// run, runs come one period apart (counted from the end of the first run),
// and for checks slower than maxIdle, idle ticks republish the last result
// unless they fall within minGap of a run. Like tickers, each source holds
// at most one pending tick while a step is in progress. The driver keeps it
// on the monotonic clock; the tests state it in wall-clock terms.
#pragma once

#include <chrono>
#include <optional>

#include "base/context.h"

namespace scraper {

using Duration = std::chrono::nanoseconds;
using SysTime = std::chrono::system_clock::time_point;

inline constexpr Duration kMaxPublishInterval = std::chrono::minutes(2);
inline constexpr Duration kMinPublishGap = std::chrono::seconds(10);

// Uniform in [0, min(frequency, maxPublishInterval)) from the process-wide
// random source; 0 when that range is empty.
Duration RandomOffset(Duration frequency);

enum class StepKind { kWork, kRepublish, kSkip };

template <typename Time>
struct BasicStep {
  StepKind kind;
  Time at;  // the tick's time
  bool operator==(const BasicStep&) const = default;
};

template <typename Time>
class BasicSchedule {
 public:
  using Step = BasicStep<Time>;

  BasicSchedule(Duration period, Duration max_idle, Duration min_gap)
      : period_(period), max_idle_(max_idle), min_gap_(min_gap) {}

  // The first run ran for tick first_tick and returned at finished; both
  // tickers count from finished.
  void Begin(Time first_tick, Time finished) {
    last_tick_ = first_tick;
    next_work_ = finished + Cast(period_);
    if (max_idle_ < period_) next_idle_ = finished + Cast(max_idle_);
  }

  // The next step and its tick time (which may lie in the past when the
  // tick fell due during the previous step).
  Step Next() const {
    // A run that falls together with an idle tick goes first; the idle tick
    // is then within the gap and skipped.
    if (!next_idle_ || next_work_ <= *next_idle_) return {StepKind::kWork, next_work_};
    Time e = *next_idle_;
    bool near = e - last_tick_ < min_gap_ || (last_tick_ + Cast(period_)) - e < min_gap_;
    return {near ? StepKind::kSkip : StepKind::kRepublish, e};
  }

  // The step returned by Next is taken at now (>= its time).
  void Take(const Step& step, Time now) {
    if (step.kind == StepKind::kWork) {
      last_tick_ = step.at;
      next_work_ = Advance(next_work_, now, period_);
    } else if (next_idle_) {
      // GCC 12 misreports the engaged optional's value as maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
      next_idle_ = Advance(*next_idle_, now, max_idle_);
#pragma GCC diagnostic pop
    }
  }

  Time LastTick() const { return last_tick_; }

 private:
  static typename Time::duration Cast(Duration d) { return std::chrono::duration_cast<typename Time::duration>(d); }

  // The ticker's next due time once the tick due at `due` is taken at now:
  // ticks that fell due meanwhile were dropped.
  static Time Advance(Time due, Time now, Duration period) {
    auto p = Cast(period);
    if (p.count() <= 0) return now;
    auto behind = now > due ? (now - due) / p : 0;
    return due + p * (behind + 1);
  }

  Duration period_;
  Duration max_idle_;
  Duration min_gap_;
  Time last_tick_{};
  Time next_work_{};
  std::optional<Time> next_idle_;
};

// The schedule in wall-clock terms, as the tables state it.
using Step = BasicStep<SysTime>;
using Schedule = BasicSchedule<SysTime>;
// The schedule as the driver keeps it.
using MonoSchedule = BasicSchedule<base::MonoTime>;

}  // namespace scraper
