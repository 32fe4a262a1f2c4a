#include "base/timefmt.h"

#include <cstdint>
#include <ctime>

namespace base {
namespace {

// Splits t into civil UTC fields and the nanoseconds within the second.
void Civil(std::chrono::system_clock::time_point t, std::tm* tm, int64_t* nanos) {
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

// Go's fmtFrac: the lowest prec digits of v as a fraction without trailing
// zeros (empty when they are all zero); *rest gets what is left of v.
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

// Date and time joined by sep, the trimmed fraction, then zone.
std::string FormatUTC(std::chrono::system_clock::time_point t, char sep, const char* zone) {
  std::tm tm{};
  int64_t nanos = 0;
  Civil(t, &tm, &nanos);
  std::string out;
  out.reserve(48);
  AppendDateTime(&out, tm, sep);
  AppendFraction(&out, nanos);
  out.append(zone);
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) { return FormatUTC(t, 'T', "Z"); }

std::string FormatTimeLong(std::chrono::system_clock::time_point t) { return FormatUTC(t, ' ', " +0000 UTC"); }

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

}  // namespace base
