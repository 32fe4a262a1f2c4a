/*
 * Runs one check on a timer and turns each run into a payload of compressed metric series and log
 * streams for the publisher. Start arms a one-shot timer; Step then probes, republishes the last
 * run's series or skips, and arms the next timer at its end, so two steps of one scraper do not
 * overlap. A probing step goes from Scrape through CollectDataWith to RunProber, and its families
 * come back to be completed, encoded and compressed. The mutex mu_ guards the lifecycle flags and
 * the timer and is released while a step works. Finish takes effect once, whichever of Start,
 * Stop, Step or the context's end calls it.
 */
#include "scraper/scraper.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <snappy.h>

#include "base/format.h"
#include "base/uuid.h"
#include "metrics/hash.h"
#include "metrics/value.h"
#include "pb/watchmere/enums.h"
#include "probelog/logger.h"
#include "prom/remote.codec.h"
#include "prom/types.h"
#include "scraper/logs.h"

namespace scraper {

namespace mm = metrics::model;
using std::chrono::duration_cast;

// Marks a run whose probe ran but did not succeed. Scrape tells it from other errors with
// base::Is: such a run still has a payload and is published, while other errors drop the run.
const base::Error& ErrCheckFailed() {
  static const base::Error kE = base::New("probe failed");
  return kE;
}
const base::Error& ErrUnsupportedMetric() {
  static const base::Error kE = base::New("unsupported metric type");
  return kE;
}
// CollectDataWith wraps this error in a text that adds the number of labels found, so the log
// shows by how much the check is over.
const base::Error& ErrTooManyLabels() {
  static const base::Error kE = base::New("invalid configuration, too many labels");
  return kE;
}

// The value is defined by its bits, so it is made by a bit cast and not by arithmetic, which need
// not keep a NaN's payload.
double StaleMarker() { return std::bit_cast<double>(kStaleNaNBits); }
// Compares bits because a NaN is unequal to itself under ==. An ordinary NaN with other bits gives
// false.
bool IsStaleMarker(double v) { return std::bit_cast<uint64_t>(v) == kStaleNaNBits; }

namespace {

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// A run gauge without labels: its descriptor is the same for every run of
// every check, so it is made once.
std::shared_ptr<metrics::Gauge> NewRunGauge(const metrics::DescPtr& desc) {
  return std::make_shared<metrics::Gauge>(desc, std::vector<metrics::model::LabelPair>{});
}

// The descriptor is allocated once and never deleted, so the returned reference stays good even
// while static objects are destroyed at exit.
const metrics::DescPtr& ProbeSuccessDesc() {
  static const auto* desc = new metrics::DescPtr(metrics::DescFromOpts(
      metrics::GaugeOpts{.name = "probe_success", .help = "Displays whether or not the probe was a success"}, {}));
  return *desc;
}

const metrics::DescPtr& ProbeDurationDesc() {
  static const auto* desc = new metrics::DescPtr(
      metrics::DescFromOpts(metrics::GaugeOpts{.name = "probe_duration_seconds",
                                               .help = "Returns how long the probe took to complete in seconds"},
                            {}));
  return *desc;
}

// Milliseconds from the API as a duration, held within +-100 years so that
// neither the conversion to nanoseconds nor adding it to the clock's time
// overflows (the offset is not validated).
Duration FromMillis(int64_t ms) {
  // The limit is 3,153,600,000,000 ms, or about 3.15e18 ns, roughly a third of what a signed
  // 64-bit count holds. That leaves room to add the result to a clock reading.
  constexpr int64_t kLimit = int64_t{100} * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(std::clamp(ms, -kLimit, kLimit));
}

// The clock of runs started by CollectData. It is tied to the tick's due time, not to the moment
// the probe starts, so a late start counts in the fallback duration: a tick picked up 2 s late
// whose run takes 3 s gives 5 s.
class WallClockImpl : public ScrapeClock {
 public:
  // The tick's place on the monotonic clock: now, less how long ago the
  // tick fell due by the wall clock.
  WallClockImpl(SysTime scheduled_at, base::Clock& clock)
      : scheduled_at_(clock.Mono() - std::chrono::duration_cast<base::MonoTime::duration>(clock.Now() - scheduled_at)),
        clock_(clock) {}
  SysTime WrapperLogTime() override { return clock_.Now(); }
  std::vector<std::string> EndLogFields(double) override { return {}; }
  // Both ends are read on the monotonic clock, so a step of the wall clock during the run does not
  // distort the result; the tick passed in is not needed.
  Duration FallbackDuration(SysTime) override { return clock_.Mono() - scheduled_at_; }

 private:
  base::MonoTime scheduled_at_;
  base::Clock& clock_;
};

// CollectDataWith gives these types the check's whole frequency as their time limit instead of the
// check's own timeout.
bool IsRunnerType(watchmere::CheckType t) {
  return t == watchmere::kCheckTypeScripted || t == watchmere::kCheckTypeMultiHttp || t == watchmere::kCheckTypeBrowser;
}

// Per-thread scratch for a run's encoded request and its compression: run
// threads reuse their capacity from run to run, up to a bound. Empty, or
// at least size bytes of leftovers when a size is asked for (the caller
// writes over them): resizing from empty would zero them every run.
std::string& ScratchBuffer(int which, size_t size = 0) {
  // The bound is 1 MiB per buffer. It is tested on the next use, so one large run's memory stays
  // with its thread until that buffer is asked for again.
  constexpr size_t kMaxKept = size_t{1} << 20;
  // Buffer 0 holds the encoded request and buffer 1 its compressed form. They must differ, as
  // CompressRequest reads the one while it writes the other. A returned reference is good until
  // the same thread asks for the same buffer again.
  thread_local std::string buffers[2];
  std::string& b = buffers[which];
  // Swapping with a new string gives the memory back; clear() would keep the capacity.
  if (b.capacity() > kMaxKept) std::string().swap(b);
  if (size == 0) {
    b.clear();
  } else if (b.size() < size) {
    // The buffer only grows here, so it may be longer than the size asked for. Callers must keep
    // the length they wrote and not rely on size().
    b.resize(size);
  }
  return b;
}

// A finished run's families, kept per run thread as storage for the next
// run's gather (their texts' and metric lists' capacity), up to a bound.
std::vector<mm::MetricFamily>& SpareFamilies() {
  thread_local std::vector<mm::MetricFamily> spare;
  return spare;
}

void KeepSpareFamilies(std::vector<mm::MetricFamily>* families) {
  constexpr size_t kMaxKept = 64;
  // After the swap the caller holds the former spare, not its own families, so it must be done
  // reading them. More than 64 families are left with the caller and freed there.
  if (families->size() <= kMaxKept) SpareFamilies().swap(*families);
}

}  // namespace

// Gives null for an empty request, which later readers take as "no series". The input may lie in
// scratch buffer 0 but must not lie in buffer 1, which is overwritten here.
std::shared_ptr<const std::string> CompressRequest(std::string_view encoded) {
  if (encoded.empty()) return nullptr;
  // RawCompress does not check the room it has, so the output must offer snappy's worst-case
  // length beforehand.
  std::string& out = ScratchBuffer(1, snappy::MaxCompressedLength(encoded.size()));
  size_t n = 0;
  snappy::RawCompress(encoded.data(), encoded.size(), out.data(), &n);
  // Copies just the n bytes written: the scratch is reused by the next run, and the kept block
  // should not hold the worst-case size.
  return std::make_shared<const std::string>(out.data(), n);
}

// The reverse of encoding and CompressRequest. Corrupt compression and an undecodable request both
// come back as errors, and the series are moved out of the request rather than copied.
base::Result<std::vector<prom::TimeSeries>> DecompressRequest(std::string_view compressed) {
  std::string encoded;
  if (!snappy::Uncompress(compressed.data(), compressed.size(), &encoded)) return base::New("snappy: corrupt input");
  prom::WriteRequest request;
  if (auto err = watchmere::Decode(encoded, &request, 0)) return err;
  return std::vector<prom::TimeSeries>(std::make_move_iterator(request.mutable_timeseries()->begin()),
                                       std::make_move_iterator(request.mutable_timeseries()->end()));
}

// Decodes a compressed payload on the first call and keeps the result; call_once makes concurrent
// first callers wait for that one decoding. A payload without a compressed block returns the
// series it already holds.
const std::vector<prom::TimeSeries>& ProbeData::Metrics() const {
  if (!compressed_) return ts_;
  std::call_once(decoded_, [this] {
    // The block is the agent's own encoding: it always decodes.
    auto ts = DecompressRequest(*compressed_);
    if (ts.Ok()) ts_ = std::move(*ts);
  });
  return ts_;
}

std::unique_ptr<ScrapeClock> WallClock(SysTime scheduled_at, base::Clock& clock) {
  return std::make_unique<WallClockImpl>(scheduled_at, clock);
}

std::string NewExecutionId() { return base::NewUUIDv4(); }

// The hash does not depend on the order of the pairs. Name "m" with b=2, a=1 is sorted to
// __name__=m, a=1, b=2 before hashing, the same as with a=1, b=2.
uint64_t HashMetricNameAndLabels(const std::string& name, const std::vector<mm::LabelPair>& pairs) {
  // The name and labels by label name; of pairs of one name the last counts
  // (a "__name__" label replaces the name). Pairs come mostly sorted: a
  // stable insertion sort in reused storage.
  thread_local std::vector<std::pair<std::string_view, std::string_view>> set;
  // The entries are views into an earlier caller's strings, which may be gone by now. They are
  // dropped before anything reads them.
  set.clear();
  set.emplace_back("__name__", name);
  for (const auto& p : pairs) {
    set.emplace_back(p.name, p.value);
    // The strict comparison stops at an equal name, so pairs of one name keep their order of
    // arrival. The loop below relies on this to find the last one.
    for (size_t i = set.size() - 1; i > 0 && set[i].first < set[i - 1].first; --i) std::swap(set[i], set[i - 1]);
  }
  metrics::Hasher h;
  for (size_t i = 0; i < set.size(); ++i) {
    // Skips an entry when the next has the same name, which leaves just the last of each group.
    if (i + 1 < set.size() && set[i + 1].first == set[i].first) continue;
    h.AddWithSeparator(set[i].first);
    h.AddWithSeparator(set[i].second);
  }
  return h.Sum();
}

// Makes the script's own duration the probe's duration. With probe_duration_seconds at 2.5 and
// probe_script_duration_seconds at 1.8, the first is overwritten with 1.8 and 1.8 s is returned.
// Without a probe_duration_seconds gauge it returns false, even if the script's gauge is there,
// and the caller must find a duration elsewhere.
std::pair<Duration, bool> PatchDuration(std::vector<mm::MetricFamily>* families) {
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
    // Runs after each family because the two may come in either order; once both are found the
    // remaining families need no look.
    if (duration && script) {
      duration->gauge = *script->gauge;
      break;
    }
  }
  if (!duration) return {Duration(0), false};
  return {duration_cast<Duration>(std::chrono::duration<double>(*duration->gauge)), true};
}

// Builds a scraper that is ready but idle until Start. The publisher, limiter, label mode,
// telemeter and cost attribution source are later used without a null test, so they must be set;
// metrics and scheduler have defaults.
base::Result<std::shared_ptr<Scraper>> NewWithOpts(const base::ContextPtr& ctx, const model::Check& check,
                                                   ScraperOpts opts) {
  if (check->frequency() <= 0) {
    return base::New("invalid check frequency: " + std::to_string(check->frequency()) + " ms");
  }
  std::shared_ptr<Scraper> s(new Scraper());
  s->check_name_ = watchmere::String(check.Type());
  s->logger_ = opts.logger.With({{"region_id", check.RegionId()},
                                 {"tenantId", check->tenantid()},
                                 {"check_id", check->id()},
                                 {"probe", opts.probe.name()},
                                 {"target", check->target()},
                                 {"job", check->job()},
                                 {"check", s->check_name_}});
  // The prober gets a context of its own below the caller's. It is cancelled here if the prober
  // cannot be made, otherwise by Finish or the destructor.
  auto [pctx, pcancel] = base::WithCancel(ctx);
  auto made = opts.probe_factory->New(pctx, s->logger_, check);
  if (!made.Ok()) {
    pcancel();
    return made.Error();
  }
  s->publisher_ = std::move(opts.publisher);
  s->cancel_ = std::move(pcancel);
  s->target_ = std::move(made->target);
  s->check_ = check;
  s->probe_ = std::move(opts.probe);
  s->prober_ = std::move(made->prober);
  s->labels_limiter_ = std::move(opts.labels_limiter);
  s->labelling_mode_ = std::move(opts.labelling_mode);
  s->metrics_ = opts.metrics ? std::move(opts.metrics) : NoopMetrics();
  s->telemeter_ = std::move(opts.telemeter);
  s->cals_ = std::move(opts.cost_attribution_labels);
  s->scheduler_ = opts.scheduler ? opts.scheduler : &Scheduler::Default();
  // Timers and time measurements use the same clock, so due times can be compared with
  // clock_->Mono(). The scheduler is held by plain pointer and must outlive the scraper, whose
  // destructor still calls it.
  s->clock_ = &s->scheduler_->Clock();
  return s;
}

// Packs the single arguments into ScraperOpts and builds the prober factory from the runner,
// features and secret provider. It sets no scheduler of its own.
base::Result<std::shared_ptr<Scraper>> New(const base::ContextPtr& ctx, const model::Check& check,
                                           std::shared_ptr<pusher::Publisher> publisher, const watchmere::Probe& probe,
                                           const feature::Collection* features, base::Logger logger,
                                           std::shared_ptr<Metrics> metrics, std::shared_ptr<vexarunner::Runner> runner,
                                           std::shared_ptr<LabelsLimiter> limiter, std::shared_ptr<Telemeter> telemeter,
                                           std::shared_ptr<prober::interpolation::SecretProvider> secret_provider,
                                           std::shared_ptr<TenantCals> cals,
                                           std::shared_ptr<TenantLabelMode> label_mode) {
  ScraperOpts opts;
  opts.probe = probe;
  opts.publisher = std::move(publisher);
  opts.logger = std::move(logger);
  opts.metrics = std::move(metrics);
  opts.probe_factory = prober::NewProberFactory(std::move(runner), probe.id(), features, std::move(secret_provider));
  opts.labels_limiter = std::move(limiter);
  opts.labelling_mode = std::move(label_mode);
  opts.telemeter = std::move(telemeter);
  opts.cost_attribution_labels = std::move(cals);
  return NewWithOpts(ctx, check, std::move(opts));
}

// Timer callbacks hold weak pointers, so a timer that is firing now finds no scraper and does
// nothing. No lock is taken, as no owner is left to compete with.
Scraper::~Scraper() {
  if (timer_) scheduler_->Cancel(*timer_);
  if (cancel_) cancel_();
}

void Scraper::Run(const base::ContextPtr& ctx) {
  Start(ctx);
  Wait();
}

void Scraper::Start(const base::ContextPtr& ctx) {
  logger_.Info("starting scraper");
  const Duration frequency = FromMillis(check_->frequency());
  Duration offset = FromMillis(check_->offset());
  // An offset of 0 stands for "not chosen" and is replaced by a random one based on the frequency,
  // so 0 cannot be used to ask for an immediate first run.
  if (offset.count() == 0) offset = RandomOffset(frequency);
  // A timer of a negative offset fires at once.
  offset = std::max(offset, Duration::zero());
  {
    std::lock_guard<std::mutex> l(mu_);
    // A second Start changes nothing: the first context, due time and timer stay.
    if (started_) return;
    started_ = true;
    ctx_ = ctx;
    if (!stopped_ && !ctx->Done()) {
      // Held within the clock's range: offsets of years never come due.
      const base::MonoTime now = clock_->Mono();
      const auto room = base::MonoTime::max() - now;
      // Taking the smaller of offset and room keeps the sum from passing the largest time the
      // clock can hold.
      first_due_ = now + std::min(std::chrono::duration_cast<base::MonoTime::duration>(offset), room);
      ArmLocked(first_due_);
    }
  }
  // A weak pointer, so that a long-lived context does not keep a finished scraper alive through
  // this callback.
  std::weak_ptr<Scraper> weak = weak_from_this();
  on_ctx_end_ = ctx->OnCancel([weak] {
    if (auto s = weak.lock()) s->OnContextEnd();
  });
  bool stopped_before_start = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopped_before_start = stopped_;
  }
  // A Stop before Start armed no timer, so no step will come to end the schedule. No run has taken
  // place either, hence no stale markers.
  if (stopped_before_start) Finish(false);
}

// The caller must hold mu_, and the previous timer must have fired or been cancelled, since its
// handle is overwritten. The weak pointer keeps a waiting timer from owning the scraper.
void Scraper::ArmLocked(base::MonoTime at) {
  std::weak_ptr<Scraper> weak = weak_from_this();
  timer_ = scheduler_->At(at, [weak] {
    if (auto s = weak.lock()) s->Step();
  });
}

// Takes mu_ itself, so it must not be called with the lock held.
bool Scraper::Stopping() {
  std::lock_guard<std::mutex> l(mu_);
  return stopped_;
}

// Does not wait for the end; Wait does. Which party finishes depends on where the schedule stands:
// this call if the timer can still be cancelled, otherwise the step that is running or about to
// run.
void Scraper::Stop() {
  logger_.Info("stopping scraper");
  std::function<void()> cancel_run;
  bool finish = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (!started_) return;  // Start ends at once
    // A successful Cancel means the step will not run, so ending the schedule falls to this call.
    // If Cancel fails, the step has already been set off and ends it itself.
    if (timer_ && scheduler_->Cancel(*timer_)) {
      timer_.reset();
      finish = true;
    } else if (busy_) {
      cancel_run = cancel_run_;  // the step ends the schedule when it returns
    }
    // Otherwise the step is on its way to a run thread and sees the stop.
  }
  // Called after mu_ is released, so nothing the cancellation sets off runs under the lock. A
  // republishing step has no run to cancel and leaves this empty.
  if (cancel_run) cancel_run();
  // The submitted task owns a shared pointer, which keeps the scraper alive until Finish returns
  // even if the caller drops its own.
  if (finish) {
    // The stale markers are encoded and published on a run thread, not on
    // the caller's (the updater's, under its lock).
    scheduler_->Submit([self = shared_from_this()] { self->Finish(true); });
  }
}

void Scraper::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  // A scraper that was never started has nothing that would set done_, so waiting for it returns
  // at once.
  done_cv_.wait(l, [&] { return done_ || !started_; });
}

// Ends the schedule if it is waiting on a timer. If a step is under way, Cancel fails and the step
// sees the ended context when it next checks.
void Scraper::OnContextEnd() {
  bool finish = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (timer_ && scheduler_->Cancel(*timer_)) {
      timer_.reset();
      finish = true;
    }
  }
  if (finish) Finish(false);
}

// Ends the schedule, with stale markers if cleanup is set and a probing step has completed. Must
// be called without mu_ held.
void Scraper::Finish(bool cleanup) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Stop, the context's end and a step can arrive here together; the first one in does the work
    // and the others return.
    if (finishing_) return;
    finishing_ = true;
  }
  // After the end of the agent's context nothing more is published.
  if (cleanup && last_tick_ && !ctx_->Done()) Cleanup(*last_tick_);
  cancel_();
  logger_.Info("scraper stopped");
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set last, so that whoever returns from Wait after this knows the markers were already handed
    // over and the prober's context cancelled.
    done_ = true;
  }
  done_cv_.notify_all();
}

// One turn of the schedule, on a scheduler thread. The lock is held while state is read and
// changed but not during the work, so that Stop can get in and cancel a long probe.
void Scraper::Step() {
  std::unique_lock<std::mutex> l(mu_);
  // The timer has fired. Clearing its handle makes Stop look at busy_ instead of trying to cancel
  // a spent timer.
  timer_.reset();
  if (finishing_) return;
  if (stopped_ || ctx_->Done()) {
    const bool cleanup = stopped_;
    l.unlock();
    Finish(cleanup);
    return;
  }
  busy_ = true;
  // Read once for both the schedule and the stamp below. A step due at 100.0 s that runs at 100.3
  // s, when the wall clock says 12:00:00.3, is stamped 12:00:00.0.
  const base::MonoTime now = clock_->Mono();
  // Until the first run ends there is no schedule, so the first step is always a probe, due at
  // first_due_.
  StepKind kind = StepKind::kWork;
  base::MonoTime at = first_due_;
  if (schedule_) {
    auto step = schedule_->Next();
    schedule_->Take(step, now);
    kind = step.kind;
    at = step.at;
  }
  // The tick's wall-clock time, for the samples: now, less how late the
  // step runs. Steps of the wall clock move the stamps, never the schedule.
  const SysTime tick = clock_->Now() - std::chrono::duration_cast<SysTime::duration>(now - at);
  base::ContextPtr run_ctx;
  // Made under the same lock that set busy_, so a Stop that finds the step busy also finds the
  // function that cancels its probe.
  if (kind == StepKind::kWork) std::tie(run_ctx, cancel_run_) = base::WithCancel(ctx_);
  l.unlock();

  switch (kind) {
    case StepKind::kWork:
      Scrape(run_ctx, tick);
      break;
    case StepKind::kRepublish:
      Republish(tick);
      break;
    // Nothing is probed or published, but the step still goes on to arm the next timer.
    case StepKind::kSkip:
      break;
  }

  l.lock();
  busy_ = false;
  if (kind == StepKind::kWork) {
    cancel_run_();
    // Cleared along with busy_, so a later Stop cannot call the cancel function of a run that is
    // over.
    cancel_run_ = nullptr;
    last_tick_ = tick;
    if (!schedule_) {
      // Both tickers count from the end of the first run.
      schedule_.emplace(FromMillis(check_->frequency()), kMaxPublishInterval, kMinPublishGap);
      schedule_->Begin(at, clock_->Mono());
    }
  }
  // Checked under the same lock that cleared busy_ and that arms the timer below. Otherwise a Stop
  // could slip in between, find neither a timer nor a running step, and leave the schedule going.
  if (stopped_ || ctx_->Done()) {
    const bool cleanup = stopped_;
    l.unlock();
    Finish(cleanup);
    return;
  }
  // The step is not taken from the schedule here: when the timer fires, Step asks Next again and
  // takes the answer with the actual time.
  ArmLocked(schedule_->Next().at);
}

// Does one probing step: collects, updates the pass and fail counts, reports the execution and
// publishes. A failed check goes the whole way, while a collection error ends the step early with
// nothing published.
void Scraper::Scrape(const base::ContextPtr& ctx, SysTime t) {
  metrics_->AddScrape();
  CollectResult r = CollectData(ctx, t);
  // A run cut short by Stop says nothing about the target: it is dropped and
  // the stale markers close the series of the run before it.
  if (Stopping()) return;
  // Replaced even when the run gave no payload, so a later Republish or Cleanup does not bring
  // back the series of an older run.
  last_.reset();
  // Keeps the compressed block rather than decoded series, which are needed just for republishing
  // and cleanup. This must come before Publish, which takes the payload away.
  if (r.payload) last_ = LastRun{r.payload->Tenant(), r.payload->CompressedMetrics()};
  if (r.err) {
    if (base::Is(r.err, ErrCheckFailed())) {
      metrics_->AddCheckError();
      passes_ = 0;
      ++failures_;
      // Testing for equality logs the change once per streak: with threshold_ at 2, the third
      // failure in a row logs and the fourth does not. One success starts the count again.
      if (failures_ == threshold_ + 1) logger_.Info("check entered FAIL state", {{"error", r.err}});
    } else {
      metrics_->AddCollectorError();
      logger_.Error("error collecting data", {{"error", r.err}});
      // Says nothing about the target, so both counters stay as they are and no execution is
      // reported.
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
  if (!names.Ok()) {
    // The execution is still reported, just without cost attribution labels.
    logger_.Error("Could not load cals", {{"tenantId", tenant}, {"error", names.Error()}});
  } else {
    cals = CostAttributionLabelsFor(*names, check_->labels());
  }
  // The list is built only for this record, so the work is skipped when debug logging is off.
  if (logger_.Enabled(base::Level::kDebug)) {
    std::vector<std::string> listed;
    for (const auto& l : cals) listed.push_back(l.name() + "=" + l.value());
    logger_.Debug("tenant telemetry", {{"tenantId", tenant},
                                       {"costAttributionLabelsCount", cals.size()},
                                       {"CostAttributionLabels", std::move(listed)}});
  }
  telemeter_->AddExecution(Execution{check_->tenantid(), static_cast<int32_t>(check_.RegionId()), check_.Class(),
                                     r.duration, std::move(cals)});
  if (r.payload) publisher_->Publish(std::move(r.payload));
}

// Builds a new payload from the kept series after fill has changed each one. last_ must be set,
// which both callers check. Log streams are left empty, so the run's logs are not sent a second
// time.
std::shared_ptr<ProbeData> Scraper::FromLastRun(const std::function<void(prom::TimeSeries&)>& fill) {
  std::vector<prom::TimeSeries> ts;
  if (last_->series) {
    auto kept = DecompressRequest(*last_->series);
    if (!kept.Ok()) {
      // Only a fault of the agent's own encoding gets here.
      logger_.Error("cannot read the last run's series", {{"error", kept.Error()}});
      return nullptr;
    }
    ts = std::move(*kept);
  }
  for (auto& s : ts) fill(s);
  return std::make_shared<ProbeData>(last_->tenant, std::move(ts), std::vector<varn::Stream>{});
}

// Sends the last run's values again under the new tick's time, without probing. last_ is left
// alone, so the next republish starts from the same series.
void Scraper::Republish(SysTime e) {
  if (!last_) return;
  const int64_t ms = UnixMilli(e);
  auto p = FromLastRun([ms](prom::TimeSeries& s) {
    for (auto& sample : *s.mutable_samples()) sample.set_timestamp(ms);
  });
  if (p) publisher_->Publish(std::move(p));
}

void Scraper::Cleanup(SysTime last_tick) {
  if (!last_) return;
  const int64_t ms = UnixMilli(last_tick) + 1;
  auto p = FromLastRun([ms](prom::TimeSeries& s) {
    // The old samples go first, so each series carries the stale marker alone and no value is sent
    // again.
    s.clear_samples();
    auto* sample = s.add_samples();
    sample->set_value(StaleMarker());
    sample->set_timestamp(ms);
  });
  // With nothing kept any more, a further Cleanup or Republish would return at once.
  last_.reset();
  if (p) publisher_->Publish(std::move(p));
}

CollectResult Scraper::CollectData(const base::ContextPtr& ctx, SysTime t) {
  auto clock = WallClock(t, *clock_);
  return CollectDataWith(ctx, t, *clock);
}

// Performs a run and builds its payload. Failures before or during collection return an error and
// no payload; a probe that merely fails returns ErrCheckFailed together with a full payload.
CollectResult Scraper::CollectDataWith(const base::ContextPtr& ctx, SysTime t, ScrapeClock& clock) {
  CollectResult out;
  const GlobalID tenant = check_.GlobalTenantID();

  LabelModeResult lm = labelling_mode_->ForTenant(ctx, tenant);
  // The run goes on after this error, with the mode that came back beside it.
  if (lm.err) {
    logger_.Warn("could not retrieve tenant label mode, falling back to UNPREFIXED", {{"error", lm.err}});
  }
  const watchmere::LabelMode mode = lm.mode;

  // This pointer may be the sole owner of the labels, since infrequent checks do not keep them in
  // the scraper. It has to live as long as the reference below.
  const std::shared_ptr<const RunLabels> kept = RunLabelsFor(mode);
  const RunLabels& labels = *kept;
  const auto& check_info_labels = labels.check_info;
  // The same id goes to the prober and into the log labels, which ties the two together for this
  // run.
  const std::string execution_id = NewExecutionId();

  auto max_metric_labels = labels_limiter_->MetricLabels(ctx, tenant);
  if (!max_metric_labels.Ok()) {
    out.err = base::Wrap("retrieving tenant metric labels limit", max_metric_labels.Error());
    return out;
  }
  auto max_log_labels = labels_limiter_->LogLabels(ctx, tenant);
  if (!max_log_labels.Ok()) {
    out.err = base::Wrap("retrieving tenant log labels limit", max_log_labels.Error());
    return out;
  }
  // In dual-write mode the limit is doubled after clamping to 0..20: a tenant limit of 15 allows
  // 30 labels, one of 25 allows 40.
  int64_t check_info_limit = *max_metric_labels;
  // min(2 x limit, 40), without doubling a limit from the API that does not
  // fit doubled (below 0 every run fails either way).
  if (mode == watchmere::LABEL_MODE_DUAL_WRITE) check_info_limit = 2 * std::clamp<int64_t>(*max_metric_labels, 0, 20);
  // The count is cast to signed because a negative limit would otherwise turn into a huge unsigned
  // one and let everything pass.
  if (static_cast<int64_t>(check_info_labels.size()) > check_info_limit) {
    out.err =
        base::WrapText(ErrTooManyLabels().Text() + ": " + std::to_string(check_info_labels.size()), ErrTooManyLabels());
    return out;
  }

  const LabelList& log_labels = labels.log;
  LogWriter writer([&clock] { return clock.WrapperLogTime(); }, target_, log_labels);

  const Duration timeout =
      std::chrono::milliseconds(IsRunnerType(check_.Type()) ? check_->frequency() : check_->timeout());
  ProbeResult probed = GetProbeMetrics(ctx, timeout, labels, writer, check_->basicmetricsonly(), execution_id, clock);
  if (probed.err) {
    out.err = probed.err;
    return out;
  }
  // Must come before the encoding, so that the published gauge and the reported duration agree.
  auto [duration, found] = PatchDuration(&probed.families);
  if (!found) duration = clock.FallbackDuration(t);
  out.duration = duration;

  std::string& encoded = ScratchBuffer(0);
  EncodeTimeseries(t, probed.families, labels.execution, &encoded);
  // Gives the families away, so it has to follow the encoding, their last reader.
  KeepSpareFamilies(&probed.families);
  auto series = CompressRequest(encoded);

  const std::string success = probed.success ? "1" : "0";
  // The payload is still built below, so a failure is published with its metrics and logs.
  if (!probed.success) out.err = ErrCheckFailed();

  CutLogLabels cut = CutToLimit(log_labels, *max_log_labels, success, execution_id);
  auto streams = ExtractLogs(writer, cut.stream, cut.overflow, logger_);

  out.payload = std::make_shared<ProbeData>(tenant, std::move(series), std::move(streams));
  return out;
}

std::shared_ptr<const Scraper::RunLabels> Scraper::RunLabelsFor(watchmere::LabelMode mode) {
  // Labels built for another mode are not reused; a changed mode leads to a new set, while a run
  // still holding the old one keeps it alive.
  if (run_labels_ && run_labels_->mode == mode) return run_labels_;
  auto built = BuildRunLabels(mode);
  // Kept for checks that run often, where rebuilding them costs every few
  // seconds; a check of a minute or more would hold a few KB more for
  // little (the check, probe and scraper never change; the mode may). A
  // kept gauge goes into each run's registry; the run sets every one.
  if (check_->frequency() <= kKeepRunLabelsUpTo.count()) run_labels_ = built;
  return built;
}

std::shared_ptr<const Scraper::RunLabels> Scraper::BuildRunLabels(watchmere::LabelMode mode) const {
  auto built = std::make_shared<RunLabels>();
  RunLabels& out = *built;
  out.mode = mode;
  const LabelList sys_metric_labels = {
      {"probe", probe_.name()},
      {"config_version", check_.ConfigVersion()},
      {"instance", check_->target()},
      {"job", check_->job()},
  };
  const LabelList user_labels = BuildUserLabels(probe_.labels(), check_->labels(), mode);
  out.check_info = BuildCheckInfoLabels(user_labels, sys_metric_labels, mode, check_, check_name_, probe_);

  // Log labels: the run's own, then the user labels merged in.
  out.log = {
      {"probe", probe_.name()},       RegionLabelForMode(mode, probe_.region()),
      {"instance", check_->target()}, {"job", check_->job()},
      {"check_name", check_name_},    {"source", "watchmere-agent"},
  };
  for (const auto& l : user_labels) {
    // A user label with the name of an existing one replaces its value in place, so no name
    // appears twice: one that arrives as "job" overrides the check's job here.
    auto it = std::find_if(out.log.begin(), out.log.end(), [&](const LabelPair& p) { return p.name == l.name; });
    if (it != out.log.end()) {
      it->value = l.value;
    } else {
      out.log.push_back(l);
    }
  }

  out.execution = AppendUniqueLabels(CustomMetricLabels(probe_.labels(), check_->labels(), mode), sys_metric_labels);
  for (auto& l : out.execution) {
    // Cut once here, so every run that shares these labels encodes values already within the
    // limit. The log and check info labels are not cut in this loop.
    if (l.value.size() > kMaxLabelValueLength) l.value = TruncateLabelValue(l.value);
  }

  out.probe_success = NewRunGauge(ProbeSuccessDesc());
  // These labels are part of the gauge's descriptor, so unlike the other two gauges it cannot
  // share one descriptor between checks.
  out.check_info_gauge = metrics::NewGauge({.name = "wm_check_info",
                                            .help = "Provides information about a single check configuration",
                                            .const_labels = out.check_info});
  out.probe_duration = NewRunGauge(ProbeDurationDesc());
  return built;
}

// Runs the prober against a new registry, gathers what it registered and appends the metrics
// derived from that. A failed probe is no error here: it is reported in out.success.
Scraper::ProbeResult Scraper::GetProbeMetrics(const base::ContextPtr& ctx, Duration timeout, const RunLabels& labels,
                                              probelog::Logger& log_writer, bool basic_metrics_only,
                                              const std::string& execution_id, ScrapeClock& clock) {
  ProbeResult out;
  metrics::Registry registry;
  auto success = RunProber(ctx, timeout, registry, labels, log_writer, execution_id, clock);
  if (!success.Ok()) {
    out.err = success.Error();
    return out;
  }
  out.success = *success;
  // Takes over the storage a former run left on this thread, so gathering can reuse its capacity.
  out.families.swap(SpareFamilies());
  if (auto err = registry.Gather(&out.families)) {
    out.err = base::Wrap("extracting data from prober", err);
    return out;
  }
  std::vector<mm::MetricFamily> more;
  // A run that derives the series the last run derived needs no registry
  // to check them again.
  if (!derived_.UpdateGathered(out.families, basic_metrics_only, &more)) {
    // The slower way, when the derived series could not simply be updated: they go through a
    // registry, which checks them, and are then gathered.
    metrics::Registry derived;
    if (auto err = GetDerivedMetrics(out.families, derived, basic_metrics_only)) {
      out.err = base::Wrap("getting derived metrics", err);
      return out;
    }
    if (auto err = derived.Gather(&more)) {
      out.err = base::Wrap("extracting derived metrics", err);
      return out;
    }
    // Reached only once registering and gathering have both succeeded, so a failed attempt is not
    // noted as gathered.
    derived_.Gathered();
  }
  out.families.insert(out.families.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return out;
}

// Probes the target under the time limit, then adds the run's own three gauges to the registry. An
// error means the gauges could not be registered; a failed probe returns false.
base::Result<bool> Scraper::RunProber(const base::ContextPtr& ctx, Duration timeout, metrics::Registry& registry,
                                      const RunLabels& labels, probelog::Logger& log_writer,
                                      const std::string& execution_id, ScrapeClock& clock) {
  const base::MonoTime start = clock_->Mono();
  base::IgnoreError(log_writer.Log({"level", "info", "msg", "Beginning check", "type", prober_->Name(),
                                    "timeout_seconds", base::FormatFloat(Seconds(timeout))}),
                    "a refused record is lost; the run goes on");

  auto [pctx, pcancel] = scheduler_->WithTimeout(ctx, timeout);
  // Cancels the probe's context on each way out, including the early return when a gauge cannot be
  // registered.
  base::ScopedCancel end_probe(pcancel);
  const prober::ProbeResult result = prober_->Probe(pctx, target_, registry, log_writer, execution_id);
  const bool success = result.success;
  const double wall_duration = Seconds(clock_->Mono() - start);
  // A duration reported by the prober wins over the measured one: with 2.1 s reported and 2.4 s
  // measured, the gauge gets 2.1 and the closing record shows both.
  const double duration = result.duration_seconds.value_or(wall_duration);

  const auto& probe_success = labels.probe_success;
  const auto& check_info = labels.check_info_gauge;
  const auto& probe_duration = labels.probe_duration;
  // The gauges may be shared with earlier runs and still hold old values at this point. All three
  // are set before a successful return, ahead of the caller's gather.
  for (const metrics::CollectorPtr& c : {metrics::CollectorPtr(probe_success), metrics::CollectorPtr(check_info),
                                         metrics::CollectorPtr(probe_duration)}) {
    // Label values come from the check and probe; a clash with the prober's
    // own metrics or an unusable label fails this run, not the agent.
    if (auto err = registry.Register(c)) return base::Wrap("registering run metrics", err);
  }
  probe_duration->Set(duration);

  std::vector<std::string> record = {"level",
                                     success ? "info" : "error",
                                     "msg",
                                     success ? "Check succeeded" : "Check failed",
                                     "duration_seconds",
                                     base::FormatFloat(duration),
                                     "walltime_seconds",
                                     base::FormatFloat(wall_duration)};
  for (auto& kv : clock.EndLogFields(duration)) record.push_back(std::move(kv));
  probe_success->Set(success ? 1 : 0);
  base::IgnoreError(log_writer.Log(record), "a refused record is lost; the run goes on");
  check_info->Set(1);
  return success;
}

// The state in derived_ lasts from run to run, which is what lets GetProbeMetrics try the quicker
// update first.
base::Error Scraper::GetDerivedMetrics(const std::vector<mm::MetricFamily>& families, metrics::Registerer& registry,
                                       bool basic_metrics_only) {
  return derived_.Update(families, registry, basic_metrics_only);
}

}  // namespace scraper
