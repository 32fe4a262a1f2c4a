// The TCP prober: a check's TCP settings turned once into the TCP engine's
// module, which every run of the check plays.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "engine/tcp/tcp.h"
#include "model/check.h"
#include "pb/watchmere/checks.pb.h"
#include "prober/module_prober.h"
#include "prober/registry.h"

namespace prober::tcp {

// "unsupported check": the check has no TCP settings.
using ::prober::ErrUnsupportedCheck;

// Named by its module: "tcp".
using Prober = ModuleProber<engine::tcp::Module, engine::tcp::ProbeTCP>;

// ctx is the owner's: the TLS material files written for the check live
// until it ends.
base::Result<std::unique_ptr<Prober>> NewProber(const base::ContextPtr& ctx, const model::Check& check,
                                                base::Logger logger);

// The registry's constructor: the check's target is the probe target.
base::Result<NewProberResult> NewFromArgs(const NewProberArgs& args);

// The module for settings: fails on a pattern that does not compile (with
// the compiler's text) and on TLS material that cannot be written.
base::Result<engine::tcp::Module> SettingsToModule(const base::ContextPtr& ctx, const watchmere::TcpSettings& settings,
                                                   const base::Logger& logger);

}  // namespace prober::tcp
