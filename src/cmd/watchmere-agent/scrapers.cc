#include "cmd/watchmere-agent/scrapers.h"

namespace wmagent {
namespace {

class LimiterAdapter : public scraper::LabelsLimiter {
 public:
  explicit LimiterAdapter(std::shared_ptr<limits::TenantLimits> l) : l_(std::move(l)) {}
  base::Result<int64_t> MetricLabels(const base::ContextPtr& ctx, scraper::GlobalID tenant) override {
    return l_->MetricLabels(ctx, tenant);
  }
  base::Result<int64_t> LogLabels(const base::ContextPtr& ctx, scraper::GlobalID tenant) override {
    return l_->LogLabels(ctx, tenant);
  }

 private:
  std::shared_ptr<limits::TenantLimits> l_;
};

class LabelModeAdapter : public scraper::TenantLabelMode {
 public:
  explicit LabelModeAdapter(std::shared_ptr<labelmode::LabelMode> m) : m_(std::move(m)) {}
  scraper::LabelModeResult ForTenant(const base::ContextPtr& ctx, scraper::GlobalID tenant) override {
    auto mode = m_->ForTenant(ctx, tenant);
    if (!mode.ok()) return {labelmode::ModeOnError, mode.error()};
    return {*mode, {}};
  }

 private:
  std::shared_ptr<labelmode::LabelMode> m_;
};

class CalsAdapter : public scraper::TenantCals {
 public:
  explicit CalsAdapter(std::shared_ptr<cals::CostAttributionLabels> c) : c_(std::move(c)) {}
  base::Result<std::vector<std::string>> CostAttributionLabels(const base::ContextPtr& ctx,
                                                               scraper::GlobalID tenant) override {
    return c_->Get(ctx, tenant);
  }

 private:
  std::shared_ptr<cals::CostAttributionLabels> c_;
};

class NullTelemeter : public scraper::Telemeter {
 public:
  void AddExecution(const scraper::Execution&) override {}
};

// The updater's view of a scraper.
class ScraperHandle : public checks::Scraper {
 public:
  explicit ScraperHandle(std::unique_ptr<scraper::Scraper> s) : s_(std::move(s)) {}
  void Start(const base::ContextPtr& ctx) override { s_->Start(ctx); }
  void Stop() override { s_->Stop(); }
  std::string ConfigVersion() const override { return s_->ConfigVersion(); }
  watchmere::CheckType CheckType() const override { return s_->CheckType(); }

 private:
  std::unique_ptr<scraper::Scraper> s_;
};

}  // namespace

std::shared_ptr<scraper::LabelsLimiter> ScraperLabelsLimiter(std::shared_ptr<limits::TenantLimits> limits) {
  return std::make_shared<LimiterAdapter>(std::move(limits));
}

std::shared_ptr<scraper::TenantLabelMode> ScraperLabelMode(std::shared_ptr<labelmode::LabelMode> mode) {
  return std::make_shared<LabelModeAdapter>(std::move(mode));
}

std::shared_ptr<scraper::TenantCals> ScraperCals(std::shared_ptr<cals::CostAttributionLabels> cals) {
  return std::make_shared<CalsAdapter>(std::move(cals));
}

std::shared_ptr<scraper::Telemeter> NoTelemeter() { return std::make_shared<NullTelemeter>(); }

checks::ScraperFactory NewScraperFactory(ScraperDeps deps) {
  if (!deps.factory) deps.factory = scraper::New;
  return [deps](const base::ContextPtr& ctx, const model::Check& check, const watchmere::Probe& probe,
                const base::Logger& logger,
                const checks::ScraperMetrics& m) -> base::Result<std::shared_ptr<checks::Scraper>> {
    auto metrics = scraper::NewMetrics(scraper::NewIncrementerFromCounter(m.scrapes),
                                       scraper::NewIncrementerFromCounterVec(m.errors));
    auto s = deps.factory(ctx, check, deps.publisher, probe, &deps.features, logger, metrics, deps.runner,
                          deps.limiter, deps.telemeter, deps.secrets, deps.cals, deps.label_mode);
    if (!s.ok()) return s.error();
    return std::shared_ptr<checks::Scraper>(std::make_shared<ScraperHandle>(std::move(*s)));
  };
}

}  // namespace wmagent
