/*
 * Implements a composite collector that forwards to its children, and a constant gauge whose
 * information sits in its label values. Set writes those values under an exclusive lock and
 * Collect reads them under a shared one, so a sample does not mix values from before and after a
 * Set.
 */
#include "dravel/metricsutil/metricsutil.h"

#include <mutex>

#include "base/format.h"
#include "metrics/value.h"

namespace dravel::metricsutil {

void Container::Describe(std::vector<metrics::DescPtr>* out) const {
  for (const auto& c : cs_) c->Describe(out);
}

void Container::Collect(metrics::MetricSink& sink) const {
  for (const auto& c : cs_) c->Collect(sink);
}

// The descriptor reads names before they are moved; values_ is sized from the member, which is
// declared earlier and so already filled.
InfoCollector::InfoCollector(const metrics::GaugeOpts& opts, std::vector<std::string> names)
    : desc_(metrics::DescFromOpts(opts, names)), names_(std::move(names)), values_(names_.size()) {}

base::Error InfoCollector::Set(const std::string& name, const std::string& value) {
  std::unique_lock<std::shared_mutex> l(values_mut_);
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) {
      values_[i] = value;
      return {};
    }
  }
  // An unknown name leaves the stored values unchanged.
  return base::New("label name " + base::Quote(name) + " does not exist");
}

void InfoCollector::MustSet(const std::string& name, const std::string& value) {
  if (base::Error err = Set(name, value)) metrics::Panic(err.Text());
}

void InfoCollector::Collect(metrics::MetricSink& sink) const {
  std::shared_lock<std::shared_mutex> l(values_mut_);
  auto m = metrics::NewConstMetric(desc_, metrics::ValueType::kGauge, 1, values_);
  if (m.Ok()) sink.Add(**m);
}

std::shared_ptr<InfoCollector> NewInfoCollector(const metrics::GaugeOpts& opts, std::vector<std::string> names) {
  return std::make_shared<InfoCollector>(opts, std::move(names));
}

}  // namespace dravel::metricsutil
