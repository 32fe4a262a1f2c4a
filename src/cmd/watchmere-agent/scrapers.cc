/*
 * Adapts the scraper package to the interface the check updater expects. The returned factory
 * makes fresh metrics from the updater's counters, calls the scraper constructor with the shared
 * collaborators, and wraps the result in a handle that forwards each call.
 */
#include "cmd/watchmere-agent/scrapers.h"

namespace wmagent {
namespace {

// The updater's view of a scraper.
class ScraperHandle : public checks::Scraper {
 public:
  explicit ScraperHandle(std::shared_ptr<scraper::Scraper> s) : s_(std::move(s)) {}
  void Start(const base::ContextPtr& ctx) override { s_->Start(ctx); }
  void Stop() override { s_->Stop(); }
  std::string ConfigVersion() const override { return s_->ConfigVersion(); }
  watchmere::CheckType CheckType() const override { return s_->CheckType(); }

 private:
  std::shared_ptr<scraper::Scraper> s_;
};

}  // namespace

checks::ScraperFactory NewScraperFactory(ScraperDeps deps) {
  if (!deps.factory) deps.factory = scraper::New;
  // The closure owns a copy of deps, so it does not depend on the caller's struct. The features
  // pointer passed below points into that copy.
  return [deps](const base::ContextPtr& ctx, const model::Check& check, const watchmere::Probe& probe,
                const base::Logger& logger,
                const checks::ScraperMetrics& m) -> base::Result<std::shared_ptr<checks::Scraper>> {
    auto metrics = scraper::NewMetrics(scraper::NewIncrementerFromCounter(m.scrapes),
                                       scraper::NewIncrementerFromCounterVec(m.errors));
    auto s = deps.factory(ctx, check, deps.publisher, probe, &deps.features, logger, metrics, deps.runner, deps.limiter,
                          deps.telemeter, deps.secrets, deps.cals, deps.label_mode);
    // A failed construction is passed on as it is, and no handle is made.
    if (!s.Ok()) return s.Error();
    return std::shared_ptr<checks::Scraper>(std::make_shared<ScraperHandle>(std::move(*s)));
  };
}

}  // namespace wmagent
