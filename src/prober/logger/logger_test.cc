/*
 * Checks the text that the slog-style adapter passes to a Logger: one flat list of alternating
 * keys and values per record, plus the spelling of levels, attribute values and times. Collect
 * keeps the lists it receives, so the first test reads back what the adapter sent, while the other
 * tests call the formatting functions directly.
 */
#include "prober/logger/logger.h"

#include <gtest/gtest.h>

namespace prober::logger {
namespace {

struct Collect : Logger {
  std::vector<std::vector<std::string>> records;
  base::Error Log(const std::vector<std::string>& kv) override {
    records.push_back(kv);
    return {};
  }
};

TEST(SlogAdapter, DebugRecordKeepsAttributeOrderAndDropsWithAttrs) {
  Collect sink;
  auto log = ToSlog(&sink);
  auto child = log.With({{"dropped", "yes"}});
  child.Debug("hello", {{"a", 1}, {"b", "x"}});
  ASSERT_EQ(sink.records.size(), 1u);
  const auto& r = sink.records[0];
  // Five pairs, flattened: level, msg, time and the call's two attributes. An attribute kept from
  // With would make it 12.
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[0], "level");
  EXPECT_EQ(r[1], "DEBUG");
  EXPECT_EQ(r[2], "msg");
  EXPECT_EQ(r[3], "hello");
  EXPECT_EQ(r[4], "time");
  EXPECT_EQ(r[5].back(), 'Z');
  EXPECT_EQ(r[6], "a");
  EXPECT_EQ(r[7], "1");
  EXPECT_EQ(r[8], "b");
  EXPECT_EQ(r[9], "x");
}

TEST(SlogAdapter, LevelNames) {
  EXPECT_EQ(LevelName(Level::Debug), "DEBUG");
  EXPECT_EQ(LevelName(Level::Warn), "WARN");
  // INFO is 0, DEBUG -4 and ERROR 8, so 9 is ERROR+1; -6 lies below the lowest name and gets a
  // negative offset.
  EXPECT_EQ(LevelName(2), "INFO+2");
  EXPECT_EQ(LevelName(-6), "DEBUG-2");
  EXPECT_EQ(LevelName(9), "ERROR+1");
}

TEST(SlogAdapter, ValueTexts) {
  EXPECT_EQ(Value(1.5e6).Text(), "1.5e+06");
  EXPECT_EQ(Value(123456.0).Text(), "123456");
  EXPECT_EQ(Value(0.0001).Text(), "0.0001");
  EXPECT_EQ(Value(0.00001).Text(), "1e-05");
  EXPECT_EQ(Value(std::chrono::milliseconds(1500)).Text(), "1.5s");
  EXPECT_EQ(Value(std::chrono::milliseconds(250)).Text(), "250ms");
  EXPECT_EQ(Value(std::chrono::seconds(90)).Text(), "1m30s");
  EXPECT_EQ(Value(std::chrono::nanoseconds(0)).Text(), "0s");
  EXPECT_EQ(Value(true).Text(), "true");
  EXPECT_EQ(Value(Time{}).Text(), "0001-01-01 00:00:00 +0000 UTC");
}

TEST(SlogAdapter, RFC3339DropsTrailingZeros) {
  base::TimePoint t{std::chrono::seconds(1700000000) + std::chrono::milliseconds(120)};
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339Nano(base::TimePoint{std::chrono::seconds(0)}), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace prober::logger
