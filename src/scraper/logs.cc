#include "scraper/logs.h"

#include "base/format.h"
#include "base/logfmt.h"

namespace scraper {

LogWriter::LogWriter(std::function<std::string()> timestamp, const std::string& target, const LabelList& log_labels)
    : timestamp_(std::move(timestamp)) {
  // The pairs after "ts" are the same in every record: written once, behind
  // the blank that separates them from "ts".
  prefix_ = " ";
  prefix_err_ = base::AppendLogfmtPair(&prefix_, "target", target);
  for (const auto& l : log_labels) {
    if (prefix_err_) break;
    prefix_err_ = base::AppendLogfmtPair(&prefix_, l.name, l.value);
  }
  prefix_.erase(0, 1);
}

base::Error LogWriter::Log(const std::vector<std::string>& keyvals) {
  static const std::string kMissing = "(MISSING)";
  // One scratch line per writer: its capacity is kept from record to record.
  std::string& line = line_;
  line.clear();
  size_t i = 0;
  auto own = [&](size_t k) -> const std::string& { return k < keyvals.size() ? keyvals[k] : kMissing; };
  if (!keyvals.empty() && keyvals[0] == "level") {
    if (auto err = base::AppendLogfmtPair(&line, keyvals[0], own(1))) return err;
    i = 2;
  }
  if (auto err = base::AppendLogfmtPair(&line, "ts", timestamp_())) return err;
  if (prefix_err_) return prefix_err_;
  line += prefix_;
  for (; i < keyvals.size(); i += 2) {
    if (auto err = base::AppendLogfmtPair(&line, keyvals[i], own(i + 1))) return err;
  }
  line.push_back('\n');
  buf_ += line;
  return {};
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
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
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

std::vector<varn::Stream> ExtractLogs(const std::string& output, const LabelList& stream_labels,
                                      const std::vector<varn::LabelAdapter>& overflow, const base::Logger& logger) {
  varn::Stream stream;
  const LabelList* labels = nullptr;
  base::LogfmtDecoder dec(output, base::LogfmtDecoder::kDefaultMaxLine);
  while (dec.ScanRecord()) {
    labels = &stream_labels;
    std::string line;
    std::optional<std::chrono::system_clock::time_point> ts;
    bool drop = false;
    while (!drop && dec.ScanKeyval()) {
      const std::string& key = dec.Key();
      if (key == "ts" || key == "time") {
        if (key == "ts" && ts) continue;
        auto t = ParseRfC3339(dec.Value());
        if (!t) {
          logger.Warn("invalid timestamp scanning logs", {{"error", "parsing time " + base::Quote(dec.Value()) +
                                                                        " as \"2006-01-02T15:04:05.999999999Z07:00\""},
                                                          {"value", dec.Value()}});
          drop = true;
          break;
        }
        ts = t;
        continue;
      }
      if (auto err = base::AppendLogfmtPair(&line, key, dec.Value())) {
        logger.Warn("invalid entry scanning logs", {{"error", err}, {"key", key}, {"value", dec.Value()}});
        drop = true;
      }
    }
    if (drop) continue;
    line.push_back('\n');
    auto* e = stream.add_entries();
    if (ts) {
      varn::SetTimestamp(e, *ts);
    } else {
      // The zero time: 0001-01-01T00:00:00Z.
      e->mutable_timestamp()->set_seconds(varn::kMinValidSeconds);
      e->mutable_timestamp()->set_nanos(0);
    }
    e->set_line(std::move(line));
    for (const auto& m : overflow) *e->add_structuredmetadata() = m;
  }
  if (dec.Err()) logger.Error("decoding logs", {{"error", dec.Err()}});
  if (labels) stream.set_labels(FmtLabels(*labels));
  std::vector<varn::Stream> out;
  out.push_back(std::move(stream));
  return out;
}

}  // namespace scraper
