/*
 * Checks that the direct remote-write encoders give the same bytes as building the messages and
 * marshalling them. The first test holds AppendWriteRequest against both the codec and the
 * protobuf library. The second uses AppendWriteRequest as its reference for AppendSeries, so it
 * relies on the first.
 */
#include <gtest/gtest.h>

#include <bit>
#include <limits>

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
    // The first series gets 0.0, which covers a sample whose value field is left out.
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

  // Protobuf adds repeated fields up when encodings are joined, so three series written twice
  // decode as six. Index 4 is the second series of the second copy, hence "j1".
  WriteRequest joined;
  ASSERT_FALSE(watchmere::Unmarshal(ours + ours, &joined));
  EXPECT_EQ(joined.timeseries_size(), 6);
  EXPECT_EQ(joined.timeseries(4).labels(1).value(), "j1");
}

TEST(EncodeTest, AppendSeriesWritesWhatTheMessageEncodes) {
  const std::string long_value(300, 'v');  // a length of two varint bytes
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> labels;
    double value;
    int64_t ts;
  } cases[] = {
      {"plain", {{"__name__", "probe_success"}, {"job", "j"}}, 1, 1700000000123},
      {"zero value left out", {{"__name__", "x"}}, 0.0, 1700000000123},
      {"negative zero left out", {{"__name__", "x"}}, -0.0, 1700000000123},
      {"zero time left out", {{"__name__", "x"}}, 2.5, 0},
      {"empty sample", {{"__name__", "x"}}, 0, 0},
      {"negative time", {{"__name__", "x"}}, 1, -5},
      {"NaN stale marker", {{"__name__", "x"}}, std::bit_cast<double>(0x7ff0000000000002ULL), 1},
      {"infinity", {{"__name__", "x"}}, -std::numeric_limits<double>::infinity(), 1},
      {"empty name and value", {{"", "v"}, {"n", ""}, {"", ""}}, 1, 1},
      {"long value", {{"url", long_value}}, 1, 1},
      {"no labels", {}, 1, 1},
  };
  for (const auto& c : cases) {
    TimeSeries ts;
    std::vector<LabelRef> refs;
    for (const auto& [n, v] : c.labels) {
      auto* l = ts.add_labels();
      l->set_name(n);
      l->set_value(v);
      // These are views into the strings of cases, which outlive refs.
      refs.push_back({n, v});
    }
    auto* s = ts.add_samples();
    s->set_value(c.value);
    s->set_timestamp(c.ts);
    // Starting from text that is already there shows that both functions append and leave earlier
    // bytes alone.
    std::string want = "prefix", got = "prefix";
    AppendWriteRequest({ts}, &want);
    AppendSeries(refs, c.value, c.ts, &got);
    EXPECT_EQ(got, want) << c.what;
    // The same labels split anywhere into a head, a prewritten block and a
    // tail.
    const std::span<const LabelRef> all(refs);
    // Both bounds include refs.size(), so an empty head, block and tail all occur; two labels give
    // six splits.
    for (size_t from = 0; from <= refs.size(); ++from) {
      for (size_t to = from; to <= refs.size(); ++to) {
        std::string block = "junk", split = "prefix";
        AppendLabelFields(all.subspan(from, to - from), &block);
        // substr(4) cuts off "junk", leaving just the label fields that AppendLabelFields added
        // behind it.
        AppendSeries(all.first(from), std::string_view(block).substr(4), all.subspan(to), c.value, c.ts, &split);
        EXPECT_EQ(split, want) << c.what << ", block [" << from << ", " << to << ")";
      }
    }
  }
}

}  // namespace
}  // namespace prom
