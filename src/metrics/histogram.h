// Summaries (sample count and sum only) and histograms with classic
// buckets. Native (exponential) buckets are not supported.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "metrics/collector.h"

namespace metrics {

// 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10.
std::vector<double> DefBuckets();
// count bounds: start, start+width, ...
std::vector<double> LinearBuckets(double start, double width, int count);
// count bounds: start, start*factor, ...
std::vector<double> ExponentialBuckets(double start, double factor, int count);
// count bounds growing by a constant factor from min to max.
std::vector<double> ExponentialBucketsRange(double min, double max, int count);

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Observe(double v) = 0;
};

class Summary : public SelfCollector, public Observer {
 public:
  // Use NewSummary or a SummaryVec.
  Summary(DescPtr desc, std::vector<model::LabelPair> labels) : desc_(std::move(desc)), labels_(std::move(labels)) {}
  void Observe(double v) override;
  uint64_t Count() const;
  double Sum() const;

  const DescPtr& GetDescPtr() const override { return desc_; }
  base::Error Write(model::Metric* out) const override;

 private:
  DescPtr desc_;
  std::vector<model::LabelPair> labels_;
  mutable std::mutex mu_;
  uint64_t count_ = 0;
  double sum_ = 0;
};

class Histogram : public SelfCollector, public Observer {
 public:
  // upper_bounds must be valid (see HistogramOpts); use NewHistogram or a
  // HistogramVec.
  Histogram(DescPtr desc, std::vector<model::LabelPair> labels,
            std::shared_ptr<const std::vector<double>> upper_bounds);
  void Observe(double v) override;
  uint64_t Count() const;
  double Sum() const;

  const DescPtr& GetDescPtr() const override { return desc_; }
  base::Error Write(model::Metric* out) const override;

 private:
  DescPtr desc_;
  std::vector<model::LabelPair> labels_;
  std::shared_ptr<const std::vector<double>> upper_bounds_;
  mutable std::mutex mu_;
  std::vector<uint64_t> counts_;  // per bucket, not cumulative
  uint64_t count_ = 0;
  double sum_ = 0;
};

// A label named "quantile" (summaries) or "le" (histograms), constant or
// variable, makes the metric's descriptor invalid, so registering it fails
// (constant labels may come from outside input). Bounds out of order are a
// programming error and abort.
std::shared_ptr<Summary> NewSummary(const SummaryOpts& opts);
std::shared_ptr<Histogram> NewHistogram(const HistogramOpts& opts);

namespace internal {
// Checked upper bounds (default buckets when empty, trailing +Inf dropped).
std::shared_ptr<const std::vector<double>> CheckedBuckets(std::vector<double> buckets);
// desc, or an invalid copy of it when it carries the given label name.
DescPtr ForbidLabel(DescPtr desc, const std::string& label, const char* kind);
}  // namespace internal

}  // namespace metrics
