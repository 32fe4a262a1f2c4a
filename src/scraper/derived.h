// The metrics a check derives from its runs: a summary of each probe_success
// gauge and a histogram (default buckets) of each *_duration_seconds and
// *_time_seconds gauge, accumulated over the check's runs.
//
// An agent holds this for every check, and the checks of one kind derive the
// same series: one name, help and label set. Those share one descriptor and
// label list process-wide; a check keeps only its counts (about 100 bytes a
// series instead of a histogram object with its own descriptor).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "metrics/model.h"
#include "metrics/registry.h"

namespace scraper {

class DerivedMetrics {
 public:
  DerivedMetrics() = default;
  DerivedMetrics(const DerivedMetrics&) = delete;
  DerivedMetrics& operator=(const DerivedMetrics&) = delete;

  // Adds the values of one run's gauges and registers every derived series
  // they touch in registry. The registered series read this object: gather
  // the registry before the next Update. With basic_metrics_only, of the
  // histograms only probe_duration_seconds' is derived.
  base::Error Update(const std::vector<metrics::model::MetricFamily>& families, metrics::Registerer& registry,
                     bool basic_metrics_only);

  // Series kept (exposed for tests).
  size_t Size() const { return series_.size(); }

  // What the series of one kind, name, help and label set share.
  struct Shape;

 private:
  class View;
  struct Series {
    uint64_t key = 0;  // HashMetricNameAndLabels
    std::shared_ptr<const Shape> shape;
    uint64_t count = 0;
    double sum = 0;
    std::unique_ptr<uint64_t[]> buckets;  // per bucket, not cumulative; null for a summary
  };

  base::Error Observe(bool histogram, const std::string& name, const std::string& help,
                      const metrics::model::Metric& metric, metrics::Registerer& registry);

  // Append-only: registered views refer to their series by index.
  std::vector<Series> series_;
};

}  // namespace scraper
