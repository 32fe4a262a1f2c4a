// Waits between retries.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace base {

// A uniform draw from [0, 1), safe from any thread.
double UniformRandom();

class Backoffer {
 public:
  virtual ~Backoffer() = default;
  // The next wait.
  virtual base::Duration Duration() = 0;
  // Starts the sequence over.
  virtual void Reset() = 0;
};

// Exponential backoff with jitter: the n-th wait (n counted from 0 since the
// last Reset) is drawn uniformly between min and min*factor^n, and kept
// within [min, max]. The random source returns values in [0, 1).
class ExponentialBackoff : public Backoffer {
 public:
  using RandomSource = std::function<double()>;
  ExponentialBackoff(base::Duration min, base::Duration max, double factor, RandomSource random = nullptr);
  base::Duration Duration() override;
  void Reset() override;
  // Waits handed out since the last Reset.
  int Attempt() const;

 private:
  mutable std::mutex mu_;
  base::Duration min_;
  base::Duration max_;
  double factor_;
  RandomSource random_;
  int attempt_ = 0;
};

// The API connection backoff: 2 s to 30 s, reaching 30 s after eight steps
// (factor 15^(1/8)).
std::unique_ptr<ExponentialBackoff> NewConnectionBackoff(ExponentialBackoff::RandomSource random = nullptr);

// Always the same wait; Reset does nothing.
class ConstantBackoff : public Backoffer {
 public:
  explicit ConstantBackoff(base::Duration d) : d_(d) {}
  base::Duration Duration() override { return d_; }
  void Reset() override {}

 private:
  base::Duration d_;
};

}  // namespace base
