// Standard collectors of the agent's own registry: the process (from
// /proc/self), the build information and the runtime (threads).
#pragma once

#include <string>

#include "metrics/collector.h"

namespace metrics {

// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes, process_start_time_seconds; with a
// namespace prefix when ns is not empty. A value that cannot be read is left
// out of that gather.
CollectorPtr NewProcessCollector(const std::string& ns = "");

// build_info{path, version, revision} 1: "Build information about the main program."
CollectorPtr NewBuildInfoCollector(const std::string& path, const std::string& version, const std::string& revision);

// process_threads: "Number of OS threads in the process."
CollectorPtr NewRuntimeCollector();

}  // namespace metrics
