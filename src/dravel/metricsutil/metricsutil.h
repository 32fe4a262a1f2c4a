// Small collectors the clustering kit hands to its owner's registry.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "metrics/collector.h"

namespace dravel::metricsutil {

// Several collectors registered as one. Filled before registration and not
// changed afterwards.
class Container : public metrics::Collector {
 public:
  void Add(std::initializer_list<metrics::CollectorPtr> cs) { cs_.insert(cs_.end(), cs.begin(), cs.end()); }
  void Add(metrics::CollectorPtr c) { cs_.push_back(std::move(c)); }
  void Describe(std::vector<metrics::DescPtr>* out) const override;
  void Collect(metrics::MetricSink& sink) const override;

 private:
  std::vector<metrics::CollectorPtr> cs_;
};

// A gauge of value 1 whose label values change at run time (the node's
// state, its name).
class InfoCollector : public metrics::Collector {
 public:
  InfoCollector(const metrics::GaugeOpts& opts, std::vector<std::string> names);
  // "label name %q does not exist" for a name the collector lacks.
  base::Error Set(const std::string& name, const std::string& value);
  // Set, aborting on failure.
  void MustSet(const std::string& name, const std::string& value);
  void Describe(std::vector<metrics::DescPtr>* out) const override { out->push_back(desc_); }
  void Collect(metrics::MetricSink& sink) const override;

 private:
  metrics::DescPtr desc_;
  mutable std::shared_mutex values_mut_;
  std::vector<std::string> names_;
  std::vector<std::string> values_;
};

std::shared_ptr<InfoCollector> NewInfoCollector(const metrics::GaugeOpts& opts, std::vector<std::string> names);

}  // namespace dravel::metricsutil
