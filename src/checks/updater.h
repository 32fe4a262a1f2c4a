// The check updater: holds the agent's session with the Checks service
// (register, follow the change stream, ping), keeps the table of known
// checks, and reconciles it into exactly one running scraper per known check
// that this agent owns. The table and the scrapers outlive sessions; a
// scraper is bound to the agent's context, not to the session.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/backoff.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "cluster/node.h"
#include "feature/feature.h"
#include "metrics/registry.h"
#include "metrics/value.h"
#include "metrics/vec.h"
#include "model/check.h"
#include "pb/watchmere/api_client.h"
#include "pb/watchmere/checks.pb.h"
#include "usage/usage.h"

namespace checks {

// What the updater needs of a scraper. Start begins its run task in the
// background under ctx (the agent's context); Stop asks it to end (it then
// publishes stale markers) and must not wait for the run to finish.
class Scraper {
 public:
  virtual ~Scraper() = default;
  virtual void Start(const base::ContextPtr& ctx) = 0;
  virtual void Stop() = 0;
  virtual std::string ConfigVersion() const = 0;
  virtual watchmere::CheckType CheckType() const = 0;
};

// The per-check counters handed to each scraper: the operations series and
// the errors vector curried with type, tenantId and regionId (remaining
// label: source).
struct ScraperMetrics {
  std::shared_ptr<metrics::Counter> scrapes;
  std::shared_ptr<metrics::CounterVec> errors;
};

// Makes a scraper for one check. Start-up binds the collaborators shared by
// every scraper (publisher, features, runner, limits, telemeter, secret
// provider, cost-attribution labels, label mode); the updater passes what is
// per check. Called with the updater's lock held: it must not wait for the
// updater.
using ScraperFactory = std::function<base::Result<std::shared_ptr<Scraper>>(
    const base::ContextPtr& ctx, const model::Check& check, const watchmere::Probe& probe, const base::Logger& logger,
    const ScraperMetrics& metrics)>;

// Reports the registered probe to the usage-statistics endpoint.
using UsageReporter = usage::Reporter;

using TenantChan = base::Chan<watchmere::Tenant>;
using ProbeChan = base::Chan<watchmere::Probe>;

struct UpdaterOptions {
  // The Checks service over the one API connection.
  std::shared_ptr<watchmere::ChecksClient> conn;
  base::Logger logger;
  std::shared_ptr<base::Backoffer> backoff;
  // Send side of the unbuffered tenant channel.
  std::shared_ptr<TenantChan> tenant_ch;
  // Send side of the probe channel (capacity 1), or null.
  std::shared_ptr<ProbeChan> probe_ch;
  std::function<void(bool)> is_connected;
  std::shared_ptr<metrics::Registerer> prom_registerer;
  feature::Collection features;
  // Whether a vexa runner is configured (the runner itself reaches the
  // scrapers through ScraperFactory).
  bool have_vexa_runner = false;
  checks::ScraperFactory scraper_factory;
  std::shared_ptr<cluster::Node> node;
  std::shared_ptr<checks::UsageReporter> usage_reporter;  // may be null
  bool supports_protocol_secrets = false;
  bool is_cluster_enabled = false;
  // The state name of the API connection for log lines; may be empty.
  std::function<std::string()> connection_state;
  // Time source for waits, pings and the reconcile rate; the real clock when
  // null. Not owned.
  base::Clock* clock = nullptr;
  // How long one Ping may take: a live but stuck API ends the session
  // instead of holding it (the keep-alive's bound).
  base::Duration ping_timeout = std::chrono::seconds(30);
};

// Sentinel-like texts of the updater's errors.
inline constexpr char kProbeNotAuthorized[] = "probe not authorized";
inline constexpr char kAPINotSupported[] = "API does not support required features";
inline constexpr char kTransportClosing[] = "transport closing";
inline constexpr char kProbeNoLongerRegistered[] = "probe no longer registered";
inline constexpr char kChangeStreamEnded[] = "change stream ended";
inline constexpr char kVexaRequired[] =
    "vexa is required for scripted check support - configure vexa or edit probe capabilities in the WM app";

class Updater {
 public:
  // Fails with "registering metrics: %w".
  static base::Result<std::unique_ptr<Updater>> New(UpdaterOptions opts);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Runs sessions until one ends without error, the API answers CANCELLED,
  // the context ends (no error) or a fatal error occurs (returned).
  base::Error Run(const base::ContextPtr& ctx);

  // Asks for one full reconcile pass; never waits. Requests coalesce.
  void RequestReconcile();

  // Ends the current session, if any ("/disconnect", SIGUSR1): the updater
  // stays away for 1 minute, then registers again with its backoff restarted.
  void Disconnect();

  // The batch handling of the receive task; exposed for tests.
  void HandleChangeBatch(const base::ContextPtr& ctx, const watchmere::Changes& changes, bool first_batch);

  // Snapshots for tests and diagnostics.
  size_t KnownChecks() const;
  size_t RunningScrapers() const;

 private:
  explicit Updater(UpdaterOptions opts);
  base::Error RegisterMetrics();

  struct SessionResult {
    bool was_connected = false;
    base::Error err;
  };
  SessionResult Loop(const base::ContextPtr& ctx);
  base::Error Ping(const base::ContextPtr& ctx, const base::Logger& logger);
  base::Error ProcessChanges(const base::ContextPtr& ctx, watchmere::ChecksGetChangesClient& stream,
                             const base::Logger& logger);
  base::Error Classify(const std::string& action, const base::Error& err, const base::Logger& logger);
  // True to stop; *out receives Run's result.
  bool HandleError(const base::ContextPtr& ctx, bool was_connected, const base::Error& err, base::Error* out);
  std::string ConnectionState() const;

  // Known checks and reconciliation.
  base::Error HandleCheckAdd(const base::ContextPtr& ctx, const model::Check& check);
  base::Error HandleCheckUpdate(const base::ContextPtr& ctx, const model::Check& check);
  base::Error HandleCheckUpdateWithLock(const base::ContextPtr& ctx, const model::Check& check);
  base::Error HandleCheckDelete(const base::ContextPtr& ctx, const model::Check& check);
  void HandleFirstBatch(const base::ContextPtr& ctx, const watchmere::Changes& changes);
  base::Error ReconcileCheckWithLock(const base::ContextPtr& ctx, int64_t key);
  void ReconcileAll(const base::ContextPtr& ctx);
  void ReconcileAllWithLock(const base::ContextPtr& ctx);
  base::Error AddAndStartScraperWithLock(const base::ContextPtr& ctx, const model::Check& check);
  base::Result<std::shared_ptr<metrics::CounterVec>> CurriedErrorsWithLock(const std::string& type,
                                                                           const std::string& tenant,
                                                                           const std::string& region);
  void StopScraperWithLock(int64_t key, const std::shared_ptr<Scraper>& scraper);
  void UpdateCheckGaugesWithLock();
  void RunReconcileLoop(const base::ContextPtr& ctx);
  // Stopped scrapers are released after the lock is let go, so a scraper
  // whose destructor waits for its run never holds up the updater.
  void ReleaseRetired();

  UpdaterOptions opts_;
  base::Logger logger_;
  base::Clock& clock_;

  std::once_flag probe_once_;

  mutable std::mutex mu_;  // scrapersMutex: probe_, known_checks_, scrapers_, retired_
  std::optional<watchmere::Probe> probe_;
  std::map<int64_t, std::shared_ptr<Scraper>> scrapers_;
  std::map<int64_t, model::Check> known_checks_;
  std::vector<std::shared_ptr<Scraper>> retired_;
  // The errors vector curried per check type, tenant and region, shared by
  // the scrapers of those; held weakly, so it goes with the last of them.
  std::map<std::string, std::weak_ptr<metrics::CounterVec>> curried_errors_;
  size_t curried_errors_swept_ = 0;  // entries after the last sweep

  base::Chan<bool> reconcile_ch_{1};

  // The session that Disconnect ends.
  struct Watch {
    std::atomic<bool> fired{false};
    std::function<void()> cancel;
  };
  std::mutex watch_mu_;
  std::shared_ptr<Watch> watch_;

  struct Metrics {
    std::shared_ptr<metrics::CounterVec> changes;
    std::shared_ptr<metrics::CounterVec> change_errors;
    std::shared_ptr<metrics::GaugeVec> running_scrapers;
    std::shared_ptr<metrics::CounterVec> scraper_operations;
    std::shared_ptr<metrics::CounterVec> scraper_errors;
    std::shared_ptr<metrics::Gauge> connection_status;
    std::shared_ptr<metrics::GaugeVec> info;
    std::shared_ptr<metrics::Gauge> known_checks;
    std::shared_ptr<metrics::Gauge> owned_checks;
  } metrics_;

  // Background tasks (reconcile loop, usage reports). Each session's
  // reconcile loop ends with cancel_background_, which the next session and
  // the destructor call. Finished tasks are joined whenever another starts,
  // so a long run of reconnects does not pile up spent threads.
  std::mutex background_mu_;
  std::function<void()> cancel_background_;
  base::TaskSet background_;
};

}  // namespace checks
