/*
 * Builds the publisher collectors once, registers them, and passes them around as a struct of
 * shared pointers. Labels are narrowed in steps: WithTenant fixes regionID and tenantID, WithType
 * fixes type, and shorthands such as Push or Error then supply only what is left, which is
 * nothing, a status or a reason. Each step returns a new struct and leaves its source as it was,
 * so one Metrics can serve many tenants.
 */
#include "pusher/metrics.h"

#include <string>

#include "model/check.h"
#include "pusher/pusher.h"

namespace pusher {
namespace {

std::shared_ptr<metrics::CounterVec> Counter(const char* name, const char* help,
                                             const std::vector<std::string>& labels) {
  return metrics::NewCounterVec({.namespace_ = "wm_agent", .subsystem = "publisher", .name = name, .help = help},
                                labels);
}

// A null vector stays null, so a Metrics without collectors can still be curried.
std::shared_ptr<metrics::CounterVec> Curry(const std::shared_ptr<metrics::CounterVec>& v, const metrics::Labels& l) {
  return v ? v->MustCurryWith(l) : nullptr;
}

// The values fill the labels not yet fixed. The shorthands pass one or none, so they need both
// WithTenant and WithType applied first.
void Add(const std::shared_ptr<metrics::CounterVec>& v, std::vector<std::string> values, double n) {
  if (v) v->WithLabelValues(values)->Add(n);
}

}  // namespace

// For example, -12003 gives local 12 and region 3.
TenantIDs SplitTenantID(GlobalID id) {
  model::LocalAndRegion r = model::GetLocalAndRegionIDs(id);
  return {r.local, static_cast<int>(r.region)};
}

const std::vector<std::string>& LabelsWithTenantType() {
  // Built on first use and kept until the program ends, so callers may hold the reference.
  static const std::vector<std::string> kL = {"regionID", "tenantID", "type"};
  return kL;
}
const std::vector<std::string>& LabelsWithTenantTypeStatus() {
  static const std::vector<std::string> kL = {"regionID", "tenantID", "type", "status"};
  return kL;
}
const std::vector<std::string>& LabelsWithTenantTypeReason() {
  static const std::vector<std::string> kL = {"regionID", "tenantID", "type", "reason"};
  return kL;
}

Metrics NewMetrics(metrics::Registerer& registerer) {
  Metrics m;
  m.push_counter = Counter("push_total", "Total number of push events by type.", LabelsWithTenantType());
  m.error_counter =
      Counter("push_errors_total", "Total number of push errors by type and status.", LabelsWithTenantTypeStatus());
  m.bytes_out = Counter("push_bytes", "Total number of bytes pushed by type.", LabelsWithTenantType());
  m.failed_counter =
      Counter("push_failed_total", "Total number of push failures by type.", LabelsWithTenantTypeReason());
  m.retries_counter = Counter("retries_total", "Total number of retries performed by type.", LabelsWithTenantType());
  m.dropped_counter = Counter("drop_total", "Total number of results dropped by type.", LabelsWithTenantType());
  m.response_counter = Counter("responses_total", "Total number of responses received by type and status code.",
                               LabelsWithTenantTypeStatus());
  m.installed_handlers = metrics::NewGauge({.namespace_ = "wm_agent",
                                            .subsystem = "publisher",
                                            .name = "handlers_total",
                                            .help = "Total number of installed publisher handlers."});
  // The registerer and the returned struct refer to the same collectors, so later increments show
  // up when the registry is gathered.
  registerer.MustRegister(m.push_counter, m.error_counter, m.failed_counter, m.bytes_out, m.retries_counter,
                          m.dropped_counter, m.response_counter, m.installed_handlers);
  return m;
}

namespace {

// A copy of m with every counter vector curried with l (the gauge is shared).
Metrics CurryAll(const Metrics& m, const metrics::Labels& l) {
  Metrics out = m;
  // The pointers lead into the copy, so replacing a vector here leaves m alone. A counter vector
  // missing from this list would keep its full label set, and its shorthand would then pass too
  // few values.
  for (auto* v : {&out.push_counter, &out.error_counter, &out.bytes_out, &out.failed_counter, &out.retries_counter,
                  &out.dropped_counter, &out.response_counter}) {
    *v = Curry(*v, l);
  }
  return out;
}

}  // namespace

Metrics Metrics::WithTenant(int64_t local_id, int region_id) const {
  // Local 12 in region 3 becomes tenantID "12" and regionID "3".
  return CurryAll(*this, {{"regionID", std::to_string(region_id)}, {"tenantID", std::to_string(local_id)}});
}

Metrics Metrics::WithType(const std::string& type) const { return CurryAll(*this, {{"type", type}}); }

void Metrics::Push(double n) const { Add(push_counter, {}, n); }
void Metrics::Bytes(double n) const { Add(bytes_out, {}, n); }
void Metrics::Retries(double n) const { Add(retries_counter, {}, n); }
void Metrics::Dropped(double n) const { Add(dropped_counter, {}, n); }
void Metrics::Error(const std::string& status, double n) const { Add(error_counter, {status}, n); }
void Metrics::Response(const std::string& status, double n) const { Add(response_counter, {status}, n); }
void Metrics::Failed(const std::string& reason, double n) const { Add(failed_counter, {reason}, n); }
// Set replaces the value, and curried copies share the gauge, so the last caller wins whichever
// copy it uses.
void Metrics::SetHandlers(double n) const {
  if (installed_handlers) installed_handlers->Set(n);
}

}  // namespace pusher
