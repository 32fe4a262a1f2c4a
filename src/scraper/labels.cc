#include "scraper/labels.h"

#include <cmath>
#include <unordered_set>

#include "base/format.h"
#include "pb/watchmere/labels.h"

namespace scraper {

namespace mm = metrics::model;

LabelPair RegionLabelForMode(watchmere::LabelMode mode, const std::string& probe_region) {
  if (mode == watchmere::LABEL_MODE_PREFIXED) return {"region", probe_region};
  return {"wm_region", probe_region.empty() ? std::string("unset") : probe_region};
}

LabelList MergeUserLabels(const ApiLabels& probe_labels, const ApiLabels& check_labels) {
  LabelList out;
  out.reserve(probe_labels.size() + check_labels.size());
  for (const auto& l : probe_labels) out.push_back({l.name(), l.value()});
  for (const auto& l : check_labels) {
    bool replaced = false;
    for (auto& have : out) {
      if (have.name == l.name()) {
        have.value = l.value();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back({l.name(), l.value()});
  }
  return out;
}

LabelList BuildUserLabels(const ApiLabels& probe_labels, const ApiLabels& check_labels, watchmere::LabelMode mode) {
  LabelList merged = MergeUserLabels(probe_labels, check_labels);
  LabelList out;
  out.reserve(merged.size() * 2);
  const bool prefixed = mode != watchmere::LABEL_MODE_UNPREFIXED;
  const bool bare = mode == watchmere::LABEL_MODE_DUAL_WRITE || mode == watchmere::LABEL_MODE_UNPREFIXED;
  if (prefixed) {
    for (const auto& l : merged) out.push_back({"label_" + l.name, l.value});
  }
  if (bare) {
    for (const auto& l : merged) {
      if (!watchmere::IsSystemLabel(l.name)) out.push_back(l);
    }
  }
  return out;
}

LabelList AppendUniqueLabels(const LabelList& first, const LabelList& second) {
  LabelList out;
  out.reserve(first.size() + second.size());
  std::unordered_set<std::string_view> seen;
  for (const auto* list : {&first, &second}) {
    for (const auto& l : *list) {
      if (seen.insert(l.name).second) out.push_back(l);
    }
  }
  return out;
}

std::map<std::string, std::string> BuildCheckInfoLabels(const LabelList& user_labels, const LabelList& common_labels,
                                                        watchmere::LabelMode mode, const model::Check& check,
                                                        const std::string& check_name, const watchmere::Probe& probe) {
  LabelList base = {
      {"check_name", check_name},
      RegionLabelForMode(mode, probe.region()),
      {"frequency", std::to_string(check->frequency())},
      {"geohash", Geohash(probe.latitude(), probe.longitude())},
  };
  base.insert(base.end(), common_labels.begin(), common_labels.end());
  const auto& sensitivity = check->alertsensitivity();
  if (!sensitivity.empty() && sensitivity != "none") base.push_back({"alert_sensitivity", sensitivity});
  std::map<std::string, std::string> out;
  for (auto& l : AppendUniqueLabels(user_labels, base)) out.emplace(std::move(l.name), std::move(l.value));
  return out;
}

LabelList CustomMetricLabels(const ApiLabels& probe_labels, const ApiLabels& check_labels, watchmere::LabelMode mode) {
  if (mode == watchmere::LABEL_MODE_PREFIXED) return {};
  return BuildUserLabels(probe_labels, check_labels, watchmere::LABEL_MODE_UNPREFIXED);
}

std::string TruncateLabelValue(std::string_view value) {
  if (value.size() <= kMaxLabelValueLength) return std::string(value);
  std::string out(value.substr(0, kMaxLabelValueLength - 3));
  out += "...";
  return out;
}

namespace {

// The position of x within [-r, r] as a 32-bit fraction.
uint32_t EncodeRange(double x, double r) {
  double p = std::ldexp((x + r) / (2 * r), 32);
  if (!(p > 0)) return 0;  // also NaN
  if (p >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(p);
}

// The bits of x spread to the even positions of a 64-bit word.
uint64_t Spread(uint32_t x) {
  uint64_t v = x;
  v = (v | (v << 16)) & 0x0000FFFF0000FFFFULL;
  v = (v | (v << 8)) & 0x00FF00FF00FF00FFULL;
  v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0FULL;
  v = (v | (v << 2)) & 0x3333333333333333ULL;
  v = (v | (v << 1)) & 0x5555555555555555ULL;
  return v;
}

}  // namespace

std::string Geohash(double latitude, double longitude) {
  static constexpr char kAlphabet[] = "0123456789bcdefghjkmnpqrstuvwxyz";
  // Longitude bits take the odd (leading) positions.
  uint64_t bits = Spread(EncodeRange(latitude, 90)) | (Spread(EncodeRange(longitude, 180)) << 1);
  bits >>= 4;  // 60 bits: 12 characters of 5 bits
  std::string out(12, '0');
  for (int i = 11; i >= 0; --i) {
    out[i] = kAlphabet[bits & 0x1F];
    bits >>= 5;
  }
  return out;
}

std::string FormatBound(double v) {
  std::string s = base::FormatFloat(v, 'g', -1);
  for (auto& c : s) {
    if (c == 'e') c = 'E';
  }
  return s;
}

int64_t UnixMilli(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

namespace {

struct LabelRef {
  std::string_view name;
  std::string_view value;
};

// Appends one series straight into out; the first occurrence of a name wins.
void Emit(std::vector<prom::TimeSeries>* out, int64_t t_ms, const std::vector<LabelRef>& labels, double value) {
  auto& ts = out->emplace_back();
  auto* pl = ts.mutable_labels();
  pl->Reserve(static_cast<int>(labels.size()));
  for (size_t i = 0; i < labels.size(); ++i) {
    bool dup = false;
    for (size_t j = 0; j < i && !dup; ++j) dup = labels[j].name == labels[i].name;
    if (dup) continue;
    auto* l = pl->Add();
    l->set_name(labels[i].name.data(), labels[i].name.size());
    l->set_value(labels[i].value.data(), labels[i].value.size());
  }
  auto* sample = ts.add_samples();
  sample->set_value(value);
  sample->set_timestamp(t_ms);
}

// Label values of at most maxLabelValueLength bytes; longer ones are cut
// into storage that outlives the call.
std::string_view Truncated(std::string_view v, std::vector<std::string>* storage) {
  if (v.size() <= kMaxLabelValueLength) return v;
  storage->push_back(TruncateLabelValue(v));
  return storage->back();
}

void AppendMetric(std::vector<prom::TimeSeries>* out, int64_t t_ms, const std::string& name, const LabelList& shared,
                  mm::MetricType type, const mm::Metric& metric) {
  std::vector<std::string> storage;
  storage.reserve(metric.labels.size());
  std::vector<LabelRef> labels;
  labels.reserve(1 + shared.size() + metric.labels.size() + 1);
  labels.push_back({"__name__", name});
  for (const auto& l : shared) labels.push_back({l.name, l.value});
  for (const auto& l : metric.labels) labels.push_back({l.name, Truncated(l.value, &storage)});

  switch (type) {
    case mm::MetricType::kCounter:
      if (metric.counter) Emit(out, t_ms, labels, *metric.counter);
      return;
    case mm::MetricType::kGauge:
      if (metric.gauge) Emit(out, t_ms, labels, *metric.gauge);
      return;
    case mm::MetricType::kUntyped:
      if (metric.untyped) Emit(out, t_ms, labels, *metric.untyped);
      return;
    case mm::MetricType::kSummary: {
      if (!metric.summary) return;
      const auto& s = *metric.summary;
      const std::string sum = name + "_sum", count = name + "_count";
      labels[0].value = sum;
      Emit(out, t_ms, labels, s.sample_sum);
      labels[0].value = count;
      Emit(out, t_ms, labels, static_cast<double>(s.sample_count));
      labels[0].value = name;
      for (const auto& q : s.quantiles) {
        const std::string rank = FormatBound(q.quantile);
        labels.push_back({"quantile", rank});
        Emit(out, t_ms, labels, q.value);
        labels.pop_back();
      }
      return;
    }
    case mm::MetricType::kHistogram: {
      if (!metric.histogram || metric.histogram->buckets.empty()) return;
      const auto& h = *metric.histogram;
      const std::string sum = name + "_sum", count = name + "_count", bucket = name + "_bucket";
      labels[0].value = sum;
      Emit(out, t_ms, labels, h.sample_sum);
      labels[0].value = count;
      Emit(out, t_ms, labels, static_cast<double>(h.sample_count));
      labels[0].value = bucket;
      for (const auto& b : h.buckets) {
        // Gathered histograms leave +Inf out; a parsed one may carry it.
        if (std::isinf(b.upper_bound) && b.upper_bound > 0) continue;
        const std::string le = FormatBound(b.upper_bound);
        labels.push_back({"le", le});
        Emit(out, t_ms, labels, static_cast<double>(b.cumulative_count));
        labels.pop_back();
      }
      labels.push_back({"le", "+Inf"});
      Emit(out, t_ms, labels, static_cast<double>(h.sample_count));
      return;
    }
  }
}

}  // namespace

prom::TimeSeries MakeTimeseries(int64_t t_ms, const std::vector<prom::Label>& labels, double value) {
  std::vector<LabelRef> refs;
  refs.reserve(labels.size());
  for (const auto& l : labels) refs.push_back({l.name(), l.value()});
  std::vector<prom::TimeSeries> out;
  Emit(&out, t_ms, refs, value);
  return std::move(out.front());
}

void AppendDtoToTimeseries(std::vector<prom::TimeSeries>* out, int64_t t_ms, const std::string& name,
                           const LabelList& shared, mm::MetricType type, const mm::Metric& metric) {
  AppendMetric(out, t_ms, name, shared, type, metric);
}

std::vector<prom::TimeSeries> ExtractTimeseries(TimePoint t, const std::vector<mm::MetricFamily>& families,
                                                const LabelList& execution_labels) {
  LabelList shared;
  shared.reserve(execution_labels.size());
  for (const auto& l : execution_labels) shared.push_back({l.name, TruncateLabelValue(l.value)});
  const LabelList none;
  const int64_t t_ms = UnixMilli(t);
  size_t n = 0;
  for (const auto& f : families) n += f.metrics.size();
  std::vector<prom::TimeSeries> out;
  out.reserve(n);
  for (const auto& f : families) {
    const auto& labels = f.name == "wm_check_info" ? none : shared;
    for (const auto& m : f.metrics) AppendMetric(&out, t_ms, f.name, labels, f.type, m);
  }
  return out;
}

std::vector<watchmere::CostAttributionLabel> CostAttributionLabelsFor(const std::vector<std::string>& names,
                                                                      const ApiLabels& check_labels) {
  std::vector<watchmere::CostAttributionLabel> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    watchmere::CostAttributionLabel l;
    l.set_name(name);
    l.set_value(kMissingLabelValue);
    for (const auto& have : check_labels) {
      if (have.name() == name) {
        l.set_value(have.value());
        break;
      }
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace scraper
