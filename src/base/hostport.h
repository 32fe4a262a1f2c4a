// host:port splitting with the rules and error texts operators know from
// the agent's address flags: "[v6]:port", ":port" (empty host) accepted.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// "address foo: missing port in address" and the like on failure.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// host and port joined, an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace base
