// The agent's soft memory budget: a fraction of the control group's memory
// limit (cgroup v1 or v2), or of the system's memory when no group limit is
// known. Paths are read below an injectable root so fixture trees can stand
// in for /proc and /sys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace wmagent {

// The memory limit of the process's control group, in bytes. Empty when the
// group sets none (v2 "max", v1's "unlimited" sentinel) or it cannot be read.
std::optional<uint64_t> CgroupMemoryLimit(const std::string& root = "/");

// MemTotal of <root>/proc/meminfo in bytes; empty when it cannot be read.
std::optional<uint64_t> SystemMemory(const std::string& root = "/");

// ratio times the group limit or else the system memory. A ratio outside
// (0, 1] fails with an error saying the soft memory limit was not set; when
// neither amount is known the result is empty and no budget applies.
base::Result<std::optional<uint64_t>> MemoryBudget(double ratio, const std::string& root = "/");

// The process-wide budget once start-up has set it (0: none).
void SetSoftMemoryLimit(uint64_t bytes);
uint64_t SoftMemoryLimit();

}  // namespace wmagent
