// What probe engine tests read back: the records a run wrote and the gauges
// it set.
#pragma once

#include <string>
#include <vector>

#include "engine/prober/metric_set.h"
#include "probelog/logger.h"

namespace engine::prober::testutil {

struct Records : ::probelog::Logger {
  std::vector<std::vector<std::string>> records;
  base::Error Log(const std::vector<std::string>& kv) override {
    records.push_back(kv);
    return {};
  }
  // The first record with this message, or nullptr.
  const std::vector<std::string>* Find(const std::string& msg) const {
    for (const auto& r : records) {
      if (r.size() > 3 && r[3] == msg) return &r;
    }
    return nullptr;
  }
  std::string Field(const std::string& msg, const std::string& key) const {
    const auto* r = Find(msg);
    if (!r) return "<no record>";
    for (size_t i = 0; i + 1 < r->size(); i += 2) {
      if ((*r)[i] == key) return (*r)[i + 1];
    }
    return "<no field>";
  }
  // The messages in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.size() > 3 ? r[3] : "");
    return out;
  }
  std::string Dump() const {
    std::string s;
    for (const auto& r : records) {
      for (const auto& f : r) s += f + " ";
      s += "\n";
    }
    return s;
  }
};

// The gauge's value, or -12345 when the series does not exist.
inline double Gauge(MetricSet& m, const std::string& name, std::vector<std::string> labels = {}) {
  auto* f = m.Find(name);
  if (!f) return -12345;
  for (const auto& s : f->samples) {
    if (s.label_values == labels) return s.value;
  }
  return -12345;
}

}  // namespace engine::prober::testutil
