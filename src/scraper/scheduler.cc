#include "scraper/scheduler.h"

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
    for (Idler* w : idlers_) w->cv.notify_one();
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
  // Only a new earliest timer changes what the timer thread waits for.
  if (earliest) {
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

void Scheduler::TimerLoop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      timer_waiting_ = true;
      timer_cv_.wait(l);
      timer_waiting_ = false;
      continue;
    }
    const base::MonoTime next = timers_.begin()->first.first;
    const base::MonoTime now = clock_.Mono();
    if (next > now) {
      timer_waiting_ = true;
      if (real_clock_) {
        timer_cv_.wait_until(l, next);
      } else {
        if (wake_->Done()) std::tie(wake_, wake_cancel_) = base::WithCancel(base::Background());
        base::ContextPtr wake = wake_;
        l.unlock();
        clock_.SleepUntil(wake, next);
        l.lock();
      }
      timer_waiting_ = false;
      continue;
    }
    auto it = timers_.begin();
    Entry e = std::move(it->second);
    const base::MonoTime due = it->first.first;
    due_of_.erase(it->first.second);
    timers_.erase(it);
    if (e.on_timer) {
      l.unlock();
      e.fn();
      e.fn = nullptr;
      l.lock();
    } else {
      Enqueue(Job{std::move(e.fn), due});
    }
  }
}

void Scheduler::Enqueue(Job job) {
  queue_.push_back(std::move(job));
  if (!idlers_.empty()) {
    Idler* w = idlers_.back();
    idlers_.pop_back();
    w->woken = true;
    w->cv.notify_one();
    return;
  }
  if (threads_ < opts_.max_threads) {
    ++threads_;
    threads_gauge_->Set(static_cast<double>(threads_));
    // Threads that retired since are joined here, off the hot path of runs.
    finished_.clear();
    workers_.emplace_back();
    auto self = std::prev(workers_.end());
    *self = base::Thread(
        "wm-run", [this, self] { Worker(self); }, opts_.stack_bytes);
    return;
  }
  // Every run thread is busy and the pool is at its cap.
  delayed_->Inc();
}

void Scheduler::Worker(std::list<base::Thread>::iterator self) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (stopping_) break;
    if (queue_.empty()) {
      Idler me;
      idlers_.push_back(&me);
      const bool woken = me.cv.wait_for(l, opts_.idle_retire, [&] { return stopping_ || me.woken; });
      // Not handed work (retiring or stopping): no longer one to hand it to.
      if (!me.woken) std::erase(idlers_, &me);
      if (!woken) break;  // idle too long: retire
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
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
      if (queue_.empty() && running_ == 0 && timer_waiting_) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace scraper
