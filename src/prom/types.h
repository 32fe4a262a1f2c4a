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

// Appends the label fields of a series holding these labels (in this order):
// a block that AppendSeries below copies into every series sharing them.
void AppendLabelFields(std::span<const LabelRef> labels, std::string* out);

// AppendSeries of the labels head, then those written into block by
// AppendLabelFields, then tail.
void AppendSeries(std::span<const LabelRef> head, std::string_view block, std::span<const LabelRef> tail, double value,
                  int64_t timestamp_ms, std::string* out);

}  // namespace prom
