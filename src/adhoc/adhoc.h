// The ad-hoc handler: a second session with the AdHocChecks service on the
// updater's connection. Every request is run once, in a task of its own,
// through a prober factory with probe identifier 0; the result is one JSON
// line published as a single log stream entry to the request's tenant.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/backoff.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "error_types/error_types.h"
#include "feature/feature.h"
#include "metrics/registry.h"
#include "metrics/value.h"
#include "metrics/vec.h"
#include "pb/watchmere/api_client.h"
#include "pb/watchmere/checks.pb.h"
#include "probelog/logger.h"
#include "prober/factory.h"
#include "pusher/pusher.h"

namespace adhoc {

// The handler's own error kind; its value is its text.
class Error : public error_types::KindError {
  using KindError::KindError;
};

inline constexpr char kProbeNotAuthorized[] = "probe not authorized";
inline constexpr char kAPINotSupported[] = "API does not support required features";
inline constexpr char kTransportClosing[] = "transport closing";
inline constexpr char kConnectionIdleTimeout[] = "connection idle timeout";
inline constexpr char kInvalidAdHocRequest[] = "invalid ad-hoc request";

// True when err's chain holds the handler error with this text.
bool IsError(const base::Error& err, std::string_view text);

// The prober log writer of ad-hoc runs: keeps each record as a map from key
// to value (a repeated key keeps its last value).
class JsonLogger : public probelog::Logger {
 public:
  base::Error Log(const std::vector<std::string>& keyvals) override;
  std::vector<std::map<std::string, std::string>> Entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::map<std::string, std::string>> entries_;
};

// One ad-hoc run, made from a request.
class Runner {
 public:
  Runner(base::Logger logger, std::unique_ptr<prober::Prober> prober, std::string id, std::string target,
         std::string probe, base::Duration timeout)
      : logger_(std::move(logger)),
        prober_(std::move(prober)),
        id_(std::move(id)),
        target_(std::move(target)),
        probe_(std::move(probe)),
        timeout_(timeout) {}

  // Runs the prober once and publishes its result line to tenant.
  void Run(const base::ContextPtr& ctx, int64_t tenant, pusher::Publisher& publisher, base::Clock& clock);

  base::Duration Timeout() const { return timeout_; }
  const std::string& Target() const { return target_; }
  const std::string& Probe() const { return probe_; }

 private:
  base::Logger logger_;
  std::unique_ptr<prober::Prober> prober_;
  std::string id_;
  std::string target_;
  std::string probe_;
  base::Duration timeout_;
};

// The payload of one run: no series, one stream.
class AdhocData : public pusher::Payload {
 public:
  AdhocData(int64_t tenant, std::vector<varn::Stream> streams) : tenant_id_(tenant), streams_(std::move(streams)) {}
  pusher::GlobalID Tenant() const override { return tenant_id_; }
  const std::vector<prom::TimeSeries>& Metrics() const override { return no_series_; }
  const std::vector<varn::Stream>& Streams() const override { return streams_; }

 private:
  int64_t tenant_id_;
  std::vector<prom::TimeSeries> no_series_;
  std::vector<varn::Stream> streams_;
};

// The result line of one run (newline included) and the stream that carries
// it; exposed for tests.
std::string ResultLine(const std::string& gather_error, const std::string& id, const std::string& target,
                       const std::string& probe, const std::string& check_name,
                       const std::vector<std::map<std::string, std::string>>& logs,
                       const std::vector<metrics::model::MetricFamily>& families);
varn::Stream ResultStream(const std::string& probe, base::TimePoint start, const std::string& line,
                          const std::string& execution_id);

using RunnerFactory =
    std::function<base::Result<std::shared_ptr<Runner>>(const base::ContextPtr&, const watchmere::AdHocRequest&)>;
using ClientFactory = std::function<base::Result<std::shared_ptr<watchmere::AdHocChecksClient>>()>;

struct HandlerOpts {
  // The AdHocChecks service over the one API connection.
  std::shared_ptr<watchmere::AdHocChecksClient> conn;
  base::Logger logger;
  // A constant 60 s when null.
  std::shared_ptr<base::Backoffer> backoff;
  std::shared_ptr<pusher::Publisher> publisher;
  std::shared_ptr<base::Chan<watchmere::Tenant>> tenant_ch;
  std::shared_ptr<metrics::Registerer> prom_registerer;
  feature::Collection features;
  std::shared_ptr<vexarunner::Runner> vexa_runner;                         // may be null
  std::shared_ptr<prober::interpolation::SecretProvider> secret_provider;  // may be null
  bool supports_protocol_secrets = false;
  bool is_cluster_enabled = false;
  // The state name of the API connection for log lines; may be empty.
  std::function<std::string()> connection_state;
  // Replaceable parts; start-up leaves them empty.
  RunnerFactory runner_factory;
  ClientFactory grpc_adhoc_checks_client_factory;
  std::shared_ptr<prober::ProberFactory> prober_factory;
  base::Clock* clock = nullptr;  // the real clock when null; not owned
};

class Handler {
 public:
  // Fails when a metric cannot be registered.
  static base::Result<std::unique_ptr<Handler>> New(HandlerOpts opts);
  ~Handler();  // cancels and waits for runs still going
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  base::Error Run(const base::ContextPtr& ctx);

  // The default run factory; exposed for tests.
  base::Result<std::shared_ptr<Runner>> DefaultRunnerFactory(const base::ContextPtr& ctx,
                                                             const watchmere::AdHocRequest& req);

 private:
  explicit Handler(HandlerOpts opts);
  base::Error Loop(const base::ContextPtr& ctx);
  base::Error ProcessAdHocChecks(const base::ContextPtr& ctx, watchmere::AdHocChecksGetAdHocChecksClient& stream);
  base::Error HandleAdHocCheck(const base::ContextPtr& ctx, const watchmere::AdHocRequest& req);
  base::Error Classify(const std::string& action, const base::Error& err);
  std::string ConnectionState() const;
  void StartRun(const base::ContextPtr& ctx, std::shared_ptr<Runner> r, int64_t tenant);

  HandlerOpts opts_;
  base::Logger logger_;
  base::Clock& clock_;
  std::mutex probe_mu_;
  watchmere::Probe probe_;

  std::shared_ptr<metrics::CounterVec> ops_total_;
  std::shared_ptr<metrics::Gauge> vexa_grace_;

  // Runs in flight; finished ones are joined when the next starts.
  base::TaskSet runs_;
};

}  // namespace adhoc
