// The DNS prober: a check's DNS settings turned once into the engine's
// module and the server's address; every run queries that server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "model/check.h"
#include "pb/watchmere/checks.pb.h"
#include "prober/dns/engine/config.h"
#include "prober/prober.h"
#include "prober/registry.h"

namespace prober::dns {

// "unsupported check": the check has no DNS settings.
using ::prober::ErrUnsupportedCheck;

class Prober : public ::prober::Prober {
 public:
  std::string Name() const override { return "dns"; }
  // target is only shown in the experimental form's record: every run
  // queries the prober's own server address.
  ProbeResult Probe(const base::ContextPtr& ctx, const std::string& target, metrics::Registerer& registry,
                    probelog::Logger& logger, const std::string& execution_id) override;

  const std::string& Target() const { return target_; }
  const engine::Module& Config() const { return config_; }
  bool Experimental() const { return experimental_; }

 private:
  friend base::Result<std::unique_ptr<Prober>> NewProber(const model::Check& check);
  friend base::Result<std::unique_ptr<Prober>> NewExperimentalProber(const model::Check& check);
  Prober() = default;

  std::string target_;
  engine::Module config_;
  bool experimental_ = false;
};

// One query attempt limited by the run's deadline.
base::Result<std::unique_ptr<Prober>> NewProber(const model::Check& check);
// Up to four attempts after time-outs when the run has 15 s or more.
base::Result<std::unique_ptr<Prober>> NewExperimentalProber(const model::Check& check);

// The registry's constructor: the experimental form when the feature
// "experimental-dns-prober" is set; the target is the settings' server.
base::Result<::prober::NewProberResult> NewFromArgs(const ::prober::NewProberArgs& args);

// The engine module for settings, querying check_target.
engine::Module SettingsToModule(const watchmere::DnsSettings& settings, const std::string& check_target);
// The server with its port (bracketed when it has a colon), or the server
// alone when the port is 0.
std::string ServerAddr(const watchmere::DnsSettings& settings);

struct RetryBudget {
  int64_t retries = 0;
  std::chrono::nanoseconds retry_timeout{0};
};
// The experimental form's budget for a run with deadline at time now: three
// retries of 99/300 of the time left each, once at least 15 s are left.
RetryBudget ExperimentalBudget(std::optional<base::MonoTime> deadline, base::MonoTime now);

}  // namespace prober::dns
