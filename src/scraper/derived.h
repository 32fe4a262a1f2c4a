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

  // To be called once the registry of the last Update gathered without
  // error: runs that derive exactly the same series can then skip it.
  void Gathered() { gathered_ = true; }

  // When this run derives exactly the series of the last gathered Update, in
  // the same order: adds the run's values and replaces *out with the
  // families a registry of that Update would gather now, and returns true.
  // Otherwise changes nothing and returns false (use Update).
  bool UpdateGathered(const std::vector<metrics::model::MetricFamily>& families, bool basic_metrics_only,
                      std::vector<metrics::model::MetricFamily>* out);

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
  static void Count(Series& s, double v);
  static void Write(const Series& s, metrics::model::Metric* out);

  // Append-only: registered views refer to their series by index.
  std::vector<Series> series_;
  // The series the last Update registered, in order; gathered_ once their
  // registry gathered them without error.
  std::vector<uint32_t> registered_;
  bool gathered_ = false;
};

}  // namespace scraper
