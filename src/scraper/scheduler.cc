#include "scraper/scheduler.h"

#include <algorithm>
#include <thread>

namespace scraper {

Scheduler::Scheduler(SchedulerOptions opts)
    : clock_(opts.clock ? *opts.clock : base::RealClock()),
      real_clock_(&clock_ == &base::RealClock()),
      opts_(opts),
      threads_gauge_(metrics::NewGauge({.namespace_ = "wm_agent",
                                        .subsystem = "scheduler",
                                        .name = "run_threads",
                                        .help = "Number of threads that run checks."})),
      delayed_(metrics::NewCounter({.namespace_ = "wm_agent",
                                    .subsystem = "scheduler",
                                    .name = "delayed_runs_total",
                                    .help = "Total number of runs that waited for a free run thread."})),
      lag_(metrics::NewHistogram({.namespace_ = "wm_agent",
                                  .subsystem = "scheduler",
                                  .name = "lag_seconds",
                                  .help = "Time from a run's due time to its start on a run thread.",
                                  .buckets = {0.001, 0.01, 0.1, 1, 10, 60}})) {
  std::tie(wake_, wake_cancel_) = base::WithCancel(base::Background());
  timer_ = base::Thread("wm-sched-timer", [this] { TimerLoop(); });
}

Scheduler::~Scheduler() {
  std::list<base::Thread> workers;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    wake_cancel_();
    for (Idler* w : idlers_) Poke(w);
  }
  timer_cv_.notify_all();
  timer_.Join();
  std::map<std::pair<base::MonoTime, TimerId>, Entry> timers;
  std::deque<Job> queue;
  {
    std::lock_guard<std::mutex> l(mu_);
    timers.swap(timers_);
    due_of_.clear();
    queue.swap(queue_);
    workers.splice(workers.end(), workers_);
    workers.splice(workers.end(), finished_);
  }
  // The dropped callbacks may own what they would have run; release them
  // outside the lock.
  timers.clear();
  queue.clear();
  workers.clear();  // joins
}

Scheduler& Scheduler::Default() {
  static Scheduler* s = new Scheduler();  // lives for the process
  return *s;
}

Scheduler::TimerId Scheduler::At(base::MonoTime when, std::function<void()> fn) {
  return Add(when, std::move(fn), false);
}

Scheduler::TimerId Scheduler::AtOnTimer(base::MonoTime when, std::function<void()> fn) {
  return Add(when, std::move(fn), true);
}

Scheduler::TimerId Scheduler::Add(base::MonoTime when, std::function<void()> fn, bool on_timer) {
  std::lock_guard<std::mutex> l(mu_);
  TimerId id = next_id_++;
  if (stopping_) return id;
  const bool earliest = timers_.empty() || when < timers_.begin()->first.first;
  timers_.emplace(std::make_pair(when, id), Entry{std::move(fn), on_timer});
  due_of_.emplace(id, when);
  // Only a timer earlier than the one waited for changes the wait.
  if (leader_) {
    if (when < leader_->armed) Poke(leader_);
  } else if (earliest) {
    timer_cv_.notify_one();
    if (!real_clock_) wake_cancel_();
  }
  return id;
}

bool Scheduler::Cancel(TimerId id) {
  Entry dropped;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = due_of_.find(id);
    if (it == due_of_.end()) return false;
    auto t = timers_.find({it->second, id});
    dropped = std::move(t->second);
    timers_.erase(t);
    due_of_.erase(it);
  }
  return true;
}

void Scheduler::Submit(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopping_) return;
  Enqueue(Job{std::move(fn), clock_.Mono()});
}

std::pair<base::ContextPtr, std::function<void()>> Scheduler::WithTimeout(const base::ContextPtr& parent,
                                                                          base::Duration timeout) {
  auto timed = base::WithTimerDeadline(parent, clock_.Mono() + timeout);
  TimerId id = AtOnTimer(timed.deadline, std::move(timed.expire));
  return {timed.ctx, [this, id, cancel = std::move(timed.cancel)] {
            cancel();
            Cancel(id);
          }};
}

std::pair<base::MonoTime, Scheduler::Entry> Scheduler::PopEarliest() {
  auto it = timers_.begin();
  std::pair<base::MonoTime, Entry> out{it->first.first, std::move(it->second)};
  due_of_.erase(it->first.second);
  timers_.erase(it);
  return out;
}

void Scheduler::RunOnTimer(std::unique_lock<std::mutex>& l, Entry e) {
  ++running_;
  l.unlock();
  e.fn();
  e.fn = nullptr;
  l.lock();
  --running_;
}

void Scheduler::TimerLoop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stopping_) {
    // While a run thread is idle, it waits for the timers.
    if (leader_ || timers_.empty()) {
      timer_cv_.wait(l);
      continue;
    }
    const base::MonoTime next = timers_.begin()->first.first;
    const base::MonoTime now = clock_.Mono();
    if (next > now) {
      if (real_clock_) {
        timer_cv_.wait_until(l, next);
      } else {
        if (wake_->Done()) std::tie(wake_, wake_cancel_) = base::WithCancel(base::Background());
        base::ContextPtr wake = wake_;
        l.unlock();
        clock_.SleepUntil(wake, next);
        l.lock();
      }
      continue;
    }
    auto [due, e] = PopEarliest();
    if (e.on_timer) {
      RunOnTimer(l, std::move(e));
    } else {
      Enqueue(Job{std::move(e.fn), due});
    }
  }
}

void Scheduler::Enqueue(Job job) {
  queue_.push_back(std::move(job));
  if (!idlers_.empty()) {
    Idler* w = idlers_.back();
    Detach(w, false);
    w->woken = true;
    w->cv.notify_one();
    if (w->wake_cancel) w->wake_cancel();
    return;
  }
  if (threads_ < opts_.max_threads) {
    Spawn();
    return;
  }
  // Every run thread is busy and the pool is at its cap.
  delayed_->Inc();
}

void Scheduler::Spawn() {
  ++threads_;
  threads_gauge_->Set(static_cast<double>(threads_));
  // Threads that retired since are joined here, off the hot path of runs.
  finished_.clear();
  workers_.emplace_back();
  auto self = std::prev(workers_.end());
  *self = base::Thread(
      "wm-run", [this, self] { Worker(self); }, opts_.stack_bytes);
}

void Scheduler::Poke(Idler* w) {
  w->poked = true;
  w->cv.notify_one();
  if (w->wake_cancel) w->wake_cancel();
}

void Scheduler::Detach(Idler* w, bool may_spawn) {
  if (!w->attached) return;
  w->attached = false;
  if (idlers_.back() == w) {
    idlers_.pop_back();
  } else {
    std::erase(idlers_, w);
  }
  if (backup_ == w) backup_ = nullptr;
  if (leader_ != w) return;
  leader_ = nullptr;
  if (stopping_) return;
  // The backup already waits for what is now the earliest timer: it takes
  // over without a wake-up unless the timers changed under it.
  Idler* next = backup_ ? backup_ : (idlers_.empty() ? nullptr : idlers_.back());
  backup_ = nullptr;
  if (next) {
    leader_ = next;
    if (!timers_.empty() && timers_.begin()->first.first < next->armed) Poke(next);
    return;
  }
  if (timers_.empty()) return;  // Add tells the timer thread of the next one
  // No run thread is idle. A lone run thread gets a second one to wait for
  // the timers while it runs its job (from then on the two take turns);
  // busier pools grow only for jobs, and the timer thread waits meanwhile.
  if (may_spawn && threads_ < std::min<size_t>(2, opts_.max_threads)) {
    Spawn();
    return;
  }
  timer_cv_.notify_one();
  if (!real_clock_) wake_cancel_();
}

bool Scheduler::Idle(std::unique_lock<std::mutex>& l, Job* job) {
  Idler me;
  me.attached = true;
  idlers_.push_back(&me);
  if (!leader_) {
    leader_ = &me;
  } else if (!backup_) {
    backup_ = &me;
  }
  const auto retire_at = std::chrono::steady_clock::now() + opts_.idle_retire;
  for (;;) {
    if (stopping_) {
      Detach(&me, false);
      return false;
    }
    if (me.woken) return true;  // a queued job; Enqueue detached it
    if (leader_ == &me && !timers_.empty()) {
      const base::MonoTime now = clock_.Mono();
      if (timers_.begin()->first.first <= now) {
        auto [due, e] = PopEarliest();
        if (e.on_timer) {
          RunOnTimer(l, std::move(e));
          continue;
        }
        // The job runs on this thread; the timers pass to the next waiter.
        *job = Job{std::move(e.fn), due};
        Detach(&me, true);
        // Timers due as well go to other threads, as from the timer thread.
        while (!stopping_ && !timers_.empty() && timers_.begin()->first.first <= now) {
          auto [d, x] = PopEarliest();
          if (x.on_timer) {
            RunOnTimer(l, std::move(x));
          } else {
            Enqueue(Job{std::move(x.fn), d});
          }
        }
        return true;
      }
    }
    // The leader waits for the earliest timer, the backup for the next. A
    // backup whose timer is due already waits for the leader to hand over,
    // and is woken then.
    base::MonoTime armed = base::MonoTime::max();
    if (leader_ == &me && !timers_.empty()) {
      armed = timers_.begin()->first.first;
    } else if (backup_ == &me && timers_.size() > 1) {
      armed = std::next(timers_.begin())->first.first;
      if (armed <= clock_.Mono()) armed = base::MonoTime::max();
    }
    me.armed = armed;
    me.poked = false;
    if (real_clock_ || armed == base::MonoTime::max()) {
      const base::MonoTime until = real_clock_ ? std::min(armed, retire_at) : retire_at;
      const bool event = me.cv.wait_until(l, until, [&] { return stopping_ || me.woken || me.poked; });
      if (!event && std::chrono::steady_clock::now() >= retire_at && !(leader_ == &me && armed <= clock_.Mono())) {
        // Idle too long: retire.
        Detach(&me, false);
        return false;
      }
    } else {
      // Fake time: the wait ends when the clock gets there or a poke ends
      // the wake context.
      if (!me.wake || me.wake->Done()) std::tie(me.wake, me.wake_cancel) = base::WithCancel(base::Background());
      base::ContextPtr wake = me.wake;
      l.unlock();
      clock_.SleepUntil(wake, armed);
      l.lock();
    }
  }
}

void Scheduler::Worker(std::list<base::Thread>::iterator self) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (stopping_) break;
    Job job;
    if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
    } else if (!Idle(l, &job)) {
      break;  // retiring or stopping
    }
    if (!job.fn) continue;
    ++running_;
    l.unlock();
    lag_->Observe(std::chrono::duration<double>(clock_.Mono() - job.due).count());
    job.fn();
    job.fn = nullptr;  // what the job owned goes before the lock is taken
    l.lock();
    --running_;
  }
  --threads_;
  threads_gauge_->Set(static_cast<double>(threads_));
  // The thread is joined by the next spawn or by the destructor.
  if (!stopping_) finished_.splice(finished_.end(), workers_, self);
}

std::vector<metrics::CollectorPtr> Scheduler::Collectors() const { return {threads_gauge_, delayed_, lag_}; }

size_t Scheduler::Threads() const {
  std::lock_guard<std::mutex> l(mu_);
  return threads_;
}

bool Scheduler::WaitQuiet(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu_);
      const bool due = !timers_.empty() && timers_.begin()->first.first <= clock_.Mono();
      if (queue_.empty() && running_ == 0 && !due) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace scraper
