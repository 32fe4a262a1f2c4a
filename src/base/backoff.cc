/*
 * Computes jittered, growing waits between retries. Each Duration call widens the range by one
 * step and draws from it, and Reset narrows it back to min; a mutex guards the step count. The
 * random source is called with that mutex held, so it must not call back into the same object.
 */
#include "base/backoff.h"

#include <cmath>
#include <limits>
#include <random>

namespace base {
double UniformRandom() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> l(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

ExponentialBackoff::ExponentialBackoff(base::Duration min, base::Duration max, double factor, RandomSource random)
    : min_(min), max_(max), factor_(factor), random_(random ? std::move(random) : RandomSource(UniformRandom)) {}

base::Duration ExponentialBackoff::Duration() {
  std::lock_guard<std::mutex> l(mu_);
  double minf = static_cast<double>(min_.count());
  double d = minf * std::pow(factor_, attempt_);
  ++attempt_;
  double r = random_();
  // Written so that NaN fails too; a bad draw counts as 0 and gives min.
  if (!(r >= 0.0) || r >= 1.0) r = 0.0;
  d = r * (d - minf) + minf;
  // Past the range of the duration type (many attempts): the maximum.
  if (!(d < static_cast<double>(std::numeric_limits<int64_t>::max()))) return max_;
  base::Duration out(static_cast<int64_t>(d));
  if (out < min_) return min_;
  if (out > max_) return max_;
  return out;
}

void ExponentialBackoff::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  attempt_ = 0;
}

int ExponentialBackoff::Attempt() const {
  std::lock_guard<std::mutex> l(mu_);
  return attempt_;
}

std::unique_ptr<ExponentialBackoff> NewConnectionBackoff(ExponentialBackoff::RandomSource random) {
  return std::make_unique<ExponentialBackoff>(std::chrono::seconds(2), std::chrono::seconds(30),
                                              std::pow(15.0, 1.0 / 8.0), std::move(random));
}

}  // namespace base
