#include "scraper/schedule.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace scraper {

Duration RandomOffset(Duration frequency) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  Duration limit = std::min(frequency, kMaxPublishInterval);
  if (limit.count() <= 0) return Duration(0);
  std::uniform_int_distribution<int64_t> dist(0, limit.count() - 1);
  std::lock_guard<std::mutex> l(mu);
  return Duration(dist(rng));
}

Schedule::Schedule(Duration period, Duration max_idle, Duration min_gap)
    : period_(period), max_idle_(max_idle), min_gap_(min_gap) {}

void Schedule::Begin(SysTime first_tick, SysTime finished) {
  last_tick_ = first_tick;
  next_work_ = finished + std::chrono::duration_cast<SysTime::duration>(period_);
  if (max_idle_ < period_) next_idle_ = finished + std::chrono::duration_cast<SysTime::duration>(max_idle_);
}

Step Schedule::Next() const {
  // A run that falls together with an idle tick goes first; the idle tick
  // is then within the gap and skipped.
  if (!next_idle_ || next_work_ <= *next_idle_) return {StepKind::kWork, next_work_};
  SysTime e = *next_idle_;
  bool near = e - last_tick_ < min_gap_ || (last_tick_ + period_) - e < min_gap_;
  return {near ? StepKind::kSkip : StepKind::kRepublish, e};
}

namespace {

// The ticker's next due time once the tick due at `due` is taken at now:
// ticks that fell due meanwhile were dropped.
SysTime Advance(SysTime due, SysTime now, Duration period) {
  auto p = std::chrono::duration_cast<SysTime::duration>(period);
  if (p.count() <= 0) return now;
  auto behind = now > due ? (now - due) / p : 0;
  return due + p * (behind + 1);
}

}  // namespace

void Schedule::Take(const Step& step, SysTime now) {
  if (step.kind == StepKind::kWork) {
    last_tick_ = step.at;
    next_work_ = Advance(next_work_, now, period_);
  } else if (next_idle_) {
    next_idle_ = Advance(*next_idle_, now, max_idle_);
  }
}

}  // namespace scraper
