// Cancellation tree. A Context is cancelled explicitly, when its deadline
// passes, or when its parent is; callers block on it, poll it, or register
// callbacks that run once on cancellation (to abort a gRPC call, a curl
// transfer or a blocking socket).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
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
using TimePoint = std::chrono::system_clock::time_point;

class Context;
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
  std::optional<TimePoint> Deadline() const { return deadline_; }

  // Blocks until cancelled.
  void Wait() const;
  // Blocks until cancelled or d has passed; true when cancelled.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;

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
  friend std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr&, TimePoint);
  friend class CallbackHandle;
  friend class DeadlineTimer;

  Context() = default;
  static ContextPtr Child(const ContextPtr& parent, std::optional<TimePoint> deadline);
  void Cancel(const Error& cause);
  void Unregister(uint64_t id);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  std::optional<TimePoint> deadline_;
  uint64_t next_id_ = 1;
  std::list<std::pair<uint64_t, std::function<void()>>> callbacks_;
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
std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr& parent, TimePoint deadline);
std::pair<ContextPtr, std::function<void()>> WithTimeout(const ContextPtr& parent, Duration timeout);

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
