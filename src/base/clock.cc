/*
 * Implements the real and the fake clock and the ticker that runs on either. FakeClock keeps its
 * readings and its count of sleepers in one shared state under one mutex and one condition
 * variable: Advance wakes the sleepers, and a sleeper that arrives wakes WaitForSleepers. Ticker
 * adds no locking of its own and keeps just the next due time, which Next moves forward.
 */
#include "base/clock.h"

namespace base {
namespace {

class SystemClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Mono() const override { return std::chrono::steady_clock::now(); }
  // WaitUntil returns true when the context ended, hence the negation; an ended context gives
  // false even if t has passed.
  bool SleepUntil(const ContextPtr& ctx, MonoTime t) override { return !ctx->WaitUntil(t); }
};

}  // namespace

Clock& RealClock() {
  static SystemClock c;
  return c;
}

FakeClock::FakeClock(TimePoint start) : s_(std::make_shared<State>()) {
  s_->now = start;
  s_->mono = std::chrono::steady_clock::now();
}

TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->now;
}

MonoTime FakeClock::Mono() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->mono;
}

bool FakeClock::SleepUntil(const ContextPtr& ctx, MonoTime t) {
  auto s = s_;
  // Registered before the mutex is taken, because on an ended context the callback runs right here
  // and locks it. Being declared before the lock, the handle is also destroyed after it, so its
  // release can wait for a running callback that needs the mutex.
  CallbackHandle h = ctx->OnCancel([s] {
    std::lock_guard<std::mutex> l(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(s->mu);
  // Counted under the same lock that the wait gives up, so whoever sees the count knows this
  // thread is already waiting.
  ++s->sleepers;
  s->cv.notify_all();
  s->cv.wait(l, [&] { return s->mono >= t || ctx->Done(); });
  --s->sleepers;
  s->cv.notify_all();
  return s->mono >= t;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->now += std::chrono::duration_cast<TimePoint::duration>(d);
  s_->mono += std::chrono::duration_cast<MonoTime::duration>(d);
  s_->cv.notify_all();
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard<std::mutex> l(s_->mu);
  // No notify: sleeps depend on the monotonic reading alone.
  s_->now = t;
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->now += std::chrono::duration_cast<TimePoint::duration>(d);
}

size_t FakeClock::Sleepers() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->sleepers;
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> l(s_->mu);
  return s_->cv.wait_for(l, limit, [&] { return s_->sleepers >= n; });
}

Ticker::Ticker(Clock& clock, Duration period, MonoTime first_tick)
    : clock_(clock), period_(std::chrono::duration_cast<MonoTime::duration>(period)), next_(first_tick) {}

Ticker::Ticker(Clock& clock, Duration period)
    : Ticker(clock, period, clock.Mono() + std::chrono::duration_cast<MonoTime::duration>(period)) {}

bool Ticker::Next(const ContextPtr& ctx, MonoTime* tick) {
  if (ctx->Done()) return false;
  MonoTime now = clock_.Mono();
  if (now < next_) {
    // On false next_ is unchanged, so the tick stays pending for a later call.
    if (!clock_.SleepUntil(ctx, next_)) return false;
    now = clock_.Mono();
  }
  MonoTime due = next_;
  // Skip every tick that fell due while this one was pending.
  if (period_.count() > 0) {
    // With next_ at 20, a period of 10 and now at 35, behind is 1 and next_ becomes 40, while the
    // tick reported is 20. A zero period skips this, as it would divide by zero.
    auto behind = (now - next_) / period_;
    next_ += period_ * (behind + 1);
  }
  if (tick) *tick = due;
  return true;
}

void Ticker::Reset(Duration period) {
  period_ = std::chrono::duration_cast<MonoTime::duration>(period);
  // Counts from now, discarding any tick still pending.
  next_ = clock_.Mono() + period_;
}

}  // namespace base
