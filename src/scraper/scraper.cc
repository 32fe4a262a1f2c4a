#include "scraper/scraper.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/format.h"
#include "base/uuid.h"
#include "metrics/hash.h"
#include "metrics/value.h"
#include "pb/watchmere/enums.h"
#include "probelog/logger.h"
#include "scraper/logs.h"

namespace scraper {

namespace mm = metrics::model;
using std::chrono::duration_cast;

const base::Error& errCheckFailed() {
  static const base::Error e = base::New("probe failed");
  return e;
}
const base::Error& errUnsupportedMetric() {
  static const base::Error e = base::New("unsupported metric type");
  return e;
}
const base::Error& errTooManyLabels() {
  static const base::Error e = base::New("invalid configuration, too many labels");
  return e;
}

double staleMarker() { return std::bit_cast<double>(staleNaNBits); }
bool isStaleMarker(double v) { return std::bit_cast<uint64_t>(v) == staleNaNBits; }

namespace {

constexpr size_t kThreadStack = 256 * 1024;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Milliseconds from the API as a duration, held within +-100 years so that
// neither the conversion to nanoseconds nor adding it to the clock's time
// overflows (the offset is not validated).
Duration fromMillis(int64_t ms) {
  constexpr int64_t kLimit = int64_t{100} * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(std::clamp(ms, -kLimit, kLimit));
}

class wallClockImpl : public scrapeClock {
 public:
  wallClockImpl(SysTime scheduled_at, base::Clock& clock) : scheduledAt_(scheduled_at), clock_(clock) {}
  std::string wrapperLogTimestamp() override { return probelog::FormatRFC3339Nano(clock_.Now()); }
  std::vector<std::string> endLogFields(double) override { return {}; }
  Duration fallbackDuration(SysTime) override { return clock_.Now() - scheduledAt_; }

 private:
  SysTime scheduledAt_;
  base::Clock& clock_;
};

bool isRunnerType(watchmere::CheckType t) {
  return t == watchmere::CheckTypeScripted || t == watchmere::CheckTypeMultiHttp ||
         t == watchmere::CheckTypeBrowser;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

metrics::Labels labelsOf(const mm::Metric& m) {
  metrics::Labels out;
  for (const auto& l : m.labels) out[l.name] = l.value;
  return out;
}

base::Result<double> valueOf(const mm::Metric& m) {
  if (m.counter) return *m.counter;
  if (m.gauge) return *m.gauge;
  return errUnsupportedMetric();
}

template <typename M, typename Make>
base::Error updateFromMetric(const std::string& name, const mm::Metric& metric,
                             std::map<uint64_t, std::shared_ptr<M>>& known, metrics::Registerer& registry,
                             Make make) {
  auto value = valueOf(metric);
  if (!value.ok()) return value.error();
  uint64_t key = hashMetricNameAndLabels(name, metric.labels);
  auto it = known.find(key);
  if (it == known.end()) it = known.emplace(key, make(labelsOf(metric))).first;
  if (auto err = registry.Register(it->second)) return err;
  it->second->Observe(*value);
  return {};
}

}  // namespace

std::unique_ptr<scrapeClock> wallClock(SysTime scheduled_at, base::Clock& clock) {
  return std::make_unique<wallClockImpl>(scheduled_at, clock);
}

std::string newExecutionID() { return base::NewUUIDv4(); }

uint64_t hashMetricNameAndLabels(const std::string& name, const std::vector<mm::LabelPair>& pairs) {
  std::map<std::string_view, std::string_view> set;
  set["__name__"] = name;
  for (const auto& p : pairs) set[p.name] = p.value;
  metrics::Hasher h;
  for (const auto& [n, v] : set) {
    h.AddWithSeparator(n);
    h.AddWithSeparator(v);
  }
  return h.Sum();
}

std::pair<Duration, bool> patchDuration(std::vector<mm::MetricFamily>* families) {
  mm::Metric* duration = nullptr;
  const mm::Metric* script = nullptr;
  for (auto& f : *families) {
    if (!duration && f.name == "probe_duration_seconds") {
      for (auto& m : f.metrics) {
        if (m.gauge) {
          duration = &m;
          break;
        }
      }
    } else if (!script && f.name == "probe_script_duration_seconds") {
      for (const auto& m : f.metrics) {
        if (m.gauge) {
          script = &m;
          break;
        }
      }
    }
    if (duration && script) {
      duration->gauge = *script->gauge;
      break;
    }
  }
  if (!duration) return {Duration(0), false};
  return {duration_cast<Duration>(std::chrono::duration<double>(*duration->gauge)), true};
}

base::Result<std::unique_ptr<Scraper>> NewWithOpts(const base::ContextPtr& ctx, const model::Check& check,
                                                   ScraperOpts opts) {
  if (check->frequency() <= 0) {
    return base::New("invalid check frequency: " + std::to_string(check->frequency()) + " ms");
  }
  std::unique_ptr<Scraper> s(new Scraper());
  s->checkName_ = watchmere::String(check.Type());
  s->logger_ = opts.Logger.With({{"region_id", check.RegionId()},
                                 {"tenantId", check->tenantid()},
                                 {"check_id", check->id()},
                                 {"probe", opts.Probe.name()},
                                 {"target", check->target()},
                                 {"job", check->job()},
                                 {"check", s->checkName_}});
  auto [pctx, pcancel] = base::WithCancel(ctx);
  auto made = opts.ProbeFactory->New(pctx, s->logger_, check);
  if (!made.ok()) {
    pcancel();
    return made.error();
  }
  s->publisher_ = std::move(opts.Publisher);
  s->cancel_ = std::move(pcancel);
  s->target_ = std::move(made->target);
  s->check_ = check;
  s->probe_ = std::move(opts.Probe);
  s->prober_ = std::move(made->prober);
  s->labelsLimiter_ = std::move(opts.LabelsLimiter);
  s->labellingMode_ = std::move(opts.LabellingMode);
  s->metrics_ = opts.Metrics ? std::move(opts.Metrics) : NoopMetrics();
  s->telemeter_ = std::move(opts.Telemeter);
  s->cals_ = std::move(opts.CostAttributionLabels);
  s->clock_ = opts.Clock ? opts.Clock : &base::RealClock();
  std::tie(s->stopCtx_, s->stopCancel_) = base::WithCancel(base::Background());
  return s;
}

base::Result<std::unique_ptr<Scraper>> New(
    const base::ContextPtr& ctx, const model::Check& check, std::shared_ptr<pusher::Publisher> publisher,
    const watchmere::Probe& probe, const feature::Collection* features, base::Logger logger,
    std::shared_ptr<Metrics> metrics, std::shared_ptr<vexarunner::Runner> runner,
    std::shared_ptr<LabelsLimiter> limiter, std::shared_ptr<Telemeter> telemeter,
    std::shared_ptr<prober::interpolation::SecretProvider> secret_provider, std::shared_ptr<TenantCals> cals,
    std::shared_ptr<TenantLabelMode> label_mode) {
  ScraperOpts opts;
  opts.Probe = probe;
  opts.Publisher = std::move(publisher);
  opts.Logger = std::move(logger);
  opts.Metrics = std::move(metrics);
  opts.ProbeFactory = prober::NewProberFactory(std::move(runner), probe.id(), features, std::move(secret_provider));
  opts.LabelsLimiter = std::move(limiter);
  opts.LabellingMode = std::move(label_mode);
  opts.Telemeter = std::move(telemeter);
  opts.CostAttributionLabels = std::move(cals);
  return NewWithOpts(ctx, check, std::move(opts));
}

Scraper::~Scraper() {
  if (thread_.joinable()) {
    if (!stopCtx_->Done() && runCancel_) runCancel_();
    thread_.Join();
  }
  if (cancel_) cancel_();
}

void Scraper::Start(const base::ContextPtr& ctx) {
  auto [rctx, rcancel] = base::WithCancel(ctx);
  runCancel_ = std::move(rcancel);
  thread_ = base::Thread("scraper", [this, rctx = rctx] { Run(rctx); }, kThreadStack);
}

void Scraper::Wait() { thread_.Join(); }

void Scraper::Stop() {
  logger_.Info("stopping scraper");
  stopCancel_();
}

void Scraper::Run(const base::ContextPtr& ctx) {
  logger_.Info("starting scraper");
  const Duration frequency = fromMillis(check_->frequency());
  Duration offset = fromMillis(check_->offset());
  if (offset.count() == 0) offset = randomOffset(frequency);
  // A timer of a negative offset fires at once.
  offset = std::max(offset, Duration::zero());

  // Woken by Stop as well as by the end of ctx.
  // Plain variables, not a structured binding: the lambda below captures them.
  auto [wait_ctx, wait_cancel] = base::WithCancel(ctx);
  base::ContextPtr wait = wait_ctx;
  auto on_stop = stopCtx_->OnCancel([c = wait_cancel] { c(); });
  base::Clock& clock = *clock_;

  auto tick = [&] {
    const SysTime first = clock.Now() + duration_cast<SysTime::duration>(offset);
    if (wait->Done()) return;
    clock.SleepUntil(wait, first);
    if (wait->Done()) return;
    scrape(ctx, first);

    schedule sched(frequency, maxPublishInterval, minPublishGap);
    sched.Begin(first, clock.Now());
    for (;;) {
      Step step = sched.Next();
      clock.SleepUntil(wait, step.at);
      if (wait->Done()) {
        if (!ctx->Done()) cleanup(sched.LastTick());
        return;
      }
      sched.Take(step, clock.Now());
      switch (step.kind) {
        case StepKind::kWork:
          scrape(ctx, step.at);
          break;
        case StepKind::kRepublish:
          republish(step.at);
          break;
        case StepKind::kSkip:
          break;
      }
    }
  };
  tick();
  wait_cancel();
  cancel_();
  logger_.Info("scraper stopped");
}

void Scraper::scrape(const base::ContextPtr& ctx, SysTime t) {
  metrics_->AddScrape();
  collectResult r = collectData(ctx, t);
  payload_ = r.payload;
  if (r.err) {
    if (base::Is(r.err, errCheckFailed())) {
      metrics_->AddCheckError();
      passes_ = 0;
      ++failures_;
      if (failures_ == threshold_ + 1) logger_.Info("check entered FAIL state", {{"error", r.err}});
    } else {
      metrics_->AddCollectorError();
      logger_.Error("error collecting data", {{"error", r.err}});
      return;
    }
  } else {
    failures_ = 0;
    ++passes_;
    if (passes_ == threshold_ + 1) logger_.Info("check entered PASS state");
  }

  const GlobalID tenant = r.payload ? r.payload->Tenant() : check_.GlobalTenantID();
  std::vector<watchmere::CostAttributionLabel> cals;
  auto names = cals_->CostAttributionLabels(ctx, tenant);
  if (!names.ok()) {
    logger_.Error("Could not load cals", {{"tenantId", tenant}, {"error", names.error()}});
  } else {
    cals = costAttributionLabelsFor(*names, check_->labels());
  }
  if (logger_.Enabled(base::Level::kDebug)) {
    std::vector<std::string> listed;
    for (const auto& l : cals) listed.push_back(l.name() + "=" + l.value());
    logger_.Debug("tenant telemetry", {{"tenantId", tenant},
                                       {"costAttributionLabelsCount", cals.size()},
                                       {"CostAttributionLabels", std::move(listed)}});
  }
  telemeter_->AddExecution(Execution{check_->tenantid(), static_cast<int32_t>(check_.RegionId()), check_.Class(),
                                     r.duration, std::move(cals)});
  if (payload_) publisher_->Publish(payload_);
}

void Scraper::republish(SysTime e) {
  if (!payload_) return;
  // The publisher may still read the published payload: publish a copy.
  std::vector<prom::TimeSeries> ts = payload_->Metrics();
  const int64_t ms = unixMilli(e);
  for (auto& s : ts) {
    for (auto& sample : *s.mutable_samples()) sample.set_timestamp(ms);
  }
  auto p = std::make_shared<probeData>(payload_->Tenant(), std::move(ts), std::vector<varn::Stream>{});
  payload_ = p;
  publisher_->Publish(std::move(p));
}

void Scraper::cleanup(SysTime last_tick) {
  if (!payload_) return;
  std::vector<prom::TimeSeries> ts = payload_->Metrics();
  const int64_t ms = unixMilli(last_tick) + 1;
  for (auto& s : ts) {
    s.clear_samples();
    auto* sample = s.add_samples();
    sample->set_value(staleMarker());
    sample->set_timestamp(ms);
  }
  auto p = std::make_shared<probeData>(payload_->Tenant(), std::move(ts), std::vector<varn::Stream>{});
  payload_.reset();
  publisher_->Publish(std::move(p));
}

collectResult Scraper::collectData(const base::ContextPtr& ctx, SysTime t) {
  auto clock = wallClock(t, *clock_);
  return collectDataWith(ctx, t, *clock);
}

collectResult Scraper::collectDataWith(const base::ContextPtr& ctx, SysTime t, scrapeClock& clock) {
  collectResult out;
  const GlobalID tenant = check_.GlobalTenantID();

  LabelModeResult lm = labellingMode_->ForTenant(ctx, tenant);
  if (lm.err) {
    logger_.Warn("could not retrieve tenant label mode, falling back to UNPREFIXED", {{"error", lm.err}});
  }
  const watchmere::LabelMode mode = lm.mode;

  const LabelList sysMetricLabels = {
      {"probe", probe_.name()},
      {"config_version", check_.ConfigVersion()},
      {"instance", check_->target()},
      {"job", check_->job()},
  };
  const LabelList userLabels = buildUserLabels(probe_.labels(), check_->labels(), mode);
  const auto checkInfoLabels = buildCheckInfoLabels(userLabels, sysMetricLabels, mode, check_, checkName_, probe_);
  const std::string executionID = newExecutionID();

  auto maxMetricLabels = labelsLimiter_->MetricLabels(ctx, tenant);
  if (!maxMetricLabels.ok()) {
    out.err = base::Wrap("retrieving tenant metric labels limit", maxMetricLabels.error());
    return out;
  }
  auto maxLogLabels = labelsLimiter_->LogLabels(ctx, tenant);
  if (!maxLogLabels.ok()) {
    out.err = base::Wrap("retrieving tenant log labels limit", maxLogLabels.error());
    return out;
  }
  int64_t checkInfoLimit = *maxMetricLabels;
  // min(2 x limit, 40), without doubling a limit from the API that does not
  // fit doubled (below 0 every run fails either way).
  if (mode == watchmere::LABEL_MODE_DUAL_WRITE) checkInfoLimit = 2 * std::clamp<int64_t>(*maxMetricLabels, 0, 20);
  if (static_cast<int64_t>(checkInfoLabels.size()) > checkInfoLimit) {
    out.err = base::WrapText(errTooManyLabels().Text() + ": " + std::to_string(checkInfoLabels.size()),
                             errTooManyLabels());
    return out;
  }

  // Log labels: the run's own, then the user labels merged in.
  LabelList logLabels = {
      {"probe", probe_.name()},
      regionLabelForMode(mode, probe_.region()),
      {"instance", check_->target()},
      {"job", check_->job()},
      {"check_name", checkName_},
      {"source", "watchmere-agent"},
  };
  for (const auto& l : userLabels) {
    auto it = std::find_if(logLabels.begin(), logLabels.end(), [&](const labelPair& p) { return p.name == l.name; });
    if (it != logLabels.end()) {
      it->value = l.value;
    } else {
      logLabels.push_back(l);
    }
  }
  logWriter writer([&clock] { return clock.wrapperLogTimestamp(); }, target_, logLabels);

  const Duration timeout = std::chrono::milliseconds(isRunnerType(check_.Type()) ? check_->frequency()
                                                                                  : check_->timeout());
  const SysTime start = clock_->Now();
  probeResult probed =
      getProbeMetrics(ctx, timeout, checkInfoLabels, writer, check_->basicmetricsonly(), executionID, clock);
  if (probed.err) {
    out.err = probed.err;
    return out;
  }
  auto [duration, found] = patchDuration(&probed.families);
  if (!found) duration = clock.fallbackDuration(start);
  out.duration = duration;

  const LabelList executionMetricLabels =
      appendUniqueLabels(customMetricLabels(probe_.labels(), check_->labels(), mode), sysMetricLabels);
  auto series = extractTimeseries(t, probed.families, executionMetricLabels);

  const std::string success = probed.success ? "1" : "0";
  if (!probed.success) out.err = errCheckFailed();

  cutLogLabels cut = cutToLimit(logLabels, *maxLogLabels, success, executionID);
  auto streams = extractLogs(writer.Output(), cut.stream, cut.overflow, logger_);

  out.payload = std::make_shared<probeData>(tenant, std::move(series), std::move(streams));
  return out;
}

Scraper::probeResult Scraper::getProbeMetrics(const base::ContextPtr& ctx, Duration timeout,
                                              const std::map<std::string, std::string>& check_info_labels,
                                              probelog::Logger& log_writer, bool basic_metrics_only,
                                              const std::string& execution_id, scrapeClock& clock) {
  probeResult out;
  metrics::Registry registry;
  auto success = runProber(ctx, timeout, registry, check_info_labels, log_writer, execution_id, clock);
  if (!success.ok()) {
    out.err = success.error();
    return out;
  }
  out.success = *success;
  if (auto err = registry.Gather(&out.families)) {
    out.err = base::Wrap("extracting data from prober", err);
    return out;
  }
  metrics::Registry derived;
  if (auto err = getDerivedMetrics(out.families, derived, basic_metrics_only)) {
    out.err = base::Wrap("getting derived metrics", err);
    return out;
  }
  std::vector<mm::MetricFamily> more;
  if (auto err = derived.Gather(&more)) {
    out.err = base::Wrap("extracting derived metrics", err);
    return out;
  }
  out.families.insert(out.families.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return out;
}

base::Result<bool> Scraper::runProber(const base::ContextPtr& ctx, Duration timeout, metrics::Registry& registry,
                                      const std::map<std::string, std::string>& check_info_labels,
                                      probelog::Logger& log_writer, const std::string& execution_id,
                                      scrapeClock& clock) {
  const SysTime start = clock_->Now();
  // Records that cannot be written are lost; the run goes on.
  (void)log_writer.Log({"level", "info", "msg", "Beginning check", "type", prober_->Name(), "timeout_seconds",
                        base::FormatFloat(seconds(timeout))});

  auto [pctx, pcancel] = base::WithTimeout(ctx, timeout);
  base::ScopedCancel end_probe(pcancel);
  const prober::ProbeResult result = prober_->Probe(pctx, target_, registry, log_writer, execution_id);
  const bool success = result.success;
  const double wallDuration = seconds(clock_->Now() - start);
  const double duration = result.duration_seconds.value_or(wallDuration);

  auto probeSuccess = metrics::NewGauge(
      {.Name = "probe_success", .Help = "Displays whether or not the probe was a success"});
  auto checkInfo = metrics::NewGauge({.Name = "wm_check_info",
                                      .Help = "Provides information about a single check configuration",
                                      .ConstLabels = check_info_labels});
  auto probeDuration = metrics::NewGauge(
      {.Name = "probe_duration_seconds", .Help = "Returns how long the probe took to complete in seconds"});
  for (const metrics::CollectorPtr& c : std::vector<metrics::CollectorPtr>{probeSuccess, checkInfo, probeDuration}) {
    // Label values come from the check and probe; a clash with the prober's
    // own metrics or an unusable label fails this run, not the agent.
    if (auto err = registry.Register(c)) return base::Wrap("registering run metrics", err);
  }
  probeDuration->Set(duration);

  std::vector<std::string> record = {"level", success ? "info" : "error",
                                     "msg", success ? "Check succeeded" : "Check failed",
                                     "duration_seconds", base::FormatFloat(duration),
                                     "walltime_seconds", base::FormatFloat(wallDuration)};
  for (auto& kv : clock.endLogFields(duration)) record.push_back(std::move(kv));
  probeSuccess->Set(success ? 1 : 0);
  (void)log_writer.Log(record);
  checkInfo->Set(1);
  return success;
}

base::Error Scraper::getDerivedMetrics(const std::vector<mm::MetricFamily>& families, metrics::Registerer& registry,
                                       bool basic_metrics_only) {
  for (const auto& f : families) {
    if (f.type == mm::MetricType::kGauge && f.name == "probe_success") {
      for (const auto& m : f.metrics) {
        auto err = updateFromMetric("probe_all_success", m, summaries_, registry, [&](metrics::Labels labels) {
          return metrics::NewSummary(
              {.Name = "probe_all_success", .Help = f.help + " (summary)", .ConstLabels = std::move(labels)});
        });
        if (err) return err;
      }
      continue;
    }
    if (f.type != mm::MetricType::kGauge) continue;
    if (basic_metrics_only && f.name != "probe_duration_seconds") continue;
    std::string derived;
    for (std::string_view suffix : {"_duration_seconds", "_time_seconds"}) {
      if (endsWith(f.name, suffix)) {
        derived = f.name.substr(0, f.name.size() - suffix.size()) + "_all" + std::string(suffix);
        break;
      }
    }
    if (derived.empty()) continue;
    for (const auto& m : f.metrics) {
      auto err = updateFromMetric(derived, m, histograms_, registry, [&](metrics::Labels labels) {
        return metrics::NewHistogram({.Name = derived,
                                      .Help = f.help + " (histogram)",
                                      .ConstLabels = std::move(labels),
                                      .Buckets = metrics::DefBuckets()});
      });
      if (err) return err;
    }
  }
  return {};
}

}  // namespace scraper
