/*
 * Names the metric types and renders a metric as one compact line. The line is built left to
 * right: labels, then whichever values are set, then the timestamp.
 */
#include "metrics/model.h"

#include "base/format.h"

namespace metrics::model {

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kSummary:
      return "summary";
    case MetricType::kUntyped:
      return "untyped";
    case MetricType::kHistogram:
      return "histogram";
  }
  // Reached only for a number outside the enum. Having no default case lets compilers warn when a
  // new type is not handled.
  return "unknown";
}

std::string MetricString(const Metric& m) {
  std::string out;
  // Adds a space only when something has been written, so the line never starts with one and a
  // metric with nothing set gives an empty string.
  auto sep = [&] {
    if (!out.empty()) out += ' ';
  };
  for (const auto& lp : m.labels) {
    sep();
    out += "label:{name:" + base::Quote(lp.name) + " value:" + base::Quote(lp.value) + "}";
  }
  auto value = [&](const char* kind, double v) {
    sep();
    out += std::string(kind) + ":{value:" + base::FormatFloat(v) + "}";
  };
  // These test whether a value is present, not whether it is nonzero, so a counter at 0 is still
  // shown. A metric with two values set would show both.
  if (m.counter) value("counter", *m.counter);
  if (m.gauge) value("gauge", *m.gauge);
  if (m.untyped) value("untyped", *m.untyped);
  if (m.summary) {
    sep();
    out += "summary:{sample_count:" + std::to_string(m.summary->sample_count) +
           " sample_sum:" + base::FormatFloat(m.summary->sample_sum);
    for (const auto& q : m.summary->quantiles)
      out += " quantile:{quantile:" + base::FormatFloat(q.quantile) + " value:" + base::FormatFloat(q.value) + "}";
    out += "}";
  }
  if (m.histogram) {
    sep();
    out += "histogram:{sample_count:" + std::to_string(m.histogram->sample_count) +
           " sample_sum:" + base::FormatFloat(m.histogram->sample_sum);
    for (const auto& b : m.histogram->buckets)
      out += " bucket:{cumulative_count:" + std::to_string(b.cumulative_count) +
             " upper_bound:" + base::FormatFloat(b.upper_bound) + "}";
    out += "}";
  }
  if (m.timestamp_ms) {
    sep();
    out += "timestamp_ms:" + std::to_string(*m.timestamp_ms);
  }
  return out;
}

}  // namespace metrics::model
