/*
 * Sends each payload to its tenant's log and metrics stores. Publish starts a task that runs
 * Deliver, which gets a pair of clients from GetClient and passes streams and then series to
 * PushEvents and PushMetrics. GetClient answers from the cache or fetches the tenant and lets
 * UpdateClient build and store the pair. Tasks share that cache under clients_mutex_ and take
 * their encoding buffers from one process-wide pool. Whatever is still unsent after the last
 * attempt is counted as failed and dropped.
 */
#include "pusher/v1/publisher.h"

namespace pusher::v1 {
namespace {

constexpr size_t kDefaultBufferCapacity = 10240;
constexpr auto kPartLimit = std::chrono::seconds(10);

// Buffers for encoded bodies, shared by every payload task.
class BufPool {
 public:
  // A reused buffer still has the content and capacity its last user left; neither Get nor Put
  // clears it.
  std::unique_ptr<std::string> Get() {
    {
      // The inner scope releases the lock before a new buffer is allocated, so allocation does not
      // hold up other tasks.
      std::lock_guard<std::mutex> l(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    auto b = std::make_unique<std::string>();
    b->reserve(kDefaultBufferCapacity);
    return b;
  }
  void Put(std::unique_ptr<std::string> b) {
    if (b->capacity() > 1 << 20) return;  // let rare large bodies go
    std::lock_guard<std::mutex> l(mu_);
    // At most 256 idle buffers are kept; one beyond that is freed when b goes out of scope.
    if (free_.size() < 256) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<std::string>> free_;
};

// The pool is deliberately never destroyed, so no thread can find it gone while the process exits.
BufPool& Pool() {
  static auto* p = new BufPool();
  return *p;
}

}  // namespace

PublisherImpl::PublisherImpl(const base::ContextPtr& ctx, std::shared_ptr<TenantProvider> tenants, base::Logger logger,
                             Metrics metrics, base::Clock& clock)
    : tenants_(std::move(tenants)), logger_(std::move(logger)), metrics_(std::move(metrics)), clock_(clock) {
  // A child context: the pushes end when the caller's context ends or when the destructor calls
  // cancel_.
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
}

PublisherImpl::~PublisherImpl() {
  // Must come before Close(), which would otherwise wait for the running pushes to finish by
  // themselves.
  cancel_();
  tasks_.Close();
}

void PublisherImpl::Publish(std::shared_ptr<const Payload> payload) {
  // The task owns a share of the payload until Deliver returns. Capturing this is valid because
  // the destructor waits for the tasks.
  tasks_.Start("publish-v1", [this, payload = std::move(payload)] { Deliver(ctx_, *payload); });
}

void PublisherImpl::Count(const std::shared_ptr<metrics::CounterVec>& vec, const TenantIDs& ids, const char* type,
                          std::vector<std::string> extra, double n) {
  if (!vec) return;
  // Label values go by position: region, tenant, type, then the extras such as a status or a
  // reason. The order has to match the one in which the counter's labels were declared.
  std::vector<std::string> values = {std::to_string(ids.region), std::to_string(ids.local), type};
  values.insert(values.end(), extra.begin(), extra.end());
  vec->WithLabelValues(values)->Add(n);
}

void PublisherImpl::Deliver(const base::ContextPtr& ctx, const Payload& payload) {
  GlobalID tenant = payload.Tenant();
  TenantIDs ids = SplitTenantID(tenant);
  base::Logger log = logger_.With({{"region", ids.region}, {"tenant", ids.local}});
  // A part's flag falls once it is sent, so a second attempt repeats only what is still missing.
  // An empty part starts out as done.
  bool streams_left = !payload.Streams().empty();
  bool series_left = !payload.Metrics().empty();
  bool refresh = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto target = GetClient(ctx, tenant, refresh);
    if (!target.Ok()) {
      log.Error("get client failed", {{"error", target.Error()}});
      // A failed client lookup ends the delivery without a second attempt; the parts still unsent
      // are counted under the reason "client".
      if (streams_left) Count(metrics_.failed_counter, ids, "logs", {"client"});
      if (series_left) Count(metrics_.failed_counter, ids, "metrics", {"client"});
      return;
    }
    refresh = false;
    // Counts one part's outcome; true when it went out. A 401 asks for the
    // tenant's clients afresh.
    auto settle = [&](const base::Result<size_t>& n, const char* type, const char* failure_text) {
      if (n.Ok()) {
        Count(metrics_.push_counter, ids, type);
        Count(metrics_.bytes_out, ids, type, {}, static_cast<double>(*n));
        return true;
      }
      // An error without an HTTP status, such as a timeout, is counted under status 0.
      int status = GetHttpStatusCode(n.Error()).value_or(0);
      log.Error(failure_text, {{"error", n.Error()}, {"status", status}});
      Count(metrics_.error_counter, ids, type, {std::to_string(status)});
      refresh = status == 401;
      return false;
    };
    if (streams_left) {
      streams_left = !settle(PushEvents(ctx, *target->events, payload.Streams()), "logs", "publish events");
      // Both clients come from one tenant record, so after a 401 from the log store the series
      // wait for the fresh pair. If the second attempt gets a 401 here too, the loop ends with the
      // series untried, and both parts are counted as retry_exhausted.
      if (refresh) continue;
    }
    if (series_left) {
      series_left = !settle(PushMetrics(ctx, *target->metrics, payload.Metrics()), "metrics", "publish metrics");
      if (refresh) continue;
    }
    // After a failure other than 401, the next attempt uses the cached clients again.
    if (!streams_left && !series_left) return;
  }
  if (streams_left) Count(metrics_.failed_counter, ids, "logs", {"retry_exhausted"});
  if (series_left) Count(metrics_.failed_counter, ids, "metrics", {"retry_exhausted"});
  log.Warn("failed to push payload");
}

base::Result<size_t> PublisherImpl::PushEvents(const base::ContextPtr& ctx, Client& client,
                                               const std::vector<varn::Stream>& streams) {
  auto buf = Pool().Get();
  // The limit covers all retries of this part together, and cancelling ctx ends it earlier.
  auto [c, cancel] = base::WithTimeout(ctx, kPartLimit);
  base::ScopedCancel scoped(cancel);
  base::Error err = SendStreamsWithBackoff(c, client, streams, buf.get(), clock_);
  // Read before the buffer goes back to the pool, where another task may take and overwrite it.
  size_t n = buf->size();
  Pool().Put(std::move(buf));
  // Deliver reads the HTTP status out of this wrapped error, so the wrapping has to keep the
  // cause.
  if (err) return base::Wrap("sending events", err);
  return n;
}

base::Result<size_t> PublisherImpl::PushMetrics(const base::ContextPtr& ctx, Client& client,
                                                const std::vector<prom::TimeSeries>& series) {
  auto buf = Pool().Get();
  // A limit of its own, started after the streams are done: slow streams take no time away from
  // the series.
  auto [c, cancel] = base::WithTimeout(ctx, kPartLimit);
  base::ScopedCancel scoped(cancel);
  base::Error err = SendSamplesWithBackoff(c, client, series, buf.get(), clock_);
  size_t n = buf->size();
  Pool().Put(std::move(buf));
  if (err) return base::Wrap("sending timeseries", err);
  return n;
}

base::Result<RemoteTarget> PublisherImpl::GetClient(const base::ContextPtr& ctx, GlobalID tenant, bool refresh) {
  TenantIDs ids = SplitTenantID(tenant);
  {
    // Not held during GetTenant below, so a slow lookup does not block other tenants. Tasks that
    // miss the same tenant together each fetch it, and the last pair stored stays.
    std::lock_guard<std::mutex> l(clients_mutex_);
    if (refresh) {
      logger_.Info("removing tenant from cache", {{"regionId", ids.region}, {"tenantId", ids.local}});
      clients_.erase(tenant);
    } else if (auto it = clients_.find(tenant); it != clients_.end()) {
      // The copy shares ownership of both clients, so they outlive an erase by another task.
      return it->second;
    }
  }
  logger_.Info("fetching tenant credentials", {{"regionId", ids.region}, {"tenantId", ids.local}});
  watchmere::TenantInfo info;
  info.set_id(tenant);
  auto t = tenants_->GetTenant(ctx, info);
  if (!t.Ok()) return t.Error();
  return UpdateClient(*t);
}

base::Result<RemoteTarget> PublisherImpl::UpdateClient(const watchmere::Tenant& tenant) {
  TenantIDs ids = SplitTenantID(tenant.id());
  auto retries = [this, ids](const char* type) {
    // Runs on each reported retry and uses this, so the client must not report after the publisher
    // is gone. type points to a string literal and stays valid.
    return [this, ids, type](double n) { Count(metrics_.retries_counter, ids, type, {}, n); };
  };
  // A record without a store has an empty address, which does not parse:
  // no clients, reported as "get client failed".
  auto mcfg = ClientFromRemoteInfo(tenant.metricsremote());
  if (!mcfg.Ok()) return base::Wrap("creating metrics client configuration", mcfg.Error());
  auto mclient = Client::New(tenant.metricsremote().name(), *mcfg, retries("metrics"));
  if (!mclient.Ok()) return base::Wrap("creating metrics client", mclient.Error());
  auto ecfg = ClientFromRemoteInfo(tenant.eventsremote());
  if (!ecfg.Ok()) return base::Wrap("creating events client configuration", ecfg.Error());
  auto eclient = Client::New(tenant.eventsremote().name(), *ecfg, retries("logs"));
  if (!eclient.Ok()) return base::Wrap("creating events client", eclient.Error());
  // The order is events, then metrics. Both have the same type, so a swap would compile and send
  // each part to the wrong store.
  RemoteTarget target{*eclient, *mclient};
  {
    std::lock_guard<std::mutex> l(clients_mutex_);
    // Reached only when both clients exist, so the cache never holds half a pair. The key is the
    // id in the record, so GetClient finds the entry again only if the provider returns the id it
    // was asked for.
    clients_[tenant.id()] = target;
  }
  logger_.Debug("updated client", {{"regionId", ids.region}, {"tenantId", ids.local}, {"stackId", tenant.stackid()}});
  return target;
}

std::shared_ptr<Publisher> NewPublisher(const base::ContextPtr& ctx, std::shared_ptr<TenantProvider> tenants,
                                        base::Logger logger, metrics::Registerer& registerer) {
  return std::make_shared<PublisherImpl>(ctx, std::move(tenants), std::move(logger), NewMetrics(registerer));
}

}  // namespace pusher::v1
