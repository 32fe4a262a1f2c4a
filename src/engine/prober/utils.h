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

// A failed lookup, with what the resolver said about it: a time-out (the
// context's deadline), a temporary failure (EAI_AGAIN) or a name that does
// not exist. The context's error stays reachable when it ended the lookup.
class DNSError : public base::ErrorNode {
 public:
  DNSError(std::string text, bool is_timeout, bool is_temporary, base::Error cause = {})
      : text_(std::move(text)), cause_(std::move(cause)), is_timeout_(is_timeout), is_temporary_(is_temporary) {}
  std::string Text() const override { return text_; }
  const base::Error* Unwrap() const override { return cause_ ? &cause_ : nullptr; }
  bool IsTimeout() const { return is_timeout_; }
  bool IsTemporary() const { return is_temporary_; }

 private:
  std::string text_;
  base::Error cause_;
  bool is_timeout_;
  bool is_temporary_;
};

// An IPv4 or IPv6 address literal (IPv6 with an optional %zone); false when
// text is none.
bool ParseIP(const std::string& text, IPAddr* out);

// System resolver lookup bound to ctx; failures are DNSErrors. family is "ip4", "ip6" or "" (both).
base::Result<std::vector<IPAddr>> LookupIP(const base::ContextPtr& ctx, const std::string& host,
                                           const std::string& family);

// 32-bit FNV-1a over the 4-byte form when there is one, else the 16 bytes.
double IpHash(const IPAddr& ip);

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
base::Error ChooseProtocol(const base::ContextPtr& ctx, const std::string& ip_protocol, bool fallback,
                           const std::string& target, MetricSet& metrics, const ::probelog::StructuredLogger& log,
                           IPAddr* out, double* lookup_seconds);

}  // namespace engine::prober
