// The reserved request header that identifies a scheduled check to the
// HTTP server it probes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/check.h"

namespace prober {

// Canonical header name -> values, the form of request headers.
using ReservedHeaders = std::map<std::string, std::vector<std::string>>;

inline constexpr char kReservedHeaderName[] = "X-Wm-Id";

// Empty for probe 0 (ad-hoc runs); otherwise X-Wm-Id: "<check global id>-<probe id>".
ReservedHeaders GetReservedHeaders(int64_t probe_id, const model::Check& check);

}  // namespace prober
