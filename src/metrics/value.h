// Counters, gauges, their function-backed forms and constant metrics.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "metrics/collector.h"

namespace metrics {

namespace internal {

// A double updated lock-free through its bit pattern.
class AtomicDouble {
 public:
  double Load() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }
  void Store(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }
  void Add(double d) {
    uint64_t old = bits_.load(std::memory_order_relaxed);
    while (!bits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + d),
                                        std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<uint64_t> bits_{0};
};

}  // namespace internal

// A value that only goes up. Updates are lock-free.
class Counter : public SelfCollector {
 public:
  // Use NewCounter or a CounterVec.
  Counter(DescPtr desc, std::vector<model::LabelPair> labels) : desc_(std::move(desc)), labels_(std::move(labels)) {}
  void Inc() { value_.Add(1); }
  // A negative delta is a programming error and aborts.
  void Add(double delta);
  double Value() const { return value_.Load(); }

  const DescPtr& GetDescPtr() const override { return desc_; }
  base::Error Write(model::Metric* out) const override;

 private:
  DescPtr desc_;
  std::vector<model::LabelPair> labels_;
  internal::AtomicDouble value_;
};

// A value that goes up and down. Updates are lock-free.
class Gauge : public SelfCollector {
 public:
  Gauge(DescPtr desc, std::vector<model::LabelPair> labels) : desc_(std::move(desc)), labels_(std::move(labels)) {}
  void Set(double v) { value_.Store(v); }
  void Inc() { value_.Add(1); }
  void Dec() { value_.Add(-1); }
  void Add(double d) { value_.Add(d); }
  void Sub(double d) { value_.Add(-d); }
  // Seconds since the Unix epoch.
  void SetToCurrentTime();
  double Value() const { return value_.Load(); }

  const DescPtr& GetDescPtr() const override { return desc_; }
  base::Error Write(model::Metric* out) const override;

 private:
  DescPtr desc_;
  std::vector<model::LabelPair> labels_;
  internal::AtomicDouble value_;
};

std::shared_ptr<Counter> NewCounter(const CounterOpts& opts);
std::shared_ptr<Gauge> NewGauge(const GaugeOpts& opts);

enum class ValueType { kCounter, kGauge, kUntyped };

// A metric whose value is read from fn at every gather; fn must be safe to
// call concurrently.
class ValueFunc : public SelfCollector {
 public:
  ValueFunc(DescPtr desc, ValueType type, std::function<double()> fn);
  const DescPtr& GetDescPtr() const override { return desc_; }
  base::Error Write(model::Metric* out) const override;

 private:
  DescPtr desc_;
  ValueType type_;
  std::function<double()> fn_;
  std::vector<model::LabelPair> labels_;
};

std::shared_ptr<ValueFunc> NewCounterFunc(const CounterOpts& opts, std::function<double()> fn);
std::shared_ptr<ValueFunc> NewGaugeFunc(const GaugeOpts& opts, std::function<double()> fn);
std::shared_ptr<ValueFunc> NewUntypedFunc(const Opts& opts, std::function<double()> fn);

using MetricPtr = std::shared_ptr<const Metric>;

// Fixed metrics made at collection time by custom collectors. They fail
// with the descriptor's own error or a label-value error.
base::Result<MetricPtr> NewConstMetric(DescPtr desc, ValueType type, double value,
                                       const std::vector<std::string>& label_values);
// buckets: upper bound -> cumulative count.
base::Result<MetricPtr> NewConstHistogram(DescPtr desc, uint64_t count, double sum,
                                          const std::map<double, uint64_t>& buckets,
                                          const std::vector<std::string>& label_values);
// quantiles: rank -> value.
base::Result<MetricPtr> NewConstSummary(DescPtr desc, uint64_t count, double sum,
                                        const std::map<double, double>& quantiles,
                                        const std::vector<std::string>& label_values);
// The same, aborting on error.
MetricPtr MustNewConstMetric(DescPtr desc, ValueType type, double value, const std::vector<std::string>& label_values);

}  // namespace metrics
