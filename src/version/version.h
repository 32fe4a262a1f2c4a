// What this build is: version, commit and build stamp baked in at configure
// time, and the user-agent text that outgoing HTTP requests carry.
#pragma once

#include <string>

namespace version {

// The program's version ("unknown" when the build could not tell).
const std::string& Short();
// The version-control revision; "unknown" when not recorded.
const std::string& Commit();
// The time of that revision; "unknown" when not recorded.
const std::string& Buildstamp();
// "watchmere-agent/<version> (<os> <arch>; <commit>; <buildstamp>; +<address>)".
const std::string& UserAgent();

// The pieces of the user agent that do not come from the build.
const char* OperatingSystem();  // "linux"
const char* Architecture();     // Go-style names: "amd64", "arm64", ...

namespace internal {
// The recorded value, or "unknown" when none was recorded (empty).
std::string OrUnknown(const char* recorded);
std::string FormatUserAgent(const std::string& short_version, const std::string& commit, const std::string& buildstamp);
}  // namespace internal

}  // namespace version
