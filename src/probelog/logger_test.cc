/*
 * Drives the adapter made by ToSlog with a writer that stores what reaches its Log method, then
 * checks the stored key/value lists position by position. Level, msg and time fill the first six
 * places, and a record's own attributes follow in call order. Several tests send records of very
 * different sizes through one logger, so that texts left over from an earlier record would show up
 * in a later one. The remaining tests call LevelName, Value::Text and FormatRFC3339Nano directly,
 * without a logger.
 */
#include "probelog/logger.h"

#include <gtest/gtest.h>

namespace probelog {
namespace {

// Stores a copy of each list, so a test can still compare it after the adapter has reused its
// texts for later records.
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
  // The child still writes to the same sink; only the attribute added here is lost.
  auto child = log.With({{"dropped", "yes"}});
  child.Debug("hello", {{"a", 1}, {"b", "x"}});
  ASSERT_EQ(sink.records.size(), 1u);
  const auto& r = sink.records[0];
  // Three fixed pairs and two attributes make ten texts; a kept "dropped" pair would make twelve.
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[0], "level");
  EXPECT_EQ(r[1], "DEBUG");
  EXPECT_EQ(r[2], "msg");
  EXPECT_EQ(r[3], "hello");
  EXPECT_EQ(r[4], "time");
  // The time is taken when the record is logged, so only its UTC suffix can be predicted.
  EXPECT_EQ(r[5].back(), 'Z');
  EXPECT_EQ(r[6], "a");
  EXPECT_EQ(r[7], "1");
  EXPECT_EQ(r[8], "b");
  EXPECT_EQ(r[9], "x");
}

// Texts are reused from record to record: a record never carries what a
// longer or earlier one left behind.
TEST(SlogAdapter, RecordsOfChangingLengthCarryOnlyTheirOwnTexts) {
  Collect sink;
  auto log = ToSlog(&sink);
  base::TimePoint at{std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5)};
  std::string long_text(100, 'x');
  log.Debug("timings", {{"roundtrip", size_t{0}}, {"start", Time::At(at)}, {"tlsStart", Time{}}, {"u", long_text}});
  log.Info("short");
  log.Error("again", {{"status_code", 503}, {"err", base::New("boom")}});
  // Level 2 lies between kInfo (0) and kWarn (4), so it is named after the lower one with the
  // distance added.
  log.Log(static_cast<Level>(2), "between", std::vector<Attr>{{"d", std::chrono::nanoseconds(1500000000)}, {"f", 0.5}});
  log.Warn("last", {{"negative", -7}, {"ok", false}});
  ASSERT_EQ(sink.records.size(), 5u);
  // Works on its own copy and cuts out positions 4 and 5, the time pair, whose value changes from
  // run to run.
  auto without_time = [](std::vector<std::string> r) {
    EXPECT_EQ(r.at(4), "time");
    r.erase(r.begin() + 4, r.begin() + 6);
    return r;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(without_time(sink.records[0]),
            (V{"level", "DEBUG", "msg", "timings", "roundtrip", "0", "start", "2023-11-14 22:13:20.000000005 +0000 UTC",
               "tlsStart", "0001-01-01 00:00:00 +0000 UTC", "u", long_text}));
  EXPECT_EQ(without_time(sink.records[1]), (V{"level", "INFO", "msg", "short"}));
  EXPECT_EQ(without_time(sink.records[2]), (V{"level", "ERROR", "msg", "again", "status_code", "503", "err", "boom"}));
  EXPECT_EQ(without_time(sink.records[3]), (V{"level", "INFO+2", "msg", "between", "d", "1.5s", "f", "0.5"}));
  EXPECT_EQ(without_time(sink.records[4]), (V{"level", "WARN", "msg", "last", "negative", "-7", "ok", "false"}));
}

// Records far larger than usual (which the adapter does not keep buffers
// for) and the ordinary ones after them.
TEST(SlogAdapter, HugeRecordsAndTheOnesAfterThem) {
  Collect sink;
  auto log = ToSlog(&sink);
  std::vector<Attr> many;
  for (int i = 0; i < 100; ++i) many.push_back({"k" + std::to_string(i), std::string(300 + i, 'v')});
  log.Info(std::string(1000, 'm'), many);
  log.Info("small", {{"a", "b"}});
  log.Info("many again", many);
  ASSERT_EQ(sink.records.size(), 3u);
  for (size_t r : {0u, 2u}) {
    // Six fixed texts plus 100 pairs give 206, so index 205 holds the last value, 300 + 99 = 399
    // characters long.
    ASSERT_EQ(sink.records[r].size(), 206u);
    EXPECT_EQ(sink.records[r][205], std::string(399, 'v'));
    EXPECT_EQ(sink.records[r][204], "k99");
  }
  EXPECT_EQ(sink.records[0][3], std::string(1000, 'm'));
  // Six fixed texts and one pair: nothing of the 206 before it remains.
  EXPECT_EQ(sink.records[1].size(), 8u);
  EXPECT_EQ(sink.records[1][3], "small");
  EXPECT_EQ(sink.records[1][7], "b");
}

// A log writer that itself logs through the adapter while handling a record.
TEST(SlogAdapter, WriterLoggingAgainKeepsBothRecordsIntact) {
  struct Echo : Logger {
    StructuredLogger* again = nullptr;
    std::vector<std::vector<std::string>> records;
    base::Error Log(const std::vector<std::string>& kv) override {
      // Only "outer" logs again, which ends the recursion at "inner". The outer list is copied
      // after the nested call, so it must survive that call, and "inner" is stored first.
      if (again != nullptr && kv[3] == "outer") again->Info("inner", {{"k", "v"}});
      records.push_back(kv);
      return {};
    }
  };
  Echo sink;
  auto log = ToSlog(&sink);
  sink.again = &log;
  log.Info("outer", {{"a", "b"}, {"c", "d"}});
  ASSERT_EQ(sink.records.size(), 2u);
  EXPECT_EQ(sink.records[0][3], "inner");
  EXPECT_EQ(sink.records[0][7], "v");
  EXPECT_EQ(sink.records[1][3], "outer");
  EXPECT_EQ(sink.records[1].size(), 10u);
  EXPECT_EQ(sink.records[1][9], "d");
}

TEST(SlogAdapter, LevelNames) {
  EXPECT_EQ(LevelName(Level::kDebug), "DEBUG");
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
  EXPECT_EQ(LevelName(2), "INFO+2");
  // Below kDebug (-4) there is no lower name, so the distance turns negative: -6 is two under
  // DEBUG.
  EXPECT_EQ(LevelName(-6), "DEBUG-2");
  EXPECT_EQ(LevelName(9), "ERROR+1");
}

TEST(SlogAdapter, ValueTexts) {
  EXPECT_EQ(Value(1.5e6).Text(), "1.5e+06");
  EXPECT_EQ(Value(123456.0).Text(), "123456");
  // 0.0001 is the last power of ten written plainly here; the next smaller one takes an exponent.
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
  // 120 ms would be .120; the trailing zero goes, and a whole second loses the point as well.
  base::TimePoint t{std::chrono::seconds(1700000000) + std::chrono::milliseconds(120)};
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339Nano(base::TimePoint{std::chrono::seconds(0)}), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace probelog
