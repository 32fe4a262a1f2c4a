#include "pusher/metrics.h"

#include <string>

#include "model/check.h"
#include "pusher/pusher.h"

namespace pusher {
namespace {

std::shared_ptr<metrics::CounterVec> Counter(const char* name, const char* help, const std::vector<std::string>& labels) {
  return metrics::NewCounterVec({.Namespace = "wm_agent", .Subsystem = "publisher", .Name = name, .Help = help}, labels);
}

std::shared_ptr<metrics::CounterVec> Curry(const std::shared_ptr<metrics::CounterVec>& v, const metrics::Labels& l) {
  return v ? v->MustCurryWith(l) : nullptr;
}

void Add(const std::shared_ptr<metrics::CounterVec>& v, std::vector<std::string> values, double n) {
  if (v) v->WithLabelValues(values)->Add(n);
}

}  // namespace

TenantIDs SplitTenantID(GlobalID id) {
  model::LocalAndRegion r = model::GetLocalAndRegionIDs(id);
  return {r.local, static_cast<int>(r.region)};
}

const std::vector<std::string>& LabelsWithTenantType() {
  static const std::vector<std::string> l = {"regionID", "tenantID", "type"};
  return l;
}
const std::vector<std::string>& LabelsWithTenantTypeStatus() {
  static const std::vector<std::string> l = {"regionID", "tenantID", "type", "status"};
  return l;
}
const std::vector<std::string>& LabelsWithTenantTypeReason() {
  static const std::vector<std::string> l = {"regionID", "tenantID", "type", "reason"};
  return l;
}

Metrics NewMetrics(metrics::Registerer& registerer) {
  Metrics m;
  m.PushCounter = Counter("push_total", "Total number of push events by type.", LabelsWithTenantType());
  m.ErrorCounter =
      Counter("push_errors_total", "Total number of push errors by type and status.", LabelsWithTenantTypeStatus());
  m.BytesOut = Counter("push_bytes", "Total number of bytes pushed by type.", LabelsWithTenantType());
  m.FailedCounter = Counter("push_failed_total", "Total number of push failures by type.", LabelsWithTenantTypeReason());
  m.RetriesCounter = Counter("retries_total", "Total number of retries performed by type.", LabelsWithTenantType());
  m.DroppedCounter = Counter("drop_total", "Total number of results dropped by type.", LabelsWithTenantType());
  m.ResponseCounter = Counter("responses_total", "Total number of responses received by type and status code.",
                              LabelsWithTenantTypeStatus());
  m.InstalledHandlers = metrics::NewGauge(
      {.Namespace = "wm_agent", .Subsystem = "publisher", .Name = "handlers_total",
       .Help = "Total number of installed publisher handlers."});
  registerer.MustRegister(m.PushCounter, m.ErrorCounter, m.FailedCounter, m.BytesOut, m.RetriesCounter,
                          m.DroppedCounter, m.ResponseCounter, m.InstalledHandlers);
  return m;
}

namespace {

// A copy of m with every counter vector curried with l (the gauge is shared).
Metrics CurryAll(const Metrics& m, const metrics::Labels& l) {
  Metrics out = m;
  for (auto* v : {&out.PushCounter, &out.ErrorCounter, &out.BytesOut, &out.FailedCounter, &out.RetriesCounter,
                  &out.DroppedCounter, &out.ResponseCounter}) {
    *v = Curry(*v, l);
  }
  return out;
}

}  // namespace

Metrics Metrics::WithTenant(int64_t local_id, int region_id) const {
  return CurryAll(*this, {{"regionID", std::to_string(region_id)}, {"tenantID", std::to_string(local_id)}});
}

Metrics Metrics::WithType(const std::string& type) const { return CurryAll(*this, {{"type", type}}); }

void Metrics::Push(double n) const { Add(PushCounter, {}, n); }
void Metrics::Bytes(double n) const { Add(BytesOut, {}, n); }
void Metrics::Retries(double n) const { Add(RetriesCounter, {}, n); }
void Metrics::Dropped(double n) const { Add(DroppedCounter, {}, n); }
void Metrics::Error(const std::string& status, double n) const { Add(ErrorCounter, {status}, n); }
void Metrics::Response(const std::string& status, double n) const { Add(ResponseCounter, {status}, n); }
void Metrics::Failed(const std::string& reason, double n) const { Add(FailedCounter, {reason}, n); }
void Metrics::SetHandlers(double n) const {
  if (InstalledHandlers) InstalledHandlers->Set(n);
}

}  // namespace pusher
