// One HTTP check run from a finished module record.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "engine/config/config.h"
#include "engine/prober/metric_set.h"
#include "probelog/logger.h"

namespace engine::prober {

// Resolves, requests (following redirects), validates and records gauges in
// metrics and records on log. Never fails otherwise: false means the check
// failed and log says why.
bool ProbeHTTPInto(const base::ContextPtr& ctx, const std::string& target, MetricSet& metrics,
                   const ::probelog::StructuredLogger& log, const config::Module& module);

// A cache for one check's module (config::HTTPProbe::Cache): the target is
// parsed and the first hop derived on the check's first run only.
std::shared_ptr<config::TargetCache> NewTargetCache();

}  // namespace engine::prober

namespace metrics {
class Registerer;
}

namespace engine::prober {

// ProbeHTTPInto, with the run's gauges registered in registry.
bool ProbeHTTP(const base::ContextPtr& ctx, const std::string& target, metrics::Registerer& registry,
               const ::probelog::StructuredLogger& log, const config::Module& module);

// Registers every family of metrics in registry (a failure aborts).
void RegisterMetricSet(const MetricSet& metrics, metrics::Registerer& registry);
void RegisterMetricSet(MetricSet&& metrics, metrics::Registerer& registry);

}  // namespace engine::prober
