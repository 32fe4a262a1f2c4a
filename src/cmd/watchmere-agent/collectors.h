// The standard collectors of the agent's own registry: build information
// and the process's resource use.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "metrics/registry.h"

namespace wmagent {

// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes and process_start_time_seconds, read from
// <proc_root>/self at every gather.
metrics::CollectorPtr NewProcessCollector(std::string proc_root = "/proc");

// The build-information family with the program's path, version and checksum.
metrics::CollectorPtr NewBuildInfoCollector();

// Registers both; the registry's error unchanged.
base::Error registerMetrics(metrics::Registerer& registerer);

}  // namespace wmagent
