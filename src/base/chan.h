// Go-style channel for threads: capacity 0 (the sender waits until a
// receiver has taken the value) or N; sends and receives honour a context.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace base {

enum class RecvStatus { kOk, kClosed, kDone };

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : s_(std::make_shared<State>()) { s_->cap = capacity; }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues v (capacity N) or hands it to a receiver (capacity 0). False when
  // ctx ended first or the channel is closed; v is then not delivered.
  bool Send(const ContextPtr& ctx, T v) {
    auto s = s_;
    CallbackHandle h = ctx->OnCancel([s] {
      std::lock_guard<std::mutex> l(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(s->mu);
    if (s->cap > 0) {
      s->cv.wait(l, [&] { return s->closed || ctx->Done() || s->q.size() < s->cap; });
      if (s->closed || s->q.size() >= s->cap) return false;
      s->q.emplace_back(s->next_seq++, std::move(v));
      s->cv.notify_all();
      return true;
    }
    if (s->closed) return false;
    uint64_t seq = s->next_seq++;
    s->q.emplace_back(seq, std::move(v));
    s->cv.notify_all();
    s->cv.wait(l, [&] { return s->taken > seq || s->closed || ctx->Done(); });
    if (s->taken > seq) return true;
    // Not taken: withdraw it.
    for (auto it = s->q.begin(); it != s->q.end(); ++it) {
      if (it->first == seq) {
        s->q.erase(it);
        break;
      }
    }
    return false;
  }

  // Never blocks. With capacity 0 it succeeds only when a receiver waits.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->closed) return false;
    if (s_->cap > 0) {
      if (s_->q.size() >= s_->cap) return false;
    } else if (s_->waiting_receivers <= s_->q.size()) {
      return false;
    }
    s_->q.emplace_back(s_->next_seq++, std::move(v));
    s_->cv.notify_all();
    return true;
  }

  // The next value; nullopt when the channel is closed and drained
  // (status kClosed) or ctx ended (kDone).
  std::optional<T> Recv(const ContextPtr& ctx, RecvStatus* status = nullptr) {
    auto s = s_;
    CallbackHandle h = ctx->OnCancel([s] {
      std::lock_guard<std::mutex> l(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(s->mu);
    ++s->waiting_receivers;
    s->cv.wait(l, [&] { return !s->q.empty() || s->closed || ctx->Done(); });
    --s->waiting_receivers;
    return TakeLocked(status, ctx->Done());
  }

  // Like Recv but gives up at deadline (status kDone).
  std::optional<T> RecvUntil(const ContextPtr& ctx, MonoTime deadline, RecvStatus* status = nullptr) {
    auto s = s_;
    CallbackHandle h = ctx->OnCancel([s] {
      std::lock_guard<std::mutex> l(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(s->mu);
    ++s->waiting_receivers;
    s->cv.wait_until(l, deadline, [&] { return !s->q.empty() || s->closed || ctx->Done(); });
    --s->waiting_receivers;
    return TakeLocked(status, true);
  }

  std::optional<T> TryRecv(RecvStatus* status = nullptr) {
    std::lock_guard<std::mutex> l(s_->mu);
    return TakeLocked(status, true);
  }

  // Wakes every waiter; queued values can still be received.
  void Close() {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->closed;
  }

  size_t Len() const {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->q.size();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<uint64_t, T>> q;
    size_t cap = 0;
    uint64_t next_seq = 0;
    uint64_t taken = 0;  // values with seq < taken were received (capacity 0)
    size_t waiting_receivers = 0;
    bool closed = false;
  };

  std::optional<T> TakeLocked(RecvStatus* status, bool done) {
    auto& s = *s_;
    if (!s.q.empty()) {
      auto seq = s.q.front().first;
      std::optional<T> v(std::move(s.q.front().second));
      s.q.pop_front();
      if (seq + 1 > s.taken) s.taken = seq + 1;
      s.cv.notify_all();
      if (status) *status = RecvStatus::kOk;
      return v;
    }
    if (status) *status = s.closed ? RecvStatus::kClosed : (done ? RecvStatus::kDone : RecvStatus::kDone);
    return std::nullopt;
  }

  std::shared_ptr<State> s_;
};

}  // namespace base
