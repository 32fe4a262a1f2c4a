/*
 * Serves tenants from a cache backed by the remote API and keeps that cache up to date. A
 * background thread takes tenants from a channel and stores those newer than the cached copy,
 * while GetTenant answers from the cache as long as the copy is valid and otherwise fetches. Both
 * writers hold the same per-tenant mutex from reading the cache to writing it, so they do not
 * interleave. Validity is stored in each entry and derived from the secret store's expiry or the
 * configured timeout; an entry past it still serves when a fetch fails.
 */
#include "tenants/manager.h"

#include <cmath>

#include <fmt/format.h>

#include "base/timefmt.h"
#include "pb/watchmere/codec.h"
#include "pb/watchmere/validate.h"
#include "pb/watchmere/wire.h"

namespace tenants {

namespace {

using base::FormatDuration;
using base::FormatRFC3339Nano;

// The secret-store token must stay usable for the longest scripted run.
constexpr base::Duration kMaxScriptedTimeout = std::chrono::milliseconds(watchmere::kMaxScriptedTimeout);

// Brings a duration to the time point's own tick, so that std::min and the sums below work on one
// type; a finer duration is truncated.
template <typename D>
base::TimePoint::duration ToTP(D d) {
  return std::chrono::duration_cast<base::TimePoint::duration>(d);
}

// What the cache holds for a tenant.
struct CachedTenant : cache::Value {
  std::optional<watchmere::Tenant> tenant;
  // The entry counts as fresh only while this is later than the clock, so an entry stored with the
  // current time is already out of date for a later read.
  base::TimePoint valid_until{};
  // The version the API gave the tenant; UpdateTenant compares it to drop updates that are not
  // newer.
  double modified = 0;

  base::Error ToRecord(cache::Record* out) const override {
    out->type = "tenants.cachedTenant";
    // An absent tenant leaves the field out, and FromRecord then leaves the optional empty.
    // CachedRunFields reads the same "Tenant" and "ValidUntil" fields, so a change of name or
    // encoding must be made there too.
    if (tenant) out->AddBytes("Tenant", watchmere::Marshal(*tenant));
    out->AddTime("ValidUntil", valid_until);
    out->AddFloat("Modified", modified);
    return {};
  }

  base::Error FromRecord(const cache::Record& in) override {
    std::string bytes;
    auto has = in.GetBytes("Tenant", &bytes);
    if (!has) return has.Error();
    // A missing field is not an error, unlike a failed read or bytes that do not decode.
    if (*has) {
      watchmere::Tenant t;
      if (auto err = watchmere::Unmarshal(bytes, &t)) return base::Wrap("decoding tenant", err);
      tenant = std::move(t);
    }
    if (auto r = in.GetTime("ValidUntil", &valid_until); !r) return r.Error();
    if (auto r = in.GetFloat("Modified", &modified); !r) return r.Error();
    return {};
  }
};

// A cached tenant read for its run fields alone: the record's other fields
// are skipped, never decoded or copied. As in a full decode, where a scalar
// repeats the last one wins (a repeated limits message merges field by field)
// and repeated strings append.
struct CachedRunFields : cache::Value {
  bool has_tenant = false;
  RunFields fields;
  base::TimePoint valid_until{};

  // Storing this under the tenant's key would lose the rest of the tenant, so it is refused.
  base::Error ToRecord(cache::Record*) const override { return base::New("run fields are never stored alone"); }

  base::Error FromRecord(const cache::Record& in) override {
    std::string bytes;
    auto has = in.GetBytes("Tenant", &bytes);
    if (!has) return has.Error();
    has_tenant = *has;
    if (has_tenant) {
      if (auto err = ScanTenant(bytes)) return base::Wrap("decoding tenant", err);
    }
    if (auto r = in.GetTime("ValidUntil", &valid_until); !r) return r.Error();
    return {};
  }

 private:
  // Fills fields as it goes, so an error part way leaves them half filled; the caller must discard
  // the object when FromRecord fails.
  base::Error ScanTenant(std::string_view bytes) {
    watchmere::wire::Reader r(bytes);
    while (!r.Done()) {
      watchmere::wire::Tag tag;
      if (!r.ReadTag(&tag)) return r.Error("Tenant");
      if (tag.number == watchmere::Tenant::kLabelModeFieldNumber) {
        int32_t v = 0;
        if (!r.ReadInt32(tag, &v)) return r.Error("LabelMode");
        fields.label_mode = static_cast<watchmere::LabelMode>(v);
      } else if (tag.number == watchmere::Tenant::kCostAttributionLabelsFieldNumber) {
        std::string_view name;
        if (!r.ReadBytes(tag, &name)) return r.Error("CostAttributionLabels");
        fields.cost_attribution_labels.emplace_back(name);
      } else if (tag.number == watchmere::Tenant::kLimitsFieldNumber) {
        std::string_view sub;
        if (!r.ReadBytes(tag, &sub)) return r.Error("Limits");
        // Set even when the limits message is empty, so limits that are present with default
        // values differ from no limits at all.
        fields.has_limits = true;
        if (auto err = ScanLimits(sub)) return err;
      } else if (!r.Skip()) {
        return r.Error("Tenant");
      }
    }
    return {};
  }

  base::Error ScanLimits(std::string_view bytes) {
    watchmere::wire::Reader r(bytes);
    while (!r.Done()) {
      watchmere::wire::Tag tag;
      if (!r.ReadTag(&tag)) return r.Error("TenantLimits");
      if (tag.number == watchmere::TenantLimits::kMaxMetricLabelsFieldNumber) {
        // Read straight into the field, so a limit missing from the message keeps the value it had
        // before.
        if (!r.ReadInt64(tag, &fields.max_metric_labels)) return r.Error("MaxMetricLabels");
      } else if (tag.number == watchmere::TenantLimits::kMaxLogLabelsFieldNumber) {
        if (!r.ReadInt64(tag, &fields.max_log_labels)) return r.Error("MaxLogLabels");
      } else if (!r.Skip()) {
        return r.Error("TenantLimits");
      }
    }
    return {};
  }
};

// True only for a store that is present but lacks its URL or token; a tenant without a store is
// not incomplete, and the callers log that case separately.
bool SecretStoreIncomplete(const watchmere::Tenant& t) {
  return t.has_secretstore() && (t.secretstore().url().empty() || t.secretstore().token().empty());
}

}  // namespace

// Each read and write of a tenant in this cache goes through this key; id 42 gives "tenant:42".
std::string TenantKey(int64_t id) { return fmt::format("tenant:{}", id); }

Manager::Manager(const base::ContextPtr& ctx, std::shared_ptr<watchmere::TenantsClient> client,
                 std::shared_ptr<TenantChan> tenant_ch, base::Duration timeout, std::shared_ptr<cache::Cache> cache,
                 base::Logger logger, base::Clock& clock, base::Duration fetch_timeout)
    : client_(std::move(client)),
      tenant_ch_(std::move(tenant_ch)),
      timeout_(timeout),
      fetch_timeout_(fetch_timeout),
      cache_(std::move(cache)),
      logger_(std::move(logger)),
      clock_(clock),
      rand_(std::random_device{}()) {
  // A context of its own lets the destructor stop the thread while the caller's context is still
  // running. The thread uses this object, so it starts in the body, after the initializer list has
  // run.
  auto [task_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  task_ = base::Thread("tenant-manager", [this, task_ctx = task_ctx] { Run(task_ctx); });
}

Manager::~Manager() {
  // Cancel comes before the join: the thread may be blocked in Recv and would not return
  // otherwise.
  cancel_();
  task_.Join();
}

void Manager::Run(const base::ContextPtr& ctx) {
  for (;;) {
    auto tenant = tenant_ch_->Recv(ctx);
    if (!tenant) return;
    UpdateTenant(*tenant);
  }
}

// Hands out one mutex per tenant id, made on first use. The map's lock covers just the lookup, so
// a slow fetch for one tenant does not hold up another. Entries stay in the map so that later
// callers for an id share the same mutex.
std::shared_ptr<std::mutex> Manager::FetchMutex(int64_t id) {
  std::lock_guard<std::mutex> l(fetch_mutexes_mu_);
  auto& m = fetch_mutexes_[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

void Manager::UpdateTenant(const watchmere::Tenant& tenant) {
  // A background context, so a tenant already received is still stored when the manager is being
  // stopped.
  auto bg = base::Background();
  auto mu = FetchMutex(tenant.id());
  // Held from the version check to the write, so a fetch of the same tenant cannot store its
  // result in between.
  std::lock_guard<std::mutex> l(*mu);
  const auto key = TenantKey(tenant.id());

  CachedTenant existing;
  // With a cached version of 100, an update of 100 is dropped and one of 101 is stored. A miss or
  // failed read counts as having no copy, and the update goes in.
  if (!cache_->Get(bg, key, &existing) && existing.tenant && existing.modified >= tenant.modified()) {
    logger_.Debug(
        "skipping tenant update, existing version is newer or equal",
        {{"tenantId", tenant.id()}, {"existingModified", existing.modified}, {"newModified", tenant.modified()}});
    return;
  }

  if (!tenant.has_secretstore()) {
    logger_.Warn("tenant received from API without secret store details", {{"tenantId", tenant.id()}});
  } else if (SecretStoreIncomplete(tenant)) {
    logger_.Warn("tenant received from API with incomplete secret store configuration", {{"tenantId", tenant.id()}});
  }

  CachedTenant entry;
  entry.tenant = tenant;
  entry.valid_until = CalculateValidUntil(tenant);
  entry.modified = tenant.modified();
  // Readers judge freshness by valid_until in the entry, so an outdated entry can still be of use
  // to GetTenant when the API fails.
  if (auto err = cache_->Set(bg, key, entry, base::Duration::zero())) {
    logger_.Error("failed to update tenant in cache", {{"tenantId", tenant.id()}, {"error", err}});
    return;
  }
  logger_.Debug("tenant updated in cache",
                {{"tenantId", tenant.id()}, {"validUntil", FormatRFC3339Nano(entry.valid_until)}});
}

// Looks in the cache without a lock, then again under the tenant's mutex, and only then calls the
// API. Callers that miss together thus make one fetch, and the others find its result. When the
// fetch fails, an outdated copy is returned if there is one, else the error.
base::Result<watchmere::Tenant> Manager::GetTenant(const base::ContextPtr& ctx, const watchmere::TenantInfo& info) {
  // Read once, before any wait for the mutex. If a caller starts at 100 and waits while another
  // stores an entry valid until 105, it accepts that entry even if the clock has passed 105,
  // rather than fetching again.
  const auto now = clock_.Now();
  const auto key = TenantKey(info.id());

  {
    CachedTenant cached;
    if (!cache_->Get(ctx, key, &cached) && cached.tenant && cached.valid_until > now) {
      // Every run asks: the texts are made only when they are written.
      if (logger_.Enabled(base::Level::kDebug)) {
        logger_.Debug("returning tenant from cache", {{"tenantId", info.id()},
                                                      {"validUntil", FormatRFC3339Nano(cached.valid_until)},
                                                      {"validFor", FormatDuration(cached.valid_until - now)}});
      }
      return std::move(*cached.tenant);
    }
  }

  auto mu = FetchMutex(info.id());
  // Held during the remote call, so other callers that miss on this tenant wait here instead of
  // fetching too.
  std::lock_guard<std::mutex> l(*mu);

  CachedTenant cached;
  // True for an outdated copy as well, which is kept as the fallback for a failed fetch.
  bool have_copy = !cache_->Get(ctx, key, &cached) && cached.tenant.has_value();
  if (have_copy && cached.valid_until > now) {
    logger_.Debug("returning tenant from cache, fetched by another caller",
                  {{"tenantId", info.id()}, {"validUntil", FormatRFC3339Nano(cached.valid_until)}});
    return std::move(*cached.tenant);
  }

  // The lambda bounds the life of the timeout context: it is cancelled as soon as the call
  // returns, not at the end of the function. It derives from ctx, so the caller's own cancellation
  // ends the fetch as well.
  auto fetched = [&] {
    auto [fetch_ctx, cancel] = base::WithTimeout(ctx, fetch_timeout_);
    base::ScopedCancel cancel_guard(cancel);
    return client_->GetTenant(fetch_ctx, info);
  }();
  if (!fetched) {
    if (!have_copy) {
      logger_.Error("failed to retrieve remote tenant information and no cached data available",
                    {{"tenantId", info.id()}, {"error", fetched.Error()}});
      return fetched.Error();
    }
    logger_.Warn("API fetch failed, returning stale cached data",
                 {{"tenantId", info.id()},
                  {"error", fetched.Error()},
                  {"cachedValidUntil", FormatRFC3339Nano(cached.valid_until)}});
    // The cached entry is not rewritten, so its validity is not extended and a later call tries
    // the API again.
    return std::move(*cached.tenant);
  }

  const auto& tenant = *fetched;
  if (!tenant.has_secretstore()) {
    logger_.Warn("tenant retrieved from API without secret store details", {{"tenantId", info.id()}});
  } else if (SecretStoreIncomplete(tenant)) {
    logger_.Warn("tenant retrieved from API with incomplete secret store configuration", {{"tenantId", info.id()}});
  }
  CachedTenant entry;
  entry.tenant = tenant;
  entry.valid_until = CalculateValidUntil(tenant);
  entry.modified = tenant.modified();
  // A failed write is only logged: the caller still gets the fetched tenant, and a later call has
  // to fetch again.
  if (auto err = cache_->Set(ctx, key, entry, base::Duration::zero())) {
    logger_.Error("failed to store tenant in cache", {{"tenantId", info.id()}, {"error", err}});
  }
  logger_.Debug("tenant retrieved from API",
                {{"tenantId", info.id()}, {"validUntil", FormatRFC3339Nano(entry.valid_until)}});
  return fetched;
}

// Reads just the run fields from a fresh entry, which spares decoding the whole tenant. A miss, a
// failed read or an outdated entry goes to the base class's implementation.
base::Result<RunFields> Manager::GetRunFields(const base::ContextPtr& ctx, int64_t tenant) {
  CachedRunFields cached;
  if (!cache_->Get(ctx, TenantKey(tenant), &cached) && cached.has_tenant && cached.valid_until > clock_.Now()) {
    return std::move(cached.fields);
  }
  return TenantProvider::GetRunFields(ctx, tenant);
}

// Picks how long a tenant may be served from the cache. An incomplete store or an expired token
// gives the current time, a token with an expiry limits the period to what it has left, and
// otherwise the timeout applies with a random extra.
base::TimePoint Manager::CalculateValidUntil(const watchmere::Tenant& tenant) {
  const auto now = clock_.Now();
  const bool has_store = tenant.has_secretstore();
  const auto& store = tenant.secretstore();
  const bool configured = has_store && !store.url().empty() && !store.token().empty();
  logger_.Debug("calculating tenant validity period", {{"tenantId", tenant.id()},
                                                       {"hasSecretStore", has_store},
                                                       {"secretStoreIsConfigured", configured},
                                                       {"secretStoreExpiry", has_store ? store.expiry() : 0.0},
                                                       {"configuredTimeout", FormatDuration(timeout_)}});

  if (has_store && !configured) {
    logger_.Warn("secret store not properly configured, considering cache invalid", {{"tenantId", tenant.id()}});
    return now;
  }

  if (has_store && store.expiry() > 0) {
    // Splits the expiry into whole seconds and a fraction: 1700000000.5 becomes 1700000000 s and
    // 500000000 ns.
    double whole = std::trunc(store.expiry());
    // Expiries beyond what a time point can hold are treated as far away.
    const double max_secs = 9.2e9;
    // The cap keeps the sum below within 64-bit nanoseconds: 9.2e9 s is 9.2e18 ns, just under the
    // limit of about 9.22e18.
    auto secs = static_cast<int64_t>(std::min(whole, max_secs));
    // Past the cap the fraction is dropped: for an infinite expiry it is NaN.
    auto nanos = whole < max_secs ? static_cast<int64_t>((store.expiry() - whole) * 1e9) : int64_t{0};
    base::TimePoint expiry = base::TimePoint(ToTP(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
    auto delta = expiry - now;
    logger_.Debug("secret store expiry calculation", {{"tenantId", tenant.id()},
                                                      {"secretStoreExpirationTime", FormatRFC3339Nano(expiry)},
                                                      {"deltaFromNow", FormatDuration(delta)},
                                                      {"maxScriptedTimeout", FormatDuration(kMaxScriptedTimeout)}});
    if (delta < base::TimePoint::duration::zero()) {
      logger_.Warn("secret store token already expired", {{"tenantId", tenant.id()}});
      return now;
    }
    // The token cannot outlast the longest run any more, so no margin can be kept and the entry
    // stays valid until the token expires.
    if (delta < kMaxScriptedTimeout) {
      logger_.Debug("using secret store expiration time (less than MaxScriptedTimeout)", {{"tenantId", tenant.id()}});
      return expiry;
    }
    // Keeps the margin: whenever the entry is still fresh, the token has at least
    // kMaxScriptedTimeout left. With a timeout of 10 min, a token that expires 4 min after that
    // margin gives 4 min, and one that expires an hour after it gives 10 min.
    auto calculated = std::min(ToTP(timeout_), ToTP(delta - kMaxScriptedTimeout));
    auto valid_until = now + calculated;
    logger_.Debug("using calculated validity period", {{"tenantId", tenant.id()},
                                                       {"validUntil", FormatRFC3339Nano(valid_until)},
                                                       {"calculatedDelta", FormatDuration(calculated)}});
    return valid_until;
  }

  double u;
  {
    // Tenants are handled under different mutexes, so calls for two of them can run at once and
    // the shared generator needs its own lock.
    std::lock_guard<std::mutex> l(rand_mu_);
    u = std::uniform_real_distribution<double>(0.0, 1.0)(rand_);
  }
  // Adds up to a quarter of the timeout, so tenants cached together do not all run out together.
  // With 10 min and u = 0.5 the extra is 10 min * 0.125 = 75 s, for 11 min 15 s in all.
  auto jitter = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(timeout_.count()) * (0.25 * u)));
  auto valid_until = now + ToTP(timeout_) + ToTP(jitter);
  logger_.Debug("using configured timeout (no secret store expiry)",
                {{"tenantId", tenant.id()}, {"validUntil", FormatRFC3339Nano(valid_until)}});
  return valid_until;
}

}  // namespace tenants
