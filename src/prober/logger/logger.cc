#include "prober/logger/logger.h"

#include <ctime>
#include <cstdio>

#include "base/format.h"

namespace prober::logger {
namespace {

class DiscardHandler : public Handler, public std::enable_shared_from_this<DiscardHandler> {
 public:
  bool Enabled(int) const override { return false; }
  base::Error Handle(const Record&) override { return {}; }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) override { return shared_from_this(); }
  std::shared_ptr<Handler> WithGroup(std::string_view) override { return shared_from_this(); }
};

// Splits t into civil UTC fields and the nanoseconds within the second.
void Civil(base::TimePoint t, std::tm* tm, int64_t* nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  gmtime_r(&tt, tm);
  *nanos = rem;
}

// ".123" style fraction with trailing zeros dropped; empty for zero.
void AppendFraction(std::string* out, int64_t nanos) {
  if (nanos == 0) return;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int n = 9;
  while (n > 0 && digits[n - 1] == '0') --n;
  out->push_back('.');
  out->append(digits, n);
}

void Append2(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

// "2006-01-02<sep>15:04:05" for years 0..9999.
void AppendDateTime(std::string* out, const std::tm& tm, char sep) {
  int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) {
    out->append(std::to_string(year));
  } else {
    Append2(out, year / 100);
    Append2(out, year % 100);
  }
  out->push_back('-');
  Append2(out, tm.tm_mon + 1);
  out->push_back('-');
  Append2(out, tm.tm_mday);
  out->push_back(sep);
  Append2(out, tm.tm_hour);
  out->push_back(':');
  Append2(out, tm.tm_min);
  out->push_back(':');
  Append2(out, tm.tm_sec);
}

// Go's fmtFrac/fmtInt helpers for durations.
std::string FormatFracPart(uint64_t v, int prec, uint64_t* rest) {
  std::string out;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) out.insert(out.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
  *rest = v;
  return out;
}

}  // namespace

std::string LevelName(int level) {
  auto named = [](const char* base, int diff) {
    if (diff == 0) return std::string(base);
    return std::string(base) + (diff > 0 ? "+" : "") + std::to_string(diff);
  };
  if (level < static_cast<int>(Level::Info)) return named("DEBUG", level - static_cast<int>(Level::Debug));
  if (level < static_cast<int>(Level::Warn)) return named("INFO", level - static_cast<int>(Level::Info));
  if (level < static_cast<int>(Level::Error)) return named("WARN", level - static_cast<int>(Level::Warn));
  return named("ERROR", level - static_cast<int>(Level::Error));
}

std::string FormatRFC3339Nano(base::TimePoint t) {
  std::tm tm{};
  int64_t nanos = 0;
  Civil(t, &tm, &nanos);
  std::string out;
  out.reserve(32);
  AppendDateTime(&out, tm, 'T');
  AppendFraction(&out, nanos);
  out.push_back('Z');
  return out;
}

std::string FormatTimeLong(const Time& t) {
  if (!t.set) return "0001-01-01 00:00:00 +0000 UTC";
  std::tm tm{};
  int64_t nanos = 0;
  Civil(t.t, &tm, &nanos);
  std::string out;
  out.reserve(48);
  AppendDateTime(&out, tm, ' ');
  AppendFraction(&out, nanos);
  out.append(" +0000 UTC");
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      unit = "ns";
      prec = 0;
    } else if (u < 1000000ULL) {
      unit = "\xC2\xB5s";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    uint64_t rest = u;
    std::string frac = FormatFracPart(u, prec, &rest);
    out = std::to_string(rest) + frac + unit;
  } else {
    uint64_t rest;
    std::string frac = FormatFracPart(u, 9, &rest);
    uint64_t secs = rest % 60;
    rest /= 60;
    out = std::to_string(secs) + frac + "s";
    if (rest > 0) {
      uint64_t mins = rest % 60;
      rest /= 60;
      out = std::to_string(mins) + "m" + out;
      if (rest > 0) out = std::to_string(rest) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string Value::Text() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return base::FormatFloat(v, 'g', -1); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
    std::string operator()(const Time& t) const { return FormatTimeLong(t); }
  };
  return std::visit(Visitor{}, v_);
}

void StructuredLogger::Log(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  if (!handler_ || !handler_->Enabled(static_cast<int>(level))) return;
  Record r{std::chrono::system_clock::now(), static_cast<int>(level), std::string(msg), std::move(attrs)};
  (void)handler_->Handle(r);
}

base::Error slogHandler::Handle(const Record& record) {
  std::vector<std::string> kv;
  kv.reserve(6 + record.attrs.size() * 2);
  kv.push_back("level");
  kv.push_back(LevelName(record.level));
  kv.push_back("msg");
  kv.push_back(record.message);
  kv.push_back("time");
  kv.push_back(FormatRFC3339Nano(record.time));
  for (const auto& a : record.attrs) {
    kv.push_back(a.key);
    kv.push_back(a.value.Text());
  }
  return logger_->Log(kv);
}

std::shared_ptr<Handler> slogHandler::WithAttrs(std::vector<Attr>) { return std::make_shared<slogHandler>(logger_); }
std::shared_ptr<Handler> slogHandler::WithGroup(std::string_view) { return std::make_shared<slogHandler>(logger_); }

StructuredLogger ToSlog(Logger* logger) { return StructuredLogger(std::make_shared<slogHandler>(logger)); }

StructuredLogger Discard() { return StructuredLogger(std::make_shared<DiscardHandler>()); }

}  // namespace prober::logger
