// One DNS probe as a module record describes it: resolve the server, query
// it over UDP or TCP (retrying after time-outs within the module's budget),
// judge the reply's code and sections, and report gauges in the run's
// registry and records through the probe log writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/prober/metric_set.h"
#include "engine/prober/utils.h"
#include "metrics/registry.h"
#include "probelog/logger.h"
#include "prober/dns/engine/config.h"
#include "prober/dns/engine/ldns_include.h"

namespace prober::dns::engine {

using IPAddr = ::engine::prober::IPAddr;
using MetricSet = ::engine::prober::MetricSet;
using LogWriter = ::probelog::Logger;

// Runs one probe against target (host[:port]; port 53 when it has none).
// Empty when a reply arrived and passed every check; otherwise the reason
// ("Invalid rcode", "Too many retries.", ...), possibly joined after its
// cause. Never throws; the records say what happened.
base::Error ProbeDNSWithError(const base::ContextPtr& ctx, const std::string& target, const Module& module,
                              metrics::Registerer& registry, LogWriter& logger);

// Whether rcode is among the accepted names (NOERROR alone when there are
// none). Every name must be known, whatever the code.
bool ValidRcode(uint16_t rcode, const std::vector<std::string>& valid_rcodes, LogWriter& logger);

// Whether the records of one section (may be null) pass the validator.
bool ValidRRs(const ldns_rr_list* rrs, const DNSRRValidator& validator, LogWriter& logger);

// Resolves host preferring ip_protocol's family, registering
// probe_ip_protocol, probe_dns_lookup_time_seconds and probe_ip_addr_hash in
// metrics. *lookup_seconds is set on every way out.
base::Error ChooseProtocol(const base::ContextPtr& ctx, const std::string& ip_protocol, bool fallback,
                           const std::string& host, MetricSet& metrics, LogWriter& logger, IPAddr* out,
                           double* lookup_seconds);

// "ip4" -> 4, "ip6" -> 6, anything else 0.
int ProtocolToGauge(std::string_view protocol);

}  // namespace prober::dns::engine
