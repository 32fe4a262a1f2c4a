/*
 * Runs the publisher against two fake stores and a scripted tenant provider, then checks requests,
 * counters and log lines. Most tests call Deliver on the test thread, so everything has happened
 * when it returns; only the last one uses Publish and has to wait. Retry waits go to a recording
 * clock and take no real time.
 */
#include "pusher/v1/publisher.h"

#include <gtest/gtest.h>

#include <thread>

#include "pusher/teststore.h"
#include "pusher/testutil.h"

namespace pusher::v1 {
namespace {

using namespace std::chrono_literals;
using pusher::testing::Answer;
using pusher::testing::FakeStore;
using pusher::testing::FakeTenants;
using pusher::testing::MakePayload;
using pusher::testing::MetricValue;
using pusher::testing::RecordingClock;

struct Fixture {
  Fixture() {
    tenants = std::make_shared<FakeTenants>(metrics_store.Base(), logs_store.Base(), "u", "p");
    logger = base::Logger(sink, "test", {.timestamp = false}).With({{"subsystem", "publisher"}, {"version", "v1"}});
    pub = std::make_shared<PublisherImpl>(base::Background(), tenants, logger, NewMetrics(reg), clock);
  }
  // The publisher refers to clock and counts into reg, so it is ended while both still exist.
  ~Fixture() { pub.reset(); }
  // The fixed labels fit tenant -1001, which the tests here use throughout and which splits into
  // region 1 and tenant 1. Counter("push_total", "logs") reads wm_agent_publisher_push_total with
  // type="logs".
  double Counter(const std::string& name, const std::string& type, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> labels = {{"regionID", "1"}, {"tenantID", "1"}, {"type", type}};
    labels.insert(extra.begin(), extra.end());
    return MetricValue(reg, "wm_agent_publisher_" + name, labels);
  }
  int LogCount(const std::string& msg) {
    int n = 0;
    // The comparison adds 0 or 1, so a line counts once. Matching the quoted field keeps a message
    // from matching inside a longer one.
    for (const auto& l : sink->Lines()) n += l.find("\"msg\":\"" + msg + "\"") != std::string::npos;
    return n;
  }
  // The first matching line, or an empty one, in which the callers' searches then find nothing.
  std::string LogLine(const std::string& msg) {
    for (const auto& l : sink->Lines()) {
      if (l.find("\"msg\":\"" + msg + "\"") != std::string::npos) return l;
    }
    return "";
  }
  void Deliver(std::shared_ptr<const Payload> p) { pub->Deliver(base::Background(), *p); }

  RecordingClock clock;
  FakeStore metrics_store;
  FakeStore logs_store;
  metrics::Registry reg;
  std::shared_ptr<base::CaptureSink> sink = std::make_shared<base::CaptureSink>();
  base::Logger logger;
  std::shared_ptr<FakeTenants> tenants;
  std::shared_ptr<PublisherImpl> pub;
};

TEST(PublisherV1Test, SeriesOnlyTouchesOnlyTheMetricsStore) {
  Fixture f;
  f.Deliver(MakePayload(-1001, 3, 0, "a"));
  ASSERT_EQ(f.metrics_store.Count(), 1u);
  EXPECT_EQ(f.logs_store.Count(), 0u);
  auto r = f.metrics_store.Requests()[0];
  EXPECT_EQ(r.write.timeseries_size(), 3);
  EXPECT_EQ(r.Header("Authorization"), "Basic dTpw");
  EXPECT_EQ(r.Header("Content-Encoding"), "snappy");
  EXPECT_EQ(f.Counter("push_total", "metrics"), 1);
  // The byte counter is compared with the body as the store received it, after compression.
  EXPECT_EQ(f.Counter("push_bytes", "metrics"), static_cast<double>(r.raw.size()));
  EXPECT_EQ(f.Counter("push_total", "logs"), 0);
  // The clients are cached: a second payload does not fetch the tenant again.
  f.Deliver(MakePayload(-1001, 0, 1, "b"));
  EXPECT_EQ(f.logs_store.Count(), 1u);
  // The first payload used only the metrics client, yet the log client was built and cached with
  // it, so one lookup serves both payloads.
  EXPECT_EQ(f.tenants->Calls(), 1);
}

TEST(PublisherV1Test, EmptyPayloadOnlyGetsClients) {
  Fixture f;
  f.Deliver(MakePayload(-1001, 0, 0, "none"));
  // Deliver gets the clients before it looks at the parts, so even an empty payload costs one
  // lookup.
  EXPECT_EQ(f.tenants->Calls(), 1);
  EXPECT_EQ(f.metrics_store.Count() + f.logs_store.Count(), 0u);
  EXPECT_EQ(f.LogCount("fetching tenant credentials"), 1);
}

TEST(PublisherV1Test, UnauthorizedRefreshesClientsOnce) {
  Fixture f;
  f.logs_store.Script({{401, "stale\n"}});
  f.Deliver(MakePayload(-1001, 2, 1, "a"));
  std::string line = f.LogLine("publish events");
  EXPECT_NE(line.find("\"status\":401"), std::string::npos) << line;
  EXPECT_NE(line.find("\"region\":1,\"tenant\":1"), std::string::npos) << line;
  EXPECT_EQ(f.Counter("push_errors_total", "logs", {{"status", "401"}}), 1);
  EXPECT_EQ(f.LogCount("removing tenant from cache"), 1);
  // One lookup for the first attempt and one after the 401 removed the cached pair.
  EXPECT_EQ(f.tenants->Calls(), 2);
  // The second attempt sent the streams and then the series, each once.
  EXPECT_EQ(f.logs_store.Count(), 2u);
  // One request, not two: the 401 from the log store ended the first attempt before the series
  // were tried.
  EXPECT_EQ(f.metrics_store.Count(), 1u);
  EXPECT_EQ(f.Counter("push_total", "logs"), 1);
  EXPECT_EQ(f.Counter("push_total", "metrics"), 1);
  EXPECT_EQ(f.LogCount("failed to push payload"), 0);
}

TEST(PublisherV1Test, UnauthorizedTwiceGivesUp) {
  Fixture f;
  f.metrics_store.SetDefault({401, ""});
  f.Deliver(MakePayload(-1001, 2, 1, "a"));
  EXPECT_EQ(f.Counter("push_total", "logs"), 1);  // sent in the first attempt, not again
  EXPECT_EQ(f.logs_store.Count(), 1u);
  // One request per attempt: a 401 is not repeated inside the client's retry loop.
  EXPECT_EQ(f.metrics_store.Count(), 2u);
  EXPECT_EQ(f.Counter("push_errors_total", "metrics", {{"status", "401"}}), 2);
  EXPECT_EQ(f.Counter("push_failed_total", "metrics", {{"reason", "retry_exhausted"}}), 1);
  // The streams went out in the first attempt, so only the series count as given up.
  EXPECT_EQ(f.Counter("push_failed_total", "logs", {{"reason", "retry_exhausted"}}), 0);
  EXPECT_EQ(f.LogCount("failed to push payload"), 1);
}

TEST(PublisherV1Test, UnavailableLogStoreIsRetriedTenTimesPerAttempt) {
  Fixture f;
  f.logs_store.SetDefault({503, "overloaded\n"});
  f.Deliver(MakePayload(-1001, 1, 1, "a"));
  // Ten sends in each of the two attempts: 2 * 10 = 20.
  EXPECT_EQ(f.logs_store.Count(), 20u);
  EXPECT_EQ(f.Counter("retries_total", "logs"), 20);
  EXPECT_EQ(f.Counter("push_errors_total", "logs", {{"status", "503"}}), 2);
  EXPECT_EQ(f.Counter("push_failed_total", "logs", {{"reason", "retry_exhausted"}}), 1);
  EXPECT_EQ(f.Counter("push_total", "metrics"), 1);  // a failure other than 401 does not stop the series
  std::chrono::milliseconds total{};
  for (auto s : f.clock.Sleeps()) total += s;
  // Each attempt starts its waits afresh and adds up to 1700 ms, so the two together give 3400 ms.
  EXPECT_EQ(total, 2 * 1700ms);
  std::string line = f.LogLine("publish events");
  EXPECT_NE(line.find("sending events: server returned HTTP status 503 Service Unavailable: overloaded"),
            std::string::npos)
      << line;
}

TEST(PublisherV1Test, TenantUnavailable) {
  Fixture f;
  f.tenants->SetFail(true);
  f.Deliver(MakePayload(-1001, 1, 1, "a"));
  EXPECT_EQ(f.LogCount("get client failed"), 1);
  // One count per part, because a failed lookup is not tried a second time.
  EXPECT_EQ(f.Counter("push_failed_total", "logs", {{"reason", "client"}}), 1);
  EXPECT_EQ(f.Counter("push_failed_total", "metrics", {{"reason", "client"}}), 1);
  EXPECT_EQ(f.metrics_store.Count() + f.logs_store.Count(), 0u);
}

TEST(PublisherV1Test, PublishRunsInTheBackground) {
  Fixture f;
  f.metrics_store.SetDefault({200, "", 30s});  // answers only when the store stops
  for (int i = 0; i < 5; ++i) f.pub->Publish(MakePayload(-1001, 1, 0, "p" + std::to_string(i)));
  // All five reach the store while none has been answered: no payload waits for another.
  ASSERT_TRUE(f.metrics_store.WaitForArrived(5));
  // Count() leaves out requests that have arrived but are not yet answered.
  EXPECT_EQ(f.metrics_store.Count(), 0u);
  // Ending the publisher ends the pushes; they are counted as failed.
  f.pub.reset();
  EXPECT_EQ(f.Counter("push_total", "metrics"), 0);
  // All five had their clients before the reset, so the second attempt finds the pair in the cache
  // and fails in the push. That makes the reason retry_exhausted and not client.
  EXPECT_EQ(f.Counter("push_failed_total", "metrics", {{"reason", "retry_exhausted"}}), 5);
}

}  // namespace
}  // namespace pusher::v1
