#include "scraper/schedule.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace scraper {

Duration randomOffset(Duration frequency) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  Duration limit = std::min(frequency, maxPublishInterval);
  if (limit.count() <= 0) return Duration(0);
  std::uniform_int_distribution<int64_t> dist(0, limit.count() - 1);
  std::lock_guard<std::mutex> l(mu);
  return Duration(dist(rng));
}

schedule::schedule(Duration period, Duration max_idle, Duration min_gap)
    : period_(period), maxIdle_(max_idle), minGap_(min_gap) {}

void schedule::Begin(SysTime first_tick, SysTime finished) {
  lastTick_ = first_tick;
  nextWork_ = finished + std::chrono::duration_cast<SysTime::duration>(period_);
  if (maxIdle_ < period_) nextIdle_ = finished + std::chrono::duration_cast<SysTime::duration>(maxIdle_);
}

Step schedule::Next() const {
  // A run that falls together with an idle tick goes first; the idle tick
  // is then within the gap and skipped.
  if (!nextIdle_ || nextWork_ <= *nextIdle_) return {StepKind::kWork, nextWork_};
  SysTime e = *nextIdle_;
  bool near = e - lastTick_ < minGap_ || (lastTick_ + period_) - e < minGap_;
  return {near ? StepKind::kSkip : StepKind::kRepublish, e};
}

namespace {

// The ticker's next due time once the tick due at `due` is taken at now:
// ticks that fell due meanwhile were dropped.
SysTime advance(SysTime due, SysTime now, Duration period) {
  auto p = std::chrono::duration_cast<SysTime::duration>(period);
  if (p.count() <= 0) return now;
  auto behind = now > due ? (now - due) / p : 0;
  return due + p * (behind + 1);
}

}  // namespace

void schedule::Take(const Step& step, SysTime now) {
  if (step.kind == StepKind::kWork) {
    lastTick_ = step.at;
    nextWork_ = advance(nextWork_, now, period_);
  } else if (nextIdle_) {
    nextIdle_ = advance(*nextIdle_, now, maxIdle_);
  }
}

}  // namespace scraper
