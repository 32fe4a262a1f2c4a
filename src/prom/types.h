// Remote-write 1.0 message types under the agent's own names, and the
// request encoding the publishers send to metrics stores.
#pragma once

#include <string>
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

}  // namespace prom
