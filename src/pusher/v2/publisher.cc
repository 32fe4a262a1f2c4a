/*
 * Routes each payload to its tenant's current handler and runs that handler on the slot's task.
 * Publish puts a TenantPusher into an empty slot; the task calls Run on it and swaps in the
 * successor it returns, such as a delay that leads back to the same pusher, until a null successor
 * clears the slot. Payloads arrive on the callers' threads while Run works on the slot task, so
 * the two sides meet in the handler map, under handler_mutex_, and in the pusher's queues.
 */
#include "pusher/v2/publisher.h"

#include "base/timefmt.h"
#include "pusher/v2/errors.h"

namespace pusher::v2 {
namespace {

// Scratch space for encodings before compression, one per producer thread.
std::string& Scratch() {
  thread_local std::string s;
  // The next call on the same thread empties the string again, so a caller must be done with one
  // encoding before it starts another.
  s.clear();
  return s;
}

}  // namespace

const base::Error& ErrTenantIdle() {
  static const base::Error kE = base::New("tenant is idle");
  return kE;
}

const base::Error& ErrMaxLifeTimeExceeded() {
  static const base::Error kE = MakePushError(ErrKind::kTenant, base::New("max life time exceeded"));
  return kE;
}

// The member order matters: each queue gets a pointer to the typed options held in this object, so
// those must be built before the queues and outlive them.
TenantPusher::TenantPusher(GlobalID tenant, std::shared_ptr<TenantProvider> provider, PusherOptions tenant_options)
    : tenant_id_(tenant),
      provider_(std::move(provider)),
      options_(std::move(tenant_options)),
      metrics_options_(options_.WithType("metrics")),
      logs_options_(options_.WithType("logs")),
      metrics_(&metrics_options_),
      logs_(&logs_options_) {}

void TenantPusher::Publish(const std::shared_ptr<const Payload>& payload) {
  // Counted before the content is looked at, so even an empty payload keeps the tenant from being
  // found idle.
  push_counter_.fetch_add(1);
  if (auto block = payload->CompressedMetrics()) {
    metrics_.Insert(std::move(block));
  } else if (!payload->Metrics().empty()) {
    std::string& enc = Scratch();
    prom::AppendWriteRequest(payload->Metrics(), &enc);
    metrics_.Insert(ToRequest(enc, *options_.pool));
  }
  if (!payload->Streams().empty()) {
    std::string& enc = Scratch();
    if (varn::AppendPushRequest(payload->Streams(), &enc)) {
      // Only an entry dated outside the years 1..9999 gets here: the part
      // cannot be encoded and is dropped.
      logs_options_.metrics.Dropped(1);
    } else {
      logs_.Insert(ToRequest(enc, *options_.pool));
    }
  }
}

// Each run fetches the tenant anew, so a pusher that comes back after a delay sees a changed
// store. The tasks use the local record and the group by reference, which holds because Wait
// returns before either goes out of scope.
base::Error TenantPusher::RunPushers(const base::ContextPtr& ctx) {
  watchmere::TenantInfo info;
  info.set_id(tenant_id_);
  auto tenant = provider_->GetTenant(ctx, info);
  if (!tenant.Ok()) {
    metrics_options_.metrics.Failed("tenant", 1);
    logs_options_.metrics.Failed("tenant", 1);
    return MakePushError(ErrKind::kFatal, tenant.Error());
  }
  watchmere::Tenant t = std::move(*tenant);
  const bool has_metrics = HasStore(t, &watchmere::Tenant::has_metricsremote, &watchmere::Tenant::metricsremote);
  const bool has_logs = HasStore(t, &watchmere::Tenant::has_eventsremote, &watchmere::Tenant::eventsremote);
  ReportMissingStores(t, has_metrics, has_logs);
  base::TaskGroup group(ctx);
  // A store the tenant lacks does not hold up the other one.
  group.Go("push-metrics", [this, &group, &t, has_metrics] {
    return has_metrics ? metrics_.Push(group.Ctx(), t.metricsremote()) : metrics_.Discard(group.Ctx());
  });
  group.Go("push-logs", [this, &group, &t, has_logs] {
    return has_logs ? logs_.Push(group.Ctx(), t.eventsremote()) : logs_.Discard(group.Ctx());
  });
  if (options_.max_idle_time > base::Duration::zero()) {
    group.Go("push-idle", [this, &group]() -> base::Error {
      base::Ticker ticker(*options_.clock, options_.max_idle_time);
      uint64_t last = push_counter_.load();
      while (ticker.Next(group.Ctx())) {
        uint64_t now = push_counter_.load();
        // Idle means that nothing was published between two ticks. With 65 minutes, a payload just
        // before a tick gives the tenant about 65 more minutes, one just after it nearly 130.
        if (now == last) return ErrTenantIdle();
        last = now;
      }
      return group.Ctx()->Err();
    });
  }
  if (options_.max_lifetime > base::Duration::zero()) {
    double r = options_.random ? options_.random() : 0.5;
    auto base_ns = static_cast<double>(options_.max_lifetime.count());
    // With r in [0, 1) and the default factor 0.25, the jitter lies between -12.5% and +12.5%: a
    // lifetime of 120 minutes becomes 105 to 135, so pushers started together end at different
    // times.
    auto jitter = static_cast<int64_t>(base_ns * (options_.max_lifetime_jitter * (r - 0.5)));
    base::Duration life = options_.max_lifetime + base::Duration(jitter);
    // The task copies life, because this block ends before Wait is reached.
    group.Go("push-lifetime", [this, &group, life]() -> base::Error {
      if (options_.clock->Sleep(group.Ctx(), life)) return ErrMaxLifeTimeExceeded();
      return group.Ctx()->Err();
    });
  }
  return group.Wait();
}

bool TenantPusher::HasStore(const watchmere::Tenant& t, bool (watchmere::Tenant::*has)() const,
                            const watchmere::RemoteInfo& (watchmere::Tenant::*remote)() const) {
  return (t.*has)() && !(t.*remote)().url().empty();
}

void TenantPusher::ReportMissingStores(const watchmere::Tenant& t, bool has_metrics, bool has_logs) {
  // What the report depends on: the record's stores and its change time.
  std::string seen = std::to_string(t.modified()) + "|" + t.metricsremote().url() + "|" + t.eventsremote().url();
  // The separators make the string non-empty, so a new pusher's first report gets past this test.
  // The slot task alone comes here, through Run, so the field needs no lock.
  if (seen == reported_tenant_) return;
  reported_tenant_ = std::move(seen);
  if (!has_metrics) metrics_options_.logger.Warn("tenant has no store of this type, its data is dropped");
  if (!has_logs) logs_options_.logger.Warn("tenant has no store of this type, its data is dropped");
}

std::shared_ptr<PayloadHandler> TenantPusher::Run(const base::ContextPtr& ctx) {
  const base::Logger& log = options_.logger;
  log.Info("starting pusher");
  base::Error err = RunPushers(ctx);
  log.Info("pusher terminated", {{"error", err}});
  if (!err || err.Node() == base::Canceled().Node() || err.Node() == ErrTenantIdle().Node()) {
    log.Info("clearing tenant slot", {{"error", err}});
    return nullptr;
  }
  if (const auto* pe = base::As<PushError>(err)) {
    switch (pe->Kind()) {
      case ErrKind::kWait:
        log.Info("delaying metrics publishing", {{"delay", base::FormatDuration(options_.wait_period)}});
        // The delay holds this pusher and forwards payloads to it, so its queues go on filling
        // during the pause. shared_from_this needs an object owned by a shared_ptr, which is how
        // Publish creates it.
        return std::make_shared<DelayPusher>(shared_from_this(), options_.wait_period, options_.clock);
      case ErrKind::kTenant:
        log.Debug("refreshing tenant");
        return std::make_shared<DelayPusher>(shared_from_this(), options_.tenant_delay, options_.clock);
      case ErrKind::kFatal:
        log.Warn("discarding metrics", {{"duration", base::FormatDuration(options_.discard_period)}});
        // The successor gets the options but not this pusher, so nothing queued here is carried
        // over.
        return std::make_shared<DiscardPusher>(options_.discard_period, options_);
      default:
        break;
    }
  }
  log.Warn("unexpected error, clearing slot", {{"error", err}});
  return nullptr;
}

std::shared_ptr<PayloadHandler> DelayPusher::Run(const base::ContextPtr& ctx) {
  if (!clock_->Sleep(ctx, delay_)) return nullptr;
  return next_;
}

void DiscardPusher::Publish(const std::shared_ptr<const Payload>& payload) {
  if (payload->CompressedMetrics() || !payload->Metrics().empty()) options_.metrics.WithType("metrics").Dropped(1);
  if (!payload->Streams().empty()) options_.metrics.WithType("logs").Dropped(1);
}

std::shared_ptr<PayloadHandler> DiscardPusher::Run(const base::ContextPtr& ctx) {
  options_.clock->Sleep(ctx, duration_);
  return nullptr;
}

PublisherImpl::PublisherImpl(const base::ContextPtr& ctx, std::shared_ptr<TenantProvider> provider,
                             PusherOptions options)
    : provider_(std::move(provider)), options_(std::move(options)) {
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
}

PublisherImpl::~PublisherImpl() {
  // Cancelling comes first: Close waits for the slot tasks, and those may sleep for minutes unless
  // their context ends.
  cancel_();
  tasks_.Close();
}

std::pair<std::shared_ptr<PayloadHandler>, bool> PublisherImpl::ReplaceHandler(
    GlobalID tenant, const std::shared_ptr<PayloadHandler>& old, std::shared_ptr<PayloadHandler> next) {
  std::lock_guard<std::mutex> l(handler_mutex_);
  auto it = handlers_.find(tenant);
  std::shared_ptr<PayloadHandler> current = it == handlers_.end() ? nullptr : it->second;
  // An absent slot counts as null, so passing null for old means "only if the slot is empty". When
  // two first payloads race, one stores its handler and the other gets that handler back with
  // false.
  if (current != old) return {current, false};
  if (next) {
    handlers_[tenant] = next;
  } else if (it != handlers_.end()) {
    handlers_.erase(it);
  }
  options_.metrics.SetHandlers(static_cast<double>(handlers_.size()));
  return {next, true};
}

void PublisherImpl::Publish(std::shared_ptr<const Payload> payload) {
  GlobalID tenant = payload->Tenant();
  std::shared_ptr<PayloadHandler> h;
  {
    // The lock covers the lookup alone. The shared pointer keeps the handler alive for the call
    // below even when the slot task replaces it meanwhile.
    std::lock_guard<std::mutex> l(handler_mutex_);
    auto it = handlers_.find(tenant);
    if (it != handlers_.end()) h = it->second;
  }
  if (!h) {
    auto tp = std::make_shared<TenantPusher>(tenant, provider_, options_.WithTenant(tenant));
    auto [current, swapped] = ReplaceHandler(tenant, nullptr, tp);
    // The winner of the swap starts the task; a loser's pusher is dropped unused, and its payload
    // goes to the handler that won.
    if (swapped) StartSlotTask(tenant, tp);
    h = current;
  }
  h->Publish(payload);
}

void PublisherImpl::StartSlotTask(GlobalID tenant, std::shared_ptr<PayloadHandler> h) {
  if (ctx_->Done()) return;
  tasks_.Start("push-slot", [this, tenant, h = std::move(h)] { RunHandler(tenant, h); });
}

void PublisherImpl::RunHandler(GlobalID tenant, std::shared_ptr<PayloadHandler> h) {
  TenantIDs ids = SplitTenantID(tenant);
  const base::Logger& log = options_.logger;
  log.Info("started push handler", {{"tenant_id", ids.local}, {"region_id", ids.region}});
  while (h) {
    std::shared_ptr<PayloadHandler> next = h->Run(ctx_);
    // Payloads still reach h until this swap. When a delay follows, that loses nothing, since the
    // delay forwards to the same pusher and thus the same queues.
    auto [current, swapped] = ReplaceHandler(tenant, h, next);
    if (!swapped) {
      log.Error("unable to swap handler, tenant hijacked", {{"tenant_id", ids.local}, {"region_id", ids.region}});
      break;
    }
    h = std::move(next);
  }
  log.Info("stopped push handler", {{"tenant_id", ids.local}, {"region_id", ids.region}});
}

std::shared_ptr<PayloadHandler> PublisherImpl::GetHandler(GlobalID tenant) {
  std::lock_guard<std::mutex> l(handler_mutex_);
  auto it = handlers_.find(tenant);
  return it == handlers_.end() ? nullptr : it->second;
}

size_t PublisherImpl::Slots() {
  std::lock_guard<std::mutex> l(handler_mutex_);
  return handlers_.size();
}

std::shared_ptr<PublisherImpl> NewPublisherWithOptions(const base::ContextPtr& ctx,
                                                       std::shared_ptr<TenantProvider> provider,
                                                       PusherOptions options) {
  return std::make_shared<PublisherImpl>(ctx, std::move(provider), std::move(options));
}

std::shared_ptr<Publisher> NewPublisher(const base::ContextPtr& ctx, std::shared_ptr<TenantProvider> provider,
                                        base::Logger logger, metrics::Registerer& registerer) {
  PusherOptions o = DefaultPusherOptions();
  o.linger = kDefaultLinger;
  o.logger = std::move(logger);
  o.metrics = NewMetrics(registerer);
  return NewPublisherWithOptions(ctx, std::move(provider), std::move(o));
}

}  // namespace pusher::v2
