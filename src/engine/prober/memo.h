// A small process-wide memo of pure functions of text keys: what a check
// derives from its target (URL parsing is costly in libcurl) is derived once,
// not on every run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace engine::prober {

template <typename V>
class Memo {
 public:
  explicit Memo(size_t capacity) : capacity_(capacity) {}

  // The value for key, made by make(key) on a miss. Values are shared and
  // immutable; a full memo starts over rather than growing (targets with a
  // cache-busting parameter never repeat).
  std::shared_ptr<const V> Get(const std::string& key, const std::function<V(const std::string&)>& make) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    }
    auto value = std::make_shared<const V>(make(key));
    std::lock_guard<std::mutex> l(mu_);
    if (entries_.size() >= capacity_) entries_.clear();
    entries_.emplace(key, value);
    return value;
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const V>> entries_;
};

}  // namespace engine::prober
