/*
 * Gathers metrics from a registry on a ticker, flattens them into time series and hands them to a
 * publisher. Run settles the tenant first, from the options or from a probe received on a channel,
 * and only then starts ticking. A failed gather is logged and the next tick tries again. Once
 * ticking, the end of the context is a normal return; during the wait for a probe it is an error.
 */
#include "metamonitoring/metamonitoring.h"

#include <chrono>
#include <optional>

#include "base/timefmt.h"

namespace metamonitoring {
namespace {

// Owns its series, since it is published through a shared pointer and may outlive the report that
// built it. The stream list stays empty and exists because Streams returns a reference.
class Payload : public pusher::Payload {
 public:
  Payload(pusher::GlobalID tenant, std::vector<prom::TimeSeries> series)
      : tenant_id_(tenant), metrics_(std::move(series)) {}
  pusher::GlobalID Tenant() const override { return tenant_id_; }
  const std::vector<prom::TimeSeries>& Metrics() const override { return metrics_; }
  const std::vector<varn::Stream>& Streams() const override { return no_streams_; }

 private:
  pusher::GlobalID tenant_id_;
  std::vector<prom::TimeSeries> metrics_;
  std::vector<varn::Stream> no_streams_;
};

class MetricsHandler : public Handler {
 public:
  // Only an interval of exactly 0 becomes the default; a negative one is kept for Run to reject.
  // The clock is held by reference and must outlive the handler.
  explicit MetricsHandler(HandlerOpts o)
      : logger_(std::move(o.logger)),
        registry_(std::move(o.registry)),
        publisher_(std::move(o.publisher)),
        tenant_id_(o.tenant_id),
        instance_(std::move(o.instance)),
        interval_(o.interval.count() == 0 ? kDefaultInterval : o.interval),
        probe_ch_(std::move(o.probe_ch)),
        clock_(o.clock ? *o.clock : base::RealClock()) {}

  base::Error Run(const base::ContextPtr& ctx) override {
    // A ticker of a negative period is always due: it would publish nonstop.
    if (interval_ < base::Duration::zero()) {
      return base::New("invalid metrics push interval " + base::FormatDuration(interval_) + ": must not be negative");
    }
    // With a tenant id from the options the channel is not read, and probe_name_ stays empty.
    if (tenant_id_ == 0) {
      if (auto err = WaitForTenantId(ctx)) return err;
    }
    base::Ticker ticker(clock_, interval_);
    base::Logger logger = logger_.With({{"tenantID", tenant_id_}});
    if (!instance_.empty()) logger = logger.With({{"instance", instance_}});
    logger.Info("starting to report metrics");
    while (ticker.Next(ctx)) {
      if (auto err = ReportUsage()) logger.Error("failed to report metrics", {{"error", err}});
    }
    return {};
  }

 private:
  base::Error WaitForTenantId(const base::ContextPtr& ctx) {
    std::optional<watchmere::Probe> probe;
    if (probe_ch_) probe = probe_ch_->Recv(ctx);
    // Reached with no channel, a closed channel or an ended context. Waiting for the context makes
    // all three end the same way, with ctx->Err() set for the message.
    if (!probe) {
      ctx->Wait();  // a channel closed without a probe never delivers one
      return base::WrapText(ErrTenantTimeout().Text() + " " + ctx->Err().Text(), ErrTenantTimeout());
    }
    tenant_id_ = probe->tenantid();
    probe_name_ = probe->name();
    return {};
  }

  base::Error ReportUsage() {
    std::vector<metrics::model::MetricFamily> families;
    if (auto err = registry_->Gather(&families)) return err;
    // The time is read after gathering, and one reading stamps all series of this report. An empty
    // result or a null publisher counts as success with nothing sent.
    auto series = MfsToTimeseries(clock_.Now(), families, probe_name_, instance_);
    if (!series.empty() && publisher_) publisher_->Publish(std::make_shared<Payload>(tenant_id_, std::move(series)));
    return {};
  }

  base::Logger logger_;
  std::shared_ptr<metrics::Gatherer> registry_;
  std::shared_ptr<pusher::Publisher> publisher_;
  pusher::GlobalID tenant_id_;
  std::string probe_name_;
  std::string instance_;
  base::Duration interval_;
  std::shared_ptr<base::Chan<watchmere::Probe>> probe_ch_;
  base::Clock& clock_;
};

}  // namespace

// Built once on first use, so callers get the same error to match with base::Is.
const base::Error& ErrTenantTimeout() {
  static const base::Error kErr = base::New("timed out waiting for probes tenant id");
  return kErr;
}

std::unique_ptr<Handler> NewHandler(HandlerOpts opts) { return std::make_unique<MetricsHandler>(std::move(opts)); }

std::vector<prom::TimeSeries> MfsToTimeseries(base::TimePoint t,
                                              const std::vector<metrics::model::MetricFamily>& families,
                                              const std::string& probe, const std::string& instance) {
  // Sub-millisecond parts are cut off, not rounded.
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::vector<prom::TimeSeries> out;
  for (const auto& family : families) {
    for (const auto& m : family.metrics) {
      // Stays empty for summaries, histograms and members whose value is unset; those are skipped
      // before a series is added, so no series lacks a sample.
      std::optional<double> value;
      switch (family.type) {
        case metrics::model::MetricType::kCounter:
          value = m.counter;
          break;
        case metrics::model::MetricType::kGauge:
          value = m.gauge;
          break;
        case metrics::model::MetricType::kUntyped:
          value = m.untyped;
          break;
        default:
          break;
      }
      if (!value) continue;
      prom::TimeSeries& ts = out.emplace_back();
      // ts refers to the last element of out and is valid only until the next emplace_back, so add
      // must not be kept beyond this iteration.
      auto add = [&ts](const std::string& name, const std::string& v) {
        auto* l = ts.add_labels();
        l->set_name(name);
        l->set_value(v);
      };
      add("__name__", family.name);
      add("probe", probe);
      if (!instance.empty()) add("instance", instance);
      for (const auto& l : m.labels) add(l.name, l.value);
      auto* s = ts.add_samples();
      s->set_value(*value);
      s->set_timestamp(ms);
    }
  }
  return out;
}

}  // namespace metamonitoring
