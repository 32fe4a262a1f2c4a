// The address a node advertises to its peers when none is configured: the
// best address of the named network interfaces.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace dravel::advertise {

// Interfaces searched when none are named.
inline const std::vector<std::string> kDefaultInterfaces = {"eth0", "en0"};

// The system's view of interfaces: every interface name in order, and the
// addresses ("ip/prefix") of one interface.
struct Interfaces {
  std::function<base::Result<std::vector<std::string>>()> names;
  std::function<base::Result<std::vector<std::string>>(const std::string& name)> addresses;
};

Interfaces SystemInterfaces();

// Preference: IPv4 not link-local (taken at once), IPv6 not link-local,
// IPv4 link-local, IPv6 link-local; on equal rank the later interface wins.
// An empty list means every interface of the system.
base::Result<std::string> FirstAddress(const std::vector<std::string>& names,
                                       const Interfaces& ifs = SystemInterfaces());

}  // namespace dravel::advertise
