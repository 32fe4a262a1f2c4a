// The remote runner client: runs each script on a runner service over HTTP
// (POST <base>/run), retrying transient failures with a growing, jittered
// backoff until the run's deadline, and polls the service's versions
// (GET <base>/versions).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "http/client.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"
#include "metrics/value.h"
#include "metrics/vec.h"
#include "vexarunner/runner.h"

namespace vexarunner {

// "unexpected status code"
const base::Error& ErrUnexpectedStatus();
// "retryable": joined to every error of an attempt that may be retried.
const base::Error& ErrRetryable();

// Run replies hold up to 100 KiB of metrics and 255 KiB of logs in base64;
// a longer reply is refused rather than read without bound.
inline constexpr size_t kMaxRunReplyBytes = 4 << 20;
inline constexpr size_t kMaxVersionsReplyBytes = 1 << 20;

struct HTTPMetrics {
  std::shared_ptr<metrics::CounterVec> requests;            // "success", "retriable"
  std::shared_ptr<metrics::HistogramVec> requests_per_run;  // "success"
  std::shared_ptr<metrics::Gauge> grace_time;
};

// Registers the three metrics; a failure aborts.
std::shared_ptr<HTTPMetrics> NewHTTPMetrics(metrics::Registerer& registerer, base::Duration grace_time);

// The service's base address: a trailing "/run/" or "/run" of the path is
// removed; an address that does not parse is kept as it is.
std::string TrimRunSuffix(const std::string& address);

// The body of one run request.
std::string EncodeRunRequest(const Script& script, const SecretStore& secret_store, base::TimePoint not_after,
                             const std::string& execution_id);
// A run reply: "error", "errorCode", "metrics" and "logs" (base64).
base::Result<RunResponse> DecodeRunResponse(std::string_view body);
// A versions reply: the "version" of every entry of "versions", in order.
base::Result<std::vector<std::string>> DecodeVersionsResponse(std::string_view body);

struct HttpRunnerOpts {
  std::string url;  // the base address, already trimmed
  base::Logger logger;
  base::Duration backoff = std::chrono::seconds(10);
  base::Duration grace_time = std::chrono::seconds(20);
  std::shared_ptr<HTTPMetrics> metrics;
  base::Duration version_poll_interval = std::chrono::seconds(30);
  std::shared_ptr<http::Client> client;  // DefaultClient() when null
  base::Clock* clock = nullptr;          // RealClock() when null; not owned
  std::function<double()> random;        // [0, 1); a uniform source when null
};

class HttpRunner : public Runner {
 public:
  explicit HttpRunner(HttpRunnerOpts opts);

  base::Result<RunResponse> Run(const base::ContextPtr& ctx, const Script& script, const SecretStore& secret_store,
                                const std::string& execution_id) override;
  // One list per poll, the first one poll interval after the call; closed
  // when ctx ends (or the runner is dropped).
  std::shared_ptr<VersionsChan> Versions(const base::ContextPtr& ctx) override;
  std::shared_ptr<Runner> WithLogger(base::Logger logger) const override;

  // One attempt, without retries.
  base::Result<RunResponse> Request(const base::ContextPtr& ctx, const Script& script, const SecretStore& secret_store,
                                    const std::string& execution_id) const;

 private:
  HttpRunnerOpts opts_;
  base::Clock& clock_;
  // Shared by copies; stops and joins the pollers when the last goes, so no
  // poller outlives the clock or client it uses. Finished ones are joined as
  // others start.
  std::shared_ptr<base::TaskSet> pollers_;
};

}  // namespace vexarunner
