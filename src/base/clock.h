// Time source. Every timer, ticker and sleep in the agent goes through a
// Clock so schedules can be tested with FakeClock without sleeping.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks until the clock reaches t or ctx ends; true when t was reached.
  virtual bool SleepUntil(const ContextPtr& ctx, TimePoint t) = 0;
  bool Sleep(const ContextPtr& ctx, Duration d) {
    return SleepUntil(ctx, Now() + std::chrono::duration_cast<TimePoint::duration>(d));
  }
};

// The wall clock (sleeps measured on the system clock).
Clock& RealClock();

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)));
  TimePoint Now() const override;
  bool SleepUntil(const ContextPtr& ctx, TimePoint t) override;

  void Advance(Duration d);
  void Set(TimePoint t);
  // Number of threads blocked in SleepUntil right now.
  size_t Sleepers() const;
  // Waits (in real time, at most `limit`) until at least n threads sleep.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    TimePoint now;
    size_t sleepers = 0;
  };
  std::shared_ptr<State> s_;
};

// Ticks at start + k*period. At most one tick is held for a slow reader:
// ticks that fall due while one is pending are dropped.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period, TimePoint first_tick);
  Ticker(Clock& clock, Duration period);  // first tick one period from now
  // Waits for the next tick; false when ctx ended. *tick gets its time.
  bool Next(const ContextPtr& ctx, TimePoint* tick = nullptr);
  void Reset(Duration period);

 private:
  Clock& clock_;
  TimePoint::duration period_;
  TimePoint next_;
};

}  // namespace base
