// A scraper runs one check on this probe: it waits for the check's offset,
// runs it once per frequency period, republishes the last result of slow
// checks between runs, and closes the check's series with stale markers when
// stopped. Its steps are timers of the shared Scheduler and run on the
// scheduler's run threads, one step of a check at a time.
//
//   auto s = scraper::NewWithOpts(ctx, check, opts);   // builds the prober
//   (*s)->Start(agent_ctx);                            // runs until Stop or ctx ends
//   (*s)->Stop();                                      // stale markers, returns at once
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "feature/feature.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"
#include "metrics/value.h"
#include "model/check.h"
#include "pb/watchmere/checks.pb.h"
#include "prober/factory.h"
#include "pusher/pusher.h"
#include "scraper/derived.h"
#include "scraper/labels.h"
#include "scraper/schedule.h"
#include "scraper/scheduler.h"
#include "scraper/seams.h"

namespace scraper {

// Sentinels.
const base::Error& ErrCheckFailed();        // "probe failed"
const base::Error& ErrUnsupportedMetric();  // "unsupported metric type"
const base::Error& ErrTooManyLabels();      // "invalid configuration, too many labels"

// The stale-series marker, a NaN: compare it by its bits.
inline constexpr uint64_t kStaleNaNBits = 0x7ff0000000000002ULL;
double StaleMarker();
bool IsStaleMarker(double v);

// Checks that run at least this often keep their run's labels between runs.
inline constexpr std::chrono::milliseconds kKeepRunLabelsUpTo{10000};

// The payload of one run.
class ProbeData : public pusher::Payload {
 public:
  ProbeData(GlobalID tenant, std::vector<prom::TimeSeries> ts, std::vector<varn::Stream> streams)
      : tenant_id_(tenant), ts_(std::move(ts)), streams_(std::move(streams)) {}
  // Series held only as their compressed remote-write request (null when
  // there are none); they are decoded when first asked for as messages.
  ProbeData(GlobalID tenant, std::shared_ptr<const std::string> compressed, std::vector<varn::Stream> streams)
      : tenant_id_(tenant), compressed_(std::move(compressed)), streams_(std::move(streams)) {}
  GlobalID Tenant() const override { return tenant_id_; }
  const std::vector<prom::TimeSeries>& Metrics() const override;
  const std::vector<varn::Stream>& Streams() const override { return streams_; }
  std::shared_ptr<const std::string> CompressedMetrics() const override { return compressed_; }

 private:
  GlobalID tenant_id_;
  std::shared_ptr<const std::string> compressed_;
  mutable std::once_flag decoded_;
  mutable std::vector<prom::TimeSeries> ts_;
  std::vector<varn::Stream> streams_;
};

// A remote-write request's encoding as its snappy block, allocated at the
// block's size; null for an empty request.
std::shared_ptr<const std::string> CompressRequest(std::string_view encoded);

// The series of a compressed remote-write request.
base::Result<std::vector<prom::TimeSeries>> DecompressRequest(std::string_view compressed);

struct ScraperOpts {
  watchmere::Probe probe;
  std::shared_ptr<pusher::Publisher> publisher;
  base::Logger logger;
  std::shared_ptr<scraper::Metrics> metrics;
  std::shared_ptr<prober::ProberFactory> probe_factory;
  std::shared_ptr<scraper::LabelsLimiter> labels_limiter;
  std::shared_ptr<TenantLabelMode> labelling_mode;
  std::shared_ptr<scraper::Telemeter> telemeter;
  std::shared_ptr<TenantCals> cost_attribution_labels;
  // Drives the schedule and the run's deadline, on its clock; the
  // process-wide one when null. Not owned: it outlives the scraper.
  Scheduler* scheduler = nullptr;
};

// The source of a run's times.
class ScrapeClock {
 public:
  virtual ~ScrapeClock() = default;
  // The time of each log record that carries no "time" of its own.
  virtual SysTime WrapperLogTime() = 0;
  // Extra pairs for the record that ends the check.
  virtual std::vector<std::string> EndLogFields(double duration_seconds) = 0;
  // The run's duration when its metrics give none.
  virtual Duration FallbackDuration(SysTime start) = 0;
};

struct CollectResult {
  std::shared_ptr<ProbeData> payload;  // null when nothing could be collected
  Duration duration{0};
  base::Error err;  // errCheckFailed for a failed probe (payload set)
};

class Scraper : public std::enable_shared_from_this<Scraper> {
 public:
  // A scraper dropped without Stop ends its schedule silently; a step in
  // progress keeps it alive until the step returns.
  ~Scraper();
  Scraper(const Scraper&) = delete;
  Scraper& operator=(const Scraper&) = delete;

  // Runs the schedule until Stop or the end of ctx.
  void Run(const base::ContextPtr& ctx);
  // Arms the schedule on the scheduler and returns. Call once.
  void Start(const base::ContextPtr& ctx);
  // Ends the schedule with stale markers for the last run's series and
  // cancels the run in progress; returns at once. Call at most once.
  void Stop();
  // Waits for the schedule of Start to end.
  void Wait();

  watchmere::CheckType CheckType() const { return check_.Type(); }
  std::string ConfigVersion() const { return check_.ConfigVersion(); }

  // One run for tick t (exposed for tests).
  CollectResult CollectData(const base::ContextPtr& ctx, SysTime t);
  CollectResult CollectDataWith(const base::ContextPtr& ctx, SysTime t, ScrapeClock& clock);
  // Bytes allocated for what is kept of the last run (exposed for tests; read
  // only while no run is in progress).
  size_t KeptBytes() const { return last_ && last_->series ? last_->series->capacity() : 0; }
  // The kept block of the last run (exposed for tests, as KeptBytes).
  std::shared_ptr<const std::string> KeptSeries() const { return last_ ? last_->series : nullptr; }

 private:
  friend base::Result<std::shared_ptr<Scraper>> NewWithOpts(const base::ContextPtr&, const model::Check&, ScraperOpts);
  Scraper() = default;

  struct ProbeResult {
    bool success = false;
    std::vector<metrics::model::MetricFamily> families;
    base::Error err;
  };
  // What a run names its results with in the tenant's label mode.
  struct RunLabels {
    watchmere::LabelMode mode{};
    std::map<std::string, std::string> check_info;  // of wm_check_info
    LabelList log;                                  // of the log stream
    LabelList execution;                            // of every other series, values truncated
    // The run's own gauges, set by every run before its metrics are gathered.
    std::shared_ptr<metrics::Gauge> probe_success, check_info_gauge, probe_duration;
  };
  // The run's labels and gauges: kept ones while the mode stays, else built
  // anew.
  std::shared_ptr<const RunLabels> RunLabelsFor(watchmere::LabelMode mode);
  std::shared_ptr<const RunLabels> BuildRunLabels(watchmere::LabelMode mode) const;

  ProbeResult GetProbeMetrics(const base::ContextPtr& ctx, Duration timeout, const RunLabels& labels,
                              probelog::Logger& log_writer, bool basic_metrics_only, const std::string& execution_id,
                              ScrapeClock& clock);
  base::Result<bool> RunProber(const base::ContextPtr& ctx, Duration timeout, metrics::Registry& registry,
                               const RunLabels& labels, probelog::Logger& log_writer, const std::string& execution_id,
                               ScrapeClock& clock);
  base::Error GetDerivedMetrics(const std::vector<metrics::model::MetricFamily>& families,
                                metrics::Registerer& registry, bool basic_metrics_only);

  // The driver: one step per timer; Finish ends the schedule once.
  void ArmLocked(base::MonoTime at);
  void Step();
  void OnContextEnd();
  void Finish(bool cleanup);
  bool Stopping();

  // The schedule's steps.
  void Scrape(const base::ContextPtr& ctx, SysTime t);
  void Republish(SysTime e);
  void Cleanup(SysTime last_tick);

  std::shared_ptr<pusher::Publisher> publisher_;
  std::function<void()> cancel_;  // of the prober's context
  std::string check_name_;
  std::string target_;
  base::Logger logger_;
  model::Check check_;
  watchmere::Probe probe_;
  std::unique_ptr<prober::Prober> prober_;
  std::shared_ptr<scraper::LabelsLimiter> labels_limiter_;
  std::shared_ptr<TenantLabelMode> labelling_mode_;
  std::shared_ptr<scraper::Metrics> metrics_;
  DerivedMetrics derived_;  // touched only by the running step
  std::shared_ptr<scraper::Telemeter> telemeter_;
  std::shared_ptr<TenantCals> cals_;
  Scheduler* scheduler_ = nullptr;
  base::Clock* clock_ = nullptr;  // the scheduler's

  // The driver's state.
  std::mutex mu_;
  std::condition_variable done_cv_;
  base::ContextPtr ctx_;  // of Start
  base::CallbackHandle on_ctx_end_;
  std::optional<Scheduler::TimerId> timer_;  // the armed step
  std::function<void()> cancel_run_;         // of the run in progress
  bool started_ = false;
  bool busy_ = false;  // a step runs
  bool stopped_ = false;
  bool finishing_ = false;
  bool done_ = false;
  base::MonoTime first_due_{};
  std::optional<MonoSchedule> schedule_;
  std::optional<SysTime> last_tick_;  // wall-clock time of the last run's tick

  // Run state, touched only by the running schedule. Of the last run only
  // its series are kept, for republication and stale markers: the
  // snappy-compressed remote-write request they were published in, shared
  // with that payload (null when the run had no series).
  struct LastRun {
    GlobalID tenant;
    std::shared_ptr<const std::string> series;
  };
  std::optional<LastRun> last_;
  std::shared_ptr<const RunLabels> run_labels_;  // of checks that run often
  // The kept series with every sample replaced by what fill gives for it.
  std::shared_ptr<ProbeData> FromLastRun(const std::function<void(prom::TimeSeries&)>& fill);
  int64_t passes_ = 0;
  int64_t failures_ = 0;
  int64_t threshold_ = 0;
};

base::Result<std::shared_ptr<Scraper>> NewWithOpts(const base::ContextPtr& ctx, const model::Check& check,
                                                   ScraperOpts opts);

// The scraper factory's shape, as the check updater calls it. runner may be
// null; features may be null (no feature set).
using Factory = std::function<base::Result<std::shared_ptr<Scraper>>(
    const base::ContextPtr& ctx, const model::Check& check, std::shared_ptr<pusher::Publisher> publisher,
    const watchmere::Probe& probe, const feature::Collection* features, base::Logger logger,
    std::shared_ptr<Metrics> metrics, std::shared_ptr<vexarunner::Runner> runner,
    std::shared_ptr<LabelsLimiter> limiter, std::shared_ptr<Telemeter> telemeter,
    std::shared_ptr<prober::interpolation::SecretProvider> secret_provider, std::shared_ptr<TenantCals> cals,
    std::shared_ptr<TenantLabelMode> label_mode)>;

// The default Factory: a prober factory for the probe, then NewWithOpts.
base::Result<std::shared_ptr<Scraper>> New(const base::ContextPtr& ctx, const model::Check& check,
                                           std::shared_ptr<pusher::Publisher> publisher, const watchmere::Probe& probe,
                                           const feature::Collection* features, base::Logger logger,
                                           std::shared_ptr<Metrics> metrics, std::shared_ptr<vexarunner::Runner> runner,
                                           std::shared_ptr<LabelsLimiter> limiter, std::shared_ptr<Telemeter> telemeter,
                                           std::shared_ptr<prober::interpolation::SecretProvider> secret_provider,
                                           std::shared_ptr<TenantCals> cals,
                                           std::shared_ptr<TenantLabelMode> label_mode);

// The key of a derived metric: the fingerprint of the label set of
// __name__=name and pairs (a later pair replaces an earlier one).
uint64_t HashMetricNameAndLabels(const std::string& name, const std::vector<metrics::model::LabelPair>& pairs);

// The first probe_duration_seconds gauge as a duration; when a
// probe_script_duration_seconds gauge exists too, its value is copied into
// the probe_duration_seconds gauge first.
std::pair<Duration, bool> PatchDuration(std::vector<metrics::model::MetricFamily>* families);

// The wall clock of a run scheduled for scheduled_at.
std::unique_ptr<ScrapeClock> WallClock(SysTime scheduled_at, base::Clock& clock);

// A fresh version-4 UUID in its 36-character text form.
std::string NewExecutionId();

}  // namespace scraper
