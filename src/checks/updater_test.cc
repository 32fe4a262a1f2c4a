/*
 * Checks the updater's handling of check changes and its session loop, using scripted doubles for
 * the scraper factory, node, backoff and Checks client. Table tests call HandleChangeBatch
 * directly on the test thread and look at the scrapers made, the log text and the metrics. Session
 * tests run Run on a second thread, feed it through stub streams and move a fake clock by hand.
 * Because of that second thread, a test first waits for a visible sign, such as an opened stream
 * or a sleeper on the clock, before it advances time. The tests near the end talk to a fake API
 * over loopback, some of them on the real clock.
 */
#include "checks/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>

#include "error_types/error_types.h"
#include "fake-checks-api/loopback.h"
#include "fake-checks-api/server.h"
#include "metrics/text.h"
#include "pb/watchmere/codec.h"
#include "version/version.h"

namespace checks {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- doubles -------------------------------------------------------------

class FakeScraper : public Scraper {
 public:
  // Keeps its own copy of the check, so a test can still read the id and version after the updater
  // has dropped the check from its table.
  explicit FakeScraper(const model::Check& c) : check(c) {}
  // Runs nothing and ignores the context. Start and Stop only set flags, which are atomic because
  // the updater may call them on its own thread while the test polls.
  void Start(const base::ContextPtr&) override { started = true; }
  void Stop() override { stopped = true; }
  // The version follows the check's modified time, turned from seconds into nanoseconds: modified
  // 2 gives "2000000000". A changed version is what makes the updater replace a scraper.
  std::string ConfigVersion() const override { return check.ConfigVersion(); }
  watchmere::CheckType CheckType() const override { return check.Type(); }

  model::Check check;
  // Filled in by the factory after construction and before the scraper is listed, so whoever finds
  // it through Made sees both set.
  watchmere::Probe probe;
  ScraperMetrics metrics;
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
};

// Records each scraper the updater asks for. The factory's closure points back to this object, so
// it has to outlive the updater that holds the factory.
struct Scrapers {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeScraper>> made;

  ScraperFactory Factory() {
    return [this](const base::ContextPtr&, const model::Check& check, const watchmere::Probe& probe,
                  const base::Logger&, const ScraperMetrics& m) -> base::Result<std::shared_ptr<Scraper>> {
      // Refusing to build without both metrics means that every test expecting a scraper also
      // checks that the updater handed them over.
      if (!m.scrapes || !m.errors) return base::New("metrics missing");
      auto s = std::make_shared<FakeScraper>(check);
      s->probe = probe;
      s->metrics = m;
      // The lock is taken only once the scraper is complete. The list shares ownership and is
      // never trimmed, so stopped scrapers stay readable and indexes into it follow creation
      // order.
      std::lock_guard<std::mutex> l(mu);
      made.push_back(s);
      return std::shared_ptr<Scraper>(s);
    };
  }
  // Returns a copy, so callers can walk it without the lock while the updater's thread adds more.
  std::vector<std::shared_ptr<FakeScraper>> Made() {
    std::lock_guard<std::mutex> l(mu);
    return made;
  }
  // Scrapers started and not stopped, by global check id.
  std::set<int64_t> Running() {
    // The set holds an id once however many scrapers run for it, so tests that care about the
    // number made look at the size of Made too.
    std::set<int64_t> out;
    for (auto& s : Made()) {
      if (s->started && !s->stopped) out.insert(s->check.GlobalID());
    }
    return out;
  }
};

// Gives one answer for all checks, switched by the test while the updater runs; hence the atomics.
// The call counter lets a test measure reconcile work, as a pass asks once for each known check.
class StubNode : public cluster::Node {
 public:
  bool Ready() override { return ready; }
  base::Result<bool> IsOwner(int64_t) override {
    ++owner_calls;
    return owned.load();
  }
  std::atomic<bool> ready{true};
  std::atomic<bool> owned{true};
  std::atomic<int> owner_calls{0};
};

// Hands out predictable waits and logs the order of Duration and Reset calls, which is how tests
// tell a restarted backoff from one that goes on growing.
class StubBackoff : public base::Backoffer {
 public:
  base::Duration Duration() override {
    std::lock_guard<std::mutex> l(mu);
    events.push_back("duration");
    // The step is raised before use: the waits are 2 s, 4 s, 6 s and so on, and 2 s again after a
    // Reset. Tests advance the clock by exactly these amounts.
    return std::chrono::seconds(2 * ++step);
  }
  void Reset() override {
    std::lock_guard<std::mutex> l(mu);
    events.push_back("reset");
    step = 0;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
  std::mutex mu;
  int step = 0;
  std::vector<std::string> events;
};

// A change stream fed by the test; ends when its call context does.
class StubStream : public watchmere::ChecksGetChangesClient {
 public:
  // Keeps the context of the GetChanges call, so that ending the session wakes a Recv that is
  // waiting for the next answer.
  explicit StubStream(base::ContextPtr ctx) : ctx_(std::move(ctx)) {}
  base::Result<watchmere::Changes> Recv() override {
    // Waits for a pushed answer or the end of the context. In the second case it reports CANCELLED
    // together with the context's own error, which marks a local cancellation rather than one sent
    // by the API.
    auto v = q_.Recv(ctx_);
    if (!v) return base::Make<watchmere::RpcError>(grpc::StatusCode::CANCELLED, "context canceled", ctx_->Err());
    return std::move(*v);
  }
  base::ContextPtr Context() const override { return ctx_; }
  // Never waits. The queue takes 64 answers and the tests push one per stream, so there is room.
  void Push(base::Result<watchmere::Changes> r) { q_.TrySend(std::move(r)); }

 private:
  base::ContextPtr ctx_;
  base::Chan<base::Result<watchmere::Changes>> q_{64};
};

// An error of the call itself, as opposed to ReplyStatus, where the call succeeds and the reply
// carries the refusal. The default text stands in where the message does not matter.
base::Error Rpc(grpc::StatusCode code, std::string msg = "boom") {
  return base::Make<watchmere::RpcError>(code, std::move(msg));
}

// A Checks service whose answers the test scripts per call.
class StubChecks : public watchmere::ChecksClient {
 public:
  // Registration answers, used in order; the last one repeats.
  std::vector<base::Result<watchmere::RegisterProbeResult>> registrations;
  // Ping answers by sequence number; absent means a pong.
  std::map<int64_t, base::Error> ping_errors;
  std::vector<base::Error> stream_open_errors;

  base::Result<watchmere::RegisterProbeResult> RegisterProbe(const base::ContextPtr&, const watchmere::ProbeInfo& in,
                                                             const watchmere::CallOptions&) override {
    std::lock_guard<std::mutex> l(mu);
    infos.push_back(in);
    // Clamps to the last entry: with two answers, calls 0, 1 and 2 get answers 0, 1 and 1. At
    // least one answer must be set before a session starts, because size() - 1 is unsigned and
    // wraps on an empty list.
    size_t i = std::min(register_calls++, registrations.size() - 1);
    return registrations[i];
  }
  base::Result<std::unique_ptr<watchmere::ChecksGetChangesClient>> GetChanges(const base::ContextPtr& ctx,
                                                                              const watchmere::ProbeState& in,
                                                                              const watchmere::CallOptions&) override {
    std::lock_guard<std::mutex> l(mu);
    states.push_back(in);
    if (!stream_open_errors.empty()) {
      auto err = stream_open_errors.front();
      stream_open_errors.erase(stream_open_errors.begin());
      return err;
    }
    auto s = std::make_unique<StubStream>(ctx);
    // Only a borrowed pointer is kept, since ownership goes to the caller below. A test may push
    // into it only while the session that opened the stream is still alive.
    streams.push_back(s.get());
    cv.notify_all();
    return std::unique_ptr<watchmere::ChecksGetChangesClient>(std::move(s));
  }
  base::Result<watchmere::PongResponse> Ping(const base::ContextPtr&, const watchmere::PingRequest& in,
                                             const watchmere::CallOptions&) override {
    std::lock_guard<std::mutex> l(mu);
    // Recorded before the answer is chosen, so WaitPings also counts pings that are then answered
    // with an error.
    pings.push_back(in.sequence());
    cv.notify_all();
    // Looked up by the number the updater sent. Numbering starts at 0, so an entry for 0 fails the
    // first ping and an entry for 1 the second.
    if (auto it = ping_errors.find(in.sequence()); it != ping_errors.end()) return it->second;
    watchmere::PongResponse pong;
    pong.set_sequence(in.sequence());
    return pong;
  }

  // Waits for the n-th stream (1-based) and returns it.
  StubStream* WaitStream(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    // The 10 s are real time, not the fake clock's. Entries are never removed from streams, so n
    // counts all streams opened so far, including those of ended sessions.
    if (!cv.wait_for(l, 10s, [&] { return streams.size() >= n; })) return nullptr;
    return streams[n - 1];
  }
  bool WaitPings(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 10s, [&] { return pings.size() >= n; });
  }
  std::vector<int64_t> Pings() {
    std::lock_guard<std::mutex> l(mu);
    return pings;
  }
  std::vector<watchmere::ProbeState> States() {
    std::lock_guard<std::mutex> l(mu);
    return states;
  }

  // Guards the records below, which the updater's thread writes while a test reads them. The
  // scripted answers are filled in before the updater is started.
  std::mutex mu;
  std::condition_variable cv;
  size_t register_calls = 0;
  std::vector<watchmere::ProbeInfo> infos;
  std::vector<watchmere::ProbeState> states;
  std::vector<StubStream*> streams;  // owned by the updater's sessions
  std::vector<int64_t> pings;
};

// By default both check kinds are disabled, so a session needs no runner. With with_caps false the
// two flags are ignored and the reply has no capabilities message at all, which the updater treats
// as scripted checks being wanted.
watchmere::RegisterProbeResult Registered(bool disable_scripted = true, bool disable_browser = true,
                                          bool with_caps = true) {
  watchmere::RegisterProbeResult r;
  r.mutable_probe()->set_id(7);
  r.mutable_probe()->set_name("probe-7");
  r.mutable_probe()->set_tenantid(-3001);
  if (with_caps) {
    r.mutable_probe()->mutable_capabilities()->set_disablescriptedchecks(disable_scripted);
    r.mutable_probe()->mutable_capabilities()->set_disablebrowserchecks(disable_browser);
  }
  return r;
}

// The registration call succeeds and the refusal sits in the reply's status, so the updater takes
// a different path than for an error made by Rpc.
watchmere::RegisterProbeResult ReplyStatus(watchmere::StatusCode code, std::string msg = "") {
  watchmere::RegisterProbeResult r;
  r.mutable_status()->set_code(code);
  r.mutable_status()->set_message(std::move(msg));
  return r;
}

// A valid HTTP check; id is the local id (region 1), modified its time.
watchmere::Check HttpCheck(int64_t local_id, double modified = 1700000000, bool scripted = false) {
  watchmere::Check c;
  // Global ids pack the local id and the region into one negative number: local id 4 in region 1
  // gives -(4 * 1000 + 1) = -4001, which the log shows as check 4, region 1.
  c.set_id(-(local_id * 1000 + 1));
  // The same packing for tenants: -2001 is tenant 2 in region 1, and those are the label values
  // seen on the error series.
  c.set_tenantid(-2001);
  c.set_job("job");
  c.set_frequency(60000);
  c.set_timeout(3000);
  // A check without probes is invalid; one test clears this list to get a rejected update.
  c.add_probes(7);
  // Seconds with a fraction. The time becomes the config version in nanoseconds, so 1700000001.5
  // is version "1700000001500000000".
  c.set_modified(modified);
  if (scripted) {
    c.set_target("scripted-target");
    c.mutable_settings()->mutable_scripted()->set_script("export default function() {}");
  } else {
    c.set_target("https://example.org/");
    // Touching the submessage is enough to mark the HTTP settings as present, and with that to set
    // the check type; nothing inside needs a value.
    c.mutable_settings()->mutable_http();
  }
  return c;
}

watchmere::CheckChange Change(watchmere::CheckOperation op, const watchmere::Check& c) {
  watchmere::CheckChange ch;
  ch.set_operation(op);
  *ch.mutable_check() = c;
  return ch;
}

// Entries keep their order, which matters when a batch holds several changes of one check. The
// delta flag counts for a session's first batch: set, the batch adds to the known table; unset, it
// replaces the table.
watchmere::Changes Batch(std::vector<watchmere::CheckChange> changes, bool delta = false) {
  watchmere::Changes b;
  for (auto& c : changes) *b.add_checks() = c;
  b.set_isdeltafirstbatch(delta);
  return b;
}

// The global id that HttpCheck gives the same local id, for example Key(2) = -2001. It is also the
// key of the updater's table.
int64_t Key(int64_t local) { return -(local * 1000 + 1); }

std::string MetricsText(metrics::Registry& reg) {
  std::vector<metrics::model::MetricFamily> fams;
  // An error is true when something failed, so EXPECT_FALSE demands success.
  EXPECT_FALSE(reg.Gather(&fams));
  std::string out;
  EXPECT_FALSE(metrics::WriteText(fams, &out));
  return out;
}

// An updater with doubles for every collaborator.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }

  // May be called again within a test to get an updater with other settings. The sink and registry
  // are new each time, so earlier log lines and counts cannot satisfy later checks, while the
  // scraper list, backoff, node and clock carry over.
  void Make(bool vexa_feature = true, bool runner = false) {
    // The old updater goes first, while everything it was given is still in place.
    updater_.reset();
    sink_ = std::make_shared<base::CaptureSink>();
    registry_ = std::make_shared<metrics::Registry>();
    UpdaterOptions o;
    // The client is taken at this moment. A test that replaces client_ has to call Make afterwards
    // for the change to count.
    o.conn = client_;
    o.logger = base::Logger(sink_, "test", {.timestamp = false, .level = base::Level::kDebug});
    o.backoff = backoff_;
    o.tenant_ch = tenant_ch_;
    o.probe_ch = probe_ch_;
    // Called from the updater's thread during a session, so the list of calls is guarded by mu_.
    o.is_connected = [this](bool v) {
      std::lock_guard<std::mutex> l(mu_);
      connected_.push_back(v);
    };
    o.prom_registerer = registry_;
    if (vexa_feature) {
      EXPECT_FALSE(o.features.Set("vexa"));
    }
    o.have_vexa_runner = runner;
    o.scraper_factory = scrapers_.Factory();
    o.node = node_;
    // The updater does not own the clock. The member is declared before updater_, so it is
    // destroyed after it.
    o.clock = &clock_;
    auto u = Updater::New(std::move(o));
    ASSERT_TRUE(u.Ok()) << u.Error().Text();
    updater_ = std::move(*u);
  }

  // Runs the updater on a thread; the result lands in result_.
  void Start() {
    // Each start gets a fresh context. Both halves go into members so that the thread can use the
    // context and TearDown can cancel it later.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    run_ctx_ = ctx;
    cancel_ = cancel;
    runner_ = std::thread([this] {
      auto err = updater_->Run(run_ctx_);
      std::lock_guard<std::mutex> l(mu_);
      // The result is stored before done_ and under the same lock, so once WaitDone has returned
      // true a test can read result_ without locking.
      result_ = err;
      done_ = true;
      cv_.notify_all();
    });
  }
  // Waits at most 10 s of real time. done_ stays set after a run, so a test that starts the
  // updater again clears it first, or this would return at once with the old result.
  bool WaitDone() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return done_; });
  }
  // The order matters: cancelling makes Run return, the join waits for that, and only then can the
  // updater be destroyed, since the thread works on it. Table-driven tests also call this between
  // cases, so it copes with an updater that was never started.
  void TearDown() override {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    updater_.reset();
  }
  // Polls on the test thread every 5 ms, up to 1000 times, which is about 5 s of real time. It
  // returns as soon as the condition holds, so it suits states that are reached once and then
  // stay.
  template <typename F>
  bool Eventually(F f) {
    for (int i = 0; i < 1000; i++) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::shared_ptr<StubChecks> client_ = std::make_shared<StubChecks>();
  std::shared_ptr<StubBackoff> backoff_ = std::make_shared<StubBackoff>();
  // Unbuffered, so a send waits for a receiver. A batch that forwards tenants blocks
  // HandleChangeBatch until a test takes them.
  std::shared_ptr<TenantChan> tenant_ch_ = std::make_shared<TenantChan>(0);
  // Room for one probe, so the updater can hand it over even when no test is receiving.
  std::shared_ptr<ProbeChan> probe_ch_ = std::make_shared<ProbeChan>(1);
  std::shared_ptr<StubNode> node_ = std::make_shared<StubNode>();
  std::shared_ptr<base::CaptureSink> sink_;
  std::shared_ptr<metrics::Registry> registry_;
  Scrapers scrapers_;
  // Stands still until Advance is called. Sleepers tells how many waits are pending on it, and
  // tests check that first, because time moved before a wait begins does not shorten that wait.
  base::FakeClock clock_;
  std::unique_ptr<Updater> updater_;
  base::ContextPtr ctx_ = base::Background();

  // Guards connected_, result_ and done_, which the updater's thread writes.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> connected_;
  base::ContextPtr run_ctx_;
  std::function<void()> cancel_;
  std::thread runner_;
  base::Error result_;
  bool done_ = false;
};

// ---- known checks and reconciliation ---------------------------------------

TEST_F(UpdaterTest, FirstFullBatchReplacesTableWithoutForwardingTenants) {
  // Seeds the table with check 1 through an ordinary batch, so that the full first batch below has
  // something to replace.
  updater_->HandleChangeBatch(ctx_, Batch({Change(watchmere::CHECK_ADD, HttpCheck(1))}), false);
  ASSERT_EQ(scrapers_.Running(), (std::set<int64_t>{Key(1)}));

  auto first = Batch({Change(watchmere::CHECK_ADD, HttpCheck(2, 1)),
                      Change(watchmere::CHECK_UPDATE, HttpCheck(3)),    // dropped: not an add
                      Change(watchmere::CHECK_DELETE, HttpCheck(2)),    // dropped: not an add
                      Change(watchmere::CHECK_ADD, HttpCheck(2, 2))});  // replaces the first add of 2
  first.add_tenants()->set_id(-2001);
  updater_->HandleChangeBatch(ctx_, first, true);  // would block on the tenant channel if it forwarded

  EXPECT_EQ(updater_->KnownChecks(), 1u);
  EXPECT_EQ(scrapers_.Running(), (std::set<int64_t>{Key(2)}));
  auto made = scrapers_.Made();
  // One scraper for check 1 and one for check 2. The two adds of check 2 lead to a single start,
  // so the batch is gathered completely before scrapers are reconciled.
  ASSERT_EQ(made.size(), 2u);
  // The later add won: modified 2 s is 2000000000 ns.
  EXPECT_EQ(made[1]->ConfigVersion(), "2000000000");
  EXPECT_THAT(sink_->Text(), HasSubstr("unexpected operation, dropping check change"));
  EXPECT_THAT(sink_->Text(), HasSubstr("\"operation\":\"CHECK_UPDATE\""));
  std::string m = MetricsText(*registry_);
  EXPECT_THAT(m, HasSubstr("wm_agent_updater_known_checks 1\n"));
  EXPECT_THAT(m, HasSubstr("wm_agent_updater_owned_checks 1\n"));
  // Back at 1 and not 2, because stopping check 1's scraper lowered the gauge again.
  EXPECT_THAT(m, HasSubstr("wm_agent_updater_scrapers_total{type=\"http\"} 1\n"));
}

TEST_F(UpdaterTest, FirstBatchDropsInvalidChecks) {
  auto bad = HttpCheck(4);
  // Just above the check's frequency of 60000, which is enough for validation to reject it.
  bad.set_timeout(60001);
  updater_->HandleChangeBatch(ctx_, Batch({Change(watchmere::CHECK_ADD, bad)}), true);
  EXPECT_EQ(updater_->KnownChecks(), 0u);
  EXPECT_THAT(sink_->Text(), HasSubstr("adding check failed, dropping check"));
  EXPECT_THAT(sink_->Text(), HasSubstr("\"check_id\":4,\"region_id\":1"));
  EXPECT_THAT(MetricsText(*registry_), HasSubstr("wm_agent_updater_change_errors_total{type=\"add\"} 1\n"));
}

// A first batch marked as delta is applied like a later one: tenants are forwarded in order, and
// check 1 from the earlier batch keeps running next to the new check 2.
TEST_F(UpdaterTest, DeltaFirstBatchForwardsTenantsAndAppliesEntries) {
  std::vector<int64_t> got;
  // The tenant channel is unbuffered, so without this receiver the delta batch would never return.
  // It takes exactly as many tenants as the batch carries; the batch before it has none.
  std::thread manager([&] {
    for (int i = 0; i < 2; i++) {
      auto t = tenant_ch_->Recv(ctx_);
      if (t) got.push_back(t->id());
    }
  });
  updater_->HandleChangeBatch(ctx_, Batch({Change(watchmere::CHECK_ADD, HttpCheck(1))}), false);
  auto delta = Batch({Change(watchmere::CHECK_ADD, HttpCheck(2))}, /*delta=*/true);
  delta.add_tenants()->set_id(-2001);
  delta.add_tenants()->set_id(-2002);
  updater_->HandleChangeBatch(ctx_, delta, true);
  // Only after the join may got be read, as the thread writes it without a lock.
  manager.join();
  EXPECT_EQ(got, (std::vector<int64_t>{-2001, -2002}));
  EXPECT_EQ(scrapers_.Running(), (std::set<int64_t>{Key(1), Key(2)}));  // no replacement
}

TEST_F(UpdaterTest, OperationsAndTheirErrors) {
  // Each call is one batch after the first, so adds, updates and deletes are all allowed.
  auto apply = [&](std::vector<watchmere::CheckChange> c) { updater_->HandleChangeBatch(ctx_, Batch(c), false); };

  // The second add of check 1 is refused, and the error names the version already held (1700000000
  // s in nanoseconds), not the newer one offered. A change to a known check has to come as an
  // update.
  apply({Change(watchmere::CHECK_ADD, HttpCheck(1)), Change(watchmere::CHECK_ADD, HttpCheck(1, 5))});
  EXPECT_THAT(sink_->Text(), HasSubstr("\"error\":\"check with id -1001 already exists (version "
                                       "1700000000000000000)\""));
  EXPECT_THAT(sink_->Text(), HasSubstr("handling check add"));
  ASSERT_EQ(scrapers_.Made().size(), 1u);

  // Same version: the scraper stays. New version: stopped and replaced.
  apply({Change(watchmere::CHECK_UPDATE, HttpCheck(1))});
  EXPECT_EQ(scrapers_.Made().size(), 1u);
  apply({Change(watchmere::CHECK_UPDATE, HttpCheck(1, 1700000001.5))});
  auto made = scrapers_.Made();
  ASSERT_EQ(made.size(), 2u);
  // The replaced scraper is still held by the recording list, so its stopped flag can be read
  // after the updater let it go.
  EXPECT_TRUE(made[0]->stopped);
  EXPECT_EQ(made[1]->ConfigVersion(), "1700000001500000000");

  // Update of an unknown check adds it; an invalid update stores nothing.
  apply({Change(watchmere::CHECK_UPDATE, HttpCheck(2))});
  // Validation comes before the table is touched, so the known checks stay at two: 1 and 2.
  auto invalid = HttpCheck(3);
  invalid.clear_probes();
  apply({Change(watchmere::CHECK_UPDATE, invalid)});
  EXPECT_THAT(sink_->Text(), HasSubstr("\"error\":\"invalid check: invalid check probes\""));
  EXPECT_EQ(updater_->KnownChecks(), 2u);

  // The first delete stops check 2. The second names a check that was never added and counts as an
  // error, without disturbing the rest of the batch.
  apply({Change(watchmere::CHECK_DELETE, HttpCheck(2)), Change(watchmere::CHECK_DELETE, HttpCheck(9))});
  EXPECT_THAT(sink_->Text(), HasSubstr("delete request for an unknown check"));
  EXPECT_THAT(sink_->Text(), HasSubstr("\"error\":\"check not found\""));
  EXPECT_EQ(scrapers_.Running(), (std::set<int64_t>{Key(1)}));

  std::string m = MetricsText(*registry_);
  // Refused changes are counted as well: two adds of check 1; four updates (same version, newer
  // version, unknown check 2, invalid check 3); two deletes. One of each kind failed, which the
  // error counters below show.
  EXPECT_THAT(m, HasSubstr("wm_agent_updater_changes_total{type=\"add\"} 2\n"));
  EXPECT_THAT(m, HasSubstr("wm_agent_updater_changes_total{type=\"update\"} 4\n"));
  EXPECT_THAT(m, HasSubstr("wm_agent_updater_changes_total{type=\"delete\"} 2\n"));
  EXPECT_THAT(m, HasSubstr("wm_agent_updater_change_errors_total{type=\"add\"} 1\n"));
  EXPECT_THAT(m, HasSubstr("wm_agent_updater_change_errors_total{type=\"update\"} 1\n"));
  EXPECT_THAT(m, HasSubstr("wm_agent_updater_change_errors_total{type=\"delete\"} 1\n"));
  EXPECT_THAT(m, HasSubstr("wm_agent_updater_scrapers_total{type=\"http\"} 1\n"));
  EXPECT_THAT(m, HasSubstr("wm_agent_updater_owned_checks 1\n"));
}

// Scrapers of one check type, tenant and region count their errors in one
// series set; others never share it, nor does a scraper that comes after the
// last of its kind has gone.
TEST_F(UpdaterTest, ScraperErrorCountersFollowTypeTenantAndRegion) {
  auto apply = [&](std::vector<watchmere::CheckChange> c) { updater_->HandleChangeBatch(ctx_, Batch(c), false); };
  // Differs from checks 1 and 2 only by its tenant, so it must land in a series of its own.
  auto other_tenant = HttpCheck(3);
  other_tenant.set_tenantid(-3001);
  apply({Change(watchmere::CHECK_ADD, HttpCheck(1)), Change(watchmere::CHECK_ADD, HttpCheck(2)),
         Change(watchmere::CHECK_ADD, other_tenant)});
  auto made = scrapers_.Made();
  ASSERT_EQ(made.size(), 3u);
  // Checks 1 and 2 belong to tenant 2 and together bring that series to 2; check 3 brings tenant
  // 3's to 1.
  for (auto& s : made) s->metrics.errors->WithLabelValues({"check"})->Inc();
  const std::string m = MetricsText(*registry_);
  EXPECT_THAT(m, HasSubstr("wm_agent_scraper_errors_total{regionId=\"1\",source=\"check\",tenantId=\"2\",type="
                           "\"http\"} 2\n"));
  EXPECT_THAT(m, HasSubstr("wm_agent_scraper_errors_total{regionId=\"1\",source=\"check\",tenantId=\"3\",type="
                           "\"http\"} 1\n"));

  // Every scraper of tenant 2 gone: a new one still counts in the series.
  apply({Change(watchmere::CHECK_DELETE, HttpCheck(1)), Change(watchmere::CHECK_DELETE, HttpCheck(2))});
  // The updater holds the shared errors vector only weakly, while the fakes live on in the
  // recording list. Dropping their metrics releases the last strong references, so the next
  // scraper needs a newly curried vector.
  for (auto& s : made) s->metrics = {};
  made.clear();
  apply({Change(watchmere::CHECK_ADD, HttpCheck(4))});
  ASSERT_EQ(scrapers_.Made().size(), 4u);
  // The fourth scraper made, at index 3. Its count goes on from 2 to 3, so a new vector still
  // reaches the series registered before.
  scrapers_.Made()[3]->metrics.errors->WithLabelValues({"check"})->Inc();
  EXPECT_THAT(MetricsText(*registry_),
              HasSubstr("wm_agent_scraper_errors_total{regionId=\"1\",source=\"check\",tenantId=\"2\",type="
                        "\"http\"} 3\n"));
}

TEST_F(UpdaterTest, ScriptedChecksWaitForTheVexaFeature) {
  // Without the feature the check is kept in the table but gets no scraper, and that is not
  // reported as a failed add.
  Make(/*vexa_feature=*/false);
  updater_->HandleChangeBatch(ctx_, Batch({Change(watchmere::CHECK_ADD, HttpCheck(1, 1, true))}), false);
  EXPECT_EQ(updater_->KnownChecks(), 1u);
  EXPECT_TRUE(scrapers_.Made().empty());
  EXPECT_THAT(sink_->Text(), Not(HasSubstr("handling check add")));

  // A new updater with an empty table. The scraper list carries over but is still empty, so what
  // runs below comes from this updater alone.
  Make(/*vexa_feature=*/true);
  updater_->HandleChangeBatch(ctx_, Batch({Change(watchmere::CHECK_ADD, HttpCheck(1, 1, true))}), false);
  EXPECT_EQ(scrapers_.Running(), (std::set<int64_t>{Key(1)}));
}

TEST_F(UpdaterTest, NodeNotReadyChangesNothingUntilAReconcilePass) {
  // The only answer repeats, so no session ever registers. Run still keeps a reconcile loop going,
  // and that loop is what this test needs.
  client_->registrations = {base::Error(Rpc(grpc::StatusCode::UNAVAILABLE))};
  Start();  // sessions keep failing; the reconcile loop runs
  updater_->HandleChangeBatch(ctx_, Batch({Change(watchmere::CHECK_ADD, HttpCheck(1))}), false);
  node_->ready = false;
  // The table takes both changes, leaving check 2 as the one known check, but with the node not
  // ready no scraper is started or stopped.
  updater_->HandleChangeBatch(
      ctx_, Batch({Change(watchmere::CHECK_ADD, HttpCheck(2)), Change(watchmere::CHECK_DELETE, HttpCheck(1))}), false);
  EXPECT_EQ(updater_->KnownChecks(), 1u);
  EXPECT_EQ(scrapers_.Running(), (std::set<int64_t>{Key(1)}));  // the deleted check still runs

  node_->ready = true;
  int before = node_->owner_calls;
  // Three requests and one pass: the request channel has room for one entry, and further requests
  // merge with it. The pass stops check 1, which is no longer known, and starts check 2.
  for (int i = 0; i < 3; i++) updater_->RequestReconcile();
  ASSERT_TRUE(Eventually([&] { return scrapers_.Running() == std::set<int64_t>{Key(2)}; }));
  EXPECT_EQ(node_->owner_calls, before + 1);  // one pass, one known check

  // Requests within the next second coalesce into one more pass a second later.
  int after_first = node_->owner_calls;
  for (int i = 0; i < 3; i++) updater_->RequestReconcile();
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() >= 2; }));  // backoff wait + token wait
  EXPECT_EQ(node_->owner_calls, after_first);
  // One second ends the wait for the next reconcile pass but not the session's first backoff wait
  // of 2 s, so the added IsOwner call comes from the reconcile loop.
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return node_->owner_calls == after_first + 1; }));
}

// ---- sessions --------------------------------------------------------------

TEST_F(UpdaterTest, NotAuthorizedReplyIsFatal) {
  // The call itself succeeds; the refusal is in the reply. It must still end Run at once instead
  // of leading to a retry.
  client_->registrations = {ReplyStatus(watchmere::NOT_AUTHORIZED, "nope")};
  Start();
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(result_.Text(), "probe not authorized");
  EXPECT_TRUE(base::As<error_types::FatalError>(result_));
  // The connection callback was never called, not even with false, because the session never got
  // as far as being registered.
  EXPECT_TRUE(connected_.empty());
}

TEST_F(UpdaterTest, RunnerRequiredUnlessBothCheckKindsDisabled) {
  struct Case {
    const char* name;
    watchmere::RegisterProbeResult reply;
    bool runner;
    bool fatal;
  };
  // The flags of Registered are disable scripted, disable browser, with capabilities. The runner
  // can be absent only when both kinds are disabled; leaving either one enabled, or sending no
  // capabilities, makes it required.
  std::vector<Case> cases = {
      {"no capabilities, no runner", Registered(false, false, false), false, true},
      {"only scripted disabled", Registered(true, false), false, true},
      {"only browser disabled", Registered(false, true), false, true},
      {"both disabled", Registered(true, true), false, false},
      {"no capabilities, runner", Registered(false, false, false), true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the previous case's updater before its members are reused. In the first case nothing
    // has been started, and this only drops the updater made by SetUp.
    TearDown();
    done_ = false;
    // A fresh client starts its counts at zero, so WaitStream(1) below means a stream of this
    // case.
    client_ = std::make_shared<StubChecks>();
    client_->registrations = {c.reply};
    Make(true, c.runner);
    Start();
    if (c.fatal) {
      ASSERT_TRUE(WaitDone());
      EXPECT_EQ(result_.Text(),
                "vexa is required for scripted check support - configure vexa or edit probe capabilities in the "
                "WM app");
      EXPECT_TRUE(base::As<error_types::FatalError>(result_));
    } else {
      // The stream is opened only after the registration was accepted, so its arrival proves that
      // the missing runner did not matter.
      EXPECT_NE(client_->WaitStream(1), nullptr);
    }
  }
}

TEST_F(UpdaterTest, SessionRegistersFollowsChangesAndPings) {
  client_->registrations = {Registered()};
  Start();
  // Once the stream is open, registration is over, and the recorded probe info and state can be
  // read.
  StubStream* s = client_->WaitStream(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(client_->infos[0].version(), version::Short());
  // Nothing is known yet on a first connection, so the state sent with GetChanges lists no checks.
  EXPECT_TRUE(client_->States()[0].checks().empty());

  // The probe is handed over once, and the channel closed.
  auto p = probe_ch_->Recv(ctx_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name(), "probe-7");
  EXPECT_TRUE(probe_ch_->Closed());

  s->Push(Batch({Change(watchmere::CHECK_ADD, HttpCheck(1))}));
  ASSERT_TRUE(Eventually([&] { return scrapers_.Running().size() == 1; }));
  // The scraper receives the probe from the registration reply.
  EXPECT_EQ(scrapers_.Made()[0]->probe.id(), 7);

  ASSERT_TRUE(client_->WaitPings(1));
  // The first ping goes out without any waiting. The clock may be moved only when the ping loop
  // sleeps on it, otherwise the 90 s would pass before the wait begins.
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 1; }));
  clock_.Advance(90s);
  ASSERT_TRUE(client_->WaitPings(2));
  // The second ping carries the next number; the stub answers both with a pong.
  EXPECT_EQ(client_->Pings(), (std::vector<int64_t>{0, 1}));

  std::string m = MetricsText(*registry_);
  EXPECT_THAT(m, HasSubstr("wm_agent_api_connection_status 1\n"));
  EXPECT_THAT(m, HasSubstr("wm_agent_info{buildstamp="));
  EXPECT_THAT(m, HasSubstr("id=\"7\",name=\"probe-7\""));
  {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_EQ(connected_, std::vector<bool>{true});
  }
}

TEST_F(UpdaterTest, CleanStreamEndReconnects) {
  // With pings going on or not (first ping UNIMPLEMENTED), a change stream
  // that ends cleanly ends the session and the updater registers again.
  client_->registrations = {Registered(), Registered()};
  // An API that does not know the first ping is tolerated: pings stop and the session goes on.
  // This way the end of the stream is the only thing that can end it.
  client_->ping_errors[0] = Rpc(grpc::StatusCode::UNIMPLEMENTED);
  Start();
  StubStream* s = client_->WaitStream(1);
  ASSERT_NE(s, nullptr);
  // End of stream arrives as an error value from Recv, like any other answer of the stub.
  s->Push(base::Result<watchmere::Changes>(watchmere::EndOfStream()));
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() >= 1; }));
  // Longer than the first backoff wait of 2 s, so the updater registers again.
  clock_.Advance(30s);
  ASSERT_NE(client_->WaitStream(2), nullptr);
  EXPECT_THAT(sink_->Text(), HasSubstr("no more messages?"));
  EXPECT_THAT(sink_->Text(), HasSubstr("change stream ended"));
}

// The counterpart of the tolerated first ping: an API that answered ping 0 and then calls ping 1
// unimplemented ends Run with a fatal error.
TEST_F(UpdaterTest, LaterPingUnimplementedIsFatal) {
  client_->registrations = {Registered()};
  client_->ping_errors[1] = Rpc(grpc::StatusCode::UNIMPLEMENTED);
  Start();
  ASSERT_TRUE(client_->WaitPings(1));
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 1; }));
  clock_.Advance(90s);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(result_.Text(), "API does not support required features");
  EXPECT_TRUE(base::As<error_types::FatalError>(result_));
}

// Five scripted registrations make five sessions, with waits of 2 s, 2 s, 4 s and 6 s between
// them. Only the first wait is followed by a reset, because only session 1 was registered and then
// failed with an error known to be transient.
TEST_F(UpdaterTest, BackoffRestartsOnlyAfterATransientErrorOfARegisteredSession) {
  client_->registrations = {Registered(), base::Error(Rpc(grpc::StatusCode::UNAVAILABLE)), Registered(),
                            ReplyStatus(watchmere::INTERNAL_ERROR, "later"), ReplyStatus(watchmere::NOT_AUTHORIZED)};
  Start();
  // Session 1 registers; its stream fails UNAVAILABLE: one wait, then reset.
  client_->WaitStream(1)->Push(base::Result<watchmere::Changes>(Rpc(grpc::StatusCode::UNAVAILABLE, "gone")));
  ASSERT_TRUE(Eventually([&] { return backoff_->Events().size() == 2; }));  // reset at Run, duration
  // The stub's first wait, 2 * 1 s. The reset is recorded after the wait, so it shows up only once
  // the clock has moved.
  clock_.Advance(2s);
  // Session 2 fails to register (UNAVAILABLE): a wait without reset.
  ASSERT_TRUE(Eventually([&] { return backoff_->Events().size() == 4; }));
  // Again 2 s, because the reset after session 1 put the step back to zero.
  clock_.Advance(2s);
  // Session 3 registers; its stream fails INTERNAL (no known kind): no reset.
  client_->WaitStream(2)->Push(base::Result<watchmere::Changes>(Rpc(grpc::StatusCode::INTERNAL, "bad")));
  ASSERT_TRUE(Eventually([&] { return backoff_->Events().size() == 5; }));
  // The second step without a reset, 2 * 2 s.
  clock_.Advance(4s);
  // Session 4: a plain error reply waits one more step; session 5 is fatal.
  ASSERT_TRUE(Eventually([&] { return backoff_->Events().size() == 6; }));
  // The third step, 2 * 3 s, after which session 5 is refused and Run ends.
  clock_.Advance(6s);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(backoff_->Events(),
            (std::vector<std::string>{"reset", "duration", "reset", "duration", "duration", "duration"}));
  EXPECT_THAT(sink_->Text(), HasSubstr("\"error\":\"getting changes from watchmere-api: gone\""));
  EXPECT_THAT(sink_->Text(), HasSubstr("unhandled error type, treating as transient"));
  EXPECT_THAT(sink_->Text(), HasSubstr("registering probe with watchmere-api, response: later"));
  EXPECT_EQ(result_.Text(), "probe not authorized");
}

// Mostly the status code decides, but the text counts in two cases. INTERNAL is transient when it
// says "transport is closing", and CANCELLED ends Run cleanly here, while the next test shows it
// retried when its message is "CANCELLED".
TEST_F(UpdaterTest, ClassifierTable) {
  struct Case {
    base::Error call;
    std::string text;
    // At most one is set. A row with none is an error of no known kind, which is retried too but
    // logged differently.
    bool transient, fatal, stops_clean;
  };
  std::vector<Case> cases = {
      {Rpc(grpc::StatusCode::CANCELLED), "", false, false, true},
      {Rpc(grpc::StatusCode::INTERNAL, "transport is closing"), "transport closing", true, false, false},
      {Rpc(grpc::StatusCode::UNAVAILABLE, "down"), "registering probe with watchmere-api: down", true, false, false},
      {Rpc(grpc::StatusCode::PERMISSION_DENIED), "probe not authorized", false, true, false},
      {Rpc(grpc::StatusCode::UNIMPLEMENTED), "API does not support required features", false, true, false},
      {base::New("plain"), "registering probe with watchmere-api: plain", false, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.call.Text());
    TearDown();
    done_ = false;
    client_ = std::make_shared<StubChecks>();
    // The clock is not moved in this test, so an updater that decides to retry stays in its first
    // wait and does not reach the second answer.
    client_->registrations = {c.call, ReplyStatus(watchmere::NOT_AUTHORIZED)};
    Make();
    Start();
    if (c.stops_clean || c.fatal) {
      ASSERT_TRUE(WaitDone());
      // For a clean stop the expected text is empty, meaning that Run returned no error.
      EXPECT_EQ(result_.Text(), c.text);
      EXPECT_EQ(bool(base::As<error_types::FatalError>(result_)), c.fatal);
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() >= 1; }));
    EXPECT_THAT(sink_->Text(), HasSubstr(c.transient ? "transient error, trying to reconnect"
                                                     : "unhandled error type, treating as transient"));
    EXPECT_THAT(sink_->Text(), HasSubstr("\"error\":\"" + c.text + "\""));
  }
}

TEST_F(UpdaterTest, ErrorsOfAnApiThatGoesAwayAreTransient) {
  // What grpc++ itself reports when the API is killed with calls open and
  // while it is down: UNAVAILABLE or CANCELLED "CANCELLED" for a call in
  // flight, UNAVAILABLE for the open stream and for calls until it is back.
  // None of them is the "transport is closing" text, and none may stop the
  // updater.
  auto api = fake_checks_api::ServeOnLoopback(
      R"({"probe": {"id": "7"}, "errors": {"/watchmere.Checks/Ping": [{"hold": true}]}})");
  ASSERT_TRUE(api.Ok()) << api.Error().Text();
  auto checks = watchmere::NewChecksClient(api->conn);
  // Opened while the API is still up, so that the shutdown hits an open stream.
  auto stream = checks->GetChanges(ctx_, watchmere::ProbeState());
  ASSERT_TRUE(stream.Ok());
  base::Error in_flight;
  // The API holds this ping, so it needs its own thread; it returns only when the shutdown breaks
  // the call.
  std::thread pinger([&] {
    auto pong = checks->Ping(ctx_, watchmere::PingRequest());
    if (!pong.Ok()) in_flight = pong.Error();
  });
  // Shutting down before the ping has arrived would test a refused call instead of one in flight.
  ASSERT_TRUE(api->server->WaitForCalls(watchmere::methods::kChecksPing, 1, 10s));
  api->server->Shutdown();
  pinger.join();
  auto recv = (*stream)->Recv();
  ASSERT_FALSE(recv.Ok());
  auto down = checks->RegisterProbe(ctx_, watchmere::ProbeInfo());
  ASSERT_FALSE(down.Ok());
  // The call in flight ends UNAVAILABLE, or CANCELLED "CANCELLED" when the
  // API was answering it just then (as seen from an updater's ping).
  EXPECT_THAT(watchmere::RpcCode(in_flight).value_or(grpc::StatusCode::OK),
              ::testing::AnyOf(grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::CANCELLED))
      << in_flight.Text();
  EXPECT_EQ(watchmere::RpcCode(recv.Error()), grpc::StatusCode::UNAVAILABLE) << recv.Error().Text();
  EXPECT_EQ(watchmere::RpcCode(down.Error()), grpc::StatusCode::UNAVAILABLE) << down.Error().Text();

  // Each error seen above is fed to a fresh updater as its registration answer. The CANCELLED one
  // is added by hand, since the shutdown produces it only at times.
  for (const base::Error& err :
       {in_flight, recv.Error(), down.Error(), Rpc(grpc::StatusCode::CANCELLED, "CANCELLED")}) {
    SCOPED_TRACE(err.Text());
    TearDown();
    done_ = false;
    client_ = std::make_shared<StubChecks>();
    client_->registrations = {err, ReplyStatus(watchmere::NOT_AUTHORIZED)};
    Make();
    Start();
    // A pending wait on the clock means the updater chose to retry; after a clean stop or a fatal
    // error there would be none.
    ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() >= 1; }));
    EXPECT_THAT(sink_->Text(), HasSubstr("transient error, trying to reconnect"));
    EXPECT_THAT(sink_->Text(), Not(HasSubstr("context cancelled, closing updater")));
    EXPECT_FALSE(done_);
  }
}

TEST_F(UpdaterTest, DisconnectPausesOneMinuteThenRegistersWithTheKnownChecks) {
  auto renamed = Registered();
  renamed.mutable_probe()->set_name("probe-7b");
  client_->registrations = {Registered(), renamed};
  // Before any session: nothing happens. (Right after Start it could reach
  // a session that had just begun, and end it under the test.)
  updater_->Disconnect();
  Start();
  StubStream* s = client_->WaitStream(1);
  ASSERT_NE(s, nullptr);
  // The quarter second is exactly representable as a double, so the time can be compared for
  // equality when it comes back in the next session's state.
  s->Push(Batch({Change(watchmere::CHECK_ADD, HttpCheck(1, 1700000000.25))}));
  ASSERT_TRUE(Eventually([&] { return scrapers_.Running().size() == 1; }));

  updater_->Disconnect();
  // The ping loop sleeps on the same clock, so a sleeper alone does not show that the session is
  // over. The log line is awaited first.
  ASSERT_TRUE(Eventually([&] { return sink_->Text().find("unregistered probe in API") != std::string::npos; }));
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() >= 1; }));
  // One second short of the pause: there must still be only the first GetChanges call. The next
  // second completes the minute.
  clock_.Advance(59s);
  EXPECT_EQ(client_->States().size(), 1u);
  clock_.Advance(1s);
  ASSERT_NE(client_->WaitStream(2), nullptr);

  auto state = client_->States()[1];
  ASSERT_EQ(state.checks_size(), 1);
  EXPECT_EQ(state.checks(0).id(), Key(1));
  EXPECT_EQ(state.checks(0).lastmodified(), 1700000000.25);
  EXPECT_EQ(scrapers_.Running().size(), 1u);  // scrapers outlive the session
  // One reset at the start of Run and one after the pause. No Duration is asked for, as the minute
  // is fixed and does not come from the backoff.
  EXPECT_EQ(backoff_->Events(), (std::vector<std::string>{"reset", "reset"}));
  EXPECT_THAT(sink_->Text(), HasSubstr("\"error\":\"probe no longer registered\""));
  {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_EQ(connected_, (std::vector<bool>{true, false, true}));
  }
  // The info series is set afresh; the probe went out once only.
  std::string m = MetricsText(*registry_);
  EXPECT_THAT(m, HasSubstr("name=\"probe-7b\""));
  EXPECT_THAT(m, Not(HasSubstr("name=\"probe-7\"")));
  // Still the probe of the first session, waiting in the channel's one slot. The renamed probe of
  // the second session was not sent.
  auto p = probe_ch_->TryRecv();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name(), "probe-7");
  EXPECT_FALSE(probe_ch_->TryRecv());
}

TEST_F(UpdaterTest, CancelledContextEndsRunWithoutError) {
  client_->registrations = {Registered()};
  Start();
  // Waits until a session is following its stream, so the cancellation hits a running session and
  // not the start of Run.
  ASSERT_NE(client_->WaitStream(1), nullptr);
  cancel_();
  ASSERT_TRUE(WaitDone());
  EXPECT_FALSE(result_) << result_.Text();
}

// ---- against the fake API over loopback ---------------------------------------

TEST(UpdaterFakeApi, RegistersWithTokenAndFollowsTheStream) {
  // 64-bit ids are strings here, as is usual in protobuf JSON. The check is added and 50 ms later
  // deleted; "hold" then keeps the stream open, so the updater has no reason to reconnect and
  // exactly one GetChanges call can be expected.
  auto scenario = fake_checks_api::ParseScenario(R"({
    "token": "tok-1",
    "probe": {"id": "7", "name": "probe-7", "tenantId": "-3001",
              "capabilities": {"disableScriptedChecks": true, "disableBrowserChecks": true}},
    "changes": [{"messages": [
        {"message": {"checks": [{"operation": "CHECK_ADD", "check": {
            "id": "-1001", "tenantId": "-2001", "job": "j", "target": "https://example.org/",
            "frequency": "60000", "timeout": "3000", "probes": ["7"], "modified": 1700000000,
            "settings": {"http": {}}}}]}},
        {"delayMs": 50, "message": {"checks": [{"operation": "CHECK_DELETE", "check": {"id": "-1001"}}]}}],
      "end": "hold"}]
  })");
  ASSERT_TRUE(scenario.Ok()) << scenario.Error().Text();
  // Port 0 lets the system pick a free port; Address then gives the real one.
  auto server = fake_checks_api::Server::Start(std::move(*scenario), "127.0.0.1:0");
  ASSERT_TRUE(server.Ok()) << server.Error().Text();
  auto cc = watchmere::Connection::Dial((*server)->Address(), "tok-1", true);
  ASSERT_TRUE(cc.Ok());

  Scrapers scrapers;
  // Only the client and the factory are set. The clock stays null, so the updater uses the real
  // one and the waits below take real time.
  UpdaterOptions o;
  o.conn = watchmere::NewChecksClient(*cc);
  o.scraper_factory = scrapers.Factory();
  auto u = Updater::New(std::move(o));
  ASSERT_TRUE(u.Ok());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error result;
  std::thread t([&, ctx = ctx] { result = (*u)->Run(ctx); });

  // Polls for up to about 5 s until the one scraper has been stopped, which shows that both
  // messages were applied. The size is tested first, so the index is valid.
  for (int i = 0; i < 1000 && !(scrapers.Made().size() == 1 && scrapers.Made()[0]->stopped); i++) {
    std::this_thread::sleep_for(5ms);
  }
  auto made = scrapers.Made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0]->started);
  EXPECT_TRUE(made[0]->stopped);
  EXPECT_EQ((*u)->KnownChecks(), 0u);
  ASSERT_TRUE((*server)->WaitForCalls(watchmere::methods::kChecksPing, 1, 5s));
  cancel();
  t.join();
  EXPECT_FALSE(result) << result.Text();

  auto reg = (*server)->Calls(watchmere::methods::kChecksRegisterProbe);
  ASSERT_GE(reg.size(), 1u);
  // The token given to Dial travels with the call as bearer metadata.
  EXPECT_EQ(reg[0].metadata["authorization"], "Bearer tok-1");
  auto changes = (*server)->Calls(watchmere::methods::kChecksGetChanges);
  ASSERT_EQ(changes.size(), 1u);
  // The first connection knows no checks, and protobuf JSON leaves out empty fields.
  EXPECT_EQ(changes[0].request_json, "{}");
}

// A backoff that records the waits it hands out.
class RecordingBackoff : public base::Backoffer {
 public:
  // Takes over the wrapped backoff. Resets are passed on but not recorded; only the waits are of
  // interest.
  explicit RecordingBackoff(std::unique_ptr<base::Backoffer> inner) : inner_(std::move(inner)) {}
  base::Duration Duration() override {
    auto d = inner_->Duration();
    std::lock_guard<std::mutex> l(mu_);
    // Recorded before the updater gets the value, so a wait can be visible here while the updater
    // is not yet asleep on the clock.
    waits_.push_back(d);
    return d;
  }
  void Reset() override { inner_->Reset(); }
  std::vector<base::Duration> Waits() {
    std::lock_guard<std::mutex> l(mu_);
    return waits_;
  }

 private:
  std::unique_ptr<base::Backoffer> inner_;
  std::mutex mu_;
  std::vector<base::Duration> waits_;
};

// Spliced into several scenarios. Both check kinds are disabled, so the updater registers without
// a runner.
constexpr char kProbeJson[] = R"({"id": "7", "name": "probe-7", "tenantId": "-3001",
    "capabilities": {"disableScriptedChecks": true, "disableBrowserChecks": true}})";

TEST(UpdaterFakeApi, StreamsEndedAtOnceDoNotRestartTheBackoff) {
  // Every change stream ends cleanly as soon as it opens. Registrations in a
  // minute (on a fake clock) stay within what the backoff allows.
  auto api = fake_checks_api::ServeOnLoopback(std::string(R"({"probe": )") + kProbeJson +
                                              R"(, "changes": [{"messages": [], "end": "close"}]})");
  ASSERT_TRUE(api.Ok()) << api.Error().Text();
  // A constant instead of a random source gives the updater's backoff and the reference below the
  // same sequence of waits.
  auto half = [] { return 0.5; };
  auto backoff = std::make_shared<RecordingBackoff>(base::NewConnectionBackoff(half));
  base::FakeClock clock;
  Scrapers scrapers;
  UpdaterOptions o;
  o.conn = watchmere::NewChecksClient(api->conn);
  o.backoff = backoff;
  o.scraper_factory = scrapers.Factory();
  o.clock = &clock;
  auto u = Updater::New(std::move(o));
  ASSERT_TRUE(u.Ok());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&, ctx = ctx] { base::IgnoreError((*u)->Run(ctx), "it ends by cancellation"); });

  base::Duration elapsed{0};
  // Each round lets exactly one backoff wait pass, the n-th, until the waits add up to at least a
  // minute.
  for (size_t n = 1; elapsed < 1min; ++n) {
    // The updater has taken its next wait and sleeps on the clock.
    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting; ++i) {
      // Both signs are needed: the wait is recorded before the sleep begins, and a sleeper alone
      // could be another wait on the same clock.
      waiting = backoff->Waits().size() >= n && clock.Sleepers() >= 1;
      if (!waiting) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(waiting) << "wait " << n;
    base::Duration d = backoff->Waits()[n - 1];
    elapsed += d;
    clock.Advance(d);
  }
  size_t registrations = api->server->Calls(watchmere::methods::kChecksRegisterProbe).size();
  cancel();
  t.join();

  // A backoff that is never restarted, from the same random source.
  auto reference = base::NewConnectionBackoff(half);
  // Starts at 1 for the first registration, which needs no wait, and adds one for each wait that
  // ends within the minute. Waits of 10, 20 and 40 s, for example, would end at 10, 30 and 70 s
  // and allow three.
  size_t allowed = 1;
  for (base::Duration sum = reference->Duration(); sum <= 1min; sum += reference->Duration()) ++allowed;
  // The loop above runs until the minute is reached or passed, so its last advance can let one
  // more registration through.
  EXPECT_LE(registrations, allowed + 1);
  // Bounds the reference too, so the check above cannot pass just because the backoff itself
  // allows a great many registrations.
  EXPECT_LT(allowed, 15u);
}

TEST(UpdaterFakeApi, UnansweredPingEndsTheSessionAtItsDeadline) {
  auto api = fake_checks_api::ServeOnLoopback(std::string(R"({"probe": )") + kProbeJson +
                                              R"(, "errors": {"/watchmere.Checks/Ping": [{"hold": true}]}})");
  ASSERT_TRUE(api.Ok()) << api.Error().Text();
  Scrapers scrapers;
  auto sink = std::make_shared<base::CaptureSink>();
  UpdaterOptions o;
  o.conn = watchmere::NewChecksClient(api->conn);
  o.logger = base::Logger(sink, "test");
  // A short constant wait on the real clock, so that the second registration soon follows the end
  // of the first session.
  o.backoff = std::make_shared<base::ConstantBackoff>(10ms);
  o.scraper_factory = scrapers.Factory();
  // Replaces the default of 30 s, which would not run out within the 10 s this test waits.
  o.ping_timeout = 300ms;
  auto u = Updater::New(std::move(o));
  ASSERT_TRUE(u.Ok());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&, ctx = ctx] { base::IgnoreError((*u)->Run(ctx), "it ends by cancellation"); });
  // The stuck ping ends the first session; the updater registers again.
  bool again = api->server->WaitForCalls(watchmere::methods::kChecksRegisterProbe, 2, 10s);
  // The outcome is checked only after the thread is joined, so a failure does not leave Run going.
  // Cancelling comes before the shutdown, so the updater ends instead of trying to reconnect.
  cancel();
  api->server->Shutdown();
  t.join();
  EXPECT_TRUE(again);
  EXPECT_THAT(sink->Text(), HasSubstr("health check ping stopped"));
  // The session ended because the ping's own deadline passed, not because the API reported an
  // error.
  EXPECT_THAT(sink->Text(), HasSubstr("DeadlineExceeded"));
}

}  // namespace
}  // namespace checks
