// The last value of a pure function of a key, kept for one check: what a
// check derives from its target (URL parsing is costly in libcurl) is
// derived on its first run, not on every run.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace engine::prober {

// Key is compared with == against the probe a caller gives (a tuple of
// references compares with a tuple of strings without copying them) and
// assigned from it when the value is made again.
template <typename V, typename Key = std::string>
class LastValue {
 public:
  // The value for key, made by make() when key differs from the last one
  // (a cache-busting parameter makes every run's target new). Values are
  // shared and immutable.
  template <typename Probe, typename Make>
  std::shared_ptr<const V> Get(const Probe& key, const Make& make) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (value_ && key_ == key) return value_;
    }
    auto value = std::make_shared<const V>(make());
    std::lock_guard<std::mutex> l(mu_);
    key_ = key;
    value_ = value;
    return value;
  }

 private:
  std::mutex mu_;
  Key key_{};
  std::shared_ptr<const V> value_;
};

}  // namespace engine::prober
