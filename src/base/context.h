// Cancellation tree. A Context is cancelled explicitly, when its deadline
// passes, or when its parent is; callers block on it, poll it, or register
// callbacks that run once on cancellation (to abort a gRPC call, a curl
// transfer or a blocking socket).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace base {

// Sentinels: the cause of a context's end.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

using Duration = std::chrono::nanoseconds;
// The wall clock's time: for samples, log lines and API messages only.
using TimePoint = std::chrono::system_clock::time_point;
// The monotonic clock's time: for durations, deadlines and schedules.
using MonoTime = std::chrono::steady_clock::time_point;

class Context;
struct TimerDeadline;
using ContextPtr = std::shared_ptr<Context>;

// Unregisters its callback when destroyed (unless it already ran).
class CallbackHandle {
 public:
  CallbackHandle() = default;
  CallbackHandle(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  CallbackHandle(CallbackHandle&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) { o.id_ = 0; }
  CallbackHandle& operator=(CallbackHandle&& o) noexcept;
  ~CallbackHandle() { Release(); }
  void Release();

 private:
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // Empty while running; Canceled() or DeadlineExceeded() after.
  Error Err() const;
  std::optional<MonoTime> Deadline() const { return deadline_; }

  // Blocks until cancelled.
  void Wait() const;
  // Blocks until cancelled or d has passed; true when cancelled.
  bool WaitFor(Duration d) const;
  bool WaitUntil(MonoTime t) const;

  // Runs fn once when the context ends (at once, on this thread, if it
  // already has). fn must not block for long and must not re-enter this
  // context's OnCancel. Keep the handle while the callback is wanted.
  // Releasing the handle while fn runs on another thread waits for fn to
  // return, so fn may use what the handle's owner frees after it; the owner
  // must then not hold a lock that fn takes.
  [[nodiscard]] CallbackHandle OnCancel(std::function<void()> fn);

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, std::function<void()>> WithCancel(const ContextPtr&);
  friend std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr&, MonoTime);
  friend TimerDeadline WithTimerDeadline(const ContextPtr&, MonoTime);
  friend class CallbackHandle;
  friend class DeadlineTimer;

  Context() = default;
  // own_timer: the process-wide deadline timer ends the child at its deadline.
  static ContextPtr Child(const ContextPtr& parent, std::optional<MonoTime> deadline, bool own_timer = true);
  void Cancel(const Error& cause);
  // A function that ends c with cause (later calls do nothing).
  static std::function<void()> Canceller(const ContextPtr& c, const Error& cause);
  void Unregister(uint64_t id);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  std::optional<MonoTime> deadline_;
  uint64_t timer_id_ = 0;  // of the entry in the deadline timer, 0 without one
  uint64_t next_id_ = 1;
  // By registration id, so they run in order and leave in O(log n): the
  // agent's context holds one per check.
  std::map<uint64_t, std::function<void()>> callbacks_;
  // The callback Cancel is running (0: none), on which thread; the end of
  // each is signalled on callback_done_.
  uint64_t running_id_ = 0;
  std::thread::id running_thread_;
  std::condition_variable callback_done_;
  // A child keeps its parent alive, so cancelling the parent through its
  // cancel function still reaches the child after the caller dropped the
  // parent's pointer.
  ContextPtr parent_;
  CallbackHandle parent_link_;
};

// The root: never cancelled.
ContextPtr Background();
// A child with its own cancel function (safe to call many times).
std::pair<ContextPtr, std::function<void()>> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr& parent, MonoTime deadline);
std::pair<ContextPtr, std::function<void()>> WithTimeout(const ContextPtr& parent, Duration timeout);

// A child with a deadline that the caller's own timer enforces by calling
// expire (for schedulers that keep every deadline in one heap).
struct TimerDeadline {
  ContextPtr ctx;
  std::function<void()> cancel;
  std::function<void()> expire;  // ends ctx with DeadlineExceeded()
  MonoTime deadline;             // the earlier of the asked one and the parent's
};
TimerDeadline WithTimerDeadline(const ContextPtr& parent, MonoTime deadline);

// The time left before ctx's deadline (negative once past); none without one.
std::optional<Duration> TimeLeft(const ContextPtr& ctx);
// A monotonic time as the wall-clock time it corresponds to now, for APIs
// that take wall-clock deadlines (gRPC).
TimePoint ToWall(MonoTime t);

// Cancels on destruction: scope-bound child contexts.
class ScopedCancel {
 public:
  explicit ScopedCancel(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~ScopedCancel() {
    if (cancel_) cancel_();
  }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  std::function<void()> cancel_;
};

}  // namespace base
