// The driver of every check's schedule: one timer heap on the monotonic
// clock and an elastic pool of run threads, so the number of threads follows
// the number of runs in progress, not the number of checks.
//
//   scraper::Scheduler sched({.max_threads = 512});
//   auto id = sched.At(clock.Mono() + 5s, [] { /* on a run thread */ });
//   sched.Cancel(id);
//
// An idle run thread waits for the earliest timer itself and runs the job on
// its own thread when it falls due, so a run costs one wake-up and no
// hand-off; a second idle thread waits for the timer after it, so the first
// needs to wake nobody when it takes its job. The timer thread stands in only
// while no run thread is idle. A job that falls due while every run thread is
// busy and the pool is at its cap waits in order; the wait is counted and its
// lag observed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"
#include "metrics/collector.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"
#include "metrics/value.h"

namespace scraper {

struct SchedulerOptions {
  base::Clock* clock = nullptr;  // the real clock when null; not owned
  size_t max_threads = 1024;     // cap of the run threads
  // A run thread without work for this long ends (real time).
  std::chrono::milliseconds idle_retire = std::chrono::seconds(30);
  size_t stack_bytes = 256 * 1024;
};

class Scheduler {
 public:
  using TimerId = uint64_t;

  explicit Scheduler(SchedulerOptions opts = {});
  // Drops pending timers and queued jobs, then waits for the running ones.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The process-wide scheduler on the real clock.
  static Scheduler& Default();

  base::Clock& Clock() const { return clock_; }

  // Runs fn on a run thread once the monotonic clock reaches when.
  TimerId At(base::MonoTime when, std::function<void()> fn);
  // Runs fn at when on the thread that waits for the timers (an idle run
  // thread or the timer thread), before any job due after it: for callbacks
  // that only flip state (ending a context), never for blocking work.
  TimerId AtOnTimer(base::MonoTime when, std::function<void()> fn);
  // Removes a pending timer; false when it already fired or is unknown.
  bool Cancel(TimerId id);
  // Queues fn for a run thread now.
  void Submit(std::function<void()> fn);

  // A child of parent whose deadline this scheduler's timer enforces.
  std::pair<base::ContextPtr, std::function<void()>> WithTimeout(const base::ContextPtr& parent,
                                                                 base::Duration timeout);

  // The scheduler's own series: run threads, delayed jobs, lag.
  std::vector<metrics::CollectorPtr> Collectors() const;

  size_t Threads() const;
  // Waits (in real time) until no job is queued or running and no timer is
  // due: for tests, and at shutdown, when the runs of stopped scrapers must
  // end before exit.
  bool WaitQuiet(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Entry {
    std::function<void()> fn;
    bool on_timer = false;
  };
  struct Job {
    std::function<void()> fn;
    base::MonoTime due;
  };

  // An idle run thread, waiting on a condition of its own.
  struct Idler {
    std::condition_variable cv;
    bool woken = false;     // handed a queued job, or the scheduler stops
    bool poked = false;     // what it waits for changed
    bool attached = false;  // in idlers_ (and maybe leader_ or backup_)
    base::MonoTime armed = base::MonoTime::max();
    // On a clock other than the real one: ended to wake the thread.
    base::ContextPtr wake;
    std::function<void()> wake_cancel;
  };

  TimerId Add(base::MonoTime when, std::function<void()> fn, bool on_timer);
  void TimerLoop();
  // The entry of the earliest timer, taken out of the heap (mu_ held).
  std::pair<base::MonoTime, Entry> PopEarliest();
  void RunOnTimer(std::unique_lock<std::mutex>& l, Entry e);
  void Enqueue(Job job);  // with mu_ held
  void Spawn();           // with mu_ held
  void Worker(std::list<base::Thread>::iterator self);
  // Waits as an idle run thread; false when the thread is to end. A due
  // timer taken by the thread lands in *job.
  bool Idle(std::unique_lock<std::mutex>& l, Job* job);
  // w is idle no more; the timers it waited for pass to another idle thread,
  // a new one (may_spawn) or the timer thread.
  void Detach(Idler* w, bool may_spawn);
  void Poke(Idler* w);

  base::Clock& clock_;
  const bool real_clock_;
  const SchedulerOptions opts_;

  mutable std::mutex mu_;
  mutable std::condition_variable timer_cv_;  // the timer thread waits here
  bool stopping_ = false;
  TimerId next_id_ = 1;
  // Ordered by due time, then by id so equal times keep their order.
  std::map<std::pair<base::MonoTime, TimerId>, Entry> timers_;
  std::map<TimerId, base::MonoTime> due_of_;
  // Woken when an earlier timer arrives while the timer thread sleeps on a
  // clock other than the real one.
  base::ContextPtr wake_;
  std::function<void()> wake_cancel_;

  std::deque<Job> queue_;
  size_t threads_ = 0;
  // Work wakes the thread that went idle last: the few threads that keep
  // up with the runs stay warm in the caches, the others retire.
  std::vector<Idler*> idlers_;
  // The idle thread that waits for the earliest timer (null: the timer
  // thread does), and the one that waits for the timer after it.
  Idler* leader_ = nullptr;
  Idler* backup_ = nullptr;
  size_t running_ = 0;  // jobs, and callbacks run at their timer
  std::list<base::Thread> workers_;
  std::list<base::Thread> finished_;  // retired threads not yet joined

  std::shared_ptr<metrics::Gauge> threads_gauge_;
  std::shared_ptr<metrics::Counter> delayed_;
  std::shared_ptr<metrics::Histogram> lag_;

  base::Thread timer_;  // last: started once everything above exists
};

}  // namespace scraper
