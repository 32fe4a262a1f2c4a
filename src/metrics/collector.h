// The two interfaces every metric source implements: a Metric writes one
// sample set into the data model; a Collector announces its descriptors and
// hands its metrics to a registry on each gather.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "metrics/desc.h"
#include "metrics/model.h"

namespace metrics {

class Metric {
 public:
  virtual ~Metric() = default;
  virtual const Desc& GetDesc() const = 0;
  // Fills labels (sorted by name) and the value member of out.
  virtual base::Error Write(model::Metric* out) const = 0;
};

// Receives the metrics of one Collect call.
class MetricSink {
 public:
  virtual ~MetricSink() = default;
  virtual void Add(const Metric& metric) = 0;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Appends every descriptor the collector may ever collect. A collector
  // that appends none is "unchecked": the registry then cannot detect its
  // conflicts at registration, only while gathering.
  virtual void Describe(std::vector<DescPtr>* out) const = 0;
  // Hands the current metrics to sink; may be called concurrently with
  // updates and with other Collect calls.
  virtual void Collect(MetricSink& sink) const = 0;
};

using CollectorPtr = std::shared_ptr<Collector>;

// Options shared by every metric kind. The metric's name is the non-empty
// parts of namespace_, subsystem and name joined with "_".
struct Opts {
  std::string namespace_{};  // NOLINT(readability-identifier-naming): "namespace" is a keyword
  std::string subsystem{};
  std::string name{};
  std::string help{};
  Labels const_labels{};
};

using CounterOpts = Opts;
using GaugeOpts = Opts;
// Summaries keep only their sample count and sum (no quantiles).
using SummaryOpts = Opts;

struct HistogramOpts {
  std::string namespace_{};  // NOLINT(readability-identifier-naming): "namespace" is a keyword
  std::string subsystem{};
  std::string name{};
  std::string help{};
  Labels const_labels{};
  // Upper bounds in increasing order; empty means DefBuckets(). A trailing
  // +Inf is dropped (the +Inf bucket is implicit).
  std::vector<double> buckets{};
};

inline DescPtr DescFromOpts(const Opts& o, std::vector<std::string> variable_labels) {
  return NewDesc(BuildFQName(o.namespace_, o.subsystem, o.name), o.help, std::move(variable_labels), o.const_labels);
}
inline DescPtr DescFromOpts(const HistogramOpts& o, std::vector<std::string> variable_labels) {
  return NewDesc(BuildFQName(o.namespace_, o.subsystem, o.name), o.help, std::move(variable_labels), o.const_labels);
}

// A metric that is its own collector (a Counter, a Gauge, ...).
class SelfCollector : public Metric, public Collector {
 public:
  void Describe(std::vector<DescPtr>* out) const override { out->push_back(GetDescPtr()); }
  void Collect(MetricSink& sink) const override { sink.Add(*this); }
  const Desc& GetDesc() const override { return *GetDescPtr(); }
  virtual const DescPtr& GetDescPtr() const = 0;
};

}  // namespace metrics
