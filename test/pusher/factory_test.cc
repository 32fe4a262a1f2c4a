// The agent picks its publisher by name from a registry of factories.
#include <gtest/gtest.h>

#include "metrics/registry.h"
#include "pusher/registry.h"
#include "pusher/teststore.h"
#include "pusher/testutil.h"
#include "pusher/v1/publisher.h"
#include "pusher/v2/publisher.h"

namespace pusher {
namespace {

using namespace std::chrono_literals;

TEST(FactoryRegistryTest, PicksPublisherByName) {
  Registry<Factory> factories;
  factories.MustRegister("v1", v1::NewPublisher);
  factories.MustRegister("v2", v2::NewPublisher);
  EXPECT_EQ(factories.Lookup("v3").Error().Text(), "`v3` not found. Must be one of [v1 v2]");
  EXPECT_EQ(factories.Register("v1", v2::NewPublisher).Text(), "entry `v1` already registered");

  for (const char* name : {"v1", "v2"}) {
    SCOPED_TRACE(name);
    testing::FakeStore metrics_store, logs_store;
    auto tenants = std::make_shared<testing::FakeTenants>(metrics_store.Base(), logs_store.Base());
    metrics::Registry reg;
    auto sink = std::make_shared<base::CaptureSink>();
    auto factory = factories.Lookup(name);
    ASSERT_TRUE(factory.Ok());
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto pub =
        (*factory)(ctx, tenants, base::Logger(sink, "test").With({{"subsystem", "publisher"}, {"version", name}}), reg);
    ASSERT_NE(pub, nullptr);
    // Positive: not a global identifier, so region 0 and the raw number.
    pub->Publish(testing::MakePayload(42, 2, 1, "x"));
    ASSERT_TRUE(metrics_store.WaitForCount(1));
    ASSERT_TRUE(logs_store.WaitForCount(1));
    std::map<std::string, std::string> labels = {{"regionID", "0"}, {"tenantID", "42"}, {"type", "metrics"}};
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (testing::MetricValue(reg, "wm_agent_publisher_push_total", labels) != 1 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(testing::MetricValue(reg, "wm_agent_publisher_push_total", labels), 1);
    cancel();
    pub.reset();
    EXPECT_NE(sink->Text().find("\"version\":\"" + std::string(name) + "\""), std::string::npos);
  }
}

}  // namespace
}  // namespace pusher
