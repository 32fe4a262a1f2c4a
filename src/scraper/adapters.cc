/*
 * Each class here implements one scraper interface by forwarding to a component it co-owns through
 * a shared_ptr, so the component lives at least as long as its adapter. The classes are local to
 * this file, and callers get them through the factories at the end, typed as the interface. Limits
 * and cost attribution results pass through as they come, errors included, while label modes and
 * execution records are converted on the way.
 */
#include "scraper/adapters.h"

namespace scraper {
namespace {

class LimitsAdapter : public LabelsLimiter {
 public:
  explicit LimitsAdapter(std::shared_ptr<limits::TenantLimits> l) : l_(std::move(l)) {}
  base::Result<int64_t> MetricLabels(const base::ContextPtr& ctx, GlobalID tenant) override {
    return l_->MetricLabels(ctx, tenant);
  }
  base::Result<int64_t> LogLabels(const base::ContextPtr& ctx, GlobalID tenant) override {
    return l_->LogLabels(ctx, tenant);
  }

 private:
  std::shared_ptr<limits::TenantLimits> l_;
};

class LabelModeAdapter : public TenantLabelMode {
 public:
  explicit LabelModeAdapter(std::shared_ptr<labelmode::LabelMode> m) : m_(std::move(m)) {}
  LabelModeResult ForTenant(const base::ContextPtr& ctx, GlobalID tenant) override {
    auto mode = m_->ForTenant(ctx, tenant);
    // A failed lookup still yields a mode, kModeOnError, next to the error, so a caller can go on
    // labelling and report the failure separately.
    if (!mode.Ok()) return {labelmode::kModeOnError, mode.Error()};
    return {*mode, {}};
  }

 private:
  std::shared_ptr<labelmode::LabelMode> m_;
};

class CalsAdapter : public TenantCals {
 public:
  explicit CalsAdapter(std::shared_ptr<cals::CostAttributionLabels> c) : c_(std::move(c)) {}
  base::Result<std::vector<std::string>> CostAttributionLabels(const base::ContextPtr& ctx, GlobalID tenant) override {
    return c_->Get(ctx, tenant);
  }

 private:
  std::shared_ptr<cals::CostAttributionLabels> c_;
};

class TelemeterAdapter : public Telemeter {
 public:
  explicit TelemeterAdapter(std::shared_ptr<telemetry::Telemeter> t) : t_(std::move(t)) {}
  void AddExecution(const Execution& e) override {
    // The fields are passed by position, so their order here must stay in step with
    // telemetry::Execution.
    t_->AddExecution(
        telemetry::Execution{e.local_tenant_id, e.region_id, e.check_class, e.duration, e.cost_attribution_labels});
  }

 private:
  std::shared_ptr<telemetry::Telemeter> t_;
};

}  // namespace

std::shared_ptr<LabelsLimiter> LabelsLimiterFrom(std::shared_ptr<limits::TenantLimits> limits) {
  return std::make_shared<LimitsAdapter>(std::move(limits));
}
std::shared_ptr<TenantLabelMode> TenantLabelModeFrom(std::shared_ptr<labelmode::LabelMode> mode) {
  return std::make_shared<LabelModeAdapter>(std::move(mode));
}
std::shared_ptr<TenantCals> TenantCalsFrom(std::shared_ptr<cals::CostAttributionLabels> cals) {
  return std::make_shared<CalsAdapter>(std::move(cals));
}
std::shared_ptr<Telemeter> TelemeterFrom(std::shared_ptr<telemetry::Telemeter> telemeter) {
  return std::make_shared<TelemeterAdapter>(std::move(telemeter));
}

}  // namespace scraper
