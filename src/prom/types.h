// Remote-write 1.0 message types under the agent's own names, and the
// request encoding the publishers send to metrics stores.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prom/remote.pb.h"

namespace prom {

using WriteRequest = prometheus::WriteRequest;
using TimeSeries = prometheus::TimeSeries;
using Label = prometheus::Label;
using Sample = prometheus::Sample;

// Appends the encoding of a WriteRequest holding these series to *out,
// without copying them into a request first.
void AppendWriteRequest(const std::vector<TimeSeries>& series, std::string* out);

// A label of a series being written, by reference.
struct LabelRef {
  std::string_view name;
  std::string_view value;
};

// Appends one series of these labels (in this order, as given) and one
// sample, byte for byte as AppendWriteRequest writes the TimeSeries holding
// them, without building that message.
void AppendSeries(std::span<const LabelRef> labels, double value, int64_t timestamp_ms, std::string* out);

}  // namespace prom
