// Time and duration texts in the forms Go peers print, so that log lines
// read the same whichever side wrote them.
#pragma once

#include <chrono>
#include <string>

namespace base {

// Go's time.Duration form: "1h2m3.5s", "1.5s", "250ms", "1.2µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped:
// "2023-11-14T22:13:20.12Z".
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// Go's default time form, in UTC: "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string FormatTimeLong(std::chrono::system_clock::time_point t);

// The two above, appended to *out.
void AppendRFC3339Nano(std::string* out, std::chrono::system_clock::time_point t);
void AppendTimeLong(std::string* out, std::chrono::system_clock::time_point t);

}  // namespace base
