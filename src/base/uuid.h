// Random identifiers: execution, traceroute and node identifiers.
#pragma once

#include <string>

namespace base {

// A fresh random (version 4) UUID in its 36-character lower-case text form.
std::string NewUUIDv4();

}  // namespace base
