#include "base/context.h"

#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace base {

const Error& Canceled() {
  static const Error kE = New("context canceled");
  return kE;
}

const Error& DeadlineExceeded() {
  static const Error kE = New("context deadline exceeded");
  return kE;
}

CallbackHandle& CallbackHandle::operator=(CallbackHandle&& o) noexcept {
  if (this != &o) {
    Release();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CallbackHandle::Release() {
  if (id_ == 0) return;
  if (auto c = ctx_.lock()) c->Unregister(id_);
  id_ = 0;
  ctx_.reset();
}

// One thread fires every pending deadline; contexts are held weakly so an
// abandoned context is not kept alive by its timer, and a context that ends
// first takes its entry out. The thread is woken only when a new deadline is
// earlier than the time it sleeps until: runs that each end before their
// deadline then cost it one wake-up per timeout, not one per run.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }

  uint64_t Add(MonoTime when, std::weak_ptr<Context> ctx) {
    std::lock_guard<std::mutex> l(mu_);
    const uint64_t id = next_id_++;
    pending_.emplace(std::make_pair(when, id), std::move(ctx));
    if (when < sleeps_until_) cv_.notify_one();
    return id;
  }

  void Remove(MonoTime when, uint64_t id) {
    std::weak_ptr<Context> dropped;
    std::lock_guard<std::mutex> l(mu_);
    auto it = pending_.find({when, id});
    if (it == pending_.end()) return;
    dropped = std::move(it->second);
    pending_.erase(it);
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (pending_.empty()) {
        Sleep(l, MonoTime::max());
        continue;
      }
      auto it = pending_.begin();
      // A copy: the wait reads its deadline again after waking, when Remove
      // may have erased the entry.
      const MonoTime next = it->first.first;
      if (next > std::chrono::steady_clock::now()) {
        Sleep(l, next);
        continue;
      }
      auto ctx = it->second.lock();
      pending_.erase(it);
      if (ctx) {
        l.unlock();
        ctx->Cancel(DeadlineExceeded());
        ctx.reset();
        l.lock();
      }
    }
  }

  // Sleeps until `until` (max: until woken); an entry that ended meanwhile
  // does not shorten the sleep, the loop looks again on waking.
  void Sleep(std::unique_lock<std::mutex>& l, MonoTime until) {
    sleeps_until_ = until;
    if (until == MonoTime::max()) {
      cv_.wait(l);
    } else {
      cv_.wait_until(l, until);
    }
    // Awake: the loop reads pending_ before it sleeps again.
    sleeps_until_ = MonoTime::min();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // What the thread sleeps until; min() while it is awake.
  MonoTime sleeps_until_ = MonoTime::min();
  uint64_t next_id_ = 1;
  std::map<std::pair<MonoTime, uint64_t>, std::weak_ptr<Context>> pending_;
};

Context::~Context() = default;

bool Context::Done() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<bool>(err_);
}

Error Context::Err() const {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

void Context::Wait() const {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return static_cast<bool>(err_); });
}

bool Context::WaitFor(Duration d) const {
  // Very long waits would overflow the clock arithmetic inside wait_for.
  if (d > std::chrono::hours(24 * 365 * 100)) {
    Wait();
    return true;
  }
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, d, [&] { return static_cast<bool>(err_); });
}

bool Context::WaitUntil(MonoTime t) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_until(l, t, [&] { return static_cast<bool>(err_); });
}

CallbackHandle Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!err_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return CallbackHandle(weak_from_this(), id);
    }
  }
  fn();
  return CallbackHandle();
}

void Context::Unregister(uint64_t id) {
  std::unique_lock<std::mutex> l(mu_);
  if (callbacks_.erase(id) != 0) return;
  // Cancel has taken it: what it uses may go once this returns, so wait
  // until it has run, unless it is this thread's own callback dropping
  // its handle.
  const auto self = std::this_thread::get_id();
  callback_done_.wait(l, [&] { return running_id_ != id || running_thread_ == self; });
}

void Context::Cancel(const Error& cause) {
  std::unique_lock<std::mutex> l(mu_);
  if (err_) return;
  err_ = cause;
  const uint64_t timer_id = std::exchange(timer_id_, 0);
  if (timer_id != 0) {
    // The timer takes its own lock, and may be calling this very Cancel.
    l.unlock();
    DeadlineTimer::Get().Remove(*deadline_, timer_id);
    l.lock();
  }
  cv_.notify_all();
  // One callback at a time, taken off the list under the lock: a handle
  // released meanwhile either removes its callback before it starts or
  // waits in Unregister until it has finished.
  while (!callbacks_.empty()) {
    auto first = callbacks_.extract(callbacks_.begin());
    const uint64_t id = first.key();
    std::function<void()> fn = std::move(first.mapped());
    running_id_ = id;
    running_thread_ = std::this_thread::get_id();
    l.unlock();
    fn();
    fn = nullptr;  // its captures go before a waiting Unregister returns
    l.lock();
    running_id_ = 0;
    callback_done_.notify_all();
  }
}

ContextPtr Background() {
  static ContextPtr root(new Context());
  return root;
}

ContextPtr Context::Child(const ContextPtr& parent, std::optional<MonoTime> deadline, bool own_timer) {
  ContextPtr c(new Context());
  auto pd = parent->Deadline();
  // A deadline no earlier than the parent's is the parent's: its timer ends
  // the child too.
  if (pd && (!deadline || *pd <= *deadline)) {
    deadline = pd;
    own_timer = false;
  }
  c->deadline_ = deadline;
  c->parent_ = parent;
  std::weak_ptr<Context> weak = c;
  c->parent_link_ = parent->OnCancel([weak, parent_raw = parent.get()] {
    if (auto cc = weak.lock()) cc->Cancel(parent_raw->Err());
  });
  if (deadline && own_timer && !c->Done()) {
    if (*deadline <= std::chrono::steady_clock::now()) {
      c->Cancel(DeadlineExceeded());
    } else {
      const uint64_t id = DeadlineTimer::Get().Add(*deadline, weak);
      std::unique_lock<std::mutex> l(c->mu_);
      if (c->err_) {
        l.unlock();
        DeadlineTimer::Get().Remove(*deadline, id);
      } else {
        c->timer_id_ = id;
      }
    }
  }
  return c;
}

std::function<void()> Context::Canceller(const ContextPtr& c, const Error& cause) {
  std::weak_ptr<Context> weak = c;
  return [weak, cause] {
    if (auto cc = weak.lock()) cc->Cancel(cause);
  };
}

std::pair<ContextPtr, std::function<void()>> WithCancel(const ContextPtr& parent) {
  ContextPtr c = Context::Child(parent, std::nullopt);
  return {c, Context::Canceller(c, Canceled())};
}

std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr& parent, MonoTime deadline) {
  ContextPtr c = Context::Child(parent, deadline);
  return {c, Context::Canceller(c, Canceled())};
}

std::pair<ContextPtr, std::function<void()>> WithTimeout(const ContextPtr& parent, Duration timeout) {
  return WithDeadline(parent,
                      std::chrono::steady_clock::now() + std::chrono::duration_cast<MonoTime::duration>(timeout));
}

TimerDeadline WithTimerDeadline(const ContextPtr& parent, MonoTime deadline) {
  ContextPtr c = Context::Child(parent, deadline, /*own_timer=*/false);
  return TimerDeadline{c, Context::Canceller(c, Canceled()), Context::Canceller(c, DeadlineExceeded()), *c->Deadline()};
}

std::optional<Duration> TimeLeft(const ContextPtr& ctx) {
  auto d = ctx->Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*d - std::chrono::steady_clock::now());
}

TimePoint ToWall(MonoTime t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<TimePoint::duration>(t - std::chrono::steady_clock::now());
}

}  // namespace base
