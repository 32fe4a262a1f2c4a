/*
 * Checks the exact lines the logger emits, through a sink that keeps them in memory and a clock
 * set to a known instant. Where order or number format matters the tests compare raw text;
 * elsewhere they parse the line as JSON and look at single members. The last tests use no fixture
 * and cover a stream sink, the discarding logger and the level names.
 */
#include "base/logger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <sstream>
#include <thread>

#include "base/clock.h"

namespace base {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() : sink_(std::make_shared<CaptureSink>()), clock_(TimePoint(std::chrono::milliseconds(1700000000123))) {}
  Logger Make(std::string program = "watchmere-agent") {
    Logger::Options o;
    // The logger keeps this bare pointer, so loggers from Make must not outlive the fixture.
    o.clock = &clock_;
    return Logger(sink_, std::move(program), o);
  }
  std::shared_ptr<CaptureSink> sink_;
  FakeClock clock_;
};

TEST_F(LoggerTest, LineHasMembersInFixedOrder) {
  Logger log = Make().With({{"subsystem", "updater"}});
  log.Info("starting scraper", {{"check", int64_t{42}}, {"ok", true}});
  // Parsing would hide the member order, so the whole line is compared, newline included.
  EXPECT_EQ(sink_->Text(),
            "{\"level\":\"info\",\"program\":\"watchmere-agent\",\"subsystem\":\"updater\",\"check\":42,\"ok\":true,"
            "\"time\":1700000000123,\"msg\":\"starting scraper\"}\n");
}

TEST_F(LoggerTest, FieldValueKinds) {
  Error sentinel = New("boom");
  Logger log = Make("");
  log.Warn("kinds", {{"s", std::string("a\"b")},
                     {"sv", std::string_view("view")},
                     {"neg", -7},
                     {"u64", uint64_t{18446744073709551615ull}},
                     {"i64", int64_t{-9223372036854775807 - 1}},
                     {"f", 1.5},
                     {"tiny", 1e-7},
                     {"err", Wrap("cannot go", sentinel)},
                     {"noerr", Error()},
                     {"raw", RawJson{"{\"a\":[1,2]}"}},
                     {"list", std::vector<std::string>{"x", "y"}}});
  auto j = nlohmann::json::parse(sink_->Lines().at(0));
  EXPECT_EQ(j["s"], "a\"b");
  EXPECT_EQ(j["sv"], "view");
  EXPECT_EQ(j["neg"], -7);
  // The largest uint64_t, 2^64 - 1, would come out as -1 had it been stored or printed as signed.
  EXPECT_EQ(j["u64"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(j["i64"].get<int64_t>(), -9223372036854775807 - 1);
  EXPECT_EQ(j["f"], 1.5);
  EXPECT_EQ(j["err"], "cannot go: boom");
  // An Error holding no error leaves the field's kind at null, so the key stays and its value is
  // null.
  EXPECT_TRUE(j["noerr"].is_null());
  EXPECT_EQ(j["raw"]["a"][1], 2);
  EXPECT_EQ(j["list"][1], "y");
  EXPECT_FALSE(j.contains("program"));
  // Looked up in the text, since a parsed number no longer shows whether it was written as 1e-7 or
  // 0.0000001.
  EXPECT_NE(sink_->Text().find("\"tiny\":1e-7,"), std::string::npos) << sink_->Text();
}

TEST_F(LoggerTest, LevelIsSharedAndFiltersLazyFields) {
  Logger root = Make();
  Logger child = root.With({{"subsystem", "adhoc"}});
  root.SetLevel(Level::kWarn);
  EXPECT_EQ(child.GetLevel(), Level::kWarn);
  EXPECT_FALSE(child.Enabled(Level::kInfo));
  EXPECT_TRUE(child.Enabled(Level::kError));

  int built = 0;
  auto lazy = LazyJson{[&] {
    ++built;
    return std::string("{\"id\":1}");
  }};
  int written = 0;
  auto form = LogObject{[&](JsonWriter& w) {
    ++written;
    w.BeginObject().Member("id", 2).Key("probes").BeginArray().Int(1).EndArray().EndObject();
  }};
  // Info is 2 and the level is 3, so Log returns before Write and neither callback runs.
  child.Info("hidden", {{"check", lazy}, {"change", form}});
  EXPECT_EQ(built, 0);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(sink_->Text(), "");

  child.SetLevel(Level::kDebug);  // from a child: changes the whole family
  // The plain field after the object shows that the next member still gets its comma once a
  // callback has written through its own writer.
  root.Debug("shown", {{"check", lazy}, {"change", form}, {"after", 1}});
  EXPECT_EQ(built, 1);
  EXPECT_EQ(written, 1);
  auto j = nlohmann::json::parse(sink_->Lines().at(0));
  EXPECT_EQ(j["change"]["probes"][0], 1);
  EXPECT_EQ(j["after"], 1);
  EXPECT_EQ(j["level"], "debug");
  EXPECT_EQ(j["check"]["id"], 1);
  root.Trace("not shown");
  EXPECT_EQ(sink_->Lines().size(), 1u);
}

TEST_F(LoggerTest, ChildrenDoNotLeakFieldsToParentsOrSiblings) {
  Logger root = Make();
  Logger a = root.With({{"subsystem", "a"}});
  Logger b = root.With({{"subsystem", "b"}});
  // A grandchild: its context link points at a's, so its line must carry a's field first and then
  // its own.
  Logger aa = a.With({{"scraper", 1}});
  root.Error("r");
  a.Error("a");
  b.Error("b");
  aa.Error("aa");
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_FALSE(nlohmann::json::parse(lines[0]).contains("subsystem"));
  EXPECT_EQ(nlohmann::json::parse(lines[1])["subsystem"], "a");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["subsystem"], "b");
  EXPECT_NE(lines[3].find("\"subsystem\":\"a\",\"scraper\":1,"), std::string::npos);
}

TEST_F(LoggerTest, LineWithoutLevelOrTime) {
  Logger::Options o;
  o.timestamp = false;
  Logger log(sink_, "", o);
  log.Print("Starting HTTP server on :4050...");
  log.Warn("ad-hoc check done", {{"id", 3}});
  log.Print("");
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  // No level, context or time comes before the message, so it must open the object without a
  // comma.
  EXPECT_EQ(lines[0], "{\"msg\":\"Starting HTTP server on :4050...\"}");
  EXPECT_EQ(lines[1], "{\"level\":\"warn\",\"id\":3,\"msg\":\"ad-hoc check done\"}");
  EXPECT_EQ(lines[2], "{}");
}

// Each With adds its fields after its parent's, however deep the chain, and a
// line without a level still opens with the first field.
TEST_F(LoggerTest, DeepChainsKeepEveryFieldInOrder) {
  Logger::Options o;
  o.timestamp = false;
  for (int depth : {1, 16, 17, 40}) {
    sink_ = std::make_shared<CaptureSink>();
    Logger log(sink_, "", o);
    std::string want;
    for (int i = 0; i < depth; ++i) {
      // log is replaced by its own child, so the older links live on only through the parent
      // pointers. The repeated "g" is written again for each link; nothing merges equal keys.
      log = log.With({{"f" + std::to_string(i), i}, {"g", "x"}});
      want += ",\"f" + std::to_string(i) + "\":" + std::to_string(i) + ",\"g\":\"x\"";
    }
    log.Print("m");
    log.Info("m");
    auto lines = sink_->Lines();
    ASSERT_EQ(lines.size(), 2u);
    // want starts with a comma, right after a level but wrong at the start of an object. At depth
    // 1 it is ,"f0":0,"g":"x" and substr(1) drops that comma.
    EXPECT_EQ(lines[0], "{" + want.substr(1) + ",\"msg\":\"m\"}") << depth;
    EXPECT_EQ(lines[1], "{\"level\":\"info\"" + want + ",\"msg\":\"m\"}") << depth;
  }
}

TEST_F(LoggerTest, CallerNamesTheSourcePosition) {
  Logger log = Make().WithCaller();
  log.Info("x");
  auto j = nlohmann::json::parse(sink_->Lines().at(0));
  std::string caller = j["caller"];
  // A match at position 0 makes this a prefix test that leaves the line number free. It also shows
  // that Info passes its caller's position on to Log; otherwise the header would be named.
  EXPECT_EQ(caller.rfind("src/base/logger_test.cc:", 0), 0u) << caller;
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  Logger log = Make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads run; log can go by
    // reference because the threads are joined before it dies.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Info("line", {{"t", t}, {"i", i}, {"pad", std::string(100, 'x')}});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) ASSERT_TRUE(nlohmann::json::accept(l)) << l;
}

TEST(LoggerSinks, OstreamAndDiscard) {
  std::ostringstream os;
  Logger log(&os, "prog");
  log.Error("to stream");
  EXPECT_NE(os.str().find("\"program\":\"prog\""), std::string::npos);
  EXPECT_EQ(os.str().back(), '\n');

  Logger d = Logger::Discard();
  EXPECT_FALSE(d.Enabled(Level::kError));
  d.Error("nothing");  // must not crash
}

TEST(LevelTest, ParseAndNames) {
  for (Level l : {Level::kTrace, Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    auto parsed = ParseLevel(LevelName(l));
    ASSERT_TRUE(parsed.Ok());
    EXPECT_EQ(*parsed, l);
  }
  // The round trip would still pass if a name were changed in LevelName, so one spelling is pinned
  // here.
  EXPECT_EQ(LevelName(Level::kWarn), "warn");
  auto bad = ParseLevel("verbose");
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Error().Text(), "unknown log level \"verbose\"");
  EXPECT_FALSE(ParseLevel("INFO").Ok());
}

}  // namespace
}  // namespace base
