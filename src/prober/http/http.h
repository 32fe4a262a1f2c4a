// The HTTP prober: a check's HTTP settings turned once into a module record;
// secrets and the cache-busting parameter are settled at every run.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "engine/config/config.h"
#include "model/check.h"
#include "pb/watchmere/checks.pb.h"
#include "prober/interpolation/interpolation.h"
#include "prober/prober.h"
#include "prober/registry.h"
#include "prober/reserved_headers.h"

namespace prober::http {

// "unsupported check": the check has no HTTP settings.
using ::prober::ErrUnsupportedCheck;

class Prober : public ::prober::Prober {
 public:
  std::string Name() const override { return "http"; }
  ProbeResult Probe(const base::ContextPtr& ctx, const std::string& target, metrics::Registerer& registry,
                    probelog::Logger& logger, const std::string& execution_id) override;

  // The module of one run, with its secrets resolved under ctx (PEM files
  // live until ctx ends).
  base::Result<engine::config::Module> BuildProbeConfig(const base::ContextPtr& ctx) const;
  const engine::config::Module& StaticConfig() const { return *static_config_; }

 private:
  friend base::Result<std::unique_ptr<Prober>> NewProber(const base::ContextPtr&, const model::Check&, base::Logger,
                                                         const ReservedHeaders&,
                                                         std::shared_ptr<interpolation::SecretProvider>);
  Prober() = default;

  // For modules built per run; dropped once run_config_ is built.
  std::unique_ptr<const watchmere::HttpSettings> settings_;
  std::chrono::milliseconds timeout_{0};
  std::shared_ptr<interpolation::SecretProvider> secret_store_;
  int64_t tenant_id_ = 0;
  base::Logger logger_;
  std::string cache_busting_query_param_name_;
  // Shared with run_config_ once that is built: a run module built from the
  // run module again is the same, and a module is over a kilobyte a check.
  std::shared_ptr<const engine::config::Module> static_config_;
  // The whole run module when no run resolves or writes anything (no
  // secrets, no TLS files): built once, not copied per run.
  std::shared_ptr<const engine::config::Module> run_config_;
};

base::Result<std::unique_ptr<Prober>> NewProber(const base::ContextPtr& ctx, const model::Check& check,
                                                base::Logger logger, const ReservedHeaders& reserved_headers,
                                                std::shared_ptr<interpolation::SecretProvider> secret_store);

// The registry's constructor: the check's target, with the reserved header
// of scheduled checks.
base::Result<NewProberResult> NewFromArgs(const NewProberArgs& args);

// Helpers, exposed for tests.
base::Result<engine::config::Module> BuildStaticConfig(const watchmere::HttpSettings& settings,
                                                       const std::vector<std::string>& headers);
std::map<std::string, std::string> BuildHttpHeaders(const std::vector<std::string>& headers);
std::pair<std::string, std::string> StrToHeaderNameValue(const std::string& text);
std::vector<std::string> AugmentHttpHeaders(const std::vector<std::string>& headers, const ReservedHeaders& reserved);
std::string AddCacheBustParam(const std::string& target, const std::string& param_name, const std::string& salt);
std::string HashString(const std::string& salt, const std::string& text);

}  // namespace prober::http
