// How a run names its results: user labels in the tenant's label mode, the
// check-information labels, the execution labels of every other series, the
// conversion of gathered families into remote-write series, and the
// cost-attribution labels of a run's telemetry.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "google/protobuf/repeated_field.h"
#include "metrics/model.h"
#include "model/check.h"
#include "pb/watchmere/checks.pb.h"
#include "prom/types.h"

namespace scraper {

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};
using LabelList = std::vector<LabelPair>;
using ApiLabels = google::protobuf::RepeatedPtrField<watchmere::Label>;

inline constexpr size_t kMaxLabelValueLength = 2048;
inline constexpr char kMissingLabelValue[] = "__MISSING__";

// "region" = the probe's region in the prefixed mode; "wm_region" = the
// region or "unset" in the others.
LabelPair RegionLabelForMode(watchmere::LabelMode mode, const std::string& probe_region);

// The probe's labels, then the check's; a check label replaces the value of
// a probe label of the same name in place.
LabelList MergeUserLabels(const ApiLabels& probe_labels, const ApiLabels& check_labels);

// The merged labels in the tenant's label mode: "label_"-prefixed, bare
// (reserved names left out), or both (prefixed first).
LabelList BuildUserLabels(const ApiLabels& probe_labels, const ApiLabels& check_labels, watchmere::LabelMode mode);

// first, then second; the first occurrence of a name wins.
LabelList AppendUniqueLabels(const LabelList& first, const LabelList& second);

// The constant labels of wm_check_info.
std::map<std::string, std::string> BuildCheckInfoLabels(const LabelList& user_labels, const LabelList& common_labels,
                                                        watchmere::LabelMode mode, const model::Check& check,
                                                        const std::string& check_name, const watchmere::Probe& probe);

// The bare user labels that every series carries; none in the prefixed mode.
LabelList CustomMetricLabels(const ApiLabels& probe_labels, const ApiLabels& check_labels, watchmere::LabelMode mode);

// At most 2048 bytes; a longer value keeps its first 2045 bytes and "...".
std::string TruncateLabelValue(std::string_view value);

// The 12-character base-32 geohash of a position.
std::string Geohash(double latitude, double longitude);

// A quantile rank or bucket bound in the shortest form, positional for
// decimal exponents -4..5, else like 1E-05 and 1E+06.
std::string FormatBound(double v);

using TimePoint = std::chrono::system_clock::time_point;

// Milliseconds since the Unix epoch, truncated.
int64_t UnixMilli(TimePoint t);

// Every metric of every family as remote-write series stamped t; every
// family but wm_check_info also carries the execution labels.
std::vector<prom::TimeSeries> ExtractTimeseries(TimePoint t, const std::vector<metrics::model::MetricFamily>& families,
                                                const LabelList& execution_labels);

// The same series appended to *out as the encoding of the remote-write
// request that holds them, without building them as messages; the number of
// series.
size_t EncodeTimeseries(TimePoint t, const std::vector<metrics::model::MetricFamily>& families,
                        const LabelList& execution_labels, std::string* out);

// Appends the series of one metric: one for counters, gauges and untyped
// metrics; _sum, _count and the quantiles of a summary; _sum, _count, the
// buckets and le="+Inf" of a histogram.
// shared: labels of every series, values already truncated.
void AppendDtoToTimeseries(std::vector<prom::TimeSeries>* out, int64_t t_ms, const std::string& name,
                           const LabelList& shared, metrics::model::MetricType type,
                           const metrics::model::Metric& metric);

// One series with one sample; the first occurrence of a label name wins.
prom::TimeSeries MakeTimeseries(int64_t t_ms, const std::vector<prom::Label>& labels, double value);

// For each name, the value of the check's own first label of that name, or
// "__MISSING__".
std::vector<watchmere::CostAttributionLabel> CostAttributionLabelsFor(const std::vector<std::string>& names,
                                                                      const ApiLabels& check_labels);

}  // namespace scraper
