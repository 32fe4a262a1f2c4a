/*
 * Checks both collectors through a real registry, by rendering gathered metrics to text and
 * searching for whole sample lines. The single test samples before and after a label change, then
 * tries a label that was not declared.
 */
#include "dravel/metricsutil/metricsutil.h"

#include <gtest/gtest.h>

#include "metrics/registry.h"
#include "metrics/text.h"
#include "metrics/value.h"

namespace dravel::metricsutil {
namespace {

// Gathers afresh on each call, so calls around a Set show its effect.
std::string Exposition(metrics::Registry& reg) {
  std::vector<metrics::model::MetricFamily> families;
  EXPECT_FALSE(reg.Gather(&families));
  std::string out;
  EXPECT_FALSE(metrics::WriteText(families, &out));
  return out;
}

TEST(InfoCollectorTest, SetChangesTheNextSampleAndUnknownNamesFail) {
  auto info = NewInfoCollector({.namespace_ = "",
                                .subsystem = "cluster",
                                .name = "node_info",
                                .help = "Node info.",
                                .const_labels = {{"c", "d"}}},
                               {"state", "name"});
  auto container = std::make_shared<Container>();
  container->Add({info, metrics::NewGauge({.name = "g", .help = "G."})});
  metrics::Registry reg;
  ASSERT_FALSE(reg.Register(container));

  // Labels not set yet appear as empty strings. The expected text has them in name order, though
  // they were declared as state, then name.
  EXPECT_NE(Exposition(reg).find(R"(cluster_node_info{c="d",name="",state=""} 1)"), std::string::npos);
  ASSERT_FALSE(info->Set("state", "participant"));
  std::string text = Exposition(reg);
  EXPECT_NE(text.find(R"(cluster_node_info{c="d",name="",state="participant"} 1)"), std::string::npos) << text;
  // The plain gauge shows that the container forwards to its second child too.
  EXPECT_NE(text.find("g 0"), std::string::npos) << text;

  base::Error err = info->Set("role", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"(label name "role" does not exist)");
}

}  // namespace
}  // namespace dravel::metricsutil
