// Tells the checks API which runner versions this probe can run, so that it
// knows which version constraints the probe satisfies. Each list the runner
// reports is registered, retried with a growing wait until the API accepts
// it; a newer list replaces the report still under way.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "pb/watchmere/api_client.h"
#include "vexarunner/runner.h"

namespace vexaversion {

struct HandlerOpts {
  std::shared_ptr<vexarunner::Runner> vexa_runner;
  std::shared_ptr<watchmere::VexaClient> vexa_client;
  base::Logger logger;           // discards by default
  base::Clock* clock = nullptr;  // paces the retries; the real clock when null. Not owned.
};

class Handler {
 public:
  explicit Handler(HandlerOpts opts);
  // Runs until ctx ends, then returns its error.
  base::Error Handle(const base::ContextPtr& ctx);
  // Registers one list, retrying after 1, 2, 4, ... 60 s until it succeeds
  // or ctx ends.
  void Report(const base::ContextPtr& ctx, const std::vector<std::string>& versions);

 private:
  HandlerOpts opts_;
  base::Clock& clock_;
};

}  // namespace vexaversion
