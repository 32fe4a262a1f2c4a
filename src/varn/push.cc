/*
 * Checks, encodes, compares and prints log streams held as protobuf messages. A push validates
 * every timestamp first and then writes each stream as one length-prefixed field, so a failed call
 * leaves the output untouched. The JSON functions build on each other: a stream embeds its
 * entries' JSON, and an entry embeds its parsed labels' JSON. Seconds and nanos follow the
 * protobuf convention throughout: nanos count forward from the second, also before 1970.
 */
#include "varn/push.h"

#include <map>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "varn/push.codec.h"

namespace varn {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Protobuf varint: seven bits per byte, lowest first, with the high bit set on every byte but the
// last. 300 gives 0xAC 0x02; zero gives one 0x00 byte.
void AppendVarint(uint64_t v, std::string* out) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// The line breaks are part of the text, and the tests compare it exactly.
std::string TimestampText(int64_t seconds, int32_t nanos) {
  return "&types.Timestamp{Seconds: " + std::to_string(seconds) + ",\nNanos: " + std::to_string(nanos) + ",\n}";
}

// Days since 1970-01-01 to civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Moves day zero to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. Day 0 becomes 719468: era 4, day 135080 of the era, year 369 of
  // it, day 306 of that year, which ends as 1970-01-01.
  z += 719468;
  // Rounds down for negative days too, so doe stays within 0 to 146096, the days of one 400-year
  // cycle.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February, which belong to the next
  // civil year.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

// RFC 3339 with as many fractional digits as needed, in UTC.
std::string RFC3339Nano(int64_t seconds, int32_t nanos) {
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  // C++ division rounds toward zero. For -1 second this turns day 0, remainder -1 into day -1,
  // remainder 86399: 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  std::string s = buf;
  // Trailing zeros are trimmed, so 120000000 prints as ".12". A nonzero value guarantees that the
  // trimming stops at a digit before it reaches the dot.
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    s += frac;
  }
  return s + "Z";
}

}  // namespace

// Seconds are checked before nanos, so a timestamp wrong in both reports the seconds.
base::Error ValidateTimestamp(int64_t seconds, int32_t nanos) {
  if (seconds < kMinValidSeconds)
    return base::New("timestamp: " + TimestampText(seconds, nanos) + " before 0001-01-01");
  if (seconds > kMaxValidSeconds)
    return base::New("timestamp: " + TimestampText(seconds, nanos) + " after 10000-01-01");
  if (nanos < 0 || nanos >= kNanosPerSecond) {
    return base::New("timestamp: " + TimestampText(seconds, nanos) + ": nanos not in range [0, 1e9)");
  }
  return {};
}

void SetTimestamp(Entry* entry, int64_t unix_nanos) {
  int64_t s = unix_nanos / kNanosPerSecond;
  int64_t n = unix_nanos % kNanosPerSecond;
  // Nanos must not be negative, so a second is borrowed: -5 becomes seconds -1, nanos 999999995.
  if (n < 0) {
    n += kNanosPerSecond;
    --s;
  }
  entry->mutable_timestamp()->set_seconds(s);
  entry->mutable_timestamp()->set_nanos(static_cast<int32_t>(n));
}

void SetTimestamp(Entry* entry, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  SetTimestamp(entry, ns);
}

base::Error AppendPushRequest(const std::vector<Stream>& streams, std::string* out) {
  // A separate pass before any write; checking while encoding would leave half a request in *out.
  for (const auto& s : streams) {
    for (const auto& e : s.entries()) {
      if (auto err = ValidateTimestamp(e.timestamp().seconds(), e.timestamp().nanos())) return err;
    }
  }
  // PushRequest holds nothing but its repeated field 1, so its encoding is
  // each stream's encoding behind its tag and length.
  for (const auto& s : streams) {
    // Tag byte for field 1, length-delimited: (1 << 3) | 2 = 0x0A.
    out->push_back(0x0A);
    // The length goes ahead of the data, so Size must equal the number of bytes MarshalAppend
    // adds.
    AppendVarint(watchmere::Size(s), out);
    watchmere::MarshalAppend(s, out);
  }
  return {};
}

bool Equal(const Entry& a, const Entry& b) {
  // Pairs are compared by position, so the same labels in another order count as different.
  auto pairs_equal = [](const auto& x, const auto& y) {
    if (x.size() != y.size()) return false;
    for (int i = 0; i < x.size(); ++i) {
      if (x[i].name() != y[i].name() || x[i].value() != y[i].value()) return false;
    }
    return true;
  };
  return a.timestamp().seconds() == b.timestamp().seconds() && a.timestamp().nanos() == b.timestamp().nanos() &&
         a.line() == b.line() && pairs_equal(a.structuredmetadata(), b.structuredmetadata()) &&
         pairs_equal(a.parsed(), b.parsed());
}

bool Equal(const Stream& a, const Stream& b) {
  if (a.labels() != b.labels() || a.hash() != b.hash() || a.entries_size() != b.entries_size()) return false;
  for (int i = 0; i < a.entries_size(); ++i) {
    if (!Equal(a.entries(i), b.entries(i))) return false;
  }
  return true;
}

int Compare(const LabelAdapter& a, const LabelAdapter& b) {
  if (int c = a.name().compare(b.name())) return c < 0 ? -1 : 1;
  if (int c = a.value().compare(b.value())) return c < 0 ? -1 : 1;
  return 0;
}

std::string LabelsJSON(const google::protobuf::RepeatedPtrField<LabelAdapter>& labels) {
  // The map gives both the ascending keys and the overwriting of repeated names.
  std::map<std::string, std::string> m;
  for (const auto& l : labels) m[l.name()] = l.value();
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  for (const auto& [k, v] : m) w.Member(k, v);
  w.EndObject();
  return out;
}

base::Result<std::vector<LabelAdapter>> ParseLabelsJSON(std::string_view json) {
  // With exceptions off, malformed input comes back as a discarded value and is reported as an
  // error like any other non-object.
  auto j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return base::New("labels: not a JSON object");
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return base::New("labels: value of " + k + " is not a string");
    m[k] = v.get<std::string>();
  }
  std::vector<LabelAdapter> out;
  for (const auto& [k, v] : m) {
    LabelAdapter l;
    l.set_name(k);
    l.set_value(v);
    out.push_back(std::move(l));
  }
  return out;
}

std::string EntryJSON(const Entry& e) {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  w.Member("ts", RFC3339Nano(e.timestamp().seconds(), e.timestamp().nanos()));
  w.Member("line", e.line());
  // Raw is used because LabelsJSON already returns finished JSON. Structured metadata is not part
  // of this form.
  if (e.parsed_size() > 0) w.Key("parsed").Raw(LabelsJSON(e.parsed()));
  w.EndObject();
  return out;
}

std::string StreamJSON(const Stream& s) {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  w.Member("labels", s.labels());
  w.Key("entries");
  // A stream without entries prints null, not an empty array.
  if (s.entries_size() == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : s.entries()) w.Raw(EntryJSON(e));
    w.EndArray();
  }
  w.EndObject();
  return out;
}

}  // namespace varn
