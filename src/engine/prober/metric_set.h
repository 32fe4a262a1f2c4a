// The gauges one probe run produced, in registration order. The engine fills
// it while probing; the run's registry receives it when the probe returns.
#pragma once

#include <algorithm>
#include <initializer_list>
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

  // Registers an unlabelled gauge at 0 (or a labelled one with no series).
  // The texts must outlive the set (string literals do).
  GaugeFamily& Register(std::string_view name, std::string_view help,
                        std::initializer_list<std::string_view> labels = {}) {
    families_.push_back({name, help, labels, {}});
    if (families_.back().label_names.empty()) families_.back().samples.push_back({{}, 0});
    return families_.back();
  }
  GaugeFamily* Find(std::string_view name) {
    for (auto& f : families_) {
      if (f.name == name) return &f;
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
  const std::vector<GaugeFamily>& Families() const { return families_; }

 private:
  std::vector<GaugeFamily> families_;
};

}  // namespace engine::prober
