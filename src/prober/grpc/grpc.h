// The gRPC health prober: a check's gRPC settings turned once into the gRPC
// engine's module, which every run of the check plays.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "engine/grpc/grpc.h"
#include "model/check.h"
#include "pb/watchmere/checks.pb.h"
#include "prober/module_prober.h"
#include "prober/registry.h"

namespace prober::grpc {

// "unsupported check": the check has no gRPC settings.
using ::prober::ErrUnsupportedCheck;

// Named by its module: "grpc".
using Prober = ModuleProber<engine::grpc::Module, engine::grpc::ProbeGRPC>;

// ctx is the owner's: the TLS material files written for the check live
// until it ends.
base::Result<std::unique_ptr<Prober>> NewProber(const base::ContextPtr& ctx, const model::Check& check,
                                                base::Logger logger);

// The registry's constructor: the check's target is the probe target.
base::Result<NewProberResult> NewFromArgs(const NewProberArgs& args);

// The module for settings; fails when TLS material cannot be written.
base::Result<engine::grpc::Module> SettingsToModule(const base::ContextPtr& ctx,
                                                    const watchmere::GrpcSettings& settings,
                                                    const base::Logger& logger);

}  // namespace prober::grpc
