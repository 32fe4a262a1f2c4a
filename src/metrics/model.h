// The data model of gathered metrics: what a registry's Gather yields, what
// the text parser produces, and what the exposition writer and the
// remote-write conversion read. Mirrors the Prometheus client data model
// (classic histograms only; no exemplars, no native buckets).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metrics::model {

// Numbered as in the Prometheus client model.
enum class MetricType { kCounter = 0, kGauge = 1, kSummary = 2, kUntyped = 3, kHistogram = 4 };

// "counter", "gauge", "summary", "untyped", "histogram".
std::string_view TypeName(MetricType type);

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

struct Quantile {
  double quantile = 0;
  double value = 0;
  bool operator==(const Quantile&) const = default;
};

struct Summary {
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Quantile> quantiles;
  bool operator==(const Summary&) const = default;
};

struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
  bool operator==(const Bucket&) const = default;
};

// Buckets are in increasing order of upper bound. Gathered histograms carry
// only the finite bounds (the +Inf bucket is the sample count); a parsed
// histogram keeps every bucket the text had, +Inf included.
struct Histogram {
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Bucket> buckets;
  bool operator==(const Histogram&) const = default;
};

// One metric of a family: exactly one of the value members is set, the one
// matching the family's type.
struct Metric {
  std::vector<LabelPair> labels;  // sorted by name when gathered
  std::optional<double> counter;
  std::optional<double> gauge;
  std::optional<double> untyped;
  std::optional<Summary> summary;
  std::optional<Histogram> histogram;
  std::optional<int64_t> timestamp_ms;
  bool operator==(const Metric&) const = default;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
  bool operator==(const MetricFamily&) const = default;
};

// A compact one-line text form of a metric, used in error texts.
std::string MetricString(const Metric& m);

}  // namespace metrics::model
