#include "telemetry/telemetry.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "metrics/histogram.h"
#include "metrics/value.h"

namespace telemetry {

namespace {

constexpr int64_t kJitterUpperBound = 60;  // seconds
constexpr base::Duration kMinTimeSpan = std::chrono::minutes(1);
constexpr const char* kMissing = "__MISSING__";

std::mt19937_64& Rand(std::unique_lock<std::mutex>* lock) {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  *lock = std::unique_lock<std::mutex>(mu);
  return rng;
}

void Escape(std::string_view s, std::string* out) {
  for (char c : s) {
    if (c == '\\' || c == ',' || c == '=') out->push_back('\\');
    out->push_back(c);
  }
}

std::vector<watchmere::CostAttributionLabel> SortedByName(std::vector<watchmere::CostAttributionLabel> labels) {
  std::stable_sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) { return a.name() < b.name(); });
  return labels;
}

// The totals are never reset and travel as 32-bit counters, which a busy
// label set outgrows within months: they wrap around instead of overflowing.
int32_t WrappingAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

int32_t SampledExecutions(base::Duration d) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return 0;
  constexpr int64_t kMinute = 60'000'000'000;
  return static_cast<int32_t>(ns / kMinute + (ns % kMinute != 0 ? 1 : 0));
}

std::string SerializeCALs(const std::vector<watchmere::CostAttributionLabel>& labels) {
  if (labels.empty()) return kMissing;
  std::string key;
  bool first = true;
  for (const auto& l : SortedByName(labels)) {
    if (!first) key.push_back(',');
    first = false;
    Escape(l.name(), &key);
    key.push_back('=');
    Escape(l.value(), &key);
  }
  return key;
}

base::Duration WithJitter() {
  std::unique_lock<std::mutex> l;
  auto& rng = Rand(&l);
  return std::chrono::seconds(std::uniform_int_distribution<int64_t>(0, kJitterUpperBound - 1)(rng));
}

// ---- RegionMetrics ----

RegionMetrics::RegionMetrics(std::shared_ptr<metrics::Gauge> active, std::shared_ptr<metrics::Histogram> duration,
                             std::shared_ptr<metrics::Counter> total, std::shared_ptr<metrics::Counter> errors,
                             std::shared_ptr<metrics::Histogram> add_execution_duration)
    : push_requests_active_(std::move(active)),
      push_requests_duration_(std::move(duration)),
      push_requests_total_(std::move(total)),
      push_requests_error_(std::move(errors)),
      add_execution_duration_(std::move(add_execution_duration)) {}

std::chrono::steady_clock::time_point RegionMetrics::Start() const {
  if (push_requests_active_) push_requests_active_->Inc();
  if (push_requests_total_) push_requests_total_->Inc();
  return std::chrono::steady_clock::now();
}

void RegionMetrics::End(const base::Error& err, std::chrono::steady_clock::time_point start) const {
  if (push_requests_active_) push_requests_active_->Dec();
  if (push_requests_duration_) {
    push_requests_duration_->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (err && push_requests_error_) push_requests_error_->Inc();
}

void RegionMetrics::ObserveAddExecution(double seconds) const {
  if (add_execution_duration_) add_execution_duration_->Observe(seconds);
}

// ---- RegionPusher ----

RegionPusher::RegionPusher(const base::ContextPtr& ctx, base::Duration time_span,
                           std::shared_ptr<watchmere::TelemetryClient> client, base::Logger logger,
                           std::string instance, int32_t region_id, RegionMetrics metrics, RegionPusherOptions opts)
    : client_(std::move(client)),
      logger_(std::move(logger)),
      instance_(std::move(instance)),
      region_id_(region_id),
      metrics_(std::move(metrics)),
      clock_(opts.clock ? *opts.clock : base::RealClock()),
      period_(std::max(time_span, kMinTimeSpan) + (opts.jitter ? *opts.jitter : WithJitter())) {
  auto [loop_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  loop_ = base::Thread(fmt::format("telemetry-{}", region_id_), [this, loop_ctx = loop_ctx] { Run(loop_ctx); });
}

RegionPusher::~RegionPusher() {
  cancel_();
  loop_.Join();
  pushes_.Close();  // waits for the pushes in flight
}

void RegionPusher::AddExecution(const Execution& e) {
  const auto start = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> l(telemetry_mu_);
  auto& by_key = telemetry_[e.local_tenant_id][static_cast<int>(e.check_class)];
  auto key = SerializeCALs(e.cost_attribution_labels);
  auto it = by_key.find(key);
  if (it == by_key.end()) {
    watchmere::CheckClassTelemetry rec;
    rec.set_checkclass(e.check_class);
    for (auto& label : SortedByName(e.cost_attribution_labels)) *rec.add_costattributionlabels() = std::move(label);
    it = by_key.emplace(std::move(key), std::move(rec)).first;
  }
  auto& rec = it->second;
  rec.set_executions(WrappingAdd(rec.executions(), 1));
  rec.set_duration(rec.duration() + static_cast<float>(std::chrono::duration<double>(e.duration).count()));
  rec.set_sampledexecutions(WrappingAdd(rec.sampledexecutions(), SampledExecutions(e.duration)));
  metrics_.ObserveAddExecution(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

watchmere::RegionTelemetry RegionPusher::Next() {
  watchmere::RegionTelemetry out;
  out.set_instance(instance_);
  out.set_regionid(region_id_);
  std::lock_guard<std::mutex> l(telemetry_mu_);
  for (const auto& [tenant, by_class] : telemetry_) {
    auto* tt = out.add_telemetry();
    tt->set_tenantid(tenant);
    for (const auto& [cls, by_key] : by_class) {
      for (const auto& [key, rec] : by_key) *tt->add_telemetry() = rec;
    }
  }
  return out;
}

void RegionPusher::Push(const watchmere::RegionTelemetry& snapshot) {
  auto start = metrics_.Start();
  base::Error err;
  auto reply = client_->PushTelemetry(base::Background(), snapshot);
  if (!reply) {
    err = reply.Error();
    logger_.Error("error pushing telemetry", {{"error", err}});
  } else if (reply->status().code() != watchmere::OK) {
    // A reply without a status reads as OK.
    err = base::New("unexpected status code");
    logger_.Error("error pushing telemetry", {{"error", err},
                                              {"statusCode", static_cast<int32_t>(reply->status().code())},
                                              {"statusMessage", reply->status().message()}});
  }
  metrics_.End(err, start);
}

void RegionPusher::StartPush(watchmere::RegionTelemetry snapshot) {
  pushes_.Start(fmt::format("telemetry-push-{}", region_id_),
                [this, snapshot = std::move(snapshot)] { Push(snapshot); });
}

void RegionPusher::Run(const base::ContextPtr& ctx) {
  logger_.Info("region pusher starting");
  base::Ticker ticker(clock_, period_);
  while (ticker.Next(ctx)) {
    logger_.Info("pushing telemetry");
    StartPush(Next());
  }
  logger_.Debug("region pusher stopping");
  Push(Next());
  logger_.Debug("region pusher stopped");
}

// ---- Telemeter ----

Telemeter::Telemeter(const base::ContextPtr& ctx, std::string instance, base::Duration push_time_span,
                     std::shared_ptr<watchmere::TelemetryClient> client, base::Logger logger,
                     metrics::Registerer& registerer, TelemeterOptions opts)
    : ctx_(ctx),
      client_(std::move(client)),
      logger_(std::move(logger)),
      instance_(std::move(instance)),
      push_time_span_(push_time_span),
      opts_(opts) {
  const metrics::Labels const_labels = {{"agent_instance", instance_}};
  const std::vector<std::string> region = {"region_id"};
  push_requests_active_ = metrics::NewGaugeVec({.namespace_ = "wm_agent",
                                                .subsystem = "telemetry",
                                                .name = "push_requests_active",
                                                .help = "Active push telemetry requests",
                                                .const_labels = const_labels},
                                               region);
  push_requests_duration_ = metrics::NewHistogramVec({.namespace_ = "wm_agent",
                                                      .subsystem = "telemetry",
                                                      .name = "push_requests_duration_seconds",
                                                      .help = "Duration of push telemetry requests",
                                                      .const_labels = const_labels,
                                                      .buckets = metrics::ExponentialBucketsRange(0.01, 2, 10)},
                                                     region);
  push_requests_total_ = metrics::NewCounterVec({.namespace_ = "wm_agent",
                                                 .subsystem = "telemetry",
                                                 .name = "push_requests_total",
                                                 .help = "Total count of push telemetry requests",
                                                 .const_labels = const_labels},
                                                region);
  push_requests_error_ = metrics::NewCounterVec({.namespace_ = "wm_agent",
                                                 .subsystem = "telemetry",
                                                 .name = "push_requests_errors_total",
                                                 .help = "Total count of errored push telemetry requests",
                                                 .const_labels = const_labels},
                                                region);
  add_execution_duration_ = metrics::NewHistogramVec(
      {.namespace_ = "wm_agent",
       .subsystem = "telemetry",
       .name = "add_execution_duration_seconds",
       .help = "Duration of add telemetry executions",
       .const_labels = const_labels,
       .buckets = {0.00001, 0.00002, 0.00005, 0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2}},
      region);
  registerer.MustRegister(push_requests_active_, push_requests_duration_, push_requests_total_, push_requests_error_,
                          add_execution_duration_);
}

Telemeter::~Telemeter() {
  std::unique_lock<std::shared_mutex> l(pushers_mu_);
  pushers_.clear();
}

void Telemeter::AddExecution(const Execution& e) {
  {
    std::shared_lock<std::shared_mutex> l(pushers_mu_);
    if (auto it = pushers_.find(e.region_id); it != pushers_.end()) {
      it->second->AddExecution(e);
      return;
    }
  }
  std::unique_lock<std::shared_mutex> l(pushers_mu_);
  if (auto it = pushers_.find(e.region_id); it != pushers_.end()) {
    it->second->AddExecution(e);
    return;
  }
  const std::string region = std::to_string(e.region_id);
  RegionMetrics m(push_requests_active_->WithLabelValues({region}), push_requests_duration_->WithLabelValues({region}),
                  push_requests_total_->WithLabelValues({region}), push_requests_error_->WithLabelValues({region}),
                  add_execution_duration_->WithLabelValues({region}));
  auto logger = logger_.With({{"component", "region-pusher"}, {"agentInstance", instance_}, {"regionId", e.region_id}});
  RegionPusherOptions popts;
  popts.clock = opts_.clock;
  auto pusher = std::make_unique<RegionPusher>(ctx_, push_time_span_, client_, std::move(logger), instance_,
                                               e.region_id, std::move(m), popts);
  pusher->AddExecution(e);
  pushers_.emplace(e.region_id, std::move(pusher));
}

}  // namespace telemetry
