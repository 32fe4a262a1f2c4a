// Time sources. Two readings: the wall clock (Now) only for times written
// into samples, log lines and API messages; the monotonic clock (Mono) for
// every duration, deadline, sleep, ticker and schedule, so a step of the
// wall clock (NTP, a resumed VM) moves none of them. Every sleep and ticker
// goes through a Clock so schedules are tested with FakeClock.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock.
  virtual TimePoint Now() const = 0;
  // The monotonic clock.
  virtual MonoTime Mono() const = 0;
  // Blocks until the monotonic clock reaches t or ctx ends; true when t was
  // reached.
  virtual bool SleepUntil(const ContextPtr& ctx, MonoTime t) = 0;
  bool Sleep(const ContextPtr& ctx, Duration d) {
    return SleepUntil(ctx, Mono() + std::chrono::duration_cast<MonoTime::duration>(d));
  }
};

// The system's clocks.
Clock& RealClock();

// A clock that moves only when told to. Its monotonic reading starts at the
// real one, so deadlines taken from it still mean something to code that
// reads the real monotonic clock.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)));
  TimePoint Now() const override;
  MonoTime Mono() const override;
  bool SleepUntil(const ContextPtr& ctx, MonoTime t) override;

  // Moves both readings.
  void Advance(Duration d);
  // Sets or steps the wall reading alone, as NTP or an operator would.
  void Set(TimePoint t);
  void StepWall(Duration d);
  // Number of threads blocked in SleepUntil right now.
  size_t Sleepers() const;
  // Waits (in real time, at most `limit`) until at least n threads sleep.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    TimePoint now;
    MonoTime mono;
    size_t sleepers = 0;
  };
  std::shared_ptr<State> s_;
};

// Ticks at start + k*period on the monotonic clock. At most one tick is held
// for a slow reader: ticks that fall due while one is pending are dropped.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period, MonoTime first_tick);
  Ticker(Clock& clock, Duration period);  // first tick one period from now
  // Waits for the next tick; false when ctx ended. *tick gets its time.
  bool Next(const ContextPtr& ctx, MonoTime* tick = nullptr);
  void Reset(Duration period);

 private:
  Clock& clock_;
  MonoTime::duration period_;
  MonoTime next_;
};

}  // namespace base
