// Labelled families of one metric kind: CounterVec, GaugeVec, SummaryVec,
// HistogramVec. A vector makes its child metrics on first use of a label
// value combination; curried vectors share the children of the vector
// they were made from, with some label values fixed.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/collector.h"
#include "metrics/histogram.h"
#include "metrics/value.h"

namespace metrics {

namespace internal {

struct CurriedLabel {
  size_t index;  // position among the descriptor's variable labels
  std::string value;
};

class VecCore {
 public:
  // Makes the child for a full list of label values (in variable-label order).
  using Factory = std::function<std::shared_ptr<Metric>(const DescPtr&, const std::vector<std::string>&)>;
  VecCore(DescPtr desc, Factory make) : desc_(std::move(desc)), make_(std::move(make)) {}

  base::Result<std::shared_ptr<Metric>> GetWithValues(const std::vector<CurriedLabel>& curry,
                                                      const std::vector<std::string>& values);
  base::Result<std::shared_ptr<Metric>> GetWithLabels(const std::vector<CurriedLabel>& curry, const Labels& labels);
  base::Result<std::vector<CurriedLabel>> Curry(const std::vector<CurriedLabel>& curry, const Labels& labels) const;
  void Collect(MetricSink& sink) const;
  bool DeleteWithValues(const std::vector<CurriedLabel>& curry, const std::vector<std::string>& values);
  bool DeleteWithLabels(const std::vector<CurriedLabel>& curry, const Labels& labels);
  void Reset();
  const DescPtr& GetDesc() const { return desc_; }

 private:
  base::Result<std::vector<std::string>> FullValues(const std::vector<CurriedLabel>& curry,
                                                    const std::vector<std::string>& values) const;
  base::Result<std::vector<std::string>> FullValues(const std::vector<CurriedLabel>& curry, const Labels& labels) const;
  std::shared_ptr<Metric> GetOrCreate(std::vector<std::string> full_values);
  bool Delete(const std::vector<std::string>& full_values);

  DescPtr desc_;
  Factory make_;
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, std::vector<std::pair<std::vector<std::string>, std::shared_ptr<Metric>>>> children_;
};

}  // namespace internal

template <typename M>
class Vec : public Collector {
 public:
  Vec(std::shared_ptr<internal::VecCore> core, std::vector<internal::CurriedLabel> curry)
      : core_(std::move(core)), curry_(std::move(curry)) {}

  // Values for the labels not curried, in the order the labels were
  // declared. Fails on a wrong number of values or invalid UTF-8.
  base::Result<std::shared_ptr<M>> GetMetricWithLabelValues(const std::vector<std::string>& values) const {
    auto m = core_->GetWithValues(curry_, values);
    if (!m) return m.Error();
    return std::static_pointer_cast<M>(*m);
  }
  // Fails unless labels name exactly the labels not curried.
  base::Result<std::shared_ptr<M>> GetMetricWith(const Labels& labels) const {
    auto m = core_->GetWithLabels(curry_, labels);
    if (!m) return m.Error();
    return std::static_pointer_cast<M>(*m);
  }
  // As above; a failure is a programming error and aborts.
  std::shared_ptr<M> WithLabelValues(const std::vector<std::string>& values) const {
    auto m = GetMetricWithLabelValues(values);
    if (!m) Panic(m.Error().Text());
    return *m;
  }
  std::shared_ptr<M> With(const Labels& labels) const {
    auto m = GetMetricWith(labels);
    if (!m) Panic(m.Error().Text());
    return *m;
  }

  // A vector sharing this one's children with the given labels fixed.
  // Fails on a label the vector lacks or has already fixed.
  base::Result<std::shared_ptr<Vec>> CurryWith(const Labels& labels) const {
    auto curry = core_->Curry(curry_, labels);
    if (!curry) return curry.Error();
    return std::make_shared<Vec>(core_, std::move(*curry));
  }
  std::shared_ptr<Vec> MustCurryWith(const Labels& labels) const {
    auto v = CurryWith(labels);
    if (!v) Panic(v.Error().Text());
    return *v;
  }

  // Removes one child; false when the values are invalid or unknown.
  bool DeleteLabelValues(const std::vector<std::string>& values) const {
    return core_->DeleteWithValues(curry_, values);
  }
  bool Delete(const Labels& labels) const { return core_->DeleteWithLabels(curry_, labels); }
  // Removes every child, also those reached through other curried forms.
  void Reset() const { core_->Reset(); }

  const Desc& GetDesc() const { return *core_->GetDesc(); }
  void Describe(std::vector<DescPtr>* out) const override { out->push_back(core_->GetDesc()); }
  void Collect(MetricSink& sink) const override { core_->Collect(sink); }

 private:
  std::shared_ptr<internal::VecCore> core_;
  std::vector<internal::CurriedLabel> curry_;
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using SummaryVec = Vec<Summary>;
using HistogramVec = Vec<Histogram>;

std::shared_ptr<CounterVec> NewCounterVec(const CounterOpts& opts, std::vector<std::string> label_names);
std::shared_ptr<GaugeVec> NewGaugeVec(const GaugeOpts& opts, std::vector<std::string> label_names);
// A label named "quantile" makes registration fail.
std::shared_ptr<SummaryVec> NewSummaryVec(const SummaryOpts& opts, std::vector<std::string> label_names);
// A label named "le" makes registration fail; bounds out of order abort.
std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names);

}  // namespace metrics
