#include "scraper/labels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <forward_list>
#include <unordered_map>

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
  // Lists of a few dozen labels at most: a scan beats building a set.
  for (const auto* list : {&first, &second}) {
    for (const auto& l : *list) {
      if (std::none_of(out.begin(), out.end(), [&](const LabelPair& have) { return have.name == l.name; })) {
        out.push_back(l);
      }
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

using prom::LabelRef;

// Adds a label unless its name is already there: the first occurrence wins.
bool PushUnique(std::vector<LabelRef>* labels, std::string_view name, std::string_view value) {
  for (const auto& l : *labels) {
    if (l.name == name) return false;
  }
  labels->push_back({name, value});
  return true;
}

// The labels every series of a family carries after its __name__: the
// shared list without repeats (the first wins, "__name__" is the series'
// own), and their fields written once for all those series.
struct SharedLabels {
  std::vector<LabelRef> labels;
  std::string block;  // prom::AppendLabelFields of labels
};

// Series as messages. labels holds __name__, then the metric's own labels:
// shared.labels go between them.
struct MessageSink {
  std::vector<prom::TimeSeries>* out;
  int64_t t_ms;
  void operator()(const std::vector<LabelRef>& labels, const SharedLabels& shared, double value) const {
    auto& ts = out->emplace_back();
    auto* pl = ts.mutable_labels();
    pl->Reserve(static_cast<int>(labels.size() + shared.labels.size()));
    auto add = [pl](const LabelRef& r) {
      auto* l = pl->Add();
      l->set_name(r.name.data(), r.name.size());
      l->set_value(r.value.data(), r.value.size());
    };
    const auto own = labels.begin() + std::min<ptrdiff_t>(1, std::ssize(labels));
    std::for_each(labels.begin(), own, add);
    std::for_each(shared.labels.begin(), shared.labels.end(), add);
    std::for_each(own, labels.end(), add);
    auto* sample = ts.add_samples();
    sample->set_value(value);
    sample->set_timestamp(t_ms);
  }
  // A run of series that differ only in one last label: Fix once, then Last
  // for each (the labels and shared as passed to Fix).
  void Fix(const std::vector<LabelRef>&, const SharedLabels&) const {}
  void Last(const std::vector<LabelRef>& labels, const SharedLabels& shared, LabelRef last, double value) const {
    std::vector<LabelRef> all = labels;
    all.push_back(last);
    (*this)(all, shared, value);
  }
};

// Series written straight into a request's encoding, the shared labels
// copied from their block.
struct EncodingSink {
  std::string* out;
  int64_t t_ms;
  size_t* count;
  std::string* fixed;  // the label fields Fix wrote
  void operator()(const std::vector<LabelRef>& labels, const SharedLabels& shared, double value) const {
    const std::span<const LabelRef> all(labels);
    prom::AppendSeries(all.first(1), shared.block, all.subspan(1), value, t_ms, out);
    ++*count;
  }
  void Fix(const std::vector<LabelRef>& labels, const SharedLabels& shared) const {
    const std::span<const LabelRef> all(labels);
    fixed->clear();
    prom::AppendLabelFields(all.first(1), fixed);
    fixed->append(shared.block);
    prom::AppendLabelFields(all.subspan(1), fixed);
  }
  void Last(const std::vector<LabelRef>&, const SharedLabels&, LabelRef last, double value) const {
    prom::AppendSeries({}, *fixed, std::span<const LabelRef>(&last, 1), value, t_ms, out);
    ++*count;
  }
};

// Label values of at most maxLabelValueLength bytes; longer ones are cut
// into storage that outlives the call (nodes do not move).
std::string_view Truncated(std::string_view v, std::forward_list<std::string>* storage) {
  if (v.size() <= kMaxLabelValueLength) return v;
  storage->push_front(TruncateLabelValue(v));
  return storage->front();
}

// The text of a bucket bound or quantile rank. The same few values (mostly
// the default buckets) come back every run, so their texts are kept, per
// thread; valid until the next call on the thread.
std::string_view BoundText(double v) {
  thread_local std::unordered_map<uint64_t, std::string> known;
  const auto bits = std::bit_cast<uint64_t>(v);
  auto it = known.find(bits);
  if (it != known.end()) return it->second;
  if (known.size() >= 512) known.clear();
  return known.emplace(bits, FormatBound(v)).first->second;
}

// Scratch of one conversion, reused from metric to metric.
struct Scratch {
  std::vector<LabelRef> labels;
  std::string name;  // name_sum, name_count, name_bucket
  std::forward_list<std::string> truncated;
};

SharedLabels MakeShared(const LabelList& list, Scratch& scratch) {
  SharedLabels shared;
  shared.labels.reserve(1 + list.size());
  shared.labels.push_back({"__name__", {}});
  for (const auto& l : list) PushUnique(&shared.labels, l.name, Truncated(l.value, &scratch.truncated));
  shared.labels.erase(shared.labels.begin());
  prom::AppendLabelFields(shared.labels, &shared.block);
  return shared;
}

template <typename Sink>
void AppendMetric(const Sink& emit, Scratch& scratch, const std::string& name, const SharedLabels& shared,
                  mm::MetricType type, const mm::Metric& metric) {
  // __name__ and the metric's own labels; the shared ones come between
  // them in the series.
  auto& labels = scratch.labels;
  labels.clear();
  labels.reserve(1 + metric.labels.size() + 1);
  labels.push_back({"__name__", name});
  auto taken = [&](std::string_view n) {
    auto named = [n](const LabelRef& l) { return l.name == n; };
    return std::any_of(shared.labels.begin(), shared.labels.end(), named) ||
           std::any_of(labels.begin(), labels.end(), named);
  };
  auto push_unique = [&](std::string_view n, std::string_view v) {
    if (taken(n)) return false;
    labels.push_back({n, v});
    return true;
  };
  for (const auto& l : metric.labels) push_unique(l.name, Truncated(l.value, &scratch.truncated));
  auto suffixed = [&](std::string_view suffix) -> std::string_view {
    scratch.name.assign(name);
    scratch.name.append(suffix);
    return scratch.name;
  };

  switch (type) {
    case mm::MetricType::kCounter:
      if (metric.counter) emit(labels, shared, *metric.counter);
      return;
    case mm::MetricType::kGauge:
      if (metric.gauge) emit(labels, shared, *metric.gauge);
      return;
    case mm::MetricType::kUntyped:
      if (metric.untyped) emit(labels, shared, *metric.untyped);
      return;
    case mm::MetricType::kSummary: {
      if (!metric.summary) return;
      const auto& s = *metric.summary;
      labels[0].value = suffixed("_sum");
      emit(labels, shared, s.sample_sum);
      labels[0].value = suffixed("_count");
      emit(labels, shared, static_cast<double>(s.sample_count));
      labels[0].value = name;
      for (const auto& q : s.quantiles) {
        const bool added = push_unique("quantile", BoundText(q.quantile));
        emit(labels, shared, q.value);
        if (added) labels.pop_back();
      }
      return;
    }
    case mm::MetricType::kHistogram: {
      if (!metric.histogram || metric.histogram->buckets.empty()) return;
      const auto& h = *metric.histogram;
      labels[0].value = suffixed("_sum");
      emit(labels, shared, h.sample_sum);
      labels[0].value = suffixed("_count");
      emit(labels, shared, static_cast<double>(h.sample_count));
      labels[0].value = suffixed("_bucket");
      // The bucket series differ in their "le" label only (unless the
      // metric has one of its own, which wins).
      const bool own_le = taken("le");
      if (!own_le) emit.Fix(labels, shared);
      auto bucket = [&](std::string_view le, uint64_t n) {
        if (own_le) {
          emit(labels, shared, static_cast<double>(n));
        } else {
          emit.Last(labels, shared, {"le", le}, static_cast<double>(n));
        }
      };
      for (const auto& b : h.buckets) {
        // Gathered histograms leave +Inf out; a parsed one may carry it.
        if (std::isinf(b.upper_bound) && b.upper_bound > 0) continue;
        bucket(BoundText(b.upper_bound), b.cumulative_count);
      }
      bucket("+Inf", h.sample_count);
      return;
    }
  }
}

// Every metric of every family through emit; wm_check_info without the
// execution labels.
template <typename Sink>
void AppendFamilies(const Sink& emit, const std::vector<mm::MetricFamily>& families,
                    const LabelList& execution_labels) {
  Scratch scratch;
  const SharedLabels none;
  const SharedLabels execution = MakeShared(execution_labels, scratch);
  for (const auto& f : families) {
    const auto& labels = f.name == "wm_check_info" ? none : execution;
    for (const auto& m : f.metrics) AppendMetric(emit, scratch, f.name, labels, f.type, m);
  }
}

}  // namespace

prom::TimeSeries MakeTimeseries(int64_t t_ms, const std::vector<prom::Label>& labels, double value) {
  std::vector<LabelRef> refs;
  refs.reserve(labels.size());
  for (const auto& l : labels) PushUnique(&refs, l.name(), l.value());
  std::vector<prom::TimeSeries> out;
  MessageSink{&out, t_ms}(refs, {}, value);
  return std::move(out.front());
}

void AppendDtoToTimeseries(std::vector<prom::TimeSeries>* out, int64_t t_ms, const std::string& name,
                           const LabelList& shared, mm::MetricType type, const mm::Metric& metric) {
  Scratch scratch;
  AppendMetric(MessageSink{out, t_ms}, scratch, name, MakeShared(shared, scratch), type, metric);
}

std::vector<prom::TimeSeries> ExtractTimeseries(TimePoint t, const std::vector<mm::MetricFamily>& families,
                                                const LabelList& execution_labels) {
  size_t n = 0;
  for (const auto& f : families) n += f.metrics.size();
  std::vector<prom::TimeSeries> out;
  out.reserve(n);
  AppendFamilies(MessageSink{&out, UnixMilli(t)}, families, execution_labels);
  return out;
}

size_t EncodeTimeseries(TimePoint t, const std::vector<mm::MetricFamily>& families, const LabelList& execution_labels,
                        std::string* out) {
  size_t count = 0;
  std::string fixed;
  AppendFamilies(EncodingSink{out, UnixMilli(t), &count, &fixed}, families, execution_labels);
  return count;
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
