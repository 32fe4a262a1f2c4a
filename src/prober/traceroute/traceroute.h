// The traceroute prober: one discovery of the traceroute engine per run, one
// log record per TTL, and the route hash, hop count and packet loss.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "model/check.h"
#include "prober/prober.h"
#include "prober/registry.h"
#include "tracer/hop/hop.h"

namespace prober::traceroute {

// "unsupported check": the check has no traceroute settings.
using ::prober::ErrUnsupportedCheck;

// Settings of the prober, fixed when it is built.
struct Module {
  int64_t count = 5;  // passes
  base::Duration hop_timeout = std::chrono::milliseconds(500);
  base::Duration interval = base::Duration(1);   // before each pass
  base::Duration hop_sleep = base::Duration(1);  // before each probe
  int64_t max_hops = 64;                         // TTLs 1 to max_hops - 1
  int64_t max_unknown_hops = 15;
  bool ptr_lookup = false;
  std::string src_addr;  // empty: the wildcard address of the destination's family
};

class Prober : public ::prober::Prober {
 public:
  Prober(Module config, base::Logger logger) : config_(std::move(config)), logger_(std::move(logger)) {}
  std::string Name() const override { return "traceroute"; }
  ProbeResult Probe(const base::ContextPtr& ctx, const std::string& target, metrics::Registerer& registry,
                    probelog::Logger& logger, const std::string& execution_id) override;
  const Module& Config() const { return config_; }

 private:
  void Log(probelog::Logger& logger, const std::vector<std::string>& keyvals) const;

  Module config_;
  base::Logger logger_;  // only for records the probe log refused
};

base::Result<std::unique_ptr<Prober>> NewProber(const model::Check& check, base::Logger logger);

// The registry's constructor; the target is the check's.
base::Result<NewProberResult> NewFromArgs(const NewProberArgs& args);

// The hop's answering addresses in text order (targets sorted in place),
// each through LookupAddr, joined with ","; empty for a TTL that never
// answered.
std::string HostText(tracer::hop::HopStatistic& hop, bool ptr_lookup);

// 32-bit FNV-1 (multiply, then XOR) of the route text.
uint32_t RouteHash(std::string_view route);

}  // namespace prober::traceroute
