// The seam between the agent core and every kind of check.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "metrics/registry.h"
#include "prober/logger/logger.h"

namespace prober {

class Prober {
 public:
  virtual ~Prober() = default;

  // The prober's kind: "dns", "http", "ping", "tcp", "traceroute", "grpc",
  // "scripted", "multihttp" or "browser".
  virtual std::string Name() const = 0;

  // One run under ctx's deadline. Registers this run's metrics in registry
  // (never probe_success, probe_duration_seconds or wm_check_info, which the
  // caller registers) and writes the run's records to logger, one call at a
  // time, all finished before returning. Returns the success flag and the
  // duration in seconds; 0 asks the caller to use the time it measured.
  virtual std::pair<bool, double> Probe(const base::ContextPtr& ctx, const std::string& target,
                                        metrics::Registerer& registry, logger::Logger& logger,
                                        const std::string& execution_id) = 0;
};

}  // namespace prober
