/*
 * Joins the check's global id and the probe id into one header value.
 */
#include "prober/reserved_headers.h"

namespace prober {

ReservedHeaders GetReservedHeaders(int64_t probe_id, const model::Check& check) {
  if (probe_id == 0) return {};
  return {{kReservedHeaderName, {std::to_string(check.GlobalID()) + "-" + std::to_string(probe_id)}}};
}

}  // namespace prober
