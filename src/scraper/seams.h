// What a scraper needs from its collaborators: the tenant's label limits,
// label mode and cost-attribution labels, the telemeter, and the per-check
// counters. The tenant manager, the telemeter and the updater implement
// them; tests use stubs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "metrics/vec.h"
#include "pb/watchmere/checks.pb.h"

namespace scraper {

using GlobalID = int64_t;

class LabelsLimiter {
 public:
  virtual ~LabelsLimiter() = default;
  virtual base::Result<int64_t> MetricLabels(const base::ContextPtr& ctx, GlobalID tenant) = 0;
  virtual base::Result<int64_t> LogLabels(const base::ContextPtr& ctx, GlobalID tenant) = 0;
};

// The mode to use comes back also with an error (LABEL_MODE_UNPREFIXED then).
struct LabelModeResult {
  watchmere::LabelMode mode = watchmere::LABEL_MODE_UNPREFIXED;
  base::Error err;
};

class TenantLabelMode {
 public:
  virtual ~TenantLabelMode() = default;
  virtual LabelModeResult ForTenant(const base::ContextPtr& ctx, GlobalID tenant) = 0;
};

class TenantCals {
 public:
  virtual ~TenantCals() = default;
  // The names of the tenant's cost-attribution labels.
  virtual base::Result<std::vector<std::string>> CostAttributionLabels(const base::ContextPtr& ctx,
                                                                       GlobalID tenant) = 0;
};

// One run of a check, as the telemeter counts it.
struct Execution {
  int64_t local_tenant_id = 0;
  int32_t region_id = 0;
  watchmere::CheckClass check_class = watchmere::CheckClass(0);
  std::chrono::nanoseconds duration{0};
  std::vector<watchmere::CostAttributionLabel> cost_attribution_labels;
};

class Telemeter {
 public:
  virtual ~Telemeter() = default;
  // Safe for concurrent calls from every scraper.
  virtual void AddExecution(const Execution& e) = 0;
};

// Per-check counters.
class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual void AddScrape() = 0;
  virtual void AddCheckError() = 0;
  virtual void AddCollectorError() = 0;
};

class Incrementer {
 public:
  virtual ~Incrementer() = default;
  virtual void Inc() = 0;
};

class IncrementerVec {
 public:
  virtual ~IncrementerVec() = default;
  virtual std::shared_ptr<Incrementer> WithLabelValues(const std::vector<std::string>& values) = 0;
};

// AddScrape increments scrape_counter; the errors go to error_counter with
// the source "check" or "collector" as its one label value.
std::shared_ptr<Metrics> NewMetrics(std::shared_ptr<Incrementer> scrape_counter,
                                    std::shared_ptr<IncrementerVec> error_counter);

// A counter as an Incrementer.
std::shared_ptr<Incrementer> NewIncrementerFromCounter(std::shared_ptr<metrics::Counter> counter);
// A labelled counter vector as an IncrementerVec.
std::shared_ptr<IncrementerVec> NewIncrementerFromCounterVec(std::shared_ptr<metrics::CounterVec> vec);

// Counts nothing.
std::shared_ptr<Metrics> NoopMetrics();

}  // namespace scraper
