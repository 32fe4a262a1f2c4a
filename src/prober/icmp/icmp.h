// The ICMP prober: ping checks through the ping library, with resolution
// retries and the once-per-process choice between raw and datagram sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/prober/metric_set.h"
#include "engine/prober/utils.h"
#include "metrics/registry.h"
#include "model/check.h"
#include "pb/watchmere/checks.pb.h"
#include "probelog/logger.h"
#include "prober/prober.h"
#include "prober/registry.h"

namespace prober::icmp {

// "unsupported check": the check has no ping settings.
using ::prober::ErrUnsupportedCheck;

struct ICMPProbe {
  std::string ip_protocol;  // "ip4", "ip6" or "" (treated as "ip6")
  bool ip_protocol_fallback = false;
  std::string source_ip_address;  // empty: the system's choice
  int64_t payload_size = 0;       // 0: the library's 24 bytes
  bool dont_fragment = false;
};

struct Module {
  std::string prober;
  // The echo run's own time limit; a run never waits past its context's
  // deadline for it.
  std::chrono::nanoseconds timeout{0};
  int64_t packet_count = 0;
  // Requests sent and replies received that a successful run needs.
  int64_t req_success_count = 0;
  // Further resolution attempts after a retryable failure.
  int64_t max_resolve_retries = 0;
  ICMPProbe icmp;
  bool privileged = false;  // raw sockets; datagram sockets otherwise
};

// Packet count 0 means three requests of which one must be answered; any
// other count N, N requests all answered.
Module SettingsToModule(const watchmere::PingSettings& settings);

class Prober : public ::prober::Prober {
 public:
  explicit Prober(Module config) : config_(std::move(config)) {}
  std::string Name() const override { return "ping"; }
  ProbeResult Probe(const base::ContextPtr& ctx, const std::string& target, metrics::Registerer& registry,
                    probelog::Logger& logger, const std::string& execution_id) override;
  const Module& Config() const { return config_; }

 private:
  Module config_;
};

// The first call in the process runs the privilege self-test (up to a
// second).
base::Result<std::unique_ptr<Prober>> NewProber(const model::Check& check);
base::Result<NewProberResult> NewFromArgs(const NewProberArgs& args);

// Whether raw sockets are needed: decided once per process by
// PrivilegeSelfTest, later calls reuse the answer.
bool IsPrivilegedRequired();
// One datagram-socket echo to 127.0.0.1 from the calling thread; true when it
// failed, so raw sockets are needed.
bool PrivilegeSelfTest();

// One run: the gauges go to registry, the records to logger. The duration is
// set when the echo run completed: resolve + set-up + average round trip.
ProbeResult ProbeICMP(const base::ContextPtr& ctx, const std::string& target, const Module& module,
                      metrics::Registerer& registry, probelog::Logger& logger);

using LookupFn = std::function<base::Result<std::vector<engine::prober::IPAddr>>(
    const base::ContextPtr& ctx, const std::string& host, const std::string& family)>;

struct Resolution {
  base::Error err;  // "unable to find ip" when no attempt gave an address
  engine::prober::IPAddr ip;
  double lookup_seconds = 0;  // across all attempts
};

// Registers probe_ip_protocol, probe_dns_lookup_time_seconds and
// probe_ip_addr_hash in metrics and resolves target, trying again up to
// retries times after a retryable failure.
Resolution ChooseProtocol(const base::ContextPtr& ctx, const std::string& ip_protocol, bool fallback,
                          const std::string& target, int64_t retries, engine::prober::MetricSet& metrics,
                          probelog::Logger& logger, const LookupFn& lookup = engine::prober::LookupIP);

// Lookup time-outs and temporary resolver failures.
bool IsRetryableError(const base::Error& err);

}  // namespace prober::icmp
