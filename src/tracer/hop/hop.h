// Per-TTL statistics of one traceroute run.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"

namespace tracer::hop {

struct HopStatistic {
  int ttl = 0;
  int sent = 0;
  int lost = 0;                   // probes without a matching answer, whatever the reason
  base::Duration sum_elapsed{0};  // round trips of the answered probes
  // Each answering address once, in the order first seen; a single empty
  // entry for a TTL that never answered.
  std::vector<std::string> targets;

  // Counts one probe that got an answer from addr (empty: none).
  void Register(const std::string& addr, bool success, base::Duration elapsed);

  // Mean round trip of the answered probes in milliseconds; 0 when none was.
  double Avg() const;
  // Lost / sent as a percentage.
  double Loss() const;
  // targets[index], or with ptr_lookup the first name a reverse lookup gives
  // for it (remembered for the run); an address without a name stays as it is.
  std::string LookupAddr(bool ptr_lookup, size_t index);

 private:
  std::map<std::string, std::string> dns_cache_;
};

// The first name the system resolver gives for an address; empty when the
// lookup fails or finds none.
std::string ReverseLookup(const std::string& addr);

}  // namespace tracer::hop
