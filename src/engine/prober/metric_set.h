// The gauges one probe run produced, in registration order. The engine fills
// it while probing; the run's registry receives it when the probe returns.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace engine::prober {

struct GaugeSample {
  std::vector<std::string> label_values;
  double value = 0;
};

struct GaugeFamily {
  std::string name;
  std::string help;
  std::vector<std::string> label_names;
  std::vector<GaugeSample> samples;  // at most one for an unlabelled gauge
};

class MetricSet {
 public:
  // Registers an unlabelled gauge at 0 (or a labelled one with no series).
  GaugeFamily& Register(std::string name, std::string help, std::vector<std::string> labels = {}) {
    families_.push_back({std::move(name), std::move(help), std::move(labels), {}});
    if (families_.back().label_names.empty()) families_.back().samples.push_back({{}, 0});
    return families_.back();
  }
  GaugeFamily* Find(const std::string& name) {
    for (auto& f : families_) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
  void Set(const std::string& name, double v) {
    if (auto* f = Find(name)) f->samples.at(0).value = v;
  }
  void Add(const std::string& name, double v) {
    if (auto* f = Find(name)) f->samples.at(0).value += v;
  }
  // The series of a labelled family, created at 0 when new.
  double& With(const std::string& name, const std::vector<std::string>& label_values) {
    auto* f = Find(name);
    for (auto& s : f->samples) {
      if (s.label_values == label_values) return s.value;
    }
    f->samples.push_back({label_values, 0});
    return f->samples.back().value;
  }
  const std::vector<GaugeFamily>& families() const { return families_; }

 private:
  std::vector<GaugeFamily> families_;
};

}  // namespace engine::prober
