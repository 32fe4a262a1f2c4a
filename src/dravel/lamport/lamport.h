// Lamport clock: a counter that every node ticks for its own messages and
// advances past every time it observes, so its own new messages always carry
// a time above anything it has seen.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace dravel::lamport {

using Time = uint64_t;

inline constexpr Time kMaxTime = std::numeric_limits<Time>::max();

// Lock-free; safe from any thread. The counter saturates at kMaxTime: a
// wrap to 0 would make the node's later messages look older than everything
// it had already sent.
class Clock {
 public:
  Time Now() const { return time_.load(); }

  Time Tick() {
    Time cur = time_.load();
    while (cur != kMaxTime && !time_.compare_exchange_weak(cur, cur + 1)) {
    }
    return cur == kMaxTime ? kMaxTime : cur + 1;
  }

  void Observe(Time t) {
    Time next = t == kMaxTime ? kMaxTime : t + 1;
    Time cur = time_.load();
    while (cur < next && !time_.compare_exchange_weak(cur, next)) {
    }
  }

 private:
  std::atomic<Time> time_{0};
};

}  // namespace dravel::lamport
