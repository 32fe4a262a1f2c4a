// A scheduled HTTP check end to end: the real prober factory and HTTP
// prober, run on a thread of the scheduler against a loopback server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "nginx_fixture.h"
#include "scraper/scraper.h"

namespace scraper {
namespace {

using namespace std::chrono;

// One object fills all five roles, so a single shared_ptr serves every option. Publish is called
// from a scheduler thread while the test thread waits, so mu guards published and cv announces
// each payload.
struct TenantsStub : LabelsLimiter, TenantLabelMode, TenantCals, Telemeter, pusher::Publisher {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<const pusher::Payload>> published;
  base::Result<int64_t> MetricLabels(const base::ContextPtr&, GlobalID) override { return int64_t{22}; }
  base::Result<int64_t> LogLabels(const base::ContextPtr&, GlobalID) override { return int64_t{15}; }
  LabelModeResult ForTenant(const base::ContextPtr&, GlobalID) override { return {watchmere::LABEL_MODE_PREFIXED, {}}; }
  base::Result<std::vector<std::string>> CostAttributionLabels(const base::ContextPtr&, GlobalID) override {
    return std::vector<std::string>{};
  }
  void AddExecution(const Execution&) override {}
  void Publish(std::shared_ptr<const pusher::Payload> p) override {
    std::lock_guard<std::mutex> l(mu);
    published.push_back(std::move(p));
    cv.notify_all();
  }
};

// Times are in milliseconds. The offset is 1000 rather than 0 because 0 asks for a random start,
// and RunOnce advances the clock by exactly one second to reach the first tick.
model::Check HttpCheck(const std::string& target) {
  model::Check check;
  check->set_id(5);
  check->set_tenantid(7);
  check.SetRegionId(3);
  check->set_frequency(60000);
  check->set_offset(1000);
  check->set_timeout(5000);
  check->set_target(target);
  check->set_job("job1");
  check->mutable_settings()->mutable_http()->set_ipversion(watchmere::V4);
  return check;
}

// Runs the check once on the scheduler, then stops it; the payloads
// published (the run's, then the stale markers).
std::vector<std::shared_ptr<const pusher::Payload>> RunOnce(const model::Check& check) {
  watchmere::Probe probe;
  probe.set_id(42);
  probe.set_name("probe1");
  auto stub = std::make_shared<TenantsStub>();
  base::FakeClock clock;
  // Declared before the scraper and so destroyed after it, because opts.scheduler is a plain
  // pointer that the scraper does not own. The clock precedes the scheduler for the same reason.
  Scheduler sched({.clock = &clock});
  ScraperOpts opts;
  opts.probe = probe;
  opts.publisher = stub;
  opts.probe_factory = prober::NewProberFactory(nullptr, probe.id(), nullptr, nullptr);
  opts.labels_limiter = stub;
  opts.labelling_mode = stub;
  opts.telemeter = stub;
  opts.cost_attribution_labels = stub;
  opts.scheduler = &sched;
  auto s = NewWithOpts(base::Background(), check, std::move(opts));
  EXPECT_TRUE(s.Ok()) << s.Error().Text();
  if (!s.Ok()) return {};
  (*s)->Start(base::Background());
  EXPECT_TRUE(sched.WaitQuiet());
  clock.Advance(seconds(1));
  {
    // This waits in real time while the fake clock stands still. The check's 5 s timeout follows
    // the scheduler's clock, so it cannot run out during the real network exchange; the 20 s bound
    // keeps a hung run from blocking the test.
    std::unique_lock<std::mutex> l(stub->mu);
    EXPECT_TRUE(stub->cv.wait_for(l, seconds(20), [&] { return !stub->published.empty(); }));
  }
  // A payload's arrival does not show that the step which published it has returned. Stop cancels
  // a run in progress, so the step must be over first.
  EXPECT_TRUE(sched.WaitQuiet());
  (*s)->Stop();
  (*s)->Wait();
  std::lock_guard<std::mutex> l(stub->mu);
  return stub->published;
}

// Relies on the metric name being the first label of a series. The result -1 means that no such
// series exists, as distinct from 0 for a failed probe.
double SuccessOf(const pusher::Payload& p) {
  for (const auto& ts : p.Metrics()) {
    if (ts.labels(0).value() == "probe_success") return ts.samples(0).value();
  }
  return -1;
}

// at(0) throws for a payload without streams, so this suits a run's payload but not the stale
// markers.
std::string Dump(const pusher::Payload& p) {
  std::string out;
  for (const auto& e : p.Streams().at(0).entries()) out += e.line();
  return out;
}

TEST(ScraperE2E, HttpCheckOnTheScheduler) {
  testfixtures::RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  auto published = RunOnce(HttpCheck("http://127.0.0.1:" + std::to_string(server.Port()) + "/"));
  ASSERT_EQ(published.size(), 2u);  // the run, then the stale markers of Stop
  auto run = published.at(0);
  EXPECT_EQ(SuccessOf(*run), 1);
  ASSERT_EQ(run->Streams().size(), 1u);
  const auto& entries = run->Streams()[0].entries();
  ASSERT_GE(entries.size(), 3);
  EXPECT_NE(entries[0].line().find("msg=\"Beginning check\" type=http"), std::string::npos);
  EXPECT_NE(entries[entries.size() - 1].line().find("msg=\"Check succeeded\""), std::string::npos);
  // The prober's own records sit in between, stamped by their own "time".
  EXPECT_NE(entries[1].line().find("level="), std::string::npos);
  EXPECT_NE(entries[1].timestamp().seconds(), 1700000000);

  auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  // The digits match the ids set above: check 5 and region 3 in 5003, then probe 42.
  EXPECT_NE(requests[0].find("-5003-42"), std::string::npos) << requests[0];
}

// TLS, HTTP/2 and a body expression on a run thread's 256 KiB stack.
TEST(ScraperE2E, HttpsCheckWithBodyMatch) {
  std::string err;
  auto nginx = testfixtures::Nginx::Start(&err);
  if (!nginx) GTEST_SKIP() << "nginx: " << err;
  auto check = HttpCheck(nginx->Https("/ok"));
  auto* http = check->mutable_settings()->mutable_http();
  // The field takes the certificate's text, not its path.
  http->mutable_tlsconfig()->set_cacert(testfixtures::ReadFile(nginx->ca_file));
  http->add_failifbodynotmatchesregexp("^hello w");
  auto published = RunOnce(check);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(SuccessOf(*published[0]), 1) << Dump(*published[0]);
}

}  // namespace
}  // namespace scraper
