// How start-up plugs the scraper package into the check updater: the
// updater's scraper factory bound to the collaborators every scraper shares.
#pragma once

#include <memory>

#include "checks/updater.h"
#include "feature/feature.h"
#include "pusher/pusher.h"
#include "scraper/scraper.h"
#include "scraper/seams.h"

namespace wmagent {

// What every scraper shares.
struct ScraperDeps {
  std::shared_ptr<pusher::Publisher> publisher;
  feature::Collection features;
  std::shared_ptr<vexarunner::Runner> runner;  // null without a runner
  std::shared_ptr<scraper::LabelsLimiter> limiter;
  std::shared_ptr<scraper::Telemeter> telemeter;
  std::shared_ptr<prober::interpolation::SecretProvider> secrets;  // may be null
  std::shared_ptr<scraper::TenantCals> cals;
  std::shared_ptr<scraper::TenantLabelMode> label_mode;
  // scraper::New when empty.
  scraper::Factory factory;
};

// The updater's scraper factory: binds the per-check counters with
// scraper::NewMetrics and calls the scraper factory with deps.
checks::ScraperFactory NewScraperFactory(ScraperDeps deps);

}  // namespace wmagent
