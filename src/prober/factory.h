// The prober factory: turns an agent check record into the prober of its
// type and the target that prober probes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "feature/feature.h"
#include "model/check.h"
#include "prober/interpolation/interpolation.h"
#include "prober/prober.h"
#include "prober/registry.h"
#include "prober/reserved_headers.h"

namespace prober {

// "vexa checks are not enabled": a scripted, multi-step HTTP or browser
// check without a runner.
const base::Error& ErrVexaNotEnabled();

class ProberFactory {
 public:
  virtual ~ProberFactory() = default;
  // The prober for the check's type and its target. ctx belongs to the
  // prober's owner: what the prober ties to it lasts until it ends.
  virtual base::Result<NewProberResult> New(const base::ContextPtr& ctx, base::Logger logger,
                                            const model::Check& check) const = 0;
};

// Every prober built into the agent, registered by check type.
const Registry& BuiltinProbers();

class RegistryProberFactory : public ProberFactory {
 public:
  RegistryProberFactory(const Registry& registry, std::shared_ptr<vexarunner::Runner> runner, int64_t probe_id,
                        std::optional<feature::Collection> features,
                        std::shared_ptr<interpolation::SecretProvider> secret_store)
      : registry_(registry),
        runner_(std::move(runner)),
        probe_id_(probe_id),
        features_(std::move(features)),
        secret_store_(std::move(secret_store)) {}

  base::Result<NewProberResult> New(const base::ContextPtr& ctx, base::Logger logger,
                                    const model::Check& check) const override;

 private:
  const Registry& registry_;
  std::shared_ptr<vexarunner::Runner> runner_;
  int64_t probe_id_;
  std::optional<feature::Collection> features_;  // absent: no feature set
  std::shared_ptr<interpolation::SecretProvider> secret_store_;
};

// A factory over the built-in probers. Stores its arguments; cannot fail.
// features may be null (no feature set); it is copied. probe_id is 0 for
// ad-hoc runs, which carry no reserved request header.
std::shared_ptr<ProberFactory> NewProberFactory(std::shared_ptr<vexarunner::Runner> runner, int64_t probe_id,
                                                const feature::Collection* features,
                                                std::shared_ptr<interpolation::SecretProvider> secret_store);

}  // namespace prober
