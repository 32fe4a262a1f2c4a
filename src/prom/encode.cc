#include "pb/watchmere/wire.h"
#include "prom/remote.codec.h"
#include "prom/types.h"

namespace prom {
namespace {

namespace wire = watchmere::wire;

void PutVarint(uint64_t v, std::string* out) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// A string field of a Label: left out when empty, as the codec does.
size_t StringFieldSize(std::string_view s) { return s.empty() ? 0 : 1 + wire::DelimitedSize(s.size()); }

template <uint32_t kNumber>
uint8_t* PutStringField(uint8_t* p, std::string_view s) {
  if (s.empty()) return p;
  p -= s.size();
  std::memcpy(p, s.data(), s.size());
  return wire::PutKeyAndLength<kNumber>(p, s.size());
}

}  // namespace

void AppendWriteRequest(const std::vector<TimeSeries>& series, std::string* out) {
  // WriteRequest holds nothing but its repeated field 1, so its encoding is
  // each series' encoding behind its tag and length.
  for (const auto& ts : series) {
    out->push_back(0x0A);
    PutVarint(watchmere::Size(ts), out);
    watchmere::MarshalAppend(ts, out);
  }
}

void AppendSeries(std::span<const LabelRef> labels, double value, int64_t timestamp_ms, std::string* out) {
  AppendSeries(labels, {}, {}, value, timestamp_ms, out);
}

namespace {

// The size of one TimeSeries.labels field.
size_t LabelFieldSize(const LabelRef& l) {
  return 1 + wire::DelimitedSize(StringFieldSize(l.name) + StringFieldSize(l.value));
}

// Writes the TimeSeries.labels fields of labels backwards, ending at p.
uint8_t* PutLabelFields(uint8_t* p, std::span<const LabelRef> labels) {
  for (size_t i = labels.size(); i-- > 0;) {
    uint8_t* label_end = p;
    p = PutStringField<2>(p, labels[i].value);                            // Label.value
    p = PutStringField<1>(p, labels[i].name);                             // Label.name
    p = wire::PutKeyAndLength<1>(p, static_cast<size_t>(label_end - p));  // TimeSeries.labels
  }
  return p;
}

}  // namespace

void AppendLabelFields(std::span<const LabelRef> labels, std::string* out) {
  size_t n = 0;
  for (const auto& l : labels) n += LabelFieldSize(l);
  uint8_t* const end = wire::Extend(out, n);
  if (PutLabelFields(end, labels) != end - n) std::abort();  // a size above disagrees with the writing
}

void AppendSeries(std::span<const LabelRef> head, std::string_view block, std::span<const LabelRef> tail, double value,
                  int64_t timestamp_ms, std::string* out) {
  // Zero values (0.0 and -0.0, not NaN) and zero timestamps are left out,
  // as the codec leaves out every zero field. Written backwards, as the
  // codec writes: each length is known from the bytes just written.
  const bool has_value = value != 0;
  const size_t sample = (has_value ? 1 + 8 : 0) + (timestamp_ms != 0 ? 1 + wire::Int64Size(timestamp_ms) : 0);
  size_t series = 1 + wire::DelimitedSize(sample) + block.size();
  for (const auto& l : head) series += LabelFieldSize(l);
  for (const auto& l : tail) series += LabelFieldSize(l);
  uint8_t* const end = wire::Extend(out, 1 + wire::DelimitedSize(series));
  uint8_t* p = end;
  if (timestamp_ms != 0) p = wire::PutInt64<2>(p, timestamp_ms);  // Sample.timestamp
  if (has_value) p = wire::PutDouble<1>(p, value);                // Sample.value
  p = wire::PutKeyAndLength<2>(p, sample);                        // TimeSeries.samples
  p = PutLabelFields(p, tail);
  p -= block.size();
  if (!block.empty()) std::memcpy(p, block.data(), block.size());
  p = PutLabelFields(p, head);
  p = wire::PutKeyAndLength<1>(p, series);                         // WriteRequest.timeseries
  if (p != end - (1 + wire::DelimitedSize(series))) std::abort();  // a size above disagrees with the writing
}

}  // namespace prom
