/*
 * Provides bucket layouts and the summary and histogram metrics. Observe adds to at most one
 * bucket, plus the count and sum, under a mutex; Write turns the separate bucket counts into
 * cumulative ones when the metric is read. NewSummary and NewHistogram build the descriptor and
 * labels first: a reserved label name is recorded as a descriptor error, while bad bounds abort
 * the program.
 */
#include "metrics/histogram.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"

namespace metrics {

std::vector<double> DefBuckets() { return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}; }

std::vector<double> LinearBuckets(double start, double width, int count) {
  if (count < 1) Panic("LinearBuckets needs a positive count");
  std::vector<double> out;
  // The bound grows by repeated addition: start 1, width 2 and count 3 give 1, 3, 5.
  for (int i = 0; i < count; ++i, start += width) out.push_back(start);
  return out;
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  if (count < 1) Panic("ExponentialBuckets needs a positive count");
  if (start <= 0) Panic("ExponentialBuckets needs a positive start value");
  // With a positive start, a factor above 1 makes the bounds grow, as histograms require. Start 1,
  // factor 2 and count 4 give 1, 2, 4, 8.
  if (factor <= 1) Panic("ExponentialBuckets needs a factor greater than 1");
  std::vector<double> out;
  for (int i = 0; i < count; ++i, start *= factor) out.push_back(start);
  return out;
}

std::vector<double> ExponentialBucketsRange(double min, double max, int count) {
  if (count < 1) Panic("ExponentialBucketsRange count needs a positive count");
  if (min <= 0) Panic("ExponentialBucketsRange min needs to be greater than 0");
  // There is one step fewer than there are bounds: from 1 to 100 with count 3 the factor is
  // 100^(1/2) = 10, giving 1, 10, 100. A count of 1 is handled apart to avoid dividing by zero and
  // yields just min.
  double factor = count > 1 ? std::pow(max / min, 1.0 / (count - 1)) : 1;
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(min * std::pow(factor, i));
  return out;
}

namespace internal {

std::shared_ptr<const std::vector<double>> CheckedBuckets(std::vector<double> buckets) {
  if (buckets.empty()) buckets = DefBuckets();
  // The total count already stands for the +Inf bucket, so {1, +Inf} becomes {1}. A list holding
  // only +Inf ends up empty, and the histogram then has just a count and a sum.
  if (!buckets.empty() && std::isinf(buckets.back()) && buckets.back() > 0) buckets.pop_back();
  for (size_t i = 1; i < buckets.size(); ++i) {
    // The negated less-than refuses equal bounds and also NaN, for which a plain >= test would be
    // false.
    if (!(buckets[i - 1] < buckets[i])) {
      Panic("histogram buckets must be in increasing order: " + base::FormatFloat(buckets[i - 1], 'f', 6) +
            " >= " + base::FormatFloat(buckets[i], 'f', 6));
    }
  }
  return std::make_shared<const std::vector<double>>(std::move(buckets));
}

// Searches variable and constant labels alike, since either would clash with the label that the
// exposition adds itself.
DescPtr ForbidLabel(DescPtr desc, const std::string& label, const char* kind) {
  const auto& vars = desc->VariableLabels();
  bool found = std::find(vars.begin(), vars.end(), label) != vars.end();
  for (const auto& lp : desc->ConstLabelPairs()) found = found || lp.name == label;
  if (!found) return desc;
  return DescWithError(desc, base::New(base::Quote(label) + " is not allowed as label name in " + kind));
}

}  // namespace internal

void Summary::Observe(double v) {
  std::lock_guard lock(mu_);
  ++count_;
  sum_ += v;
}

uint64_t Summary::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

double Summary::Sum() const {
  std::lock_guard lock(mu_);
  return sum_;
}

base::Error Summary::Write(model::Metric* out) const {
  out->labels = labels_;
  // Count and sum are read under one lock so that they belong to the same set of observations. The
  // labels do not change after construction and need no lock.
  std::lock_guard lock(mu_);
  out->summary = model::Summary{count_, sum_, {}};
  return {};
}

// The size for counts_ is read through the member, as the parameter has been moved from by then.
// This relies on upper_bounds_ being declared before counts_.
Histogram::Histogram(DescPtr desc, std::vector<model::LabelPair> labels,
                     std::shared_ptr<const std::vector<double>> upper_bounds)
    : desc_(std::move(desc)),
      labels_(std::move(labels)),
      upper_bounds_(std::move(upper_bounds)),
      counts_(upper_bounds_->size(), 0) {}

void Histogram::Observe(double v) {
  const auto& bounds = *upper_bounds_;
  // The first bucket whose bound is >= v; NaN and values above every
  // bound only count in the implicit +Inf bucket.
  size_t i = std::isnan(v) ? bounds.size() : std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin();
  std::lock_guard lock(mu_);
  // With bounds {1, 5}, the value 1 goes to bucket 0, 2 to bucket 1, and 9 gets index 2, which is
  // past the end and is left out here.
  if (i < counts_.size()) ++counts_[i];
  ++count_;
  sum_ += v;
}

uint64_t Histogram::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

double Histogram::Sum() const {
  std::lock_guard lock(mu_);
  return sum_;
}

base::Error Histogram::Write(model::Metric* out) const {
  out->labels = labels_;
  model::Histogram h;
  h.buckets.reserve(counts_.size());
  std::lock_guard lock(mu_);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    // Separate counts of 2, 0, 3 are written as 2, 2, 5. Values above the last bound appear only
    // in sample_count.
    cumulative += counts_[i];
    h.buckets.push_back({(*upper_bounds_)[i], cumulative});
  }
  h.sample_count = count_;
  h.sample_sum = sum_;
  out->histogram = std::move(h);
  return {};
}

std::shared_ptr<Summary> NewSummary(const SummaryOpts& opts) {
  auto desc = internal::ForbidLabel(DescFromOpts(opts, {}), "quantile", "summaries");
  // No label values are passed, so only the constant labels come back. This has to happen before
  // desc is moved from below.
  auto labels = MakeLabelPairs(*desc, {});
  return std::make_shared<Summary>(std::move(desc), std::move(labels));
}

std::shared_ptr<Histogram> NewHistogram(const HistogramOpts& opts) {
  auto desc = internal::ForbidLabel(DescFromOpts(opts, {}), "le", "histograms");
  auto labels = MakeLabelPairs(*desc, {});
  return std::make_shared<Histogram>(std::move(desc), std::move(labels), internal::CheckedBuckets(opts.buckets));
}

}  // namespace metrics
