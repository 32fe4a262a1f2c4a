// The seam between the agent core and every kind of check.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "metrics/registry.h"
#include "probelog/logger.h"

namespace prober {

// What one run reports.
// Every member has a default, so initializers name only what they set.
struct ProbeResult {
  bool success = false;
  // Set by probers that measure their own duration (seconds); absent, the
  // caller uses the time it measured around Probe.
  std::optional<double> duration_seconds{};
};

class Prober {
 public:
  virtual ~Prober() = default;

  // The prober's kind: "dns", "http", "ping", "tcp", "traceroute", "grpc",
  // "scripted", "multihttp" or "browser".
  virtual std::string Name() const = 0;

  // One run under ctx's deadline. Registers this run's metrics in registry
  // (never probe_success, probe_duration_seconds or wm_check_info, which the
  // caller registers) and writes the run's records to logger, one call at a
  // time, all finished before returning.
  virtual ProbeResult Probe(const base::ContextPtr& ctx, const std::string& target, metrics::Registerer& registry,
                            probelog::Logger& logger, const std::string& execution_id) = 0;
};

}  // namespace prober
