#include "base/timefmt.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace base {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Seconds since the epoch and nanoseconds within that second, counted
// forward also before the epoch.
void SplitSeconds(std::chrono::system_clock::time_point t, int64_t* secs, int64_t* nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  *secs = ns / kNanosPerSecond;
  *nanos = ns % kNanosPerSecond;
  if (*nanos < 0) {
    *nanos += kNanosPerSecond;
    --*secs;
  }
}

struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};

// Proleptic Gregorian calendar fields of a second since the epoch, by
// whole 400-year eras (no gmtime_r: it takes a process-wide lock).
CivilTime ToCivil(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  days += 719468;  // from 1970-01-01 to 0000-03-01
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;                                    // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365], from March 1
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11], March first
  CivilTime c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  return c;
}

char* Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// "2006-01-02T15:04:05" (19 bytes) for years 0..9999; other years are
// written in full, so the result may be longer. Returns the end.
char* PutDateTime(char* p, const CivilTime& c) {
  if (c.year < 0 || c.year > 9999) {
    auto [end, ec] = std::to_chars(p, p + 24, c.year);
    (void)ec;
    p = end;
  } else {
    p = Put2(p, static_cast<int>(c.year / 100));
    p = Put2(p, static_cast<int>(c.year % 100));
  }
  *p++ = '-';
  p = Put2(p, c.month);
  *p++ = '-';
  p = Put2(p, c.day);
  *p++ = 'T';
  p = Put2(p, c.hour);
  *p++ = ':';
  p = Put2(p, c.minute);
  *p++ = ':';
  return Put2(p, c.second);
}

// ".123" style fraction with trailing zeros dropped; nothing for zero.
char* PutFraction(char* p, int64_t nanos) {
  if (nanos == 0) return p;
  *p++ = '.';
  // Nine digits as one, then four pairs.
  auto v = static_cast<uint32_t>(nanos);
  p[0] = static_cast<char>('0' + v / 100000000);
  v %= 100000000;
  Put2(p + 1, static_cast<int>(v / 1000000));
  v %= 1000000;
  Put2(p + 3, static_cast<int>(v / 10000));
  v %= 10000;
  Put2(p + 5, static_cast<int>(v / 100));
  Put2(p + 7, static_cast<int>(v % 100));
  int n = 9;
  while (p[n - 1] == '0') --n;
  return p + n;
}

constexpr size_t kDateTimeLen = 19;  // "2006-01-02T15:04:05"

// The date and time of the second last formatted on this thread: log
// records come many to a second, so most only need their fraction.
struct SecondCache {
  int64_t secs = std::numeric_limits<int64_t>::min();
  size_t len = 0;
  char text[40];
};

// Date and time joined by sep, the trimmed fraction, then zone; appended.
void AppendUTC(std::string* out, std::chrono::system_clock::time_point t, char sep, std::string_view zone) {
  thread_local SecondCache cache;
  int64_t secs, nanos;
  SplitSeconds(t, &secs, &nanos);
  if (secs != cache.secs) {
    cache.len = static_cast<size_t>(PutDateTime(cache.text, ToCivil(secs)) - cache.text);
    cache.secs = secs;
  }
  char buf[80];
  if (cache.len == kDateTimeLen) {
    std::memcpy(buf, cache.text, kDateTimeLen);  // a fixed size: no call
  } else {
    std::memcpy(buf, cache.text, cache.len);
  }
  buf[cache.len - 9] = sep;  // the 'T' before "15:04:05"
  char* p = PutFraction(buf + cache.len, nanos);
  std::memcpy(p, zone.data(), zone.size());
  p += zone.size();
  out->append(buf, static_cast<size_t>(p - buf));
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

}  // namespace

void AppendRFC3339Nano(std::string* out, std::chrono::system_clock::time_point t) { AppendUTC(out, t, 'T', "Z"); }

void AppendTimeLong(std::string* out, std::chrono::system_clock::time_point t) { AppendUTC(out, t, ' ', " +0000 UTC"); }

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendRFC3339Nano(&out, t);
  return out;
}

std::string FormatTimeLong(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendTimeLong(&out, t);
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

}  // namespace base
