/*
 * Reports what the program was built from and for, and joins it into the User-Agent text. Version,
 * commit and build stamp come from macros the build may define, with fallbacks here; system and
 * architecture come from the compiler's predefined macros.
 */
#include "version/version.h"

#include <fmt/format.h>

#ifndef WM_VERSION
#define WM_VERSION ""
#endif
#ifndef WM_COMMIT
#define WM_COMMIT ""
#endif
#ifndef WM_BUILD_STAMP
#define WM_BUILD_STAMP ""
#endif

namespace version {
namespace {

constexpr char kProgram[] = "watchmere-agent";
constexpr char kProjectAddress[] = "https://github.com/watchmere/watchmere-agent";

}  // namespace

namespace internal {

// Null and empty both count as not recorded, so callers never get an empty text.
std::string OrUnknown(const char* recorded) {
  return recorded && recorded[0] ? std::string(recorded) : std::string("unknown");
}

// Yields the form "watchmere-agent/<version> (<os> <arch>; <commit>; <stamp>; +<address>)".
std::string FormatUserAgent(const std::string& short_version, const std::string& commit,
                            const std::string& buildstamp) {
  return fmt::format("{}/{} ({} {}; {}; {}; +{})", kProgram, short_version, OperatingSystem(), Architecture(), commit,
                     buildstamp, kProjectAddress);
}

}  // namespace internal

using internal::OrUnknown;

// Function-local statics: built once, also under concurrent first use.
const std::string& Short() {
  static const std::string kV = OrUnknown(WM_VERSION);
  return kV;
}

const std::string& Commit() {
  static const std::string kV = OrUnknown(WM_COMMIT);
  return kV;
}

const std::string& Buildstamp() {
  static const std::string kV = OrUnknown(WM_BUILD_STAMP);
  return kV;
}

const char* OperatingSystem() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

const char* Architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  // The extra conditions matter: 32-bit RISC-V and big-endian POWER fall through to "unknown".
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

const std::string& UserAgent() {
  // Calling the three getters here builds their statics first, so the order of first use does not
  // matter.
  static const std::string kV = internal::FormatUserAgent(Short(), Commit(), Buildstamp());
  return kV;
}

}  // namespace version
