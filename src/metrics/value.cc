/*
 * Implements the single-value metrics and the constant ones. Live counters and gauges keep an
 * atomic double, function-backed metrics call their function, and constant metrics hold a finished
 * model::Metric; in each case Write hands labels and value to the gatherer's model struct. Labels
 * are worked out once, at construction, from the descriptor and the label values, so a Write only
 * copies them.
 */
#include "metrics/value.h"

#include <chrono>

namespace metrics {

// The check comes before the update, so a refused delta leaves the value untouched. Zero is
// allowed.
void Counter::Add(double delta) {
  if (delta < 0) Panic("counter cannot decrease in value");
  value_.Add(delta);
}

// Sets the labels and the counter field and leaves the other fields of *out as they were, so the
// caller should pass a fresh Metric.
base::Error Counter::Write(model::Metric* out) const {
  out->labels = labels_;
  out->counter = value_.Load();
  return {};
}

void Gauge::SetToCurrentTime() {
  // duration<double> counts in seconds and keeps the fraction: 1500 ms after the epoch would give
  // 1.5.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  Set(std::chrono::duration<double>(now).count());
}

base::Error Gauge::Write(model::Metric* out) const {
  out->labels = labels_;
  out->gauge = value_.Load();
  return {};
}

std::shared_ptr<Counter> NewCounter(const CounterOpts& opts) {
  auto desc = DescFromOpts(opts, {});
  // Reads the descriptor before the next line moves it away. There are no variable labels here,
  // hence the empty value list.
  auto labels = MakeLabelPairs(*desc, {});
  return std::make_shared<Counter>(std::move(desc), std::move(labels));
}

std::shared_ptr<Gauge> NewGauge(const GaugeOpts& opts) {
  auto desc = DescFromOpts(opts, {});
  auto labels = MakeLabelPairs(*desc, {});
  return std::make_shared<Gauge>(std::move(desc), std::move(labels));
}

namespace {

// Fills the one field that matches the type. The text writer looks for the field its family type
// needs, so the type here has to agree with the family's.
void SetValue(model::Metric* out, ValueType type, double v) {
  switch (type) {
    case ValueType::kCounter:
      out->counter = v;
      break;
    case ValueType::kGauge:
      out->gauge = v;
      break;
    case ValueType::kUntyped:
      out->untyped = v;
      break;
  }
}

// Holds its whole output ready made. The factories below fill it through M() and then hand it out
// as a pointer to const, after which it no longer changes and Write can copy it without a lock.
// Unlike the live metrics, Write replaces all of *out.
class ConstMetric : public Metric {
 public:
  ConstMetric(DescPtr desc, std::vector<model::LabelPair> labels) : desc_(std::move(desc)) {
    m_.labels = std::move(labels);
  }
  const Desc& GetDesc() const override { return *desc_; }
  base::Error Write(model::Metric* out) const override {
    *out = m_;
    return {};
  }
  model::Metric& M() { return m_; }

 private:
  DescPtr desc_;
  model::Metric m_;
};

// Common first step of the constant metrics; desc must not be null. A descriptor's own error wins
// over a label error. The number of values must match the variable labels: one value for the
// labels code and method is an error.
base::Result<std::shared_ptr<ConstMetric>> MakeConst(DescPtr desc, const std::vector<std::string>& label_values) {
  if (desc->Err()) return desc->Err();
  if (auto err = ValidateLabelValues(label_values, desc->VariableLabels().size())) return err;
  auto labels = MakeLabelPairs(*desc, label_values);
  return std::make_shared<ConstMetric>(std::move(desc), std::move(labels));
}

}  // namespace

// labels_ is built from the member desc_, not from the parameter, which has been moved from by
// then. This relies on desc_ being declared before labels_ in the class, as members are
// initialized in that order.
ValueFunc::ValueFunc(DescPtr desc, ValueType type, std::function<double()> fn)
    : desc_(std::move(desc)), type_(type), fn_(std::move(fn)), labels_(MakeLabelPairs(*desc_, {})) {}

// Runs fn_ on the calling thread, without a lock, once per Write.
base::Error ValueFunc::Write(model::Metric* out) const {
  out->labels = labels_;
  SetValue(out, type_, fn_());
  return {};
}

std::shared_ptr<ValueFunc> NewCounterFunc(const CounterOpts& opts, std::function<double()> fn) {
  return std::make_shared<ValueFunc>(DescFromOpts(opts, {}), ValueType::kCounter, std::move(fn));
}
std::shared_ptr<ValueFunc> NewGaugeFunc(const GaugeOpts& opts, std::function<double()> fn) {
  return std::make_shared<ValueFunc>(DescFromOpts(opts, {}), ValueType::kGauge, std::move(fn));
}
std::shared_ptr<ValueFunc> NewUntypedFunc(const Opts& opts, std::function<double()> fn) {
  return std::make_shared<ValueFunc>(DescFromOpts(opts, {}), ValueType::kUntyped, std::move(fn));
}

base::Result<MetricPtr> NewConstMetric(DescPtr desc, ValueType type, double value,
                                       const std::vector<std::string>& label_values) {
  auto m = MakeConst(std::move(desc), label_values);
  if (!m) return m.Error();
  // Must happen before the conversion below, which makes the metric const.
  SetValue(&(*m)->M(), type, value);
  return MetricPtr(std::move(*m));
}

base::Result<MetricPtr> NewConstHistogram(DescPtr desc, uint64_t count, double sum,
                                          const std::map<double, uint64_t>& buckets,
                                          const std::vector<std::string>& label_values) {
  auto m = MakeConst(std::move(desc), label_values);
  if (!m) return m.Error();
  model::Histogram h{count, sum, {}};
  // The map iterates by ascending bound, so the buckets come out sorted. Counts are taken as
  // given, already cumulative: {0.1: 1, 1: 3} means two observations between 0.1 and 1. No +Inf
  // bucket is added here; the text writer supplies it.
  for (const auto& [upper, cumulative] : buckets) h.buckets.push_back({upper, cumulative});
  (*m)->M().histogram = std::move(h);
  return MetricPtr(std::move(*m));
}

base::Result<MetricPtr> NewConstSummary(DescPtr desc, uint64_t count, double sum,
                                        const std::map<double, double>& quantiles,
                                        const std::vector<std::string>& label_values) {
  auto m = MakeConst(std::move(desc), label_values);
  if (!m) return m.Error();
  model::Summary s{count, sum, {}};
  // Quantiles come out by ascending rank, again from the map's order.
  for (const auto& [rank, value] : quantiles) s.quantiles.push_back({rank, value});
  (*m)->M().summary = std::move(s);
  return MetricPtr(std::move(*m));
}

MetricPtr MustNewConstMetric(DescPtr desc, ValueType type, double value, const std::vector<std::string>& label_values) {
  auto m = NewConstMetric(std::move(desc), type, value, label_values);
  if (!m) Panic(m.Error().Text());
  return *m;
}

}  // namespace metrics
