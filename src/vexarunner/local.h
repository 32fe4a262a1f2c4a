// The local runner: every run picks a runner binary by the check's version
// constraint, writes the script into a temporary directory, runs the binary
// as a child in its own process group under the check's timeout, reads its
// metrics and log files back within limits and classifies the outcome.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/subprocess.h"
#include "vexarunner/runner.h"
#include "vexarunner/version/repository.h"

namespace vexarunner {

// Bytes read back from the runner's files; stdout and stderr are kept up to
// the log limit as well.
inline constexpr size_t kMaxLogBytes = 261120;
inline constexpr size_t kMaxMetricsBytes = 102400;

struct LocalOpts {
  std::shared_ptr<version::Repository> repository;
  base::Logger logger;  // the runner's own lines; discards by default
  std::string blacklisted_ip;
  std::shared_ptr<BrowserPool> browser_pool;
};

class Local : public Runner {
 public:
  explicit Local(LocalOpts opts) : opts_(std::move(opts)) {}

  base::Result<RunResponse> Run(const base::ContextPtr& ctx, const Script& script, const SecretStore& secret_store,
                                const std::string& execution_id) override;
  std::shared_ptr<VersionsChan> Versions(const base::ContextPtr& ctx) override;
  std::shared_ptr<Runner> WithLogger(base::Logger logger) const override;

 private:
  LocalOpts opts_;
};

// The environment handed to the runner: env without the probe's API token
// variables (customer scripts run there), plus VEXA_BROWSER_LOG=info and
// VEXA_AUTO_EXTENSION_RESOLUTION=false unless env sets them already.
std::vector<std::string> VexaEnv(const std::vector<std::string>& env);

// The runner's argument list (after the program name).
std::vector<std::string> BuildVexaArgs(const base::Logger& logger, const version::Semver& vexa_version,
                                       const std::string& blacklisted_ip, const std::string& metrics_file,
                                       const std::string& log_file, const std::string& script_file,
                                       const Script& script, const std::string& secrets_file,
                                       const std::string& execution_id);

// "wm:" + the execution identifier; "executionID is empty" without one.
base::Result<std::string> BuildVexaRefID(const std::string& execution_id);

// The time a browser session may take to acquire: 30 s without a deadline,
// otherwise the time left minus the check timeout, at least half the check
// timeout and at most 30 s.
std::chrono::nanoseconds BrowserAcquireTimeout(const base::ContextPtr& ctx, std::chrono::nanoseconds check_timeout);

// Appends at most limit bytes of the file to *buf. When the file was longer,
// *buf is cut after its last line end and *truncated is set.
base::Error ReadFileLimit(const std::string& path, size_t limit, std::string* buf, bool* truncated);

// ErrStacktrace or ErrThrown for the first log record that reports a fatal or
// an uncaught script error; empty otherwise.
base::Error ErrorFromLogs(std::string_view logs);

// What ended one run, joined: the child's error, the run context's error
// and the error found in the logs.
struct RunErrors {
  base::Error child;
  base::Error context;
  base::Error logs;
  bool empty() const { return !child && !context && !logs; }
  // The texts of the errors, one per line.
  std::string Text() const;
};

// A deadline, or an exit status below 127 (a signal counts as -1): the
// script's doing rather than the agent's.
bool IsUserError(const RunErrors& errs);
// "", "timeout", "aborted", "failed", "unknown" or "killed".
std::string ErrorType(const RunErrors& errs);

}  // namespace vexarunner
