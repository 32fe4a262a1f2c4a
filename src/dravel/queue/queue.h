// A time-ordered queue with a blocking dequeue and a drop-oldest limit. The
// gossip transport buffers packets in it so that memory stays bounded when a
// reader falls behind.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "dravel/io/io.h"
#include "dravel/lamport/lamport.h"

namespace dravel::queue {

inline constexpr int kNoLimit = -1;

template <typename T>
class Queue {
 public:
  // limit: the most entries kept (the oldest are dropped first); kNoLimit
  // keeps everything.
  explicit Queue(int limit) : limit_(limit) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Never blocks; ignored once the queue is closed.
  void Enqueue(T value) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    lamport::Time t = clock_.Tick();
    auto pos = std::upper_bound(elements_.begin(), elements_.end(), t,
                                [](lamport::Time v, const Entry& e) { return v < e.time; });
    elements_.insert(pos, Entry{std::move(value), t});
    if (limit_ != kNoLimit && elements_.size() > static_cast<size_t>(limit_)) elements_.pop_front();
    sema_.notify_one();
  }

  // Waits for an entry, the queue's close or ctx's end, and reports them in
  // this order of precedence: ctx's error (even with entries waiting),
  // io::Eof() once closed, else the oldest entry. One caller at a time.
  base::Result<T> Dequeue(const base::ContextPtr& ctx) {
    InUse guard(this);
    base::CallbackHandle wake = ctx->OnCancel([this] {
      std::lock_guard<std::mutex> l(mu_);
      sema_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    sema_.wait(l, [&] { return ctx->Done() || closed_ || !elements_.empty(); });
    if (ctx->Done()) return ctx->Err();
    if (closed_) return io::Eof();
    T v = std::move(elements_.front().value);
    elements_.pop_front();
    return v;
  }

  std::optional<T> TryDequeue() {
    InUse guard(this);
    std::lock_guard<std::mutex> l(mu_);
    if (elements_.empty()) return std::nullopt;
    std::optional<T> v(std::move(elements_.front().value));
    elements_.pop_front();
    return v;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return elements_.size();
  }

  // Discards the entries and wakes a waiting Dequeue.
  base::Error Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    elements_.clear();
    sema_.notify_all();
    return {};
  }

 private:
  struct Entry {
    T value;
    lamport::Time time;
  };

  // Overlapping dequeues would race for the same entry; that is a bug in
  // the caller, not a condition to handle.
  class InUse {
   public:
    explicit InUse(Queue* q) : q_(q) {
      if (q_->dequeue_in_use_.exchange(true)) {
        std::fputs("cannot call dequeue concurrently\n", stderr);
        std::abort();
      }
    }
    ~InUse() { q_->dequeue_in_use_.store(false); }

   private:
    Queue* q_;
  };

  mutable std::mutex mu_;
  std::condition_variable sema_;
  std::deque<Entry> elements_;
  bool closed_ = false;
  std::atomic<bool> dequeue_in_use_{false};
  lamport::Clock clock_;
  int limit_;
};

}  // namespace dravel::queue
