/*
 * Drives the ad-hoc check handler and runner against in-process stubs, with a fake clock for
 * backoff waits and measured durations. The fixture shares its client, backoff, publisher, tenant
 * channel, registry, factory and clock with the handler it builds, so a test scripts the client's
 * replies, runs the handler and then reads what the stubs recorded. Requests go from the stub
 * stream through the handler to a prober and end as a payload at the publisher. A session that
 * fails goes through the backoff, and a not-authorized registration ends the run.
 */
#include "adhoc/adhoc.h"

#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/text.h"

namespace adhoc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// ---- doubles -------------------------------------------------------------

class StubProber : public prober::Prober {
 public:
  // during runs in the middle of a probe, after the records are logged, so a test can move the
  // fake clock while the probe is in flight.
  StubProber(std::string name, bool ok, double seconds, std::vector<std::vector<std::string>> records,
             std::function<void()> during = nullptr)
      : name_(std::move(name)), ok_(ok), seconds_(seconds), records_(std::move(records)), during_(std::move(during)) {}
  std::string Name() const override { return name_; }
  prober::ProbeResult Probe(const base::ContextPtr& ctx, const std::string&, metrics::Registerer&,
                            probelog::Logger& logger, const std::string&) override {
    // Measured on the real steady clock, not the fake one, so the value shrinks by the time it
    // takes to get here. It stays 0 when the context has no deadline.
    if (ctx->Deadline()) deadline_left = *ctx->Deadline() - std::chrono::steady_clock::now();
    for (const auto& r : records_) log_errors.push_back(logger.Log(r));
    if (during_) during_();
    // With the duration left out, the runner reports the time it measured on its own clock; the
    // 0.001234 expected in OneRunPublishesItsResultLine depends on this.
    if (seconds_ == 0) return {.success = ok_};
    return {.success = ok_, .duration_seconds = seconds_};
  }
  std::chrono::nanoseconds deadline_left{0};
  // One entry per record in logging order, accepted records included, so index 1 answers the
  // second record.
  std::vector<base::Error> log_errors;

 private:
  std::string name_;
  bool ok_;
  double seconds_;
  std::vector<std::vector<std::string>> records_;
  std::function<void()> during_;
};

// Keeps the check from each call, in API form and call order, and answers with a prober named
// after the check type that succeeds in 0.5 s and logs nothing.
class StubProberFactory : public prober::ProberFactory {
 public:
  base::Result<prober::NewProberResult> New(const base::ContextPtr&, base::Logger,
                                            const model::Check& check) const override {
    checks.push_back(check.Api());
    prober::NewProberResult r;
    r.prober = std::make_unique<StubProber>(watchmere::String(check.Type()), true, 0.5,
                                            std::vector<std::vector<std::string>>{});
    r.target = check->target();
    return r;
  }
  // Mutable because New is const yet has to record its argument.
  mutable std::vector<watchmere::Check> checks;
};

class CapturePublisher : public pusher::Publisher {
 public:
  void Publish(std::shared_ptr<const pusher::Payload> p) override {
    std::lock_guard<std::mutex> l(mu);
    payloads.push_back(std::move(p));
    cv.notify_all();
  }
  // Blocks until at least n payloads have arrived, or returns false after 10 s of real time. The
  // predicate looks at the stored payloads, so those published before the call count too.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 10s, [&] { return payloads.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<const pusher::Payload>> payloads;
};

// Plays its items in order, errors included, then answers further calls with end of stream.
class StubStream : public watchmere::AdHocChecksGetAdHocChecksClient {
 public:
  explicit StubStream(std::vector<base::Result<watchmere::AdHocRequest>> items) : items_(std::move(items)) {}
  base::Result<watchmere::AdHocRequest> Recv() override {
    if (next_ < items_.size()) return items_[next_++];
    return watchmere::EndOfStream();
  }
  base::ContextPtr Context() const override { return base::Background(); }

 private:
  std::vector<base::Result<watchmere::AdHocRequest>> items_;
  size_t next_ = 0;
};

class StubClient : public watchmere::AdHocChecksClient {
 public:
  // Needs at least one entry before RegisterProbe is called, since the index is capped at size() -
  // 1. Once the list runs out, the last entry is repeated.
  std::vector<base::Result<watchmere::RegisterProbeResult>> registrations;
  std::vector<base::Result<watchmere::AdHocRequest>> requests;
  size_t calls = 0;
  base::Result<watchmere::RegisterProbeResult> RegisterProbe(const base::ContextPtr&, const watchmere::ProbeInfo&,
                                                             const watchmere::CallOptions&) override {
    return registrations[std::min(calls++, registrations.size() - 1)];
  }
  base::Result<std::unique_ptr<watchmere::AdHocChecksGetAdHocChecksClient>> GetAdHocChecks(
      const base::ContextPtr&, const watchmere::Void&, const watchmere::CallOptions&) override {
    // The stream gets its own copy of requests, so a reconnect sees the same items from the start.
    return std::unique_ptr<watchmere::AdHocChecksGetAdHocChecksClient>(std::make_unique<StubStream>(requests));
  }
};

// Hands out 2 s, 4 s, 6 s and so on, and starts again at 2 s after Reset. Both calls are logged in
// order, which tells a restarted sequence from a growing one.
class StubBackoff : public base::Backoffer {
 public:
  base::Duration Duration() override {
    events.push_back("duration");
    ++durations;
    return std::chrono::seconds(2 * ++step);
  }
  // Atomic because RunThroughWaits polls it while Run calls Duration on another thread. events has
  // no such protection and is read after the join.
  std::atomic<int> durations{0};
  void Reset() override {
    events.push_back("reset");
    step = 0;
  }
  int step = 0;
  std::vector<std::string> events;
};

watchmere::RegisterProbeResult Registered() {
  watchmere::RegisterProbeResult r;
  r.mutable_probe()->set_id(7);
  // The quotes in the name exercise the escaping in stream labels and in JSON result lines.
  r.mutable_probe()->set_name("probe \"7\"");
  return r;
}

// The call itself succeeds and the refusal sits in the reply's status. Run ends on it instead of
// retrying, so tests put it last to stop the reconnect loop.
watchmere::RegisterProbeResult ReplyNotAuthorized() {
  watchmere::RegisterProbeResult r;
  r.mutable_status()->set_code(watchmere::NOT_AUTHORIZED);
  return r;
}

// timeout is in milliseconds: the default 5000 gives an http check a 5 s run.
watchmere::AdHocRequest Request(std::string id, int64_t tenant, bool scripted = false, int64_t timeout = 5000) {
  watchmere::AdHocRequest r;
  auto* c = r.mutable_adhoccheck();
  c->set_id(std::move(id));
  c->set_tenantid(tenant);
  c->set_timeout(timeout);
  c->set_target("https://example.org/");
  if (scripted) {
    c->mutable_settings()->mutable_scripted()->set_script("x");
  } else {
    // Touching the sub-message is enough to mark the check as http, even with no field set.
    c->mutable_settings()->mutable_http();
  }
  return r;
}

std::string MetricsText(metrics::Registry& reg) {
  std::vector<metrics::model::MetricFamily> fams;
  // An Error tests true when it holds a failure, so EXPECT_FALSE means the call succeeded.
  EXPECT_FALSE(reg.Gather(&fams));
  std::string out;
  EXPECT_FALSE(metrics::WriteText(fams, &out));
  return out;
}

class AdHocTest : public ::testing::Test {
 protected:
  // The handler gets a bare pointer to clock_, so it must be gone before the fixture is; the tests
  // keep it in a local variable. Debug level lets the sink capture low-level messages as well.
  std::unique_ptr<Handler> Make() {
    HandlerOpts o;
    o.conn = client_;
    o.logger = base::Logger(sink_, "test", {.timestamp = false, .level = base::Level::kDebug});
    o.backoff = backoff_;
    o.publisher = publisher_;
    o.tenant_ch = tenant_ch_;
    o.prom_registerer = registry_;
    o.prober_factory = factory_;
    o.clock = &clock_;
    auto h = Handler::New(std::move(o));
    EXPECT_TRUE(h.Ok());
    return std::move(*h);
  }

  // Runs h until it returns, letting each of its first `waits` backoff
  // waits pass on the fake clock.
  base::Error RunThroughWaits(Handler& h, int waits) {
    auto [ctx, cancel] = base::WithCancel(ctx_);
    base::Error result;
    std::thread t([&, ctx = ctx] { result = h.Run(ctx); });
    for (int i = 1; i <= waits; i++) {
      // Waiting for the i-th Duration call first keeps a sleeper still leaving the previous wait
      // from being taken for this one. The loop gives up after 30000 naps of 1 ms, about 30 s or
      // more.
      for (int n = 0; backoff_->durations < i && n < 30000; n++) std::this_thread::sleep_for(1ms);
      if (!clock_.WaitForSleepers(1)) {
        ADD_FAILURE() << "no backoff wait " << i;
        // Without this, Run could stay in its loop and the join below would never return.
        cancel();
        break;
      }
      // Far beyond the stub's waits here: the longest, in ReconnectWaitsByErrorKind, is 8 s.
      clock_.Advance(1h);
    }
    t.join();
    return result;
  }

  std::shared_ptr<StubClient> client_ = std::make_shared<StubClient>();
  std::shared_ptr<base::CaptureSink> sink_ = std::make_shared<base::CaptureSink>();
  std::shared_ptr<StubBackoff> backoff_ = std::make_shared<StubBackoff>();
  std::shared_ptr<CapturePublisher> publisher_ = std::make_shared<CapturePublisher>();
  std::shared_ptr<base::Chan<watchmere::Tenant>> tenant_ch_ = std::make_shared<base::Chan<watchmere::Tenant>>(0);
  std::shared_ptr<metrics::Registry> registry_ = std::make_shared<metrics::Registry>();
  std::shared_ptr<StubProberFactory> factory_ = std::make_shared<StubProberFactory>();
  base::FakeClock clock_;
  base::ContextPtr ctx_ = base::Background();
};

// A scripted check gets 20 s of grace on top of its own timeout, 60 s + 20 s = 80 s, while an http
// check keeps its plain 5 s. The grace is also exported as a gauge, which the last line reads
// back.
TEST_F(AdHocTest, RunTimeoutsAndTheRecordHandedToTheFactory) {
  auto h = Make();
  auto scripted = h->DefaultRunnerFactory(ctx_, Request("s", -1001, true, 60000));
  ASSERT_TRUE(scripted.Ok()) << scripted.Error().Text();
  EXPECT_EQ((*scripted)->Timeout(), 80s);
  auto http = h->DefaultRunnerFactory(ctx_, Request("h", -1001, false, 5000));
  ASSERT_TRUE(http.Ok());
  EXPECT_EQ((*http)->Timeout(), 5s);
  EXPECT_EQ((*http)->Target(), "https://example.org/");

  ASSERT_EQ(factory_->checks.size(), 2u);
  // Index 1 is the http request, the second one built.
  const auto& c = factory_->checks[1];
  EXPECT_EQ(c.id(), 0);
  EXPECT_EQ(c.tenantid(), -1001);  // kept global
  EXPECT_TRUE(c.enabled());
  EXPECT_EQ(c.frequency(), 0);
  EXPECT_TRUE(c.job().empty());

  // Tenant id 0 is what makes this request invalid; apart from its id, the rest equals the
  // accepted http request.
  auto bad = h->DefaultRunnerFactory(ctx_, Request("z", 0));
  ASSERT_FALSE(bad.Ok());
  EXPECT_TRUE(IsError(bad.Error(), kInvalidAdHocRequest));
  EXPECT_EQ(MetricsText(*registry_).find("wm_adhoc_vexa_grace_time_seconds 20\n") != std::string::npos, true);
}

TEST_F(AdHocTest, TimeoutsBeyondTheClockStayLong) {
  // Ad-hoc checks are not validated; in nanoseconds these overflow, and
  // wrapped they came out negative: a run that timed out before it began.
  auto h = Make();
  for (bool scripted : {false, true}) {
    // 10^13 ms is 10^10 s, about 317 years, or 10^19 ns, while a signed 64-bit count ends near 9.2
    // * 10^18. The scripted round adds the grace time on top, so that sum must not wrap either.
    for (int64_t timeout : {std::numeric_limits<int64_t>::max(), int64_t{10'000'000'000'000}}) {
      auto r = h->DefaultRunnerFactory(ctx_, Request("x", -1001, scripted, timeout));
      ASSERT_TRUE(r.Ok()) << r.Error().Text();
      EXPECT_GT((*r)->Timeout(), std::chrono::hours(24 * 365 * 50)) << timeout;
    }
  }
}

TEST_F(AdHocTest, OneRunPublishesItsResultLine) {
  // p stays valid for the checks at the end because r owns the prober until the test returns.
  StubProber* p = new StubProber("http", false, 0, {{"level", "info", "msg", "hi"}, {"odd"}},
                                 [this] { clock_.Advance(1234567ns); });
  Runner r(base::Logger::Discard(), std::unique_ptr<prober::Prober>(p), "req-1", "https://t/", "probe \"7\"", 5s);
  const auto start = clock_.Now();
  r.Run(ctx_, -1001, *publisher_, clock_);

  ASSERT_EQ(publisher_->payloads.size(), 1u);
  const auto& payload = *publisher_->payloads[0];
  EXPECT_EQ(payload.Tenant(), -1001);
  EXPECT_TRUE(payload.Metrics().empty());
  ASSERT_EQ(payload.Streams().size(), 1u);
  const auto& s = payload.Streams()[0];
  EXPECT_EQ(s.labels(), R"({probe="probe \"7\"",source="watchmere",type="adhoc"})");
  EXPECT_EQ(s.hash(), 0u);
  ASSERT_EQ(s.entries_size(), 1);
  const auto& e = s.entries(0);
  EXPECT_EQ(e.timestamp().seconds(),
            std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count());
  ASSERT_EQ(e.structuredmetadata_size(), 1);
  EXPECT_EQ(e.structuredmetadata(0).name(), "execution_id");
  EXPECT_EQ(e.structuredmetadata(0).value().size(), 36u);
  // Only the complete record appears in logs; the lone key was refused by the logger. The failed
  // probe gives level warn, and the 1234567 ns of fake time are cut to whole microseconds,
  // 0.001234 s.
  EXPECT_EQ(e.line(), R"({"level":"warn","id":"req-1","target":"https://t/","probe":"probe \"7\"","check_name":"http",)"
                      R"("logs":[{"level":"info","msg":"hi"}],"timeseries":[)"
                      R"({"name":"probe_duration_seconds","help":"duration of the check in seconds","type":1,)"
                      R"("metric":[{"gauge":{"value":0.001234}}]},)"
                      R"({"name":"probe_success","help":"whether the check was successful","type":1,)"
                      R"("metric":[{"gauge":{"value":0}}]}],"msg":"ad-hoc check done"})"
                      "\n");
  ASSERT_EQ(p->log_errors.size(), 2u);
  EXPECT_EQ(p->log_errors[1].Text(), "expected even number of keyvals, got 1");
  // The two bounds allow up to 1 s of real time between setting the 5 s deadline and entering the
  // probe.
  EXPECT_LE(p->deadline_left, 5s);
  EXPECT_GT(p->deadline_left, 4s);
}

// Without records logs is null, while an empty set of timeseries is written as []. An error text,
// when there is one, goes right after the level.
TEST_F(AdHocTest, NoLogRecordsGiveNullLogs) {
  EXPECT_THAT(ResultLine("", "i", "t", "p", "dns", {}, {}), HasSubstr(R"("logs":null,"timeseries":[])"));
  EXPECT_THAT(ResultLine("boom", "i", "t", "p", "dns", {}, {}), HasSubstr(R"({"level":"warn","error":"boom","id")"));
}

TEST_F(AdHocTest, StreamRunsRequestsForwardsTenantsAndEndsCleanly) {
  client_->registrations = {Registered()};
  auto good = Request("a1", -1001);
  good.mutable_tenant()->set_id(-1001);
  auto no_tenant = Request("a0", 0);
  no_tenant.mutable_tenant()->set_id(-9001);  // refused: never forwarded
  // The refused request comes first to show that it does not end the stream: the one behind it
  // still runs.
  client_->requests = {no_tenant, good};
  auto h = Make();

  std::vector<int64_t> forwarded;
  auto [mctx, mcancel] = base::WithCancel(ctx_);
  // The tenant channel has capacity 0, so a send completes only when someone receives. This thread
  // plays the receiver until mcancel makes Recv return nullopt.
  std::thread manager([&, mctx = mctx] {
    while (auto t = tenant_ch_->Recv(mctx)) forwarded.push_back(t->id());
  });
  base::Error err = h->Run(ctx_);
  EXPECT_FALSE(err) << err.Text();
  // The test does not count on the result being out by the time Run returns.
  ASSERT_TRUE(publisher_->WaitFor(1));
  mcancel();
  manager.join();

  EXPECT_EQ(forwarded, std::vector<int64_t>{-1001});
  EXPECT_EQ(publisher_->payloads[0]->Tenant(), -1001);
  EXPECT_THAT(publisher_->payloads[0]->Streams()[0].entries(0).line(), HasSubstr(R"("probe":"probe \"7\"")"));
  // Both requests are counted, the refused one too.
  EXPECT_THAT(MetricsText(*registry_), HasSubstr("wm_adhoc_ops_total{type=\"http\"} 2\n"));
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("error":"invalid ad-hoc request")"));
  EXPECT_THAT(sink_->Text(), HasSubstr("handling ad-hoc check"));
  EXPECT_THAT(sink_->Text(), HasSubstr("no more messages?"));
  EXPECT_EQ(client_->calls, 1u);  // no reconnect after a clean end
}

// UNAVAILABLE resets the backoff before its wait, so those three waits are 2 s each. INTERNAL
// leaves the sequence growing, so the next three are 4 s, 6 s and 8 s. The seventh registration is
// refused and ends the run.
TEST_F(AdHocTest, ReconnectWaitsByErrorKind) {
  auto unavailable = base::Make<watchmere::RpcError>(grpc::StatusCode::UNAVAILABLE, "idle");
  auto internal = base::Make<watchmere::RpcError>(grpc::StatusCode::INTERNAL, "bad");
  client_->registrations = {base::Error(unavailable), base::Error(unavailable), base::Error(unavailable),
                            base::Error(internal),    base::Error(internal),    base::Error(internal),
                            ReplyNotAuthorized()};
  auto h = Make();
  base::Error result = RunThroughWaits(*h, 6);
  EXPECT_EQ(result.Text(), "probe not authorized");
  EXPECT_EQ(backoff_->events, (std::vector<std::string>{"reset", "duration", "reset", "duration", "reset", "duration",
                                                        "duration", "duration", "duration"}));
  EXPECT_THAT(sink_->Text(), HasSubstr("connection idle timeout, reconnecting"));
  EXPECT_THAT(sink_->Text(), HasSubstr("cannot connect, bailing out"));
}

TEST_F(AdHocTest, ReceiveErrorsAreOfNoKnownKind) {
  // A failed receive is not read like a failed call: even a refusal ends
  // only the session, which comes back after one backoff step.
  client_->registrations = {Registered(), Registered(), ReplyNotAuthorized()};
  client_->requests = {base::Error(base::Make<watchmere::RpcError>(grpc::StatusCode::PERMISSION_DENIED, "revoked"))};
  auto h = Make();
  // Two sessions register and then hit the same receive error, costing one wait each. The third
  // registration is refused, hence three calls, and no reset happens in between.
  base::Error result = RunThroughWaits(*h, 2);
  EXPECT_EQ(result.Text(), "probe not authorized");
  EXPECT_EQ(client_->calls, 3u);
  EXPECT_EQ(backoff_->events, (std::vector<std::string>{"duration", "duration"}));
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("msg":"receiving ad-hoc check")"));
  EXPECT_THAT(sink_->Text(),
              HasSubstr(R"("error":"rpc error: code = PermissionDenied desc = revoked","connection_state":"UNKNOWN",)"
                        R"("msg":"handling check changes")"));
}

}  // namespace
}  // namespace adhoc
