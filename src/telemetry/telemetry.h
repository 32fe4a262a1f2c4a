// Execution telemetry: per region, tenant, check class and set of
// cost-attribution labels, the number of check executions, their total
// duration and the sampled executions (one per started minute of each
// execution). One region pusher per region sends its running totals to the
// API every push time span plus a jitter of its own, and once more when
// its context ends. Totals are never reset: each push carries everything
// since the pusher was made, and the instance identifier lets the API tell
// agent processes apart.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "metrics/registry.h"
#include "metrics/vec.h"
#include "pb/watchmere/api_client.h"
#include "pb/watchmere/checks.pb.h"

namespace telemetry {

// One run of one check.
struct Execution {
  int64_t local_tenant_id = 0;
  int32_t region_id = 0;
  watchmere::CheckClass check_class = watchmere::PROTOCOL;
  base::Duration duration{0};
  std::vector<watchmere::CostAttributionLabel> cost_attribution_labels;
};

// ceil(d / 1 min) on whole nanoseconds; 0 for d <= 0.
int32_t SampledExecutions(base::Duration d);

// The label-set key of a list: "__MISSING__" when empty, else name=value
// pairs sorted by name and joined with ",". A "\", "," or "=" inside a name
// or value is escaped with "\" so different sets never share a key.
std::string SerializeCALs(const std::vector<watchmere::CostAttributionLabel>& labels);

// A pusher's own extra wait on top of the time span: whole seconds in
// [0, 60), drawn once per pusher.
base::Duration WithJitter();

// The telemetry metrics of one region.
class RegionMetrics {
 public:
  RegionMetrics() = default;
  RegionMetrics(std::shared_ptr<metrics::Gauge> active, std::shared_ptr<metrics::Histogram> duration,
                std::shared_ptr<metrics::Counter> total, std::shared_ptr<metrics::Counter> errors,
                std::shared_ptr<metrics::Histogram> add_execution_duration);
  std::chrono::steady_clock::time_point Start() const;
  void End(const base::Error& err, std::chrono::steady_clock::time_point start) const;
  void ObserveAddExecution(double seconds) const;

 private:
  std::shared_ptr<metrics::Gauge> push_requests_active_;
  std::shared_ptr<metrics::Histogram> push_requests_duration_;
  std::shared_ptr<metrics::Counter> push_requests_total_;
  std::shared_ptr<metrics::Counter> push_requests_error_;
  std::shared_ptr<metrics::Histogram> add_execution_duration_;
};

struct RegionPusherOptions {
  // Paces the pushes; the real clock when null. Not owned.
  base::Clock* clock = nullptr;
  // The pusher's jitter; WithJitter() when absent.
  std::optional<base::Duration> jitter;
};

class RegionPusher {
 public:
  // Started: pushes every time_span + jitter until ctx ends (or the pusher
  // is destroyed), then once more. Spans below one minute count as one
  // minute.
  RegionPusher(const base::ContextPtr& ctx, base::Duration time_span,
               std::shared_ptr<watchmere::TelemetryClient> client, base::Logger logger, std::string instance,
               int32_t region_id, RegionMetrics metrics, RegionPusherOptions opts = {});
  // Stops the loop (with its last push) and waits for pushes in flight.
  ~RegionPusher();
  RegionPusher(const RegionPusher&) = delete;
  RegionPusher& operator=(const RegionPusher&) = delete;

  void AddExecution(const Execution& e);
  // A snapshot of the totals.
  watchmere::RegionTelemetry Next();
  void Push(const watchmere::RegionTelemetry& snapshot);

  base::Duration Period() const { return period_; }

 private:
  void Run(const base::ContextPtr& ctx);
  void StartPush(watchmere::RegionTelemetry snapshot);

  std::shared_ptr<watchmere::TelemetryClient> client_;
  base::Logger logger_;
  std::string instance_;
  int32_t region_id_;
  RegionMetrics metrics_;
  base::Clock& clock_;
  base::Duration period_;

  std::mutex telemetry_mu_;
  // tenant -> class -> label-set key -> totals
  std::map<int64_t, std::map<int, std::map<std::string, watchmere::CheckClassTelemetry>>> telemetry_;

  base::TaskSet pushes_;  // finished pushes are joined as the next starts

  std::function<void()> cancel_;
  base::Thread loop_;
};

struct TelemeterOptions {
  // Paces every region pusher; the real clock when null. Not owned.
  base::Clock* clock = nullptr;
};

class Telemeter {
 public:
  // Registers the telemetry metrics (namespace "wm_agent", subsystem
  // "telemetry", constant label agent_instance) into registerer; a failed
  // registration aborts. Region pushers run as long as ctx.
  Telemeter(const base::ContextPtr& ctx, std::string instance, base::Duration push_time_span,
            std::shared_ptr<watchmere::TelemetryClient> client, base::Logger logger, metrics::Registerer& registerer,
            TelemeterOptions opts = {});
  // Each region pusher makes its last push and ends.
  ~Telemeter();
  Telemeter(const Telemeter&) = delete;
  Telemeter& operator=(const Telemeter&) = delete;

  // Counts one execution; makes the region's pusher on its first
  // execution. Safe for concurrent calls.
  void AddExecution(const Execution& e);

 private:
  base::ContextPtr ctx_;
  std::shared_ptr<watchmere::TelemetryClient> client_;
  base::Logger logger_;
  std::string instance_;
  base::Duration push_time_span_;
  TelemeterOptions opts_;

  std::shared_mutex pushers_mu_;
  std::unordered_map<int32_t, std::unique_ptr<RegionPusher>> pushers_;

  std::shared_ptr<metrics::GaugeVec> push_requests_active_;
  std::shared_ptr<metrics::HistogramVec> push_requests_duration_;
  std::shared_ptr<metrics::CounterVec> push_requests_total_;
  std::shared_ptr<metrics::CounterVec> push_requests_error_;
  std::shared_ptr<metrics::HistogramVec> add_execution_duration_;
};

inline std::shared_ptr<Telemeter> NewTelemeter(const base::ContextPtr& ctx, std::string instance,
                                               base::Duration push_time_span,
                                               std::shared_ptr<watchmere::TelemetryClient> client, base::Logger logger,
                                               metrics::Registerer& registerer, TelemeterOptions opts = {}) {
  return std::make_shared<Telemeter>(ctx, std::move(instance), push_time_span, std::move(client), std::move(logger),
                                     registerer, opts);
}

}  // namespace telemetry
