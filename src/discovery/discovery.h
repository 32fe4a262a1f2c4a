// Address discovery: turns configured peer entries into "host:port"
// addresses, resolving names anew at every call. An entry is a host name,
// an IP address or a name prefixed "dns+" (A/AAAA lookup), "dnssrv+" (SRV
// lookup, targets resolved) or "dnssrvnoa+" (SRV lookup, target names
// kept), optionally followed by ":port".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"

namespace discovery {

struct SRV {
  std::string target;  // as the resolver gives it, usually with a trailing "."
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
};

// The lookups discovery needs. Lookups carry no time limit of their own.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // A and AAAA records of host, as address texts.
  virtual base::Result<std::vector<std::string>> LookupHost(const std::string& host) = 0;
  // SRV records of the full name (nothing added), in the resolver's order.
  virtual base::Result<std::vector<SRV>> LookupSRV(const std::string& name) = 0;
};

// getaddrinfo for hosts, res_nsearch for SRV records (ordered by priority,
// answer order kept within one priority). Errors read "lookup NAME: why".
std::shared_ptr<Resolver> SystemResolver();

// Resolves every entry; duplicates are dropped, first occurrence kept.
// Entries that give no address are logged at warn; the call fails (with
// every entry's error joined) only when no address at all was found.
// Keeps no state: safe to call from several threads at once.
using DiscoverFn = std::function<base::Result<std::vector<std::string>>()>;

// Checks the entries' ports (1..65535; "discovery: invalid port in address
// %q" otherwise) and resolves nothing. Entries without a port get
// default_port.
base::Result<DiscoverFn> NewDiscoverer(std::vector<std::string> entries, int default_port, base::Logger logger,
                                       std::shared_ptr<Resolver> resolver = SystemResolver());

namespace internal {
// Reads the SRV records of a DNS answer message.
base::Result<std::vector<SRV>> ParseSRVAnswer(const unsigned char* msg, int len);
}  // namespace internal

}  // namespace discovery
