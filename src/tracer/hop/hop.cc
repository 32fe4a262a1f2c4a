/*
 * Gathers the probes of one TTL into counters and a list of answering addresses, from which
 * averages, loss and display names are computed on demand. Register feeds all of them, while
 * LookupAddr adds a cache in front of ReverseLookup.
 */
#include "tracer/hop/hop.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "tracer/icmp/icmp.h"

namespace tracer::hop {

void HopStatistic::Register(const std::string& addr, bool success, base::Duration elapsed) {
  ++sent;
  if (std::find(targets.begin(), targets.end(), addr) == targets.end()) {
    if (addr.empty()) {
      if (targets.empty()) targets.emplace_back();
    } else {
      // The first real address drives out the empty placeholder, so the two never stand together.
      std::erase(targets, std::string());
      targets.push_back(addr);
    }
  }
  if (success) {
    sum_elapsed += elapsed;
  } else {
    ++lost;
  }
}

double HopStatistic::Avg() const {
  int answered = sent - lost;
  if (answered <= 0) return 0;
  return std::chrono::duration<double>(sum_elapsed).count() * 1000 / answered;
}

// The cast avoids integer division: 3 lost of 6 gives 50, not 0.
double HopStatistic::Loss() const { return static_cast<double>(lost) / sent * 100; }

std::string HopStatistic::LookupAddr(bool ptr_lookup, size_t index) {
  const std::string& addr = targets.at(index);
  if (addr.empty() || !ptr_lookup) return addr;
  auto it = dns_cache_.find(addr);
  if (it != dns_cache_.end()) return it->second;
  std::string name = ReverseLookup(addr);
  if (name.empty()) name = addr;
  // A nameless address is cached as itself, so its failed lookup is not repeated.
  dns_cache_[addr] = name;
  return name;
}

std::string ReverseLookup(const std::string& addr) {
  auto ip = icmp::ParseIP(addr);
  if (!ip) return {};
  sockaddr_storage sa;
  socklen_t len = icmp::ToSockaddr(*ip, &sa);
  char host[NI_MAXHOST] = {0};
  // NI_NAMEREQD turns a missing name into a failure rather than numeric text.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, host, sizeof(host), nullptr, 0, NI_NAMEREQD) != 0) return {};
  return host;
}

}  // namespace tracer::hop
