#include "scraper/derived.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "metrics/histogram.h"
#include "scraper/scraper.h"

namespace scraper {

namespace mm = metrics::model;

struct DerivedMetrics::Shape {
  metrics::DescPtr desc;
  std::vector<mm::LabelPair> labels;
  bool histogram = false;
};

namespace {

// The bounds of every derived histogram.
const std::vector<double>& Bounds() {
  static const std::vector<double> kBounds = metrics::DefBuckets();
  return kBounds;
}

base::Result<double> ValueOf(const mm::Metric& m) {
  if (m.counter) return *m.counter;
  if (m.gauge) return *m.gauge;
  return ErrUnsupportedMetric();
}

// The shapes in use, shared by every check. Held weakly: a shape goes with
// the last check that derives it, so label values that come and go do not
// pile up here.
template <typename T>
class WeakCache {
 public:
  template <typename Make>
  std::shared_ptr<const T> Get(const std::string& key, Make make) {
    std::lock_guard<std::mutex> l(mu_);
    auto& slot = shapes_[key];
    if (auto live = slot.lock()) return live;
    auto made = make();
    slot = made;
    if (shapes_.size() >= 2 * swept_size_) Sweep();
    return made;
  }

 private:
  void Sweep() {
    std::erase_if(shapes_, [](const auto& entry) { return entry.second.expired(); });
    swept_size_ = std::max<size_t>(shapes_.size(), 64);
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<const T>> shapes_;
  size_t swept_size_ = 64;
};

WeakCache<DerivedMetrics::Shape>& Shapes() {
  static auto* cache = new WeakCache<DerivedMetrics::Shape>();  // outlives every scraper
  return *cache;
}

}  // namespace

// A series as the run's registry sees it: a metric written from the counts
// its owner keeps.
class DerivedMetrics::View final : public metrics::SelfCollector {
 public:
  View(const DerivedMetrics& owner, size_t index) : owner_(owner), index_(index) {}
  const metrics::DescPtr& GetDescPtr() const override { return owner_.series_[index_].shape->desc; }

  base::Error Write(mm::Metric* out) const override {
    DerivedMetrics::Write(owner_.series_[index_], out);
    return {};
  }

 private:
  const DerivedMetrics& owner_;
  size_t index_;
};

void DerivedMetrics::Write(const Series& s, mm::Metric* out) {
  out->labels = s.shape->labels;
  if (!s.shape->histogram) {
    out->summary = mm::Summary{s.count, s.sum, {}};
    return;
  }
  const auto& bounds = Bounds();
  mm::Histogram h;
  h.buckets.reserve(bounds.size());
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds.size(); ++i) {
    cumulative += s.buckets[i];
    h.buckets.push_back({bounds[i], cumulative});
  }
  h.sample_count = s.count;
  h.sample_sum = s.sum;
  out->histogram = std::move(h);
}

void DerivedMetrics::Count(Series& s, double v) {
  if (s.buckets) {
    const auto& bounds = Bounds();
    // The first bucket whose bound is >= v; NaN and values above every
    // bound only count in the implicit +Inf bucket.
    const size_t i = std::isnan(v) ? bounds.size() : std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin();
    if (i < bounds.size()) ++s.buckets[i];
  }
  ++s.count;
  s.sum += v;
}

base::Error DerivedMetrics::Observe(bool histogram, const std::string& name, const std::string& help,
                                    const mm::Metric& metric, metrics::Registerer& registry) {
  auto value = ValueOf(metric);
  if (!value.Ok()) return value.Error();
  const uint64_t key = HashMetricNameAndLabels(name, metric.labels);
  auto it = std::find_if(series_.begin(), series_.end(), [key](const Series& s) { return s.key == key; });
  if (it == series_.end()) {
    metrics::Labels labels;
    for (const auto& l : metric.labels) labels[l.name] = l.value;
    std::string shape_key = histogram ? "h" : "s";
    for (std::string_view part : {std::string_view(name), std::string_view(help)}) {
      shape_key.append(part).push_back('\xff');
    }
    for (const auto& [n, v] : labels) shape_key.append(n).append(1, '\xfe').append(v).push_back('\xff');
    Series s;
    s.key = key;
    s.shape = Shapes().Get(shape_key, [&] {
      auto shape = std::make_shared<Shape>();
      // The library's own constructors, for the same descriptor and the
      // same refusals (a "le" or "quantile" label).
      shape->desc =
          histogram
              ? metrics::NewHistogram({.name = name,
                                       .help = help + " (histogram)",
                                       .const_labels = std::move(labels),
                                       .buckets = Bounds()})
                    ->GetDescPtr()
              : metrics::NewSummary({.name = name, .help = help + " (summary)", .const_labels = std::move(labels)})
                    ->GetDescPtr();
      shape->labels = metrics::MakeLabelPairs(*shape->desc, {});
      shape->histogram = histogram;
      return std::shared_ptr<const Shape>(std::move(shape));
    });
    if (histogram) s.buckets = std::make_unique<uint64_t[]>(Bounds().size());  // zeroed
    series_.push_back(std::move(s));
    series_.shrink_to_fit();  // kept for the check's life; new series are rare
    it = series_.end() - 1;
  }
  const size_t index = static_cast<size_t>(it - series_.begin());
  if (auto err = registry.Register(std::make_shared<View>(*this, index))) return err;
  registered_.push_back(static_cast<uint32_t>(index));
  Count(series_[index], *value);
  return {};
}

namespace {

// Calls fn(histogram, derived name, help, metric) for each gauge a run
// derives a series from, in order, while fn returns true; false when fn
// stopped it.
template <typename Fn>
bool ForEachSource(const std::vector<mm::MetricFamily>& families, bool basic_metrics_only, Fn fn) {
  static const std::string kAllSuccess = "probe_all_success";
  std::string derived;
  for (const auto& f : families) {
    if (f.type == mm::MetricType::kGauge && f.name == "probe_success") {
      for (const auto& m : f.metrics) {
        if (!fn(false, kAllSuccess, f.help, m)) return false;
      }
      continue;
    }
    if (f.type != mm::MetricType::kGauge) continue;
    if (basic_metrics_only && f.name != "probe_duration_seconds") continue;
    derived.clear();
    for (std::string_view suffix : {"_duration_seconds", "_time_seconds"}) {
      if (std::string_view(f.name).ends_with(suffix)) {
        derived.append(f.name, 0, f.name.size() - suffix.size()).append("_all").append(suffix);
        break;
      }
    }
    if (derived.empty()) continue;
    for (const auto& m : f.metrics) {
      if (!fn(true, derived, f.help, m)) return false;
    }
  }
  return true;
}

}  // namespace

base::Error DerivedMetrics::Update(const std::vector<mm::MetricFamily>& families, metrics::Registerer& registry,
                                   bool basic_metrics_only) {
  registered_.clear();
  gathered_ = false;
  base::Error err;
  ForEachSource(families, basic_metrics_only,
                [&](bool histogram, const std::string& name, const std::string& help, const mm::Metric& m) {
                  err = Observe(histogram, name, help, m, registry);
                  return !err;
                });
  return err;
}

bool DerivedMetrics::UpdateGathered(const std::vector<mm::MetricFamily>& families, bool basic_metrics_only,
                                    std::vector<mm::MetricFamily>* out) {
  if (!gathered_) return false;
  // The run's values, kept until every series is known to match.
  thread_local std::vector<double> values;
  values.clear();
  const bool same =
      ForEachSource(families, basic_metrics_only,
                    [&](bool histogram, const std::string& name, const std::string&, const mm::Metric& m) {
                      const size_t n = values.size();
                      auto value = ValueOf(m);
                      if (n == registered_.size() || !value.Ok()) return false;
                      const Series& s = series_[registered_[n]];
                      if (s.shape->histogram != histogram || s.key != HashMetricNameAndLabels(name, m.labels))
                        return false;
                      values.push_back(*value);
                      return true;
                    });
  if (!same || values.size() != registered_.size()) return false;

  out->clear();
  for (size_t i = 0; i < registered_.size(); ++i) {
    Series& s = series_[registered_[i]];
    Count(s, values[i]);
    // As the registry gathers them: one family per name, in the order the
    // names are first met, then sorted.
    const metrics::Desc& desc = *s.shape->desc;
    auto family = std::find_if(out->begin(), out->end(), [&](const auto& f) { return f.name == desc.FqName(); });
    if (family == out->end()) {
      const auto type = s.shape->histogram ? mm::MetricType::kHistogram : mm::MetricType::kSummary;
      family = out->insert(out->end(), {desc.FqName(), desc.Help(), type, {}});
    }
    Write(s, &family->metrics.emplace_back());
  }
  metrics::NormalizeFamilies(out);
  return true;
}

}  // namespace scraper
