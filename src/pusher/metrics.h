// The publishers' counters in the agent's registry, with currying so each
// tenant pusher and queue fixes its own tenant and type labels once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metrics/registry.h"
#include "metrics/vec.h"

namespace pusher {

// Label lists of the counter vectors.
const std::vector<std::string>& LabelsWithTenantType();        // regionID, tenantID, type
const std::vector<std::string>& LabelsWithTenantTypeStatus();  // ... status
const std::vector<std::string>& LabelsWithTenantTypeReason();  // ... reason

struct Metrics {
  std::shared_ptr<metrics::CounterVec> push_counter;      // wm_agent_publisher_push_total
  std::shared_ptr<metrics::CounterVec> error_counter;     // wm_agent_publisher_push_errors_total (+status)
  std::shared_ptr<metrics::CounterVec> bytes_out;         // wm_agent_publisher_push_bytes
  std::shared_ptr<metrics::CounterVec> failed_counter;    // wm_agent_publisher_push_failed_total (+reason)
  std::shared_ptr<metrics::CounterVec> retries_counter;   // wm_agent_publisher_retries_total
  std::shared_ptr<metrics::CounterVec> dropped_counter;   // wm_agent_publisher_drop_total
  std::shared_ptr<metrics::CounterVec> response_counter;  // wm_agent_publisher_responses_total (+status)
  std::shared_ptr<metrics::Gauge> installed_handlers;     // wm_agent_publisher_handlers_total

  // A copy with regionID and tenantID fixed (the gauge is shared).
  Metrics WithTenant(int64_t local_id, int region_id) const;
  // A copy with type fixed.
  Metrics WithType(const std::string& type) const;

  // Shorthands for vectors whose tenant and type are fixed; no-ops on a
  // Metrics without collectors.
  void Push(double n) const;
  void Bytes(double n) const;
  void Retries(double n) const;
  void Dropped(double n) const;
  void Error(const std::string& status, double n) const;
  void Response(const std::string& status, double n) const;
  void Failed(const std::string& reason, double n) const;
  void SetHandlers(double n) const;
};

// Creates the eight collectors and registers them; a registration failure
// aborts.
Metrics NewMetrics(metrics::Registerer& registerer);

}  // namespace pusher
