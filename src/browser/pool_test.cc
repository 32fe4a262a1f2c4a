/*
 * Runs the browser pool against scripted HTTP servers on loopback and checks the order of
 * instances, their requests, the metrics and the log. A test scripts its FakeInstance objects,
 * then builds a Harness, which feeds their addresses to discovery, starts the pool and waits until
 * the order is filled. Each request is noted in the shared Journal before its answer is picked, so
 * it can be read as soon as the pool has the reply. Tests of timing use a fake clock: wait until
 * the pool's tasks sleep, advance, then look.
 */
#include "browser/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_vexa.h"
#include "fixture_common.h"
#include "metrics/text.h"
#include "vexarunner/local.h"

namespace browser {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Everything the instances of one test were asked, in arrival order.
struct Journal {
  struct Entry {
    // instance is the name given to the FakeInstance; at keeps its default value when that
    // instance has no clock.
    std::string instance, method, path, body;  // path as sent, escapes kept
    base::TimePoint at;
  };
  // Guards entries, which server threads append to while the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Entry> entries;

  // Returns copies, so the result stays stable while requests keep arriving. Requests to different
  // instances stay in one sequence, which shows who was asked first.
  std::vector<Entry> Matching(const std::string& method) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<Entry> out;
    for (const auto& e : entries) {
      if (e.method == method) out.push_back(e);
    }
    return out;
  }
  // Waits until n requests of that method have arrived since the journal was made, not n further
  // ones. Gives up with false after 10 s of real time, whatever a fake clock shows.
  bool WaitFor(const std::string& method, size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 10s, [&] {
      size_t c = 0;
      for (const auto& e : entries) c += e.method == method ? 1 : 0;
      return c >= n;
    });
  }
};

// One browser pool instance on loopback with scripted answers.
class FakeInstance {
 public:
  struct Reply {
    int status;
    std::string body;
  };

  // Returns only when the server is running, so Address is usable at once. The journal and the
  // clock are not owned and must outlive the instance.
  FakeInstance(std::string name, Journal& journal, base::Clock* clock = nullptr)
      : name_(std::move(name)), journal_(journal), clock_(clock) {
    srv_.Post("/sessions/acquire", [this](const httplib::Request& req, httplib::Response& res) {
      Reply r = Next(acquire_, req);
      res.status = r.status;
      res.set_content(r.body, "application/json");
    });
    srv_.Get("/sessions", [this](const httplib::Request& req, httplib::Response& res) {
      Reply r = Next(listing_, req);
      res.status = r.status;
      res.set_content(r.body, "application/json");
    });
    // The pattern takes everything after the prefix, so an identifier sent with a bare slash would
    // also land here and show up in the journal.
    srv_.Delete(R"(/sessions/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      res.status = Next(release_, req).status;
    });
    // One request per connection: an idle kept-alive connection would hold its server thread until
    // it times out, and the destructor's join would wait for it.
    srv_.set_keep_alive_max_count(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeInstance() {
    // Makes listen_after_bind return; without it the join would never end.
    srv_.stop();
    thread_.join();
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string BaseURL() const { return "http://" + Address(); }
  // Each list of answers is used in order; its last answer repeats.
  void AnswerAcquire(std::vector<Reply> r) { Set(acquire_, std::move(r)); }
  void AnswerListing(std::vector<Reply> r) { Set(listing_, std::move(r)); }
  void AnswerRelease(std::vector<Reply> r) { Set(release_, std::move(r)); }
  // The listing is an array of session identifiers: empty means free, one foreign session means
  // busy.
  void SetFree(bool free) { AnswerListing({{200, free ? "[]" : R"(["s-other"])"}}); }

 private:
  // r must hold at least one answer, because Next reads the front without checking. Answers left
  // from an earlier script are dropped.
  void Set(std::deque<Reply>& q, std::vector<Reply> r) {
    std::lock_guard<std::mutex> l(mu_);
    q.assign(r.begin(), r.end());
  }
  Reply Next(std::deque<Reply>& q, const httplib::Request& req) {
    {
      std::lock_guard<std::mutex> l(journal_.mu);
      // Journaled before the answer is chosen, so the entry exists by the time the pool sees the
      // reply. The two locks are taken one after the other, not nested.
      journal_.entries.push_back({name_, req.method, req.target, req.body, clock_ ? clock_->Now() : base::TimePoint()});
      journal_.cv.notify_all();
    }
    std::lock_guard<std::mutex> l(mu_);
    Reply r = q.front();
    // Popping only while more than one answer is left keeps the queue filled for the next call.
    if (q.size() > 1) q.pop_front();
    return r;
  }

  std::string name_;
  Journal& journal_;
  base::Clock* clock_;
  std::mutex mu_;
  // Unscripted, an instance lists no sessions and so looks free, yet refuses to open one. Tests
  // use this for instances that must be tried and passed over.
  std::deque<Reply> acquire_{{409, ""}};
  std::deque<Reply> listing_{{200, "[]"}};
  std::deque<Reply> release_{{200, ""}};
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// The address sits one level down, under chromiumVersion. An empty id or ws_url gives a reply that
// parses but cannot be used.
std::string SessionReply(const std::string& id, const std::string& ws_url) {
  return nlohmann::json{{"id", id}, {"chromiumVersion", {{"webSocketDebuggerUrl", ws_url}, {"other", 1}}}}.dump();
}

// The type and both numbers are compared literally in the request body that a test below expects,
// so a change here has to be made there too.
vexarunner::CheckInfo Info() { return {"browser", {{"id", int64_t{5}}, {"tenantID", int64_t{9}}}}; }

// The addresses discovery answers with; tests change them between syncs.
struct Fleet {
  // Guards answer and calls, as the sync task runs discovery on its own thread.
  std::mutex mu;
  base::Result<std::vector<std::string>> answer = std::vector<std::string>{};
  int calls = 0;
  // The function keeps a pointer to this Fleet, which must outlive the pool that calls it.
  discovery::DiscoverFn Fn() {
    return [this]() -> base::Result<std::vector<std::string>> {
      std::lock_guard<std::mutex> l(mu);
      ++calls;
      return answer;
    };
  }
  void Set(base::Result<std::vector<std::string>> a) {
    std::lock_guard<std::mutex> l(mu);
    answer = std::move(a);
  }
  int Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
};

// A running pool with its discovery, registry and log. Without a fake clock it runs on real time.
// The pool's random source returns draw every time, which makes the back-off predictable.
struct Harness {
  Harness(std::vector<FakeInstance*> instances, base::FakeClock* fake = nullptr, double draw = 0.5) {
    std::vector<std::string> addrs;
    for (auto* i : instances) addrs.push_back(i->Address());
    fleet.Set(addrs);
    Config c;
    c.discover = fleet.Fn();
    c.clock = fake;
    c.random = [draw] { return draw; };
    c.logger = base::Logger(log, "test");
    auto p = Pool::New(base::Background(), std::move(c), &registry);
    EXPECT_TRUE(p.Ok());
    pool = *p;
    // The first sync runs at once in the sync task; with a fake clock it is
    // over once the task waits for its next tick.
    if (fake) {
      EXPECT_TRUE(fake->WaitForSleepers(1));
    }
    // On real time this is the only wait; it shows that the instances are known, not that the sync
    // pass is over.
    EXPECT_TRUE(testfixtures::Eventually([&] { return pool->Order().size() >= instances.size(); }));
  }
  std::string Metrics() {
    std::vector<metrics::model::MetricFamily> families;
    // An Error converts to true when it is set, so EXPECT_FALSE demands success.
    EXPECT_FALSE(registry.Gather(&families));
    std::string out;
    EXPECT_FALSE(metrics::WriteText(families, &out));
    return out;
  }
  // Members are destroyed from last to first, so the harness lets go of the pool before the
  // registry and the fleet that the pool was given.
  Fleet fleet;
  metrics::Registry registry;
  std::shared_ptr<base::CaptureSink> log = std::make_shared<base::CaptureSink>();
  std::shared_ptr<Pool> pool;
};

std::vector<std::string> Instances(const std::vector<Journal::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.instance);
  return out;
}

TEST(BrowserPool, ConfigurationIsChecked) {
  Config none;
  auto missing = Pool::New(base::Background(), none, nullptr);
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Error().Text(), "discover function is required");

  Fleet fleet;
  Config negative;
  negative.discover = fleet.Fn();
  negative.sync_interval = -1s;
  auto refused = Pool::New(base::Background(), negative, nullptr);
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Error().Text(), "invalid negative SyncInterval -1s");

  // 0 means a sync every 15 s.
  base::FakeClock clock;
  Config zero;
  zero.discover = fleet.Fn();
  zero.clock = &clock;
  auto pool = Pool::New(base::Background(), zero, nullptr);
  ASSERT_TRUE(pool.Ok());
  // The sleeper is the sync task waiting for its next tick, so the first discovery is already
  // counted.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(fleet.Calls(), 1);
  // At 14.999 s the task must still be asleep; one more millisecond completes the 15 s.
  clock.Advance(14999ms);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(fleet.Calls(), 1);
  clock.Advance(1ms);
  // The woken task runs on its own thread, so its call is polled for; the exact check after it
  // would show a surplus sync.
  EXPECT_TRUE(testfixtures::Eventually([&] { return fleet.Calls() >= 2; }));
  EXPECT_EQ(fleet.Calls(), 2);
}

TEST(BrowserPool, FirstSyncPutsFreeInstancesFirstAndBusyOnesLast) {
  // Discovery lists A, B, C. Free instances go to the front and busy ones to the back, so with all
  // free the order grows A, then B A, then C B A; with B busy it grows A, then A B, then C A B.
  for (bool b_free : {true, false}) {
    Journal journal;
    FakeInstance a("A", journal), b("B", journal), c("C", journal);
    b.SetFree(b_free);
    base::FakeClock clock;
    Harness h({&a, &b, &c}, &clock);
    const auto want = b_free ? std::vector<std::string>{c.BaseURL(), b.BaseURL(), a.BaseURL()}
                             : std::vector<std::string>{c.BaseURL(), a.BaseURL(), b.BaseURL()};
    EXPECT_EQ(h.pool->Order(), want);
    EXPECT_THAT(h.Metrics(), HasSubstr(R"(wm_agent_browser_pool_discoveries_total{result="ok"} 1)"));
    EXPECT_THAT(h.Metrics(), HasSubstr(R"(wm_agent_browser_pool_sync_observations_total{result="free"} )" +
                                       std::string(b_free ? "3" : "2")));
  }
}

TEST(BrowserPool, FreeInstancesAreTriedInOrderAndTheSessionIsReleasedOnce) {
  Journal journal;
  base::FakeClock clock;
  FakeInstance a("A", journal), b("B", journal), c("C", journal);
  // A is last in order, and C and B keep the default 409, so only the third attempt gets a
  // session.
  a.AnswerAcquire({{200, SessionReply("sess/1", "ws://browser-a/devtools")}});
  Harness h({&a, &b, &c}, &clock);
  ASSERT_THAT(h.pool->Order(), ElementsAre(c.BaseURL(), b.BaseURL(), a.BaseURL()));

  auto session = h.pool->Acquire(base::Background(), Info());
  ASSERT_TRUE(session.Ok()) << session.Error().Text();
  EXPECT_EQ(session->ws_url, "ws://browser-a/devtools");
  // Each tried instance ends at the back: C B A becomes B A C, then A C B, then C B A again. The
  // final order equals the first, so it is the journal that proves the sequence.
  auto acquires = journal.Matching("POST");
  EXPECT_THAT(Instances(acquires), ElementsAre("C", "B", "A"));
  for (const auto& e : acquires) {
    EXPECT_EQ(e.path, "/sessions/acquire");
    EXPECT_EQ(e.body, R"({"type":"browser","metadata":{"id":5,"tenantID":9}})");
  }
  // Failed attempts and the acquired session all went to the back.
  EXPECT_THAT(h.pool->Order(), ElementsAre(c.BaseURL(), b.BaseURL(), a.BaseURL()));
  std::string m = h.Metrics();
  EXPECT_THAT(m, HasSubstr(R"(wm_agent_browser_pool_probes_total{result="busy"} 2)"));
  EXPECT_THAT(m, HasSubstr(R"(wm_agent_browser_pool_probes_total{result="acquired"} 1)"));
  EXPECT_THAT(m, HasSubstr(R"(wm_agent_browser_pool_acquires_total{result="success"} 1)"));
  // Busy counts the claim held on A, not the 409 answers; C and B are free to be claimed again.
  EXPECT_THAT(m, HasSubstr(R"(wm_agent_browser_pool_instances{state="busy"} 1)"));
  EXPECT_THAT(m, HasSubstr(R"(wm_agent_browser_pool_instances{state="free"} 2)"));
  EXPECT_THAT(m, HasSubstr("wm_agent_browser_pool_acquire_duration_seconds_count 1"));

  session->release(base::Background());
  // The second call must do nothing: one DELETE and a release count of 1 are expected below.
  session->release(base::Background());
  auto deletes = journal.Matching("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].instance, "A");
  // The identifier stays one path segment.
  EXPECT_THAT(deletes[0].path, ::testing::AnyOf("/sessions/sess%2F1", "/sessions/sess%2f1"));
  // Release moves A to the front and leaves C and B in their order behind it.
  EXPECT_THAT(h.pool->Order(), ElementsAre(a.BaseURL(), c.BaseURL(), b.BaseURL()));
  m = h.Metrics();
  EXPECT_THAT(m, HasSubstr(R"(wm_agent_browser_pool_releases_total{result="ok"} 1)"));
  EXPECT_THAT(m, HasSubstr(R"(wm_agent_browser_pool_instances{state="busy"} 0)"));
}

TEST(BrowserPool, ReleaseOutcomesAreCountedAndTheInstanceIsReusedEitherWay) {
  // A 404 counts as ok, since the session is gone, which is all a release is after. A 500 is
  // counted as an error and logged.
  struct Case {
    int status;
    const char* result;
  } cases[] = {{200, "ok"}, {404, "ok"}, {500, "error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Journal journal;
    base::FakeClock clock;
    FakeInstance a("A", journal);
    a.AnswerAcquire({{200, SessionReply("s1", "ws://a")}});
    a.AnswerRelease({{c.status, "ignored"}});
    Harness h({&a}, &clock);
    auto session = h.pool->Acquire(base::Background(), Info());
    ASSERT_TRUE(session.Ok());
    session->release(base::Background());
    EXPECT_THAT(h.Metrics(),
                HasSubstr(std::string(R"(wm_agent_browser_pool_releases_total{result=")") + c.result + "\"} 1"));
    EXPECT_EQ(h.log->Text().find("releasing browser session") != std::string::npos, c.status == 500);
    // Had the release kept the claim, this call would find nothing to claim and back off on a
    // clock that nobody advances.
    ASSERT_TRUE(h.pool->Acquire(base::Background(), Info()).Ok());  // claim cleared
  }
}

TEST(BrowserPool, SessionWithoutDebuggerAddressIsDeletedAndTheNextInstanceTried) {
  Journal journal;
  base::FakeClock clock;
  FakeInstance a("A", journal), b("B", journal);
  b.AnswerAcquire({{200, SessionReply("unusable", "")}});  // B is tried first
  a.AnswerAcquire({{200, SessionReply("good", "ws://a")}});
  Harness h({&a, &b}, &clock);
  ASSERT_THAT(h.pool->Order(), ElementsAre(b.BaseURL(), a.BaseURL()));

  auto session = h.pool->Acquire(base::Background(), Info());
  ASSERT_TRUE(session.Ok());
  EXPECT_EQ(session->ws_url, "ws://a");
  // The journal is read without waiting, so the DELETE has to reach B before Acquire returns.
  // Without it B would keep a session that nobody can use.
  auto deletes = journal.Matching("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].instance, "B");
  EXPECT_EQ(deletes[0].path, "/sessions/unusable");
  // A 200 reply that lacks the address still counts as a failed probe.
  EXPECT_THAT(h.Metrics(), HasSubstr(R"(wm_agent_browser_pool_probes_total{result="error"} 1)"));
  EXPECT_THAT(h.log->Text(), HasSubstr("session response missing id or webSocketDebuggerUrl"));
}

TEST(BrowserPool, EveryKindOfRefusalMovesOnToTheNextInstance) {
  Journal journal;
  base::FakeClock clock;
  // good is listed first and therefore tried last: no_id, garbled, broken, draining and busy come
  // before it.
  FakeInstance good("good", journal), busy("busy", journal), draining("draining", journal), broken("broken", journal),
      garbled("garbled", journal), no_id("no-id", journal);
  good.AnswerAcquire({{200, SessionReply("s", "ws://good")}});
  busy.AnswerAcquire({{409, ""}});
  draining.AnswerAcquire({{503, ""}});
  broken.AnswerAcquire({{500, ""}});
  garbled.AnswerAcquire({{200, "{not json"}});
  no_id.AnswerAcquire({{200, SessionReply("", "ws://x")}});
  Harness h({&good, &busy, &draining, &broken, &garbled, &no_id}, &clock);

  auto session = h.pool->Acquire(base::Background(), Info());
  ASSERT_TRUE(session.Ok());
  EXPECT_EQ(session->ws_url, "ws://good");
  EXPECT_TRUE(journal.Matching("DELETE").empty());  // nothing to delete without an identifier
  std::string m = h.Metrics();
  EXPECT_THAT(m, HasSubstr(R"(wm_agent_browser_pool_probes_total{result="busy"} 1)"));
  EXPECT_THAT(m, HasSubstr(R"(wm_agent_browser_pool_probes_total{result="draining"} 1)"));
  // The three are the 500, the malformed JSON and the reply without an identifier.
  EXPECT_THAT(m, HasSubstr(R"(wm_agent_browser_pool_probes_total{result="error"} 3)"));
  EXPECT_THAT(h.log->Text(), HasSubstr("instance responded 503"));
  EXPECT_THAT(h.log->Text(), HasSubstr("decoding session: "));
}

TEST(BrowserPool, ExhaustionEndsWithTheCallersDeadline) {
  // No instances. The pool's clock moves 3 s and then stands still, so the
  // back-off it is in when the caller's deadline passes never ends by
  // itself: only the deadline can end the acquire.
  base::FakeClock clock;
  Harness h({}, &clock);
  // This deadline runs on real time, apart from the pool's clock.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 3s);
  base::ScopedCancel scoped(cancel);
  auto start = std::chrono::steady_clock::now();
  base::Result<vexarunner::BrowserSession> session = base::New("not run");
  // ctx is a structured binding, which a C++17 lambda cannot capture directly, so it is copied
  // into a variable of its own.
  std::thread acquire([&, ctx = ctx] { session = h.pool->Acquire(ctx, Info()); });
  // Acquire must have noted its start time and gone to sleep before the clock moves, or the
  // recorded duration would fall short of 3 s.
  EXPECT_TRUE(clock.WaitForSleepers(2));  // the sync task and the back-off
  clock.Advance(3s);
  acquire.join();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(session.Ok());
  // Both causes can be found in the error, the pool's own and the context's.
  EXPECT_TRUE(base::Is(session.Error(), ErrPoolExhausted()));
  EXPECT_TRUE(base::Is(session.Error(), base::DeadlineExceeded()));
  EXPECT_EQ(session.Error().Text(), "browser pool exhausted: context deadline exceeded");
  EXPECT_GE(took, 2900ms);

  std::vector<metrics::model::MetricFamily> families;
  ASSERT_FALSE(h.registry.Gather(&families));
  // Without this flag the test would pass when the histogram is missing and the loop checks
  // nothing.
  bool found = false;
  for (const auto& f : families) {
    if (f.name != "wm_agent_browser_pool_acquire_duration_seconds") continue;
    ASSERT_EQ(f.metrics.size(), 1u);
    EXPECT_EQ(f.metrics[0].histogram->sample_count, 1u);
    EXPECT_DOUBLE_EQ(f.metrics[0].histogram->sample_sum, 3.0);  // the pool's clock
    found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_THAT(h.Metrics(), HasSubstr(R"(wm_agent_browser_pool_acquires_total{result="exhausted"} 1)"));
}

TEST(BrowserPool, PassesAreSeparatedByAGrowingCappedBackoff) {
  Journal journal;
  base::FakeClock clock;
  // The instance stamps requests with the pool's clock, so the gaps between them are measured in
  // the time the test advances.
  FakeInstance a("A", journal, &clock);  // always busy
  Harness h({&a}, &clock, /*draw=*/0.5);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<vexarunner::BrowserSession> session = base::New("not run");
  std::thread acquire([&, ctx = ctx] { session = h.pool->Acquire(ctx, Info()); });

  // Waits drawn halfway between 250 ms and 250 ms x 2^k, at most 2 s.
  const std::vector<std::chrono::milliseconds> waits = {250ms, 375ms, 625ms, 1125ms, 2000ms, 2000ms};
  // With the draw at 0.5, k = 1 gives the middle of 250 and 500, 375 ms, and k = 3 that of 250 and
  // 2000, 1125 ms. For k = 4 the middle of 250 and 4000 is 2125 ms, cut to 2000: the cap applies
  // to the drawn wait, not to the range. The waits add up to 6375 ms, less than a sync interval,
  // so the sync task sleeps throughout.
  for (size_t k = 0; k < waits.size(); ++k) {
    ASSERT_TRUE(journal.WaitFor("POST", k + 1));
    // Time advanced before the back-off has begun would not count towards it, and the next request
    // would not come.
    ASSERT_TRUE(clock.WaitForSleepers(2));  // the sync task and the back-off
    clock.Advance(waits[k]);
  }
  // Seven requests give the six gaps compared below.
  ASSERT_TRUE(journal.WaitFor("POST", waits.size() + 1));
  cancel();
  acquire.join();
  ASSERT_FALSE(session.Ok());
  EXPECT_TRUE(base::Is(session.Error(), ErrPoolExhausted()));
  EXPECT_TRUE(base::Is(session.Error(), base::Canceled()));

  auto posts = journal.Matching("POST");
  for (size_t k = 0; k < waits.size(); ++k) EXPECT_EQ(posts[k + 1].at - posts[k].at, waits[k]) << k;
}

TEST(BrowserPool, SyncKeepsClaimedInstancesAndPrunesTheRest) {
  Journal journal;
  base::FakeClock clock;
  FakeInstance a("A", journal), b("B", journal);
  b.AnswerAcquire({{200, SessionReply("s1", "ws://b")}});  // B is first in order
  Harness h({&a, &b}, &clock);
  // B answers at once, so A is never claimed and only B is protected from pruning.
  auto session = h.pool->Acquire(base::Background(), Info());
  ASSERT_TRUE(session.Ok());

  // Discovery fails: the known instances are observed again, none pruned.
  h.fleet.Set(base::New("lookup failed"));
  h.pool->SyncOnce();
  EXPECT_EQ(h.pool->Order().size(), 2u);
  EXPECT_THAT(h.Metrics(), HasSubstr(R"(wm_agent_browser_pool_discoveries_total{result="error"} 1)"));
  EXPECT_THAT(h.log->Text(), HasSubstr("resolving browser pool fleet, keeping current membership"));

  // Neither is listed any more: A goes, B stays while it holds its session.
  h.fleet.Set(std::vector<std::string>{});
  h.pool->SyncOnce();
  EXPECT_THAT(h.pool->Order(), ElementsAre(b.BaseURL()));
  EXPECT_THAT(h.Metrics(), HasSubstr(R"(wm_agent_browser_pool_discoveries_total{result="empty"} 1)"));
  session->release(base::Background());
  // Release clears the claim but does not change the membership; the next sync removes B.
  EXPECT_THAT(h.pool->Order(), ElementsAre(b.BaseURL()));
  h.pool->SyncOnce();
  EXPECT_TRUE(h.pool->Order().empty());

  // An instance that cannot be observed counts as in use.
  FakeInstance c("C", journal);
  c.AnswerListing({{500, ""}});
  // A is free and goes to the front, then C goes to the back. Were C counted as free, it would
  // come ahead of A.
  h.fleet.Set(std::vector<std::string>{a.Address(), c.Address()});
  h.pool->SyncOnce();
  EXPECT_THAT(h.pool->Order(), ElementsAre(a.BaseURL(), c.BaseURL()));
  EXPECT_THAT(h.Metrics(), HasSubstr(R"(wm_agent_browser_pool_sync_observations_total{result="error"} 1)"));
}

// The local runner borrows a session from a real pool and hands its address
// to the runner program, and the session is deleted once the run is over.
TEST(BrowserPoolWithLocalRunner, TheRunnerProgramGetsThePooledSession) {
  Journal journal;
  FakeInstance a("A", journal);
  a.AnswerAcquire({{200, SessionReply("s-9", "ws://127.0.0.1:9222/devtools/browser/s-9")}});
  // No fake clock here, so nothing in the pool waits for the test to advance time.
  Harness h({&a});
  testfixtures::TempDir repo_dir("wm-vexa-repo."), record_dir("wm-vexa-record.");
  testfixtures::InstallFakeVexa(repo_dir.Path(), "vexa-2.1.3", "2.1.3");
  auto repo = vexarunner::version::Repository::New(repo_dir.Path(), "");
  ASSERT_TRUE(repo.Ok()) << repo.Error().Text();
  vexarunner::Local runner(vexarunner::LocalOpts{*repo, base::Logger(), "10.0.0.0/8", h.pool});

  vexarunner::Script script;
  // The script's first line names the directory from which record.json is read back below.
  script.script = "// fake: record " + record_dir.Path() + "\nexport default function () {}\n";
  script.settings.timeout = 10000;
  script.check_info = Info();
  auto resp = runner.Run(base::Background(), script, vexarunner::SecretStore{}, "exec-1");
  ASSERT_TRUE(resp.Ok()) << resp.Error().Text();
  auto record = nlohmann::json::parse(testfixtures::ReadFile(record_dir.Path() + "/record.json"));
  std::vector<std::string> env = record["env"];
  EXPECT_THAT(env, ::testing::Contains("VEXA_BROWSER_WS_URL=ws://127.0.0.1:9222/devtools/browser/s-9"));
  // Run has to release the session before it returns, because the journal is not waited for.
  auto deletes = journal.Matching("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, "/sessions/s-9");
  EXPECT_THAT(h.Metrics(), HasSubstr(R"(wm_agent_browser_pool_releases_total{result="ok"} 1)"));
}

}  // namespace
}  // namespace browser
