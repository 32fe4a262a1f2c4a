#include "base/context.h"

#include <map>
#include <thread>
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
// abandoned context is not kept alive by its timer.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }

  void Add(TimePoint when, std::weak_ptr<Context> ctx) {
    std::lock_guard<std::mutex> l(mu_);
    pending_.emplace(when, std::move(ctx));
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = pending_.begin();
      auto now = std::chrono::system_clock::now();
      if (it->first > now) {
        cv_.wait_until(l, it->first);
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

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::weak_ptr<Context>> pending_;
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

bool Context::WaitUntil(TimePoint t) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_until(l, t, [&] { return static_cast<bool>(err_); });
}

CallbackHandle Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!err_) {
      uint64_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(fn));
      return CallbackHandle(weak_from_this(), id);
    }
  }
  fn();
  return CallbackHandle();
}

void Context::Unregister(uint64_t id) {
  std::unique_lock<std::mutex> l(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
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
  cv_.notify_all();
  // One callback at a time, taken off the list under the lock: a handle
  // released meanwhile either removes its callback before it starts or
  // waits in Unregister until it has finished.
  while (!callbacks_.empty()) {
    auto [id, fn] = std::move(callbacks_.front());
    callbacks_.pop_front();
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

ContextPtr Context::Child(const ContextPtr& parent, std::optional<TimePoint> deadline) {
  ContextPtr c(new Context());
  auto pd = parent->Deadline();
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  c->deadline_ = deadline;
  c->parent_ = parent;
  std::weak_ptr<Context> weak = c;
  c->parent_link_ = parent->OnCancel([weak, parent_raw = parent.get()] {
    if (auto cc = weak.lock()) cc->Cancel(parent_raw->Err());
  });
  if (deadline && !c->Done()) {
    if (*deadline <= std::chrono::system_clock::now()) {
      c->Cancel(DeadlineExceeded());
    } else {
      DeadlineTimer::Get().Add(*deadline, weak);
    }
  }
  return c;
}

std::pair<ContextPtr, std::function<void()>> WithCancel(const ContextPtr& parent) {
  ContextPtr c = Context::Child(parent, std::nullopt);
  std::weak_ptr<Context> weak = c;
  return {c, [weak] {
            if (auto cc = weak.lock()) cc->Cancel(Canceled());
          }};
}

std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr& parent, TimePoint deadline) {
  ContextPtr c = Context::Child(parent, deadline);
  std::weak_ptr<Context> weak = c;
  return {c, [weak] {
            if (auto cc = weak.lock()) cc->Cancel(Canceled());
          }};
}

std::pair<ContextPtr, std::function<void()>> WithTimeout(const ContextPtr& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::system_clock::now() +
                                  std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
}

}  // namespace base
