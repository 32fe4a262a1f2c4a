// The Prometheus text exposition format 0.0.4: a writer for gathered
// families and a parser that reads such text back into families.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "metrics/model.h"

namespace metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends the families in text form to *out. HELP is written when the help
// is not empty; histograms get their +Inf bucket when the buckets lack
// one. Fails (having appended the families before the bad one) on a family
// without name or metrics, or a metric without the value its type needs.
base::Error WriteText(const std::vector<model::MetricFamily>& families, std::string* out);
base::Error WriteFamilyText(const model::MetricFamily& family, std::string* out);

// Parses text exposition into families in the order their names first
// appear. Samples of a summary or histogram (quantiles, buckets, _sum,
// _count) are grouped into one metric per label set; other samples are one
// metric each; families without samples are dropped. Every line, the last
// one included, must end with a line feed. Errors read
// "text format parsing error in line N: ...".
base::Result<std::vector<model::MetricFamily>> ParseText(std::string_view text);

}  // namespace metrics
