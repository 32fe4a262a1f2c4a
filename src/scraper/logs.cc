#include "scraper/logs.h"

#include <limits>
#include <type_traits>

#include "base/format.h"
#include "base/logfmt.h"
#include "base/timefmt.h"

namespace scraper {

namespace {

// Records were once read back from their logfmt lines, which had to be
// shorter than this; a longer one ended the stream. Kept so that a run's
// stream holds what it always held.
constexpr size_t kMaxLine = base::LogfmtDecoder::kDefaultMaxLine;

const base::Error& ErrLineTooLong() {
  static const base::Error kErr = base::New("bufio.Scanner: token too long");
  return kErr;
}

// Every time point of the clock (nanoseconds in 64 bits: years 1677 to
// 2262) has a four-digit year, so its text reads back as the same time.
static_assert(std::is_same_v<base::TimePoint::duration, std::chrono::nanoseconds>);

// The bytes " key=value" adds to a line: at most, and exactly.
size_t PairBound(std::string_view key, std::string_view value) { return key.size() + 6 * value.size() + 4; }
size_t PairLength(std::string_view key, std::string_view value) {
  std::string pair;
  base::IgnoreError(base::AppendLogfmtPair(&pair, key, value), "only measured; its key was accepted");
  return pair.size() + 1;
}

// A value as its logfmt text reads back: invalid UTF-8 becomes U+FFFD.
std::string ReadBack(std::string_view value) {
  std::string text = "v=";
  base::AppendLogfmtValue(&text, value);
  base::LogfmtDecoder dec(text, text.size() + 1);
  if (dec.ScanRecord() && dec.ScanKeyval()) return dec.Value();
  return std::string(value);
}

bool IsTimeKey(std::string_view key) { return key == "ts" || key == "time"; }

}  // namespace

LogWriter::LogWriter(std::function<base::TimePoint()> now, const std::string& target, const LabelList& log_labels)
    : now_(std::move(now)) {
  // The pairs after "level" are the same in every record: written once.
  prefix_err_ = base::AppendLogfmtPair(&prefix_, "target", target);
  for (const auto& l : log_labels) {
    if (prefix_err_) break;
    prefix_err_ = base::AppendLogfmtPair(&prefix_, l.name, l.value);
  }
}

template <typename Pairs>
base::Error LogWriter::Write(const std::string* level, const base::TimePoint* time, size_t size_hint,
                             const Pairs& pairs) {
  if (prefix_err_) return prefix_err_;
  std::string line;
  line.reserve(prefix_.size() + size_hint + 16);
  if (level) {
    base::IgnoreError(base::AppendLogfmtPair(&line, "level", *level), "a valid key");
    line.push_back(' ');
  }
  line += prefix_;
  // "ts" and "time" set the entry's time instead of joining its line: the
  // last good "time" wins, a bad one drops the record, own "ts" pairs are
  // ignored (the clock's came first).
  std::optional<base::TimePoint> when;
  if (time) when = *time;
  std::optional<std::string> bad_time;
  // " time=" and a time's text: at most 35 bytes.
  size_t left_out = time ? 41 : 0;
  auto add = [&](std::string_view key, std::string_view value) -> base::Error {
    if (IsTimeKey(key)) {
      left_out += PairBound(key, value);
      if (key == "time" && !bad_time) {
        if (auto t = ParseRfC3339(value)) {
          when = t;
        } else {
          bad_time = ReadBack(value);
        }
      }
      return {};
    }
    return base::AppendLogfmtPair(&line, key, value);
  };
  if (auto err = pairs(add)) return err;
  const base::TimePoint ts = now_();
  if (too_long_) return {};
  // "ts=" and its text: at most 35 bytes and a blank.
  if (line.size() + left_out + 40 >= kMaxLine) {
    size_t full = line.size() + 4 + base::FormatRFC3339Nano(ts).size();
    if (time) full += 6 + base::FormatRFC3339Nano(*time).size();
    base::IgnoreError(pairs([&full](std::string_view key, std::string_view value) -> base::Error {
                        if (IsTimeKey(key)) full += PairLength(key, value);
                        return {};
                      }),
                      "only measured");
    if (full >= kMaxLine) {
      too_long_ = true;
      return {};
    }
  }
  read_any_ = true;
  if (bad_time) {
    bad_times_.push_back(std::move(*bad_time));
    return {};
  }
  line.push_back('\n');
  auto* e = stream_.add_entries();
  varn::SetTimestamp(e, when.value_or(ts));
  e->set_line(std::move(line));
  return {};
}

base::Error LogWriter::Log(const std::vector<std::string>& keyvals) {
  static const std::string kMissing = "(MISSING)";
  const bool has_level = !keyvals.empty() && keyvals[0] == "level";
  const size_t from = has_level ? 2 : 0;
  size_t size = 0;
  for (const auto& kv : keyvals) size += kv.size() + 1;
  return Write(has_level ? (keyvals.size() > 1 ? &keyvals[1] : &kMissing) : nullptr, nullptr, size,
               [&keyvals, from](const auto& fn) -> base::Error {
                 for (size_t i = from; i < keyvals.size(); i += 2) {
                   if (auto err = fn(keyvals[i], i + 1 < keyvals.size() ? keyvals[i + 1] : kMissing)) return err;
                 }
                 return {};
               });
}

base::Error LogWriter::LogRecord(const probelog::Record& record) {
  const std::string level = probelog::LevelName(record.level);
  size_t size = 16 + record.message.size();
  for (const auto& a : record.attrs) size += a.key.size() + 16;
  return Write(&level, &record.time, size, [this, &record](const auto& fn) -> base::Error {
    if (auto err = fn("msg", record.message)) return err;
    for (const auto& a : record.attrs) {
      const std::string* text = a.value.IfString();
      if (!text) {
        text_.clear();
        a.value.AppendText(&text_);
        text = &text_;
      }
      if (auto err = fn(a.key, *text)) return err;
    }
    return {};
  });
}

std::string FmtLabels(const LabelList& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out.push_back(',');
    out += labels[i].name;
    out += "=\"";
    out += labels[i].value;
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseRfC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) || s[7] != '-' ||
      !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > kMonthDays[month - 1] + (month == 2 && Leap(year) ? 1 : 0)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start >= 9) return std::nullopt;
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (size_t k = pos - start; k < 9; ++k) nanos *= 10;
  }
  int64_t offset_s = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_s = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_s;
  // A time point holds nanoseconds in 64 bits (1677 to 2262): any year of
  // four digits can be written, and a time outside that span is refused
  // like any other that cannot be read.
  using namespace std::chrono;
  static_assert(std::is_same_v<system_clock::duration, nanoseconds>);
  const __int128 total = static_cast<__int128>(secs) * 1000000000 + nanos;
  if (total < std::numeric_limits<int64_t>::min() || total > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return system_clock::time_point(nanoseconds(static_cast<int64_t>(total)));
}

CutLogLabels CutToLimit(const LabelList& log_labels, int64_t max_log_labels, const std::string& success,
                        const std::string& execution_id) {
  CutLogLabels out;
  // A limit below 1 leaves no place for probe_success: it still goes on the
  // stream, as a stream needs at least one label, and everything else moves
  // into the metadata.
  const int64_t keep = max_log_labels > 0 ? max_log_labels - 1 : 0;
  size_t n = std::min<size_t>(log_labels.size(), static_cast<size_t>(keep));
  out.stream.assign(log_labels.begin(), log_labels.begin() + static_cast<ptrdiff_t>(n));
  for (size_t i = n; i < log_labels.size(); ++i) {
    varn::LabelAdapter a;
    a.set_name(log_labels[i].name);
    a.set_value(log_labels[i].value);
    out.overflow.push_back(std::move(a));
  }
  out.stream.push_back({"probe_success", success});
  varn::LabelAdapter id;
  id.set_name("execution_id");
  id.set_value(execution_id);
  out.overflow.push_back(std::move(id));
  return out;
}

std::vector<varn::Stream> ExtractLogs(LogWriter& writer, const LabelList& stream_labels,
                                      const std::vector<varn::LabelAdapter>& overflow, const base::Logger& logger) {
  for (const auto& value : writer.bad_times_) {
    logger.Warn("invalid timestamp scanning logs",
                {{"error", "parsing time " + base::Quote(value) + " as \"2006-01-02T15:04:05.999999999Z07:00\""},
                 {"value", value}});
  }
  if (writer.too_long_) logger.Error("decoding logs", {{"error", ErrLineTooLong()}});
  std::vector<varn::Stream> out;
  out.push_back(std::move(writer.stream_));
  varn::Stream& stream = out.back();
  for (auto& e : *stream.mutable_entries()) {
    for (const auto& m : overflow) *e.add_structuredmetadata() = m;
  }
  if (writer.read_any_) stream.set_labels(FmtLabels(stream_labels));
  writer.stream_ = varn::Stream();
  writer.bad_times_.clear();
  writer.read_any_ = false;
  writer.too_long_ = false;
  return out;
}

}  // namespace scraper
