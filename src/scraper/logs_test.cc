#include "scraper/logs.h"

#include <limits>

#include <gtest/gtest.h>

namespace scraper {
namespace {

using namespace std::chrono;

TEST(Logs, WriterLineForm) {
  LabelList labels = {{"probe", "p1"}, {"instance", "http://x y"}};
  LogWriter w([] { return std::string("2024-01-02T03:04:05.5Z"); }, "x", labels);
  ASSERT_FALSE(w.Log({"level", "info", "msg", "Beginning check", "type", "http"}));
  ASSERT_FALSE(w.Log({"msg", "no level"}));
  EXPECT_EQ(w.Output(),
            "level=info ts=2024-01-02T03:04:05.5Z target=x probe=p1 instance=\"http://x y\" msg=\"Beginning check\" "
            "type=http\n"
            "ts=2024-01-02T03:04:05.5Z target=x probe=p1 instance=\"http://x y\" msg=\"no level\"\n");
  // A key logfmt cannot carry leaves the record out.
  EXPECT_TRUE(w.Log({"bad key", "v"}));

  // So does a label name: every record is refused, none half written.
  LabelList bad = {{"probe", "p1"}, {"bad name", "v"}};
  LogWriter refusing([] { return std::string("2024-01-02T03:04:05.5Z"); }, "x", bad);
  EXPECT_TRUE(refusing.Log({"level", "info", "msg", "one"}));
  EXPECT_TRUE(refusing.Log({"msg", "two"}));
  EXPECT_EQ(refusing.Output(), "");
}

TEST(Logs, FmtLabels) {
  EXPECT_EQ(FmtLabels({}), "");
  EXPECT_EQ(FmtLabels({{"a", "1"}, {"b", "say \"hi\""}}), "{a=\"1\",b=\"say \"hi\"\"}");
}

TEST(Logs, ParseRFC3339) {
  auto t = ParseRfC3339("2024-01-02T03:04:05.5Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(duration_cast<nanoseconds>(t->time_since_epoch()).count(), 1704164645500000000);
  auto off = ParseRfC3339("2024-01-02T04:04:05.123456789+01:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(duration_cast<nanoseconds>(off->time_since_epoch()).count(), 1704164645123456789);
  for (const char* bad : {"", "yesterday", "2024-01-02 03:04:05Z", "2024-02-30T00:00:00Z", "2024-01-02T03:04:05",
                          "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05.1234567890Z", "2024-01-02T03:04:05Zx"}) {
    EXPECT_FALSE(ParseRfC3339(bad)) << bad;
  }
}

std::vector<std::string> OverflowNames(const CutLogLabels& c) {
  std::vector<std::string> out;
  for (const auto& l : c.overflow) out.push_back(l.name());
  return out;
}

TEST(Logs, CutToLimit) {
  LabelList base = {{"probe", "p"}, {"wm_region", "unset"}, {"instance", "i"},
                    {"job", "j"},   {"check_name", "http"}, {"source", "watchmere-agent"}};
  LabelList with8 = base;
  for (int i = 0; i < 8; ++i) with8.push_back({"u" + std::to_string(i), "v"});
  auto c = CutToLimit(with8, 15, "1", "id");
  EXPECT_EQ(c.stream.size(), 15u);
  EXPECT_EQ(c.stream.back(), (LabelPair{"probe_success", "1"}));
  EXPECT_EQ(OverflowNames(c), std::vector<std::string>{"execution_id"});
  EXPECT_EQ(c.overflow[0].value(), "id");

  LabelList with9 = with8;
  with9.push_back({"u8", "v"});
  c = CutToLimit(with9, 15, "0", "id");
  EXPECT_EQ(c.stream.size(), 15u);
  EXPECT_EQ(OverflowNames(c), (std::vector<std::string>{"u8", "execution_id"}));

  c = CutToLimit(base, 1, "1", "id");
  EXPECT_EQ(c.stream, (LabelList{{"probe_success", "1"}}));
  EXPECT_EQ(c.overflow.size(), base.size() + 1);

  c = CutToLimit(base, 0, "1", "id");
  EXPECT_EQ(c.stream, (LabelList{{"probe_success", "1"}}));
  EXPECT_EQ(c.overflow.size(), base.size() + 1);

  // The limit comes from the API: its lowest value must not wrap to "all".
  c = CutToLimit(base, std::numeric_limits<int64_t>::min(), "1", "id");
  EXPECT_EQ(c.stream, (LabelList{{"probe_success", "1"}}));
  EXPECT_EQ(c.overflow.size(), base.size() + 1);
}

int64_t UnixNanos(const varn::Entry& e) { return e.timestamp().seconds() * 1000000000LL + e.timestamp().nanos(); }

TEST(Logs, ExtractLogs) {
  base::Logger discard;
  std::vector<varn::LabelAdapter> overflow(1);
  overflow[0].set_name("execution_id");
  overflow[0].set_value("e1");
  std::string out =
      "level=info ts=2024-01-02T03:04:05.5Z target=x msg=hi\n"
      "ts=2024-01-02T03:04:05.5Z time=2024-01-02T03:04:06Z msg=\"two times\"\n"
      "time=notatime msg=dropped\n"
      "ts=2024-01-02T03:04:07Z ts=2024-01-02T03:04:08Z msg=\"first ts wins\"\n"
      "msg=untimed\n";
  auto streams = ExtractLogs(out, {{"probe", "p"}, {"probe_success", "1"}}, overflow, discard);
  ASSERT_EQ(streams.size(), 1u);
  const auto& s = streams[0];
  EXPECT_EQ(s.labels(), "{probe=\"p\",probe_success=\"1\"}");
  EXPECT_EQ(s.hash(), 0u);
  ASSERT_EQ(s.entries_size(), 4);
  EXPECT_EQ(s.entries(0).line(), "level=info target=x msg=hi\n");
  EXPECT_EQ(UnixNanos(s.entries(0)), 1704164645500000000);
  EXPECT_EQ(s.entries(0).structuredmetadata_size(), 1);
  EXPECT_EQ(s.entries(0).structuredmetadata(0).value(), "e1");
  EXPECT_EQ(s.entries(0).parsed_size(), 0);
  EXPECT_EQ(UnixNanos(s.entries(1)), 1704164646000000000);
  EXPECT_EQ(s.entries(1).line(), "msg=\"two times\"\n");
  EXPECT_EQ(UnixNanos(s.entries(2)), 1704164647000000000);
  EXPECT_EQ(s.entries(3).line(), "msg=untimed\n");
  EXPECT_EQ(s.entries(3).timestamp().seconds(), varn::kMinValidSeconds);
}

TEST(Logs, ExtractLogsOverlongFirstLine) {
  auto sink = std::make_shared<base::CaptureSink>();
  base::Logger logger(sink, "t");
  std::string out = "msg=" + std::string(70 * 1024, 'a') + "\nmsg=after\n";
  auto streams = ExtractLogs(out, {{"probe_success", "1"}}, {}, logger);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].entries_size(), 0);
  EXPECT_EQ(streams[0].labels(), "");
  EXPECT_NE(sink->Text().find("decoding logs"), std::string::npos);
}

}  // namespace
}  // namespace scraper
