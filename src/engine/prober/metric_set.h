// The gauges one probe run produced, in registration order. The engine fills
// it while probing; the run's registry receives it when the probe returns.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::prober {

struct GaugeSample {
  std::vector<std::string> label_values;
  double value = 0;
};

// Names, help texts and label names are the engine's own constant texts:
// they are referred to, not copied, on every run.
struct GaugeFamily {
  std::string_view name;
  std::string_view help;
  std::vector<std::string_view> label_names;
  std::vector<GaugeSample> samples;  // at most one for an unlabelled gauge
};

class MetricSet {
 public:
  MetricSet() { families_.reserve(16); }
  // The used families only: a reset set keeps the rest as spare storage.
  MetricSet(const MetricSet& o) : families_(o.families_.begin(), o.families_.begin() + o.used_), used_(o.used_) {}
  MetricSet& operator=(const MetricSet& o) {
    if (this != &o) {
      families_.assign(o.families_.begin(), o.families_.begin() + o.used_);
      used_ = o.used_;
    }
    return *this;
  }
  MetricSet(MetricSet&& o) noexcept : families_(std::move(o.families_)), used_(std::exchange(o.used_, 0)) {}
  MetricSet& operator=(MetricSet&& o) noexcept {
    families_ = std::move(o.families_);
    used_ = std::exchange(o.used_, 0);
    return *this;
  }

  // Empty again, as a new set, keeping the storage of the families: a
  // check's runs reuse one set.
  void Reset() { used_ = 0; }

  // Registers an unlabelled gauge at 0 (or a labelled one with no series).
  // The texts must outlive the set (string literals do).
  GaugeFamily& Register(std::string_view name, std::string_view help,
                        std::initializer_list<std::string_view> labels = {}) {
    if (used_ == families_.size()) families_.emplace_back();
    GaugeFamily& f = families_[used_++];
    f.name = name;
    f.help = help;
    f.label_names.assign(labels.begin(), labels.end());
    f.samples.clear();
    if (f.label_names.empty()) f.samples.push_back({{}, 0});
    return f;
  }
  GaugeFamily* Find(std::string_view name) {
    for (size_t i = 0; i < used_; ++i) {
      if (families_[i].name == name) return &families_[i];
    }
    return nullptr;
  }
  void Set(std::string_view name, double v) {
    if (auto* f = Find(name)) f->samples.at(0).value = v;
  }
  void Add(std::string_view name, double v) {
    if (auto* f = Find(name)) f->samples.at(0).value += v;
  }
  // The series of a labelled family, created at 0 when new.
  double& With(std::string_view name, std::initializer_list<std::string_view> label_values) {
    auto* f = Find(name);
    for (auto& s : f->samples) {
      if (std::equal(s.label_values.begin(), s.label_values.end(), label_values.begin(), label_values.end())) {
        return s.value;
      }
    }
    f->samples.push_back({std::vector<std::string>(label_values.begin(), label_values.end()), 0});
    return f->samples.back().value;
  }
  std::span<const GaugeFamily> Families() const { return {families_.data(), used_}; }

 private:
  std::vector<GaugeFamily> families_;  // the first used_ are this run's
  size_t used_ = 0;
};

}  // namespace engine::prober
