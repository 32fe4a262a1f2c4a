// Probers of checks that carry a script for the vexa runner: scripted
// checks and browser checks are the same program applied to two settings
// members. The script, timeout, identity and version constraint are bound
// once; each run fetches the tenant's secret store and lets the processor
// run the script with it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "model/check.h"
#include "prober/prober.h"
#include "prober/registry.h"
#include "secrets/provider.h"
#include "vexarunner/processor.h"
#include "vexarunner/runner.h"

namespace prober::scripted {

// "unsupported check": the check lacks the settings of the prober's type.
using ::prober::ErrUnsupportedCheck;

// The tenant's secret store for one run: empty when the tenant has none.
using SecretsRetriever = std::function<base::Result<vexarunner::SecretStore>(const base::ContextPtr&)>;

// Asks the provider for the tenant's store at every call; the token is never
// logged. A null provider gives an empty store.
SecretsRetriever NewCredentialsRetriever(std::shared_ptr<secrets::SecretProvider> provider, int64_t tenant_id,
                                         base::Logger logger);

// One run of the processor's script with the store: its success, and its
// duration when the runner gave one. A processor error is logged as
// "running probe" and fails the run.
ProbeResult RunScript(const vexarunner::Processor& processor, const base::ContextPtr& ctx,
                      metrics::Registerer& registry, probelog::Logger& probe_log, const base::Logger& logger,
                      const vexarunner::SecretStore& store, const std::string& execution_id);

enum class Kind { kScripted, kBrowser };

class Prober : public ::prober::Prober {
 public:
  Prober(Kind kind, base::Logger logger, vexarunner::Script script, std::shared_ptr<vexarunner::Runner> runner,
         SecretsRetriever secrets_retriever);

  std::string Name() const override;
  ProbeResult Probe(const base::ContextPtr& ctx, const std::string& target, metrics::Registerer& registry,
                    probelog::Logger& logger, const std::string& execution_id) override;

  const vexarunner::Script& Script() const { return processor_.GetScript(); }

 private:
  Kind kind_;
  base::Logger logger_;
  vexarunner::Processor processor_;
  SecretsRetriever secrets_retriever_;
};

// provider may be null or a plain secret-value source: runs then get an
// empty secret store.
base::Result<std::unique_ptr<Prober>> NewProber(Kind kind, const model::Check& check, base::Logger logger,
                                                std::shared_ptr<vexarunner::Runner> runner,
                                                std::shared_ptr<interpolation::SecretProvider> provider);

// The registry's constructor for scripted checks: the check's target.
base::Result<NewProberResult> NewFromArgs(const NewProberArgs& args);

}  // namespace prober::scripted
