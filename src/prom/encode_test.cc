#include <gtest/gtest.h>

#include "prom/remote.codec.h"
#include "prom/types.h"

namespace prom {
namespace {

TEST(EncodeTest, SameAsWriteRequestAndJoinable) {
  std::vector<TimeSeries> series(3);
  for (int i = 0; i < 3; ++i) {
    auto* l = series[i].add_labels();
    l->set_name("__name__");
    l->set_value("probe_success");
    l = series[i].add_labels();
    l->set_name("job");
    l->set_value("j" + std::to_string(i));
    auto* s = series[i].add_samples();
    s->set_value(i == 0 ? 0.0 : 1.5 * i);
    s->set_timestamp(1700000000000 + i);
  }
  WriteRequest req;
  for (const auto& ts : series) *req.add_timeseries() = ts;
  std::string ours;
  AppendWriteRequest(series, &ours);
  EXPECT_EQ(ours, watchmere::Marshal(req));
  // The generated encoder agrees on these plain messages.
  EXPECT_EQ(ours, req.SerializeAsString());

  WriteRequest joined;
  ASSERT_FALSE(watchmere::Unmarshal(ours + ours, &joined));
  EXPECT_EQ(joined.timeseries_size(), 6);
  EXPECT_EQ(joined.timeseries(4).labels(1).value(), "j1");
}

}  // namespace
}  // namespace prom
