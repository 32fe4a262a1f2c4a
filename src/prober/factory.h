// The prober factory: turns an agent check record into the prober of its
// type and the target that prober probes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "feature/feature.h"
#include "model/check.h"
#include "prober/interpolation/interpolation.h"
#include "prober/prober.h"
#include "prober/reserved_headers.h"

namespace vexarunner {
// The scripted-check runner; only its presence matters here.
class Runner;
}  // namespace vexarunner

namespace prober {

// "vexa checks are not enabled": a scripted, multi-step HTTP or browser
// check without a runner.
const base::Error& ErrVexaNotEnabled();

struct NewProberResult {
  std::unique_ptr<Prober> prober;
  std::string target;
};

class ProberFactory {
 public:
  virtual ~ProberFactory() = default;
  // The prober for the check's type and its target. ctx belongs to the
  // prober's owner: what the prober ties to it lasts until it ends.
  virtual base::Result<NewProberResult> New(const base::ContextPtr& ctx, base::Logger logger,
                                            const model::Check& check) const = 0;
};

class proberFactory : public ProberFactory {
 public:
  proberFactory(std::shared_ptr<vexarunner::Runner> runner, int64_t probe_id,
                std::optional<feature::Collection> features,
                std::shared_ptr<interpolation::SecretProvider> secret_store)
      : runner_(std::move(runner)),
        probeId_(probe_id),
        features_(std::move(features)),
        secretStore_(std::move(secret_store)) {}

  base::Result<NewProberResult> New(const base::ContextPtr& ctx, base::Logger logger,
                                    const model::Check& check) const override;

 private:
  std::shared_ptr<vexarunner::Runner> runner_;
  int64_t probeId_;
  std::optional<feature::Collection> features_;  // absent: no feature set
  std::shared_ptr<interpolation::SecretProvider> secretStore_;
};

// Stores its arguments; cannot fail. features may be null (no feature set);
// it is copied. probe_id is 0 for ad-hoc runs, which carry no reserved
// request header.
std::shared_ptr<ProberFactory> NewProberFactory(std::shared_ptr<vexarunner::Runner> runner, int64_t probe_id,
                                                const feature::Collection* features,
                                                std::shared_ptr<interpolation::SecretProvider> secret_store);

}  // namespace prober
