/*
 * Hands out browser sessions from a fleet of HTTP instances, each claimed by at most one acquire
 * at a time. Acquire claims the first unclaimed instance in order_ and posts to it; success
 * returns a release function that deletes the session and lifts the claim, while failure sends the
 * instance to the back and the search goes on until the context ends. A background task matches
 * order_ and elements_, its index by URL, to discovery and moves instances seen free to the front.
 * The mutex mu_ guards both containers and the busy flags, and is not held during requests.
 */
#include "browser/pool.h"

#include <fmt/format.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/backoff.h"
#include "base/json_writer.h"
#include "base/timefmt.h"
#include "metrics/value.h"

namespace browser {

const base::Error& ErrPoolExhausted() {
  static const base::Error kE = base::New("browser pool exhausted");
  return kE;
}

// What the instance gauges read when gathered; the pool may be gone by then.
struct InstanceCounts {
  // Guards the pointer below, which Pool::New sets after the gauges are registered, when a gather
  // may already be reading it.
  std::mutex mu;
  // Weak, because the pool owns its metrics and their gauges hold this struct: a shared pointer
  // would close a cycle and keep the pool alive for good.
  std::weak_ptr<Pool> pool;
};

struct Pool::Metrics {
  std::shared_ptr<metrics::CounterVec> acquires;
  std::shared_ptr<metrics::CounterVec> probes;
  std::shared_ptr<metrics::CounterVec> releases;
  std::shared_ptr<metrics::CounterVec> discoveries;
  std::shared_ptr<metrics::CounterVec> sync_observations;
  std::shared_ptr<metrics::Histogram> acquire_duration;
  std::shared_ptr<metrics::ValueFunc> busy_instances;
  std::shared_ptr<metrics::ValueFunc> free_instances;
  std::shared_ptr<InstanceCounts> counts = std::make_shared<InstanceCounts>();
};

namespace {

std::shared_ptr<metrics::CounterVec> ResultCounter(const std::string& name, const std::string& help) {
  return metrics::NewCounterVec({.namespace_ = "wm_agent", .subsystem = "browser_pool", .name = name, .help = help},
                                {"result"});
}

// Busy and free instances, counted under the pool's lock.
std::function<double()> CountOf(std::shared_ptr<InstanceCounts> counts, bool busy,
                                std::function<std::pair<size_t, size_t>(const Pool&)> count) {
  return [counts, busy, count] {
    std::shared_ptr<Pool> pool;
    {
      // Held just long enough to take a reference. The count then locks the pool's own mutex, so
      // the two locks are not nested.
      std::lock_guard<std::mutex> l(counts->mu);
      pool = counts->pool.lock();
    }
    if (!pool) return 0.0;
    auto [claimed, known] = count(*pool);
    // Both numbers come from one pass under one lock, so claimed cannot exceed known and the
    // unsigned subtraction cannot wrap.
    return static_cast<double>(busy ? claimed : known - claimed);
  };
}

// The reply of a successful acquire.
base::Result<std::pair<std::string, std::string>> DecodeSession(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::New("invalid JSON");
  if (!j.is_object()) return base::New(fmt::format("expected an object, got {}", j.type_name()));
  auto text = [](const nlohmann::json& obj, const char* key, std::string* out) -> base::Error {
    auto it = obj.find(key);
    // A missing or null field is no decoding error: *out stays empty, and Probe later treats the
    // session as unusable.
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return base::New(fmt::format("\"{}\" is not a string but {}", key, it->type_name()));
    *out = it->get<std::string>();
    return {};
  };
  std::string id, ws_url;
  if (auto err = text(j, "id", &id)) return err;
  auto cv = j.find("chromiumVersion");
  if (cv != j.end() && !cv->is_null()) {
    if (!cv->is_object()) return base::New("\"chromiumVersion\" is not an object");
    if (auto err = text(*cv, "webSocketDebuggerUrl", &ws_url)) return err;
  }
  return std::make_pair(std::move(id), std::move(ws_url));
}

// A session listing: free when it names no session.
base::Result<bool> DecodeSessionList(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::New("invalid JSON");
  // A null listing counts as an empty one, so the instance is free.
  if (j.is_null()) return true;
  if (!j.is_array()) return base::New(fmt::format("expected an array, got {}", j.type_name()));
  // One entry of the wrong type spoils the whole listing: the instance is then reported as an
  // error, not as busy.
  for (const auto& id : j) {
    if (!id.is_string()) return base::New("a session identifier is not a string");
  }
  return j.empty();
}

base::Error TooLong() { return base::New(fmt::format("reply body longer than {} bytes", kMaxReplyBytes)); }

}  // namespace

base::Result<std::shared_ptr<Pool>> Pool::New(const base::ContextPtr& ctx, Config config,
                                              metrics::Registerer* registerer) {
  if (!config.discover) return base::New("discover function is required");
  if (config.sync_interval < base::Duration::zero()) {
    return base::New(fmt::format("invalid negative SyncInterval {}", base::FormatDuration(config.sync_interval)));
  }
  // Zero stands for unset and takes the default; negative values were refused above. After these
  // lines the client and the random source can be used without further checks.
  if (config.sync_interval == base::Duration::zero()) config.sync_interval = kDefaultSyncInterval;
  if (!config.http_client) config.http_client = http::DefaultClient();
  if (!config.random) config.random = base::UniformRandom;

  auto m = std::make_shared<Metrics>();
  m->acquires = ResultCounter("acquires_total",
                              "Total browser session acquisitions by result. \"exhausted\" means no instance became "
                              "free within the acquire budget: the check failed for lack of browser capacity.");
  m->probes = ResultCounter("probes_total",
                            "Total session acquire attempts on individual instances by result. The probes/acquires "
                            "ratio reflects pool contention.");
  m->releases = ResultCounter("releases_total",
                              "Total browser session releases by result. Sessions whose release failed are reclaimed "
                              "by the instance's session timeout.");
  m->discoveries = ResultCounter(
      "discoveries_total",
      "Total fleet discoveries, one per sync tick, by result. \"empty\" means discovery succeeded with no instances; "
      "\"error\" means it failed and the tick re-observed the known instances only.");
  m->sync_observations = ResultCounter(
      "sync_observations_total",
      "Total instance observations (GET /sessions) during sync ticks, one per instance per tick, by result. "
      "\"error\" means the instance was unreachable or answered badly.");
  m->acquire_duration = metrics::NewHistogram(
      {.namespace_ = "wm_agent",
       .subsystem = "browser_pool",
       .name = "acquire_duration_seconds",
       .help = "Time spent acquiring a browser session, including probe retries and backoff, for both successful and "
               "failed acquisitions.",
       .buckets = {0.25, 0.5, 1, 2, 4, 8, 10, 12, 16, 20, 24, 28, 30, 32}});
  // Reads the flags and the size under one lock, so the two gauges' callbacks get a consistent
  // pair on each call.
  auto count = [](const Pool& p) {
    std::lock_guard<std::mutex> l(p.mu_);
    size_t claimed = 0;
    for (const auto& inst : p.order_) claimed += inst->busy ? 1 : 0;
    return std::make_pair(claimed, p.order_.size());
  };
  const std::string instances_help = "Number of pool instances by state, where busy means claimed by this agent.";
  // The two gauges share one metric name and differ only in the constant label "state", so the
  // help text must be the same for both.
  m->busy_instances = metrics::NewGaugeFunc({.namespace_ = "wm_agent",
                                             .subsystem = "browser_pool",
                                             .name = "instances",
                                             .help = instances_help,
                                             .const_labels = {{"state", "busy"}}},
                                            CountOf(m->counts, true, count));
  m->free_instances = metrics::NewGaugeFunc({.namespace_ = "wm_agent",
                                             .subsystem = "browser_pool",
                                             .name = "instances",
                                             .help = instances_help,
                                             .const_labels = {{"state", "free"}}},
                                            CountOf(m->counts, false, count));
  // Without a registerer the metrics go into a registry that ends with this call. The shared
  // pointers in m keep them usable, so the rest of the pool needs no null checks.
  metrics::Registry private_registry;
  metrics::Registerer& reg = registerer ? *registerer : private_registry;
  reg.MustRegister(m->acquires, m->probes, m->releases, m->discoveries, m->sync_observations, m->acquire_duration,
                   m->busy_instances, m->free_instances);

  // The pool must be owned by a shared_ptr, since Acquire calls shared_from_this for the release
  // function.
  std::shared_ptr<Pool> pool(new Pool(std::move(config), m));
  {
    std::lock_guard<std::mutex> l(m->counts->mu);
    // Until this assignment the gauges find no pool and report 0.
    m->counts->pool = pool;
  }
  // Has to be set before the task starts, because the task and its observations read ctx_.
  std::tie(pool->ctx_, pool->cancel_) = base::WithCancel(ctx);
  // The task uses the pool without owning it: the pool's destructor ends and
  // joins it.
  Pool* p = pool.get();
  pool->sync_task_ = base::Thread("browser-pool-sync", [p] {
    // With a context that has already ended, not even the first sync runs. Otherwise that sync
    // comes at once, so the pool need not wait a whole interval for its first instances.
    if (p->ctx_->Done()) return;
    p->SyncOnce();
    base::Ticker ticker(p->clock_, p->config_.sync_interval);
    while (ticker.Next(p->ctx_)) p->SyncOnce();
  });
  return pool;
}

Pool::Pool(Config config, std::shared_ptr<Metrics> metrics)
    : config_(std::move(config)),
      clock_(config_.clock ? *config_.clock : base::RealClock()),
      metrics_(std::move(metrics)) {}

Pool::~Pool() {
  // Cancelling comes before the join: it ends the ticker's wait and the observations, whose
  // contexts derive from ctx_. A join without it would wait on a loop that has no other end.
  if (cancel_) cancel_();
  sync_task_.Join();
}

std::vector<std::string> Pool::Order() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& inst : order_) out.push_back(inst->base_url);
  return out;
}

void Pool::MoveLocked(std::list<std::shared_ptr<Instance>>::iterator it, bool to_front) {
  // Splicing relinks the node without copying it, so the iterators kept in elements_ stay valid.
  // The caller must hold mu_.
  order_.splice(to_front ? order_.begin() : order_.end(), order_, it);
}

// Finding and marking happen under one lock, so two concurrent acquires cannot take the same
// instance. The scan starts at the front, which makes the order of the list the order of
// preference. Null means that the pool is empty or fully claimed.
std::shared_ptr<Pool::Instance> Pool::ClaimNext() {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& inst : order_) {
    if (!inst->busy) {
      inst->busy = true;
      return inst;
    }
  }
  return nullptr;
}

void Pool::Unclaim(const std::shared_ptr<Instance>& inst, bool to_front) {
  std::lock_guard<std::mutex> l(mu_);
  inst->busy = false;
  inst->session_id.clear();
  auto it = elements_.find(inst->base_url);
  // The claim is lifted on the instance itself, but the list is touched only if the index still
  // leads to this very object.
  if (it != elements_.end() && *it->second == inst) MoveLocked(it->second, to_front);
}

base::Result<vexarunner::BrowserSession> Pool::Acquire(const base::ContextPtr& ctx,
                                                       const vexarunner::CheckInfo& check_info) {
  const auto start = clock_.Mono();
  // Every return below goes through here, so one acquire adds one duration and one result to the
  // metrics.
  auto finish = [&](base::Result<vexarunner::BrowserSession> r) {
    metrics_->acquire_duration->Observe(std::chrono::duration<double>(clock_.Mono() - start).count());
    const char* result = r.Ok() ? "success" : base::Is(r.Error(), ErrPoolExhausted()) ? "exhausted" : "error";
    metrics_->acquires->WithLabelValues({result})->Inc();
    return r;
  };
  // Carries both the pool's error, which finish turns into the label "exhausted", and the reason
  // the wait ended. Canceled fills in when the context reports no error of its own.
  auto exhausted = [&] { return base::WrapBoth(ErrPoolExhausted(), ctx->Err() ? ctx->Err() : base::Canceled()); };

  // Encoded once for every attempt; the writer cannot fail.
  std::string body;
  base::JsonWriter w(&body, /*escape_html=*/true);
  check_info.WriteJson(w);

  // Made once per acquire and not per round, so the pauses go on growing from round to round.
  base::ExponentialBackoff backoff(kBackoffMin, kBackoffMax, 2.0, config_.random);
  for (;;) {
    size_t budget;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Limits a round to as many tries as there are instances at its start; without a limit,
      // failing instances would be probed in a circle with no pause. With A and C failing and B
      // claimed elsewhere, the budget is 3 and the tries are A, C, A, then the pause.
      budget = order_.size();
    }
    for (size_t i = 0; i < budget; ++i) {
      if (ctx->Done()) return finish(exhausted());
      auto inst = ClaimNext();
      // Everything is claimed, so the round ends early and the backoff gives others time to
      // release.
      if (!inst) break;
      auto session = Probe(ctx, inst->base_url, body);
      if (!session.Ok()) {
        config_.logger.Debug("browser instance not acquired",
                             {{"error", session.Error()}, {"instance", inst->base_url}});
        // At the back, so that the next claim tries the other unclaimed instances first.
        Unclaim(inst, /*to_front=*/false);
        continue;
      }
      auto [id, ws_url] = std::move(*session);
      {
        std::lock_guard<std::mutex> l(mu_);
        inst->session_id = id;
        auto it = elements_.find(inst->base_url);
        // The instance stays busy. Its place matters again once the claim is lifted, and release
        // then moves it to the front.
        if (it != elements_.end() && *it->second == inst) MoveLocked(it->second, /*to_front=*/false);
      }
      config_.logger.Debug("browser session acquired", {{"instance", inst->base_url}, {"sessionID", id}});
      // Shared by all copies of the release function, so only the first call through any of them
      // deletes the session and lifts the claim. A second call could otherwise free an instance
      // that another acquire has claimed since.
      auto released = std::make_shared<std::atomic<bool>>(false);
      vexarunner::BrowserSession out;
      out.ws_url = std::move(ws_url);
      // Holds the pool and the instance, so a session may be released after the caller has dropped
      // its own pointer to the pool.
      out.release = [self = shared_from_this(), inst, id = id, released](const base::ContextPtr& release_ctx) {
        if (released->exchange(true)) return;
        auto [c, cancel] = base::WithTimeout(release_ctx, kReleaseTimeout);
        base::ScopedCancel scoped(cancel);
        if (auto err = self->DeleteSession(c, inst->base_url, id)) {
          self->metrics_->releases->WithLabelValues({"error"})->Inc();
          self->config_.logger.Warn("releasing browser session",
                                    {{"error", err}, {"instance", inst->base_url}, {"sessionID", id}});
        } else {
          self->metrics_->releases->WithLabelValues({"ok"})->Inc();
        }
        // Comes after the delete, so the instance is not offered while its session is still being
        // removed. It also runs when the delete failed, or the instance would stay claimed for
        // good.
        self->Unclaim(inst, /*to_front=*/true);
      };
      return finish(std::move(out));
    }
    // An empty pool arrives here directly with a budget of 0 and waits for a sync to add
    // instances. A false result from Sleep ends the acquire as exhausted.
    if (ctx->Done() || !clock_.Sleep(ctx, backoff.Duration())) return finish(exhausted());
  }
}

// Makes one attempt on an instance that the caller has already claimed; lifting the claim after a
// failure is left to Acquire. Once the URL is built, each path counts exactly one probe result.
base::Result<std::pair<std::string, std::string>> Pool::Probe(const base::ContextPtr& parent,
                                                              const std::string& base_url, const std::string& body) {
  auto url = http::JoinPath(base_url, {"sessions", "acquire"});
  if (!url.Ok()) return base::Wrap("building acquire URL", url.Error());
  // The attempt ends at its own time-out or with the parent, so one slow instance cannot use up a
  // longer acquire budget.
  auto [ctx, cancel] = base::WithTimeout(parent, kAcquireAttemptTimeout);
  base::ScopedCancel scoped(cancel);
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::move(*url);
  req.headers = {"Content-Type: application/json"};
  req.body = body;
  req.max_body_bytes = kMaxReplyBytes;
  auto& probes = *metrics_->probes;
  auto resp = config_.http_client->Do(ctx, req);
  if (!resp.Ok()) {
    probes.WithLabelValues({"error"})->Inc();
    return base::Wrap("requesting session", resp.Error());
  }
  switch (resp->status) {
    case 200: {
      // Tested before decoding, since a cut-off body would otherwise be reported as invalid JSON
      // and hide the real cause.
      auto session = resp->body_truncated ? base::Result<std::pair<std::string, std::string>>(TooLong())
                                          : DecodeSession(resp->body);
      if (!session.Ok()) {
        probes.WithLabelValues({"error"})->Inc();
        return base::Wrap("decoding session", session.Error());
      }
      const auto& [id, ws_url] = *session;
      if (!id.empty() && !ws_url.empty()) {
        probes.WithLabelValues({"acquired"})->Inc();
        return session;
      }
      // Without an id there is nothing to address a delete to.
      if (!id.empty()) {
        // A session the runner cannot use: give it back at once, even when
        // the caller's context has just ended.
        auto [del_ctx, del_cancel] = base::WithTimeout(base::Background(), kReleaseTimeout);
        base::ScopedCancel del_scoped(del_cancel);
        if (auto err = DeleteSession(del_ctx, base_url, id)) {
          config_.logger.Warn("deleting unusable browser session", {{"error", err}, {"instance", base_url}});
        }
      }
      probes.WithLabelValues({"error"})->Inc();
      return base::New("session response missing id or webSocketDebuggerUrl");
    }
    // A refusal with 409 or 503 gets its own label but is still a failure to the caller, which
    // moves on to another instance.
    case 409:
      probes.WithLabelValues({"busy"})->Inc();
      break;
    case 503:
      probes.WithLabelValues({"draining"})->Inc();
      break;
    default:
      probes.WithLabelValues({"error"})->Inc();
  }
  return base::New(fmt::format("instance responded {}", resp->status));
}

// Sets no time limit itself; both callers pass a context bounded by kReleaseTimeout.
base::Error Pool::DeleteSession(const base::ContextPtr& ctx, const std::string& base_url, const std::string& id) {
  auto url = http::JoinPath(base_url, {"sessions", id});
  if (!url.Ok()) return base::Wrap("building delete URL", url.Error());
  http::ClientRequest req;
  req.method = "DELETE";
  req.url = std::move(*url);
  req.max_body_bytes = 0;  // the answer's body is not read
  auto resp = config_.http_client->Do(ctx, req);
  if (!resp.Ok()) return base::Wrap("requesting session delete", resp.Error());
  // A 404 means that the session is already gone, which is what the delete was for, so it counts
  // as success.
  if (resp->status == 200 || resp->status == 404) return {};
  return base::New(fmt::format("instance responded {}", resp->status));
}

base::Result<bool> Pool::Observe(const std::string& base_url) {
  auto url = http::JoinPath(base_url, {"sessions"});
  if (!url.Ok()) return base::Wrap("building sessions URL", url.Error());
  // Derived from the pool's context, so destroying the pool also cuts short a running observation.
  auto [ctx, cancel] = base::WithTimeout(ctx_, kSyncRequestTimeout);
  base::ScopedCancel scoped(cancel);
  http::ClientRequest req;
  req.url = std::move(*url);
  req.max_body_bytes = kMaxReplyBytes;
  auto resp = config_.http_client->Do(ctx, req);
  if (!resp.Ok()) return base::Wrap("requesting sessions", resp.Error());
  if (resp->status != 200) return base::New(fmt::format("instance responded {}", resp->status));
  auto free = resp->body_truncated ? base::Result<bool>(TooLong()) : DecodeSessionList(resp->body);
  if (!free.Ok()) return base::Wrap("decoding sessions", free.Error());
  return free;
}

// Works in three steps: get the addresses, observe them without the lock, then apply the results
// under it. Acquires can go on during the slow middle step, so the last step must look at the busy
// flags afresh.
void Pool::SyncOnce() {
  std::vector<std::string> list;
  auto addresses = config_.discover();
  if (!addresses.Ok()) {
    metrics_->discoveries->WithLabelValues({"error"})->Inc();
    config_.logger.Warn("resolving browser pool fleet, keeping current membership", {{"error", addresses.Error()}});
    std::lock_guard<std::mutex> l(mu_);
    // Taking the current members as the list means that the last step finds nothing to remove.
    for (const auto& inst : order_) list.push_back(inst->base_url);
  } else if (addresses->empty()) {
    // The list stays empty here, unlike after an error, so the last step removes all instances
    // that are not busy.
    metrics_->discoveries->WithLabelValues({"empty"})->Inc();
    config_.logger.Warn("browser pool fleet resolved to no instances");
  } else {
    metrics_->discoveries->WithLabelValues({"ok"})->Inc();
    for (const auto& a : *addresses) list.push_back("http://" + a);
  }

  // Observed in parallel, so one sync takes about one request time-out.
  std::vector<char> free(list.size(), 0);
  {
    std::vector<base::Thread> tasks;
    tasks.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      tasks.emplace_back("browser-pool-obs", [this, &list, &free, i] {
        auto observed = Observe(list[i]);
        // A failed observation leaves free[i] at 0: the instance goes to the back of the order but
        // remains a member.
        if (!observed.Ok()) {
          metrics_->sync_observations->WithLabelValues({"error"})->Inc();
          config_.logger.Debug("observing browser instance", {{"error", observed.Error()}, {"instance", list[i]}});
          return;
        }
        metrics_->sync_observations->WithLabelValues({*observed ? "free" : "busy"})->Inc();
        // Each task writes just its own element. The element type is char because vector<bool>
        // packs its values into shared words, which tasks could not write in parallel.
        free[i] = *observed ? 1 : 0;
      });
    }
  }  // joins every observation

  std::lock_guard<std::mutex> l(mu_);
  for (size_t i = 0; i < list.size(); ++i) {
    auto it = elements_.find(list[i]);
    // Looking up by URL makes a repeated address harmless: the second one finds the instance that
    // the first has added.
    if (it == elements_.end()) {
      order_.push_front(std::make_shared<Instance>(Instance{list[i], false, ""}));
      it = elements_.emplace(list[i], order_.begin()).first;
    }
    // A claimed instance keeps its place, for its listing may merely show the session this pool
    // holds, and Acquire or release will move it.
    if ((*it->second)->busy) continue;
    // Moving to the front one by one reverses the free ones. From an empty pool and the list A, B,
    // C with only B not free, the order becomes C, A, B.
    MoveLocked(it->second, /*to_front=*/free[i] != 0);
  }
  std::unordered_map<std::string, bool> listed;
  for (const auto& url : list) listed[url] = true;
  for (auto it = order_.begin(); it != order_.end();) {
    // A busy instance that discovery no longer lists stays until a sync after its release, so
    // Unclaim can still find it.
    if (!(*it)->busy && !listed.count((*it)->base_url)) {
      // The index entry goes first, as its key is read through the list node that the next line
      // destroys.
      elements_.erase((*it)->base_url);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace browser
