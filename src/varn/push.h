// The log stream the whole agent writes (Stream with its Entry lines) and
// its push encoding for the log store. The in-memory records are the
// generated wire messages themselves, so encoding copies nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "varn/push.pb.h"

namespace varn {

using PushRequest = varnwire::PushRequest;
using PushResponse = varnwire::PushResponse;
using Stream = varnwire::StreamAdapter;
using Entry = varnwire::EntryAdapter;
using LabelAdapter = varnwire::LabelPairAdapter;

// Accepted timestamps: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z.
inline constexpr int64_t kMinValidSeconds = -62135596800;
inline constexpr int64_t kMaxValidSeconds = 253402300799;

// Why a timestamp cannot be encoded, or no error.
base::Error ValidateTimestamp(int64_t seconds, int32_t nanos);

// Sets the entry's time (nanosecond precision).
void SetTimestamp(Entry* entry, std::chrono::system_clock::time_point t);
void SetTimestamp(Entry* entry, int64_t unix_nanos);

// Appends the encoding of a PushRequest holding these streams (format
// empty) to *out. Fails, appending nothing, when an entry's timestamp is
// outside the accepted range.
base::Error AppendPushRequest(const std::vector<Stream>& streams, std::string* out);

// Same instant, line and label pairs, stream by stream.
bool Equal(const Stream& a, const Stream& b);
bool Equal(const Entry& a, const Entry& b);
// By name, then value, bytewise.
int Compare(const LabelAdapter& a, const LabelAdapter& b);

// JSON forms: {"labels":...,"entries":[...]|null} and {"ts":...,"line":...[,"parsed":{...}]}.
std::string StreamJSON(const Stream& s);
std::string EntryJSON(const Entry& e);
// One object mapping names to values, keys ascending, the last of repeated names winning.
std::string LabelsJSON(const google::protobuf::RepeatedPtrField<LabelAdapter>& labels);
// Reads such an object back: the pairs sorted by name.
base::Result<std::vector<LabelAdapter>> ParseLabelsJSON(std::string_view json);

}  // namespace varn
