// Probers that turn a check's settings once into an engine's module and play
// that module on every run.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "metrics/registry.h"
#include "probelog/logger.h"
#include "prober/prober.h"
#include "prober/registry.h"

namespace prober {

// Module names its prober in its `prober` member; kProbe is the engine's run
// with the run's gauges registered in the registry.
template <class Module, bool (*kProbe)(const base::ContextPtr&, const std::string&, metrics::Registerer&,
                                       const probelog::StructuredLogger&, const Module&)>
class ModuleProber : public Prober {
 public:
  explicit ModuleProber(Module config) : config_(std::move(config)) {}
  std::string Name() const override { return config_.prober; }
  ProbeResult Probe(const base::ContextPtr& ctx, const std::string& target, metrics::Registerer& registry,
                    probelog::Logger& logger, const std::string& /*execution_id*/) override {
    ProbeResult result;
    result.success = kProbe(ctx, target, registry, probelog::ToSlog(&logger), config_);
    return result;
  }
  const Module& Config() const { return config_; }

 private:
  const Module config_;
};

}  // namespace prober
