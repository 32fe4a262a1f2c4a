// Target resolution with a preferred IP family, shared by the HTTP, TCP and
// gRPC probes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/prober/metric_set.h"
#include "probelog/logger.h"

namespace engine::prober {

struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // IPv4 in its mapped form
  std::string zone;
  bool Is4() const;  // IPv4 or IPv4-mapped IPv6
  std::string String() const;
};

// System resolver lookup bound to ctx. family is "ip4", "ip6" or "" (both).
base::Result<std::vector<IPAddr>> LookupIP(const base::ContextPtr& ctx, const std::string& host,
                                           const std::string& family);

// 32-bit FNV-1a over the 4-byte form when there is one, else the 16 bytes.
double ipHash(const IPAddr& ip);

struct Resolved {
  IPAddr ip;
  double lookup_seconds = 0;
};

struct ResolveFailure {
  base::Error err;
  double lookup_seconds = 0;
};

// Registers probe_ip_protocol, probe_dns_lookup_time_seconds and
// probe_ip_addr_hash in metrics and resolves host. lookup_seconds is set on
// every way out.
base::Error chooseProtocol(const base::ContextPtr& ctx, const std::string& ip_protocol, bool fallback,
                           const std::string& target, MetricSet& metrics, const ::probelog::StructuredLogger& log,
                           IPAddr* out, double* lookup_seconds);

}  // namespace engine::prober
