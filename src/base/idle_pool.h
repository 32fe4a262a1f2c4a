// A bounded free list of reusable objects, shared by threads: what a
// thread gives back beyond the bound is destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace base {

template <typename T, typename Deleter = std::default_delete<T>>
class IdlePool {
 public:
  using Ptr = std::unique_ptr<T, Deleter>;

  explicit IdlePool(size_t max_idle) : max_idle_(max_idle) {}

  // The object given back last, or null when none is idle.
  Ptr Take() {
    std::lock_guard<std::mutex> l(mu_);
    if (idle_.empty()) return nullptr;
    Ptr p = std::move(idle_.back());
    idle_.pop_back();
    return p;
  }

  void Give(Ptr p) {
    if (!p) return;
    std::unique_lock<std::mutex> l(mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(std::move(p));
      return;
    }
    l.unlock();  // destroyed outside the lock
  }

 private:
  const size_t max_idle_;
  std::mutex mu_;
  std::vector<Ptr> idle_;
};

}  // namespace base
