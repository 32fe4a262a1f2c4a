/*
 * Splits an address at its last colon and joins the parts again, bracketing hosts that contain a
 * colon. The port is not checked, so "host:" yields an empty one.
 */
#include "base/hostport.h"

namespace base {

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) { return base::New("address " + std::string(hp) + ": " + why); };
  constexpr char kMissingPort[] = "missing port in address";
  constexpr char kTooManyColons[] = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail(kMissingPort);
    // The last colon must directly follow the bracket: "[::1]:80" has end 4 and i 5. In
    // "[::1]:80:90" a later colon is last, which is too many.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  // j and k skip the brackets already accepted, so any other bracket is an error.
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(hp.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace base
