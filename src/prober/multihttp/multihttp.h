// The multi-step HTTP prober: the check's steps become one runner script
// when the prober is built; every run fetches the tenant's secret store and
// lets the runner execute the script.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "model/check.h"
#include "pb/watchmere/checks.pb.h"
#include "prober/prober.h"
#include "prober/registry.h"
#include "prober/reserved_headers.h"
#include "prober/scripted/scripted.h"
#include "vexarunner/processor.h"
#include "vexarunner/runner.h"

namespace prober::multihttp {

// "unsupported check": the check has no multi-step settings.
using ::prober::ErrUnsupportedCheck;

// Puts the reserved headers (values joined with ",") first in every entry's
// request headers and drops the entry's own headers of those names, in any
// letter case.
void AugmentHttpHeaders(watchmere::MultiHttpSettings& settings, const ReservedHeaders& reserved);

class Prober : public ::prober::Prober {
 public:
  Prober(base::Logger logger, vexarunner::Script script, std::shared_ptr<vexarunner::Runner> runner,
         scripted::SecretsRetriever secrets_retriever);

  std::string Name() const override { return "multihttp"; }
  // The target is not used: every request's address is in the script.
  ProbeResult Probe(const base::ContextPtr& ctx, const std::string& target, metrics::Registerer& registry,
                    probelog::Logger& logger, const std::string& execution_id) override;

  const vexarunner::Script& Script() const { return processor_.GetScript(); }

 private:
  base::Logger logger_;
  vexarunner::Processor processor_;
  scripted::SecretsRetriever secrets_retriever_;
};

// Validates the settings, adds the reserved headers (when there are any) to
// a copy of them and generates the script; errors come back unchanged.
// provider may be null or a plain secret-value source: runs then get an
// empty secret store.
base::Result<std::unique_ptr<Prober>> NewProber(const model::Check& check, base::Logger logger,
                                                std::shared_ptr<vexarunner::Runner> runner,
                                                const ReservedHeaders& reserved_headers,
                                                std::shared_ptr<interpolation::SecretProvider> provider);

// The registry's constructor: reserved headers for the factory's probe, the
// check's target.
base::Result<NewProberResult> NewFromArgs(const NewProberArgs& args);

}  // namespace prober::multihttp
