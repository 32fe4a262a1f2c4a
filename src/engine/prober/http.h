// One HTTP check run from a finished module record.
#pragma once

#include <string>

#include "base/context.h"
#include "engine/config/config.h"
#include "engine/prober/metric_set.h"
#include "prober/logger/logger.h"

namespace engine::prober {

// Resolves, requests (following redirects), validates and records gauges in
// metrics and records on log. Never fails otherwise: false means the check
// failed and log says why.
bool ProbeHTTPInto(const base::ContextPtr& ctx, const std::string& target, MetricSet& metrics,
                   const ::prober::logger::StructuredLogger& log, const config::Module& module);

}  // namespace engine::prober
