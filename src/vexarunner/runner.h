// The seam between the agent and the vexa runner program that executes
// scripted, browser and multi-step HTTP checks: what one run takes and
// gives back, the Runner and BrowserPool interfaces, and runner selection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "metrics/registry.h"

namespace model {
class Check;
}

namespace vexarunner {

// "check has no timeout"
const base::Error& ErrNoTimeout();
// "runner returned buggy response"
const base::Error& ErrBuggyRunner();
// "runner reported an error"
const base::Error& ErrFromRunner();
// "fatal error occurred while running the script"
const base::Error& ErrStacktrace();
// "uncaught error occurred while running the script"
const base::Error& ErrThrown();

struct Settings {
  int64_t timeout = 0;  // milliseconds
};

// Which check a script belongs to. Written into log lines as one object
// ("type", then the metadata in order) and sent as JSON to the browser pool.
struct CheckInfo {
  using Value = std::variant<int64_t, double, std::string>;
  std::string type;
  std::vector<std::pair<std::string, Value>> metadata;

  void WriteJson(base::JsonWriter& w) const;
  base::LogObject LogForm() const;
};

// Type and the metadata "id", "tenantID", "regionID", "created", "modified".
CheckInfo CheckInfoFromWM(const model::Check& check);

struct Script {
  std::string script;
  Settings settings;
  CheckInfo check_info;
  // The runner version constraint; empty or "*" mean the newest.
  std::string vexa_channel_manifest;
};

// Access to the tenant's secrets manager for the script.
struct SecretStore {
  std::string url;
  std::string token;
  bool IsConfigured() const { return !url.empty() && !token.empty(); }
};

// One run's result. error and error_code are both empty (the script ran to
// its end) or both set.
struct RunResponse {
  std::string error;
  std::string error_code;
  std::string metrics;  // Prometheus text exposition 0.0.4
  std::string logs;     // logfmt, one record per line
};

using VersionsChan = base::Chan<std::vector<std::string>>;

class Runner {
 public:
  virtual ~Runner() = default;
  // One run. An error means no result could be had; a script that failed
  // is reported in the response.
  virtual base::Result<RunResponse> Run(const base::ContextPtr& ctx, const Script& script,
                                        const SecretStore& secret_store, const std::string& execution_id) = 0;
  // The runner versions that can be used; closed when no more lists come.
  virtual std::shared_ptr<VersionsChan> Versions(const base::ContextPtr& ctx) = 0;
  // A copy that writes its own lines to logger.
  virtual std::shared_ptr<Runner> WithLogger(base::Logger logger) const = 0;
};

// A borrowed browser session: its WebSocket debugger URL and how to give it
// back (called once, when the run is over).
struct BrowserSession {
  std::string ws_url;
  std::function<void(const base::ContextPtr&)> release;
};

class BrowserPool {
 public:
  virtual ~BrowserPool() = default;
  virtual base::Result<BrowserSession> Acquire(const base::ContextPtr& ctx, const CheckInfo& check_info) = 0;
};

struct RunnerOpts {
  // "http..." selects a remote runner service at that address; any other
  // non-empty text names the one local runner binary to use.
  std::string uri;
  // The directory of runner binaries the local runner chooses from.
  std::string repository;
  // Comma-separated CIDR ranges scripts must not reach.
  std::string blacklisted_ip;
  // Where a remote runner client registers its metrics; null: a private one.
  metrics::Registerer* registerer = nullptr;
  std::shared_ptr<BrowserPool> browser_pool;
};

// Runner selection at start-up.
base::Result<std::shared_ptr<Runner>> New(const RunnerOpts& opts);

}  // namespace vexarunner
