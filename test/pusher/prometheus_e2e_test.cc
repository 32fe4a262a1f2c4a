#include <gtest/gtest.h>

#include <thread>

#include "prometheus_fixture.h"
#include "pusher/client.h"
#include "pusher/teststore.h"
#include "pusher/testutil.h"
#include "pusher/v2/publisher.h"
#include "pusher/v2/queue.h"

namespace pusher::v2 {
namespace {

using namespace std::chrono_literals;
using pusher::testing::Eventually;
using pusher::testing::FakeStore;
using pusher::testing::FakeTenants;
using pusher::testing::MakeSeries;
using pusher::testing::MakeStreams;
using pusher::testing::MetricValue;
using pusher::testing::TestPayload;

// Pushes through nginx to a real Prometheus take longer than to the doubles.
constexpr std::chrono::milliseconds kStoreLimit = 20s;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PrometheusE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    store_ = testfixtures::PrometheusStore::Start("tenant1", "s3cret", &err).release();
    ASSERT_NE(store_, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }

  PusherOptions Options(metrics::Registry& reg, std::shared_ptr<base::CaptureSink> sink) {
    PusherOptions o = DefaultPusherOptions();
    o.logger = base::Logger(sink, "test", {.timestamp = false});
    o.metrics = NewMetrics(reg);
    return o;
  }

  int Count(const std::string& regex, int64_t at_ms) {
    std::string err;
    int n = store_->CountSeries(regex, static_cast<double>(at_ms) / 1000.0, &err);
    EXPECT_TRUE(err.empty()) << err;
    return n;
  }

  static testfixtures::PrometheusStore* store_;
};

testfixtures::PrometheusStore* PrometheusE2E::store_ = nullptr;

TEST_F(PrometheusE2E, StoresEverySeriesOfAJoinedBatch) {
  metrics::Registry reg;
  auto sink = std::make_shared<base::CaptureSink>();
  PusherOptions opts = Options(reg, sink).WithTenant(-1001).WithType("metrics");
  Queue q(&opts);
  int64_t now = NowMs();
  for (const char* tag : {"joined_a", "joined_b", "joined_c"}) {
    std::string enc;
    prom::AppendWriteRequest(MakeSeries(5, tag, now, 42), &enc);
    q.Insert(ToRequest(enc, *opts.pool));
  }
  watchmere::RemoteInfo remote;
  remote.set_name("prometheus");
  remote.set_url(store_->Base());
  remote.set_username("tenant1");
  remote.set_password("s3cret");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread loop([&, ctx = ctx] { base::IgnoreError(q.Push(ctx, remote), "it ends by cancellation"); });
  std::map<std::string, std::string> labels = {{"regionID", "1"}, {"tenantID", "1"}, {"type", "metrics"}};
  bool pushed = Eventually([&] { return MetricValue(reg, "wm_agent_publisher_push_total", labels) == 3; }, kStoreLimit);
  cancel();
  loop.join();
  ASSERT_TRUE(pushed) << sink->Text();
  // One request carried the three joined blocks.
  auto with_status = labels;
  with_status["status"] = "200";
  EXPECT_EQ(MetricValue(reg, "wm_agent_publisher_responses_total", with_status), 1);
  EXPECT_EQ(Count("test_metric_joined_a", now), 5);
  EXPECT_EQ(Count("test_metric_joined_b", now), 5);
  EXPECT_EQ(Count("test_metric_joined_c", now), 5);
  std::string err;
  std::string r = store_->Query("test_metric_joined_b{i=\"4\"}", static_cast<double>(now) / 1000.0, &err);
  EXPECT_NE(r.find("\"42\""), std::string::npos) << r << err;
}

TEST_F(PrometheusE2E, PublisherDeliversSeriesAndStreams) {
  metrics::Registry reg;
  auto sink = std::make_shared<base::CaptureSink>();
  FakeStore logs;
  auto tenants = std::make_shared<FakeTenants>(store_->Base(), logs.Base(), "tenant1", "s3cret");
  auto pub = NewPublisherWithOptions(base::Background(), tenants, Options(reg, sink));
  int64_t now = NowMs();
  for (int i = 0; i < 5; ++i) {
    std::string tag = "pub_" + std::to_string(i);
    pub->Publish(std::make_shared<TestPayload>(-1001, MakeSeries(40, tag, now), MakeStreams(1, tag)));
  }
  std::map<std::string, std::string> m = {{"regionID", "1"}, {"tenantID", "1"}, {"type", "metrics"}};
  std::map<std::string, std::string> l = {{"regionID", "1"}, {"tenantID", "1"}, {"type", "logs"}};
  ASSERT_TRUE(Eventually(
      [&] {
        return MetricValue(reg, "wm_agent_publisher_push_total", m) == 5 &&
               MetricValue(reg, "wm_agent_publisher_push_total", l) == 5;
      },
      kStoreLimit))
      << sink->Text();
  EXPECT_EQ(Count("test_metric_pub_.*", now), 200);
  int streams = 0;
  for (const auto& r : logs.Requests()) {
    streams += r.push.streams_size();
    EXPECT_EQ(r.Header("Authorization"), "Basic dGVuYW50MTpzM2NyZXQ=");
    EXPECT_EQ(r.Header("X-Prometheus-Remote-Write-Version"), "0.1.0");
  }
  EXPECT_EQ(streams, 5);
  pub.reset();
}

TEST_F(PrometheusE2E, WrongCredentialsAreATenantError) {
  metrics::Registry reg;
  auto sink = std::make_shared<base::CaptureSink>();
  FakeStore logs;
  auto tenants = std::make_shared<FakeTenants>(store_->Base(), logs.Base(), "tenant1", "wrong");
  auto pub = NewPublisherWithOptions(base::Background(), tenants, Options(reg, sink));
  pub->Publish(std::make_shared<TestPayload>(-2001, MakeSeries(1, "denied", NowMs()), std::vector<varn::Stream>{}));
  std::map<std::string, std::string> m = {{"regionID", "1"}, {"tenantID", "2"}, {"type", "metrics"}, {"status", "401"}};
  ASSERT_TRUE(Eventually([&] { return MetricValue(reg, "wm_agent_publisher_push_errors_total", m) == 1; }, kStoreLimit))
      << sink->Text();
  ASSERT_TRUE(
      Eventually([&] { return sink->Text().find("\"msg\":\"refreshing tenant\"") != std::string::npos; }, kStoreLimit));
  std::string text = sink->Text();
  EXPECT_NE(text.find("server returned HTTP status 401 Unauthorized"), std::string::npos) << text;
  EXPECT_NE(text.find("\"kind\":\"tenant error\""), std::string::npos) << text;
  pub.reset();
}

// A log store slower than the 5 s exchange limit: the try counts as a
// transport failure and the batch is sent again.
TEST(SlowLogStoreE2E, ExchangePastFiveSecondsIsRetried) {
  metrics::Registry reg;
  auto sink = std::make_shared<base::CaptureSink>();
  FakeStore logs;
  logs.Script({{204, "", 6s}});
  PusherOptions o = DefaultPusherOptions();
  o.logger = base::Logger(sink, "test", {.timestamp = false});
  o.metrics = NewMetrics(reg);
  PusherOptions opts = o.WithTenant(-1001).WithType("logs");
  Queue q(&opts);
  std::string enc;
  ASSERT_FALSE(varn::AppendPushRequest(MakeStreams(2, "slow"), &enc));
  q.Insert(ToRequest(enc, *opts.pool));
  watchmere::RemoteInfo remote;
  remote.set_url(logs.Base());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread loop([&, ctx = ctx] { base::IgnoreError(q.Push(ctx, remote), "it ends by cancellation"); });
  std::map<std::string, std::string> l = {{"regionID", "1"}, {"tenantID", "1"}, {"type", "logs"}};
  bool pushed = Eventually([&] { return MetricValue(reg, "wm_agent_publisher_push_total", l) == 1; }, 30s);
  cancel();
  loop.join();
  ASSERT_TRUE(pushed);
  auto with = [&](const char* k, const char* v) {
    auto m = l;
    m[k] = v;
    return m;
  };
  EXPECT_EQ(MetricValue(reg, "wm_agent_publisher_push_errors_total", with("status", "0")), 1);
  EXPECT_EQ(MetricValue(reg, "wm_agent_publisher_retries_total", l), 1);
  EXPECT_EQ(MetricValue(reg, "wm_agent_publisher_responses_total", with("status", "0")), 1);
  EXPECT_EQ(MetricValue(reg, "wm_agent_publisher_responses_total", with("status", "200")), 1);
  EXPECT_GE(logs.Arrived(), 2u);
}

}  // namespace
}  // namespace pusher::v2
