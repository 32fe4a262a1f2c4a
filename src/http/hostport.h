// host:port splitting lives in base so that components below http (the
// check validation) share it; the agent's address flags use it from here.
#pragma once

#include "base/hostport.h"

namespace http {

using base::JoinHostPort;
using base::SplitHostPort;

}  // namespace http
