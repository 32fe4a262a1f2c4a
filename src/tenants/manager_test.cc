/*
 * Tests the tenant manager through its public calls and the tenant channel, with time taken from a
 * fake clock so that validity can be checked to the nanosecond. The first fixture puts an
 * in-memory client behind the manager and lets each test choose the cache; the second talks to a
 * fake API over loopback, where concurrency, status codes and deadlines matter. Pushed tenants are
 * applied on the manager's own task, so a test sends a second tenant to know that the first was
 * applied. The number of API calls then tells whether an answer came from the cache or from a
 * fetch, and the captured log confirms which path was taken.
 */
#include "tenants/manager.h"

#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "cache/local.h"
#include "cache/memcached.h"
#include "cache/memcached_server.h"
#include "cache/noop.h"
#include "fake-checks-api/loopback.h"

namespace tenants {
namespace {

using namespace std::chrono_literals;
using watchmere::Tenant;
using watchmere::TenantInfo;

constexpr int64_t kTenant = -5001;  // local 5, region 1

// Answers from memory with one reply for whichever tenant is asked for. mu guards fail and reply,
// because a test may change them after the manager has started; calls is atomic so that tests can
// read it without the lock.
class StubTenants : public watchmere::TenantsClient {
 public:
  base::Result<Tenant> GetTenant(const base::ContextPtr&, const TenantInfo& in,
                                 const watchmere::CallOptions&) override {
    // Counted before the failure check, so a failed fetch is a call too.
    ++calls;
    std::lock_guard<std::mutex> l(mu);
    if (fail) return base::New("api down");
    Tenant t = reply;
    // The id comes from the request, so tests may leave it 0 in reply.
    t.set_id(in.id());
    return t;
  }
  std::atomic<int> calls{0};
  std::mutex mu;
  bool fail = false;
  Tenant reply;
};

// A cache that cannot be reached.
class BrokenCache : public cache::Cache {
 public:
  base::Error Get(const base::ContextPtr&, const std::string&, cache::Value*) override { return base::New("down"); }
  base::Error Set(const base::ContextPtr&, const std::string&, const cache::Value&, base::Duration) override {
    return base::New("down");
  }
  base::Error Delete(const base::ContextPtr&, const std::string&) override { return base::New("down"); }
  base::Error Flush(const base::ContextPtr&) override { return base::New("down"); }
};

// Builds a tenant whose secret store is complete by default. expiry is in Unix seconds, with 0
// standing for no expiry; passing an empty url or token makes the store incomplete.
Tenant WithStore(int64_t id, double expiry, std::string url = "https://secrets.test", std::string token = "tok") {
  Tenant t;
  t.set_id(id);
  t.mutable_secretstore()->set_url(url);
  t.mutable_secretstore()->set_token(token);
  t.mutable_secretstore()->set_expiry(expiry);
  return t;
}

// The fraction is kept, as the expiry field is a double. A quarter of a second is exact in binary,
// which lets the fraction case below compare for equality.
double Unix(base::TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

class ManagerTest : public ::testing::Test {
 protected:
  // Starts the manager under test, by default over a local cache. A test that needs another ctx_
  // must set it before this call, since the manager receives it on construction.
  void Make(std::shared_ptr<watchmere::TenantsClient> client, std::shared_ptr<cache::Cache> c = nullptr) {
    if (!c) {
      cache::LocalConfig cfg;
      cfg.max_capacity = 100;
      cfg.default_ttl = 24h;
      // The cache runs on the same fake clock as the manager, so one Advance ages both.
      cfg.clock = &clock_;
      c = *cache::Local::New(cfg);
    }
    cache_ = c;
    manager_ = std::make_unique<Manager>(ctx_, std::move(client), ch_, 15min, cache_, base::Logger(sink_, "t"), clock_);
  }
  // Returns once the manager has applied t: the next send is taken only
  // after the previous tenant was applied.
  void Push(const Tenant& t) {
    // A failed ASSERT here leaves only this helper, not the calling test.
    ASSERT_TRUE(ch_->Send(ctx_, t));
    Tenant sync;
    // The sync tenant is pushed like any other, so its id must be one that no test asks for.
    sync.set_id(-999001);
    ASSERT_TRUE(ch_->Send(ctx_, sync));
  }
  base::Result<Tenant> Get(int64_t id) {
    TenantInfo info;
    info.set_id(id);
    return manager_->GetTenant(ctx_, info);
  }

  base::ContextPtr ctx_ = base::Background();
  base::FakeClock clock_;
  std::shared_ptr<base::CaptureSink> sink_ = std::make_shared<base::CaptureSink>();
  // Capacity 0 means no buffering: Send succeeds only once the manager's task takes the tenant.
  // Push depends on this.
  std::shared_ptr<TenantChan> ch_ = std::make_shared<TenantChan>(0);
  std::shared_ptr<cache::Cache> cache_;
  std::shared_ptr<StubTenants> stub_ = std::make_shared<StubTenants>();
  // Declared last and so destroyed first, while the clock it holds by reference still exists.
  std::unique_ptr<Manager> manager_;
};

TEST_F(ManagerTest, ValidityFollowsSecretStoreExpiry) {
  Make(stub_);
  const auto now = clock_.Now();
  struct Case {
    std::string name;
    Tenant tenant;
    base::TimePoint want;
  };
  // An expiry over 3 min away loses a 3 min margin and is then capped at the 15 min period: 10 min
  // gives 7, and 1 h gives 57, so 15. With exactly 3 min nothing is left, but below that the
  // expiry itself counts, so 2 min stays 2. A store without URL or token is stale at once whatever
  // its expiry. 1e300 and infinity fit no time point, so the cap must win before any conversion.
  std::vector<Case> cases = {
      {"expires in 10 min: 7 min", WithStore(1, Unix(now + 10min)), now + 7min},
      {"expires in 1 h: capped at the period", WithStore(1, Unix(now + 1h)), now + 15min},
      {"expires in exactly 3 min: no margin left", WithStore(1, Unix(now + 3min)), now},
      {"expires in 2 min: until the expiry", WithStore(1, Unix(now + 2min)), now + 2min},
      {"expiry with a fraction", WithStore(1, Unix(now + 100s) + 0.25), now + 100s + 250ms},
      {"already expired", WithStore(1, Unix(now - 1s)), now},
      {"no URL", WithStore(1, Unix(now + 1h), ""), now},
      {"no token", WithStore(1, Unix(now + 1h), "https://s", ""), now},
      {"no token, no expiry", WithStore(1, 0, "https://s", ""), now},
      {"expiry beyond any time point: capped at the period", WithStore(1, 1e300), now + 15min},
      {"infinite expiry: capped at the period", WithStore(1, std::numeric_limits<double>::infinity()), now + 15min},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(manager_->CalculateValidUntil(tc.tenant) - now, tc.want - now) << tc.name;
  }
  // Written for the "already expired" case; the sink keeps the text of the whole loop.
  EXPECT_NE(sink_->Text().find("secret store token already expired"), std::string::npos);
}

// A missing store and an expiry of 0 must behave alike. A quarter of 15 min is 3 min 45 s, so
// results lie from 15 min up to, but not including, 18 min 45 s.
TEST_F(ManagerTest, WithoutExpiryValidityIsPeriodPlusUpToAQuarter) {
  Make(stub_);
  const auto now = clock_.Now();
  Tenant no_store;
  no_store.set_id(1);
  Tenant zero_expiry = WithStore(1, 0);
  // Both start on the wrong side of the allowed range, so the first draw replaces them.
  base::TimePoint lo = now + 1h, hi = now;
  for (int i = 0; i < 200; ++i) {
    for (const auto* t : {&no_store, &zero_expiry}) {
      auto v = manager_->CalculateValidUntil(*t);
      ASSERT_GE(v, now + 15min);
      ASSERT_LT(v, now + 18min + 45s);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  EXPECT_GT(hi - lo, 1min);  // a fresh draw each time
}

TEST_F(ManagerTest, SecretStoreExpiringIn10MinKeepsTenantFor7) {
  // The expiry is a fixed moment, so later fetches return a store with less time left, not another
  // 10 min.
  stub_->reply = WithStore(0, Unix(clock_.Now() + 10min));
  Make(stub_);
  ASSERT_TRUE(Get(kTenant).Ok());
  EXPECT_EQ(stub_->calls, 1);
  // One nanosecond short of the 7 min, the copy still counts as valid.
  clock_.Advance(7min - 1ns);
  ASSERT_TRUE(Get(kTenant).Ok());
  EXPECT_EQ(stub_->calls, 1);
  // At exactly 7 min it no longer does: the end of the validity is exclusive.
  clock_.Advance(1ns);
  ASSERT_TRUE(Get(kTenant).Ok());
  EXPECT_EQ(stub_->calls, 2);
}

// Without a token the validity ends at the moment of the fetch, so no read is served from the
// cache while the API works. The copy is stored all the same, and that is what the last read falls
// back to.
TEST_F(ManagerTest, StaleAtOnceTenantIsRefetchedEveryTimeAndFallsBack) {
  stub_->reply = WithStore(0, 0, "https://s", "");  // no token
  stub_->reply.set_orgid(77);
  Make(stub_);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(Get(kTenant).Ok());
    EXPECT_EQ(stub_->calls, i);
  }
  {
    std::lock_guard<std::mutex> l(stub_->mu);
    stub_->fail = true;
  }
  auto t = Get(kTenant);
  ASSERT_TRUE(t.Ok());
  EXPECT_EQ(t->orgid(), 77);
  // The fourth call shows that the API is tried before the stale copy is used.
  EXPECT_EQ(stub_->calls, 4);
  EXPECT_NE(sink_->Text().find("tenant retrieved from API with incomplete secret store configuration"),
            std::string::npos);
  EXPECT_NE(sink_->Text().find(R"("msg":"API fetch failed, returning stale cached data")"), std::string::npos);
}

TEST_F(ManagerTest, PushedTenantReplacedOnlyByNewerModified) {
  Make(stub_);
  Tenant first = WithStore(kTenant, 0);
  first.set_modified(10.5);
  first.set_orgid(1);
  Push(first);
  Tenant same = first;
  // Same modified time but another orgid, so the record that is served shows whether the push was
  // dropped.
  same.set_orgid(2);
  Push(same);
  auto t = Get(kTenant);
  ASSERT_TRUE(t.Ok());
  EXPECT_EQ(t->orgid(), 1);
  EXPECT_NE(sink_->Text().find("skipping tenant update, existing version is newer or equal"), std::string::npos);

  // The first entry keeps its validity: still served from the cache 15 min on.
  clock_.Advance(15min - 1ns);
  // 15 min is the shortest validity without an expiry, so this holds whatever random extra was
  // drawn.
  ASSERT_EQ(Get(kTenant)->orgid(), 1);

  Tenant newer = first;
  // Differs from 10.5 only in the fraction: a comparison in whole seconds would see 10 twice and
  // drop this update.
  newer.set_modified(10.75);
  newer.set_orgid(3);
  Push(newer);
  ASSERT_EQ(Get(kTenant)->orgid(), 3);
  Tenant older = first;
  // 9 is below the cached 10.75, so this push must be skipped.
  older.set_modified(9);
  older.set_orgid(4);
  Push(older);
  ASSERT_EQ(Get(kTenant)->orgid(), 3);
  // Every answer came from a pushed record, none from the API.
  EXPECT_EQ(stub_->calls, 0);
}

// The label mode is read from the cached record alone while it is valid,
// and otherwise follows GetTenant: refetched when stale, the stale copy when
// the API fails, the API's error without one.
TEST_F(ManagerTest, RunFieldsReadFromTheCachedRecordFollowTheirValidity) {
  // A mode that no push below uses, so seeing it proves that the record came from the API.
  stub_->reply.set_label_mode(watchmere::LABEL_MODE_DUAL_WRITE);
  Make(stub_);
  // A record with every kind of field around the mode, pushed twice with the
  // mode changed: the newer one is read.
  Tenant pushed = WithStore(kTenant, 0);
  pushed.set_orgid(3);
  pushed.mutable_metricsremote()->set_url("https://m.test");
  pushed.mutable_metricsremote()->set_password("secret");
  pushed.add_costattributionlabels("team");
  pushed.mutable_limits()->set_maxmetriclabels(20);
  pushed.set_created(1.5);
  pushed.set_modified(1);
  pushed.set_label_mode(watchmere::LABEL_MODE_PREFIXED);
  Push(pushed);
  // Must grow, or the second push would be skipped as equal.
  pushed.set_modified(2);
  pushed.set_label_mode(watchmere::LABEL_MODE_UNPREFIXED);
  Push(pushed);

  auto mode = manager_->GetRunFields(ctx_, kTenant);
  ASSERT_TRUE(mode.Ok()) << mode.Error().Text();
  EXPECT_EQ(mode->label_mode, watchmere::LABEL_MODE_UNPREFIXED);
  // The short read of the run fields and the full record must agree.
  EXPECT_EQ(mode->label_mode, Get(kTenant)->label_mode());
  EXPECT_EQ(stub_->calls, 0);

  // 19 min exceeds the longest possible validity of 18 min 45 s.
  clock_.Advance(19min);  // past any validity of the pushed copy
  mode = manager_->GetRunFields(ctx_, kTenant);
  ASSERT_TRUE(mode.Ok());
  EXPECT_EQ(mode->label_mode, watchmere::LABEL_MODE_DUAL_WRITE);
  EXPECT_EQ(stub_->calls, 1);

  {
    std::lock_guard<std::mutex> l(stub_->mu);
    stub_->fail = true;
  }
  // Expires the fetched copy as well, so the next read has to try the failing API first.
  clock_.Advance(19min);
  mode = manager_->GetRunFields(ctx_, kTenant);
  ASSERT_TRUE(mode.Ok());
  EXPECT_EQ(mode->label_mode, watchmere::LABEL_MODE_DUAL_WRITE);  // the stale copy
  // This tenant was neither pushed nor fetched, so there is no copy to fall back to.
  auto missing = manager_->GetRunFields(ctx_, -6001);
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Error().Text(), "api down");
}

TEST_F(ManagerTest, RunFieldsReadFromTheCachedRecordAreWhatTheRecordSays) {
  struct Case {
    std::string name;
    bool has_limits;
    int64_t metric, log;
    std::vector<std::string> cals;
  };
  // The 7 log labels appear in no pushed case, so a value from the API cannot pass for a pushed
  // one.
  stub_->reply.mutable_limits()->set_maxloglabels(7);
  stub_->reply.add_costattributionlabels("team");
  Make(stub_);
  double modified = 0;
  // The cases guard what a partial read could lose: an empty label between two others, a limits
  // message that is absent as against one holding zeros, and 64-bit values that must not be cut
  // short or lose their sign.
  for (const auto& tc : std::vector<Case>{{"values", true, 30, 5, {"team", "", "env"}},
                                          {"no limits record", false, 0, 0, {}},
                                          {"zeros are kept", true, 0, 0, {"a"}},
                                          {"large values", true, std::numeric_limits<int64_t>::max(), -1, {}}}) {
    // Fields around the limits and inside them are skipped.
    Tenant pushed = WithStore(kTenant, 0);
    pushed.mutable_metricsremote()->set_password("secret");
    pushed.set_label_mode(watchmere::LABEL_MODE_PREFIXED);
    if (tc.has_limits) {
      pushed.mutable_limits()->set_maxchecks(100);
      pushed.mutable_limits()->set_maxmetriclabels(tc.metric);
      pushed.mutable_limits()->set_maxloglabels(tc.log);
      pushed.mutable_limits()->set_maxbrowserchecks(3);
    }
    for (const auto& c : tc.cals) pushed.add_costattributionlabels(c);
    // Each case replaces the same tenant's record, which needs a strictly newer modified time: 1,
    // 2, 3, 4.
    pushed.set_modified(++modified);
    Push(pushed);
    auto l = manager_->GetRunFields(ctx_, kTenant);
    ASSERT_TRUE(l.Ok()) << tc.name << ": " << l.Error().Text();
    EXPECT_EQ(l->has_limits, tc.has_limits) << tc.name;
    EXPECT_EQ(l->max_metric_labels, tc.metric) << tc.name;
    EXPECT_EQ(l->max_log_labels, tc.log) << tc.name;
    EXPECT_EQ(l->cost_attribution_labels, tc.cals) << tc.name;
    EXPECT_EQ(l->label_mode, watchmere::LABEL_MODE_PREFIXED) << tc.name;
  }
  // All four cases were answered without the API.
  EXPECT_EQ(stub_->calls, 0);

  clock_.Advance(19min);  // the pushed copy is stale: the API's record is read
  auto l = manager_->GetRunFields(ctx_, kTenant);
  ASSERT_TRUE(l.Ok());
  EXPECT_TRUE(l->has_limits);
  EXPECT_EQ(l->max_log_labels, 7);
  EXPECT_EQ(l->cost_attribution_labels, std::vector<std::string>{"team"});
  EXPECT_EQ(stub_->calls, 1);
  {
    std::lock_guard<std::mutex> g(stub_->mu);
    stub_->fail = true;
  }
  auto missing = manager_->GetRunFields(ctx_, -7001);
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Error().Text(), "api down");
}

// With nothing stored there is neither a validity to honour nor a stale copy, so each read costs a
// call and a failure reaches the caller.
TEST_F(ManagerTest, NoopCacheAsksTheApiEveryTimeWithoutFallback) {
  Make(stub_, std::make_shared<cache::Noop>(base::Logger()));
  Push(WithStore(kTenant, 0));  // kept nowhere
  ASSERT_TRUE(Get(kTenant).Ok());
  ASSERT_TRUE(Get(kTenant).Ok());
  EXPECT_EQ(stub_->calls, 2);
  {
    std::lock_guard<std::mutex> l(stub_->mu);
    stub_->fail = true;
  }
  auto t = Get(kTenant);
  ASSERT_FALSE(t.Ok());
  EXPECT_EQ(t.Error().Text(), "api down");
}

// An error from the cache must not fail the request: a failed read counts as a miss, and a failed
// write is only logged.
TEST_F(ManagerTest, BrokenCacheIsAMissAndStillReturnsTheFetch) {
  stub_->reply.set_orgid(9);
  Make(stub_, std::make_shared<BrokenCache>());
  auto t = Get(kTenant);
  ASSERT_TRUE(t.Ok());
  EXPECT_EQ(t->orgid(), 9);
  EXPECT_NE(sink_->Text().find(R"("msg":"failed to store tenant in cache")"), std::string::npos);
  Push(WithStore(kTenant, 0));
  // Push returns after the first tenant was dealt with, so its log line is already there.
  EXPECT_NE(sink_->Text().find(R"("msg":"failed to update tenant in cache")"), std::string::npos);
}

TEST_F(ManagerTest, TaskStopsWithTheContext) {
  // Replaces ctx_ before Make, so that cancel ends the manager's own context.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  Make(stub_);
  // Shows that the task was running before it is cancelled.
  Push(WithStore(kTenant, 0));
  cancel();
  // Nobody takes tenants any more (a tenant offered while the task was
  // already stopping may still be taken once).
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    // With no receiver an unbuffered Send blocks, so a 20 ms limit turns that into a refusal. 100
    // tries bound the loop to about 2 s.
    auto [sctx, scancel] = base::WithTimeout(base::Background(), 20ms);
    base::ScopedCancel done(scancel);
    refused = !ch_->Send(sctx, WithStore(kTenant, 0));
  }
  EXPECT_TRUE(refused);
  // Destroying a manager whose task has already ended must return as well.
  manager_.reset();
}

TEST_F(ManagerTest, MemcachedBackedTenantsSurviveTheServerGoingAway) {
  if (!cache::testing::MemcachedServer::Available()) GTEST_SKIP() << "no memcached binary";
  cache::testing::MemcachedServer server;
  ASSERT_TRUE(server.Start());
  cache::MemcachedConfig cfg;
  cfg.servers = {server.Address()};
  auto mc = cache::MemcachedClient::New(ctx_, cfg);
  ASSERT_TRUE(mc.Ok());
  stub_->reply.set_orgid(5);
  Make(stub_, *mc);
  ASSERT_EQ(Get(kTenant)->orgid(), 5);
  ASSERT_EQ(Get(kTenant)->orgid(), 5);
  EXPECT_EQ(stub_->calls, 1);  // the second came from memcached

  // The clock has not moved, so only the lost server can cause the second API call. The fetch
  // succeeds, and storing its result fails with a log line.
  server.Stop();
  ASSERT_EQ(Get(kTenant)->orgid(), 5);  // a cache that fails is a miss
  EXPECT_EQ(stub_->calls, 2);
  EXPECT_NE(sink_->Text().find(R"("msg":"failed to store tenant in cache")"), std::string::npos);
}

// Against the fake checks API over loopback.
class ManagerApiTest : public ::testing::Test {
 protected:
  // Like Make, but with a real client connected to a server that plays the JSON scenario.
  // fetch_timeout can be shortened for an API that never answers.
  void Start(const std::string& scenario, base::Duration fetch_timeout = kFetchTimeout) {
    auto api = fake_checks_api::ServeOnLoopback(scenario);
    ASSERT_TRUE(api.Ok()) << api.Error().Text();
    server_ = std::move(api->server);
    cache::LocalConfig cfg;
    cfg.max_capacity = 100;
    cfg.default_ttl = 24h;
    cfg.clock = &clock_;
    manager_ = std::make_unique<Manager>(ctx_, watchmere::NewTenantsClient(api->conn), ch_, 15min,
                                         *cache::Local::New(cfg), base::Logger(sink_, "t"), clock_, fetch_timeout);
  }
  size_t ApiCalls() const { return server_->Calls(watchmere::methods::kTenantsGetTenant).size(); }

  base::ContextPtr ctx_ = base::Background();
  base::FakeClock clock_;
  std::shared_ptr<base::CaptureSink> sink_ = std::make_shared<base::CaptureSink>();
  std::shared_ptr<TenantChan> ch_ = std::make_shared<TenantChan>(0);
  std::unique_ptr<fake_checks_api::Server> server_;
  // Destroyed before server_, so the server outlives the manager that calls it.
  std::unique_ptr<Manager> manager_;
};

// Whichever caller gets the tenant's fetch lock first asks the API; the others must find its
// result in the cache instead of fetching again. The fake clock stands still, so that copy cannot
// expire in between.
TEST_F(ManagerApiTest, TenConcurrentCallsForOneTenantMakeOneApiCall) {
  Start(R"({"tenants": [{"id": "-5001", "orgId": "42", "metricsRemote": {"url": "https://m.test"}}]})");
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&] {
      TenantInfo info;
      info.set_id(kTenant);
      auto t = manager_->GetTenant(ctx_, info);
      if (t.Ok() && t->orgid() == 42 && t->metricsremote().url() == "https://m.test") ++ok;
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(ApiCalls(), 1u);
  auto calls = server_->Calls(watchmere::methods::kTenantsGetTenant);
  ASSERT_EQ(calls.size(), 1u);
  // Protobuf's JSON form writes 64-bit integers as strings, hence the quoted id.
  EXPECT_EQ(calls[0].request_json, R"({"id":"-5001"})");
}

TEST_F(ManagerApiTest, FailedFetchFallsBackToTheCachedCopy) {
  // The error hides the listed tenant with orgId 42, so the 7 seen later can only be the pushed
  // copy.
  Start(R"({"tenants": [{"id": "-5001", "orgId": "42"}],
            "errors": {"/watchmere.Tenants/GetTenant": [{"code": "UNAVAILABLE", "message": "down", "forever": true}]}})");
  Tenant pushed;
  pushed.set_id(kTenant);
  pushed.set_orgid(7);
  ASSERT_TRUE(ch_->Send(ctx_, pushed));
  Tenant sync;
  sync.set_id(1);
  // Taken only after the first tenant was applied, so the copy is cached before the clock moves.
  ASSERT_TRUE(ch_->Send(ctx_, sync));
  clock_.Advance(19min);  // past any validity of the pushed copy

  TenantInfo info;
  info.set_id(kTenant);
  auto t = manager_->GetTenant(ctx_, info);
  ASSERT_TRUE(t.Ok()) << t.Error().Text();
  EXPECT_EQ(t->orgid(), 7);
  EXPECT_EQ(ApiCalls(), 1u);

  // Without a copy the API's error comes back unchanged.
  info.set_id(-6001);
  auto missing = manager_->GetTenant(ctx_, info);
  ASSERT_FALSE(missing.Ok());
  // The gRPC code survives, so callers can still tell an unavailable API from other failures.
  EXPECT_EQ(watchmere::RpcCode(missing.Error()), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(sink_->Text().find("failed to retrieve remote tenant information and no cached data available"),
            std::string::npos);
}

TEST_F(ManagerApiTest, StuckApiDoesNotHoldTheTenantChannel) {
  // GetTenant is never answered. The fetch gives up at its deadline, so a
  // tenant pushed meanwhile (the change stream waits on that push) gets in.
  Start(R"({"errors": {"/watchmere.Tenants/GetTenant": [{"hold": true, "forever": true}]}})", 300ms);
  auto [bounded, cancel] = base::WithTimeout(ctx_, 10s);  // keeps a stall from hanging the test
  base::ScopedCancel cancel_guard(cancel);
  base::Result<Tenant> fetched = base::New("not called");
  // The init-capture copies the context, because before C++20 a lambda cannot capture a structured
  // binding directly. fetched is written by this thread and read only after the join.
  std::thread fetcher([&, bounded = bounded] {
    TenantInfo info;
    info.set_id(kTenant);
    fetched = manager_->GetTenant(bounded, info);
  });
  // Waits until the request has reached the server, so the fetch is under way when the push
  // starts.
  ASSERT_TRUE(server_->WaitForCalls(watchmere::methods::kTenantsGetTenant, 1, 5s));
  auto [push_ctx, push_cancel] = base::WithTimeout(ctx_, 3s);
  base::ScopedCancel push_guard(push_cancel);
  Tenant pushed;
  pushed.set_id(kTenant);
  pushed.set_orgid(7);
  // The manager takes a push before applying it: the one after it shows
  // whether applying waited for the fetch.
  Tenant sync;
  sync.set_id(1);
  bool taken = ch_->Send(push_ctx, pushed) && ch_->Send(push_ctx, sync);
  fetcher.join();
  EXPECT_TRUE(taken);
  ASSERT_FALSE(fetched.Ok());
  EXPECT_EQ(watchmere::RpcCode(fetched.Error()), grpc::StatusCode::DEADLINE_EXCEEDED) << fetched.Error().Text();
  // The pushed copy is served from then on.
  ASSERT_TRUE(ch_->Send(ctx_, sync));
  TenantInfo info;
  info.set_id(kTenant);
  // The API still holds its calls, so a quick answer with orgid 7 has to come from the cache.
  auto t = manager_->GetTenant(ctx_, info);
  ASSERT_TRUE(t.Ok()) << t.Error().Text();
  EXPECT_EQ(t->orgid(), 7);
}

}  // namespace
}  // namespace tenants
