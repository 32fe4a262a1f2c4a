/*
 * Checks the log writer in two ways: against fixed expected entries and against a slower
 * reference. TextPath writes the same records as logfmt lines and reads them back, WriterPath
 * sends them through LogWriter and ExtractLogs, and the two results must agree in refusals,
 * serialised bytes and logged warnings. CutToLimit supplies the stream labels and overflow to both
 * sides, so a run differs only in the path taken. A last test feeds one set of typed records to
 * two writers, once typed and once as texts. In each test all records are written before
 * ExtractLogs, because that call takes the entries out of the writer.
 */
#include "scraper/logs.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/logfmt.h"
#include "base/timefmt.h"

namespace scraper {
namespace {

using namespace std::chrono;

base::TimePoint At(int64_t unix_nanos) { return base::TimePoint(nanoseconds(unix_nanos)); }

// Joins the two parts of a protobuf timestamp: 1704164645 s and 500000000 ns give
// 1704164645500000000. The result fits 64 bits only for times from about 1677 to 2262, which
// covers the entries read with it here.
int64_t UnixNanos(const varn::Entry& e) { return e.timestamp().seconds() * 1000000000LL + e.timestamp().nanos(); }

TEST(Logs, WriterLineForm) {
  LabelList labels = {{"probe", "p1"}, {"instance", "http://x y"}};
  LogWriter w([] { return At(1704164645500000000); }, "x", labels);
  // An error converts to true, so ASSERT_FALSE means the record was accepted.
  ASSERT_FALSE(w.Log({"level", "info", "msg", "Beginning check", "type", "http"}));
  ASSERT_FALSE(w.Log({"msg", "no level"}));
  // A key logfmt cannot carry leaves the record out.
  EXPECT_TRUE(w.Log({"bad key", "v"}));
  base::Logger discard;
  auto streams = ExtractLogs(w, {{"probe_success", "1"}}, {}, discard);
  ASSERT_EQ(streams.size(), 1u);
  ASSERT_EQ(streams[0].entries_size(), 2);
  // The level moves ahead of the target and labels, while msg and type follow them. Values with a
  // space are quoted, the line ends in a newline and the clock's time is not part of it.
  EXPECT_EQ(streams[0].entries(0).line(),
            "level=info target=x probe=p1 instance=\"http://x y\" msg=\"Beginning check\" type=http\n");
  EXPECT_EQ(streams[0].entries(1).line(), "target=x probe=p1 instance=\"http://x y\" msg=\"no level\"\n");
  // The record has no "time" pair, so its entry is stamped by the clock.
  EXPECT_EQ(UnixNanos(streams[0].entries(1)), 1704164645500000000);

  // So does a label name: every record is refused, none half written.
  LabelList bad = {{"probe", "p1"}, {"bad name", "v"}};
  // The space in "bad name" makes the shared label prefix impossible to write. Each record needs
  // that prefix, so both calls below return an error even though their own pairs are fine.
  LogWriter refusing([] { return At(1704164645500000000); }, "x", bad);
  EXPECT_TRUE(refusing.Log({"level", "info", "msg", "one"}));
  EXPECT_TRUE(refusing.Log({"msg", "two"}));
  streams = ExtractLogs(refusing, {{"probe_success", "1"}}, {}, discard);
  EXPECT_EQ(streams[0].entries_size(), 0);
  // A stream comes back even with no entries, but it gets the labels passed in only once a record
  // has been read, and refused records do not count as read.
  EXPECT_EQ(streams[0].labels(), "");
}

TEST(Logs, FmtLabels) {
  EXPECT_EQ(FmtLabels({}), "");
  // The quotes inside b's value are passed through without backslashes, so the value's last quote
  // and the closing quote stand side by side.
  EXPECT_EQ(FmtLabels({{"a", "1"}, {"b", "say \"hi\""}}), "{a=\"1\",b=\"say \"hi\"\"}");
}

TEST(Logs, ParseRFC3339) {
  auto t = ParseRfC3339("2024-01-02T03:04:05.5Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(duration_cast<nanoseconds>(t->time_since_epoch()).count(), 1704164645500000000);
  // The offset is subtracted to reach UTC: 04:04:05 at +01:00 is 03:04:05Z. Nine digits is the
  // longest fraction accepted, and all nine must survive.
  auto off = ParseRfC3339("2024-01-02T04:04:05.123456789+01:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(duration_cast<nanoseconds>(off->time_since_epoch()).count(), 1704164645123456789);
  // In order: empty text, no date at all, a space in place of "T", a day February lacks, no zone,
  // a point without digits, ten fraction digits, and text after the zone.
  for (const char* bad : {"", "yesterday", "2024-01-02 03:04:05Z", "2024-02-30T00:00:00Z", "2024-01-02T03:04:05",
                          "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05.1234567890Z", "2024-01-02T03:04:05Zx"}) {
    EXPECT_FALSE(ParseRfC3339(bad)) << bad;
  }
  // Times a record can carry around the span a time point holds: the ends
  // are read exactly, a nanosecond past them and far years are refused.
  struct Edge {
    const char* text;
    // No value means that the text must be refused.
    std::optional<int64_t> nanos;
  };
  // The lowest time is the hard one: its whole second is -9223372037, which in nanoseconds is
  // already below the 64-bit minimum, and only adding the fraction 145224192 brings it back in
  // range. The offset cases show that the range applies after conversion to UTC: +01:00 brings a
  // later local time back to the maximum, and -00:01 pushes the maximum a minute past it.
  for (const auto& e : std::vector<Edge>{{"1677-09-21T00:12:43.145224192Z", std::numeric_limits<int64_t>::min()},
                                         {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<int64_t>::max()},
                                         {"2262-04-12T00:47:16.854775807+01:00", std::numeric_limits<int64_t>::max()},
                                         {"1677-09-21T00:12:43.145224191Z", std::nullopt},
                                         {"2262-04-11T23:47:16.854775808Z", std::nullopt},
                                         {"2262-04-11T23:47:16.854775807-00:01", std::nullopt},
                                         {"0001-01-01T00:00:00Z", std::nullopt},
                                         {"9999-12-31T23:59:59.999999999Z", std::nullopt}}) {
    auto got = ParseRfC3339(e.text);
    // Stops the test on a mismatch, so the comparison below reads e.nanos only when both sides
    // hold a value.
    ASSERT_EQ(got.has_value(), e.nanos.has_value()) << e.text;
    if (got) EXPECT_EQ(duration_cast<nanoseconds>(got->time_since_epoch()).count(), *e.nanos) << e.text;
  }
}

// Keeps the order of the overflow, so the tests also pin that execution_id comes last.
std::vector<std::string> OverflowNames(const CutLogLabels& c) {
  std::vector<std::string> out;
  for (const auto& l : c.overflow) out.push_back(l.name());
  return out;
}

TEST(Logs, CutToLimit) {
  LabelList base = {{"probe", "p"}, {"wm_region", "unset"}, {"instance", "i"},
                    {"job", "j"},   {"check_name", "http"}, {"source", "watchmere-agent"}};
  LabelList with8 = base;
  // Six base labels and these eight make 14, which with probe_success fill a limit of 15 exactly.
  // Nothing is cut, and the overflow holds just execution_id.
  for (int i = 0; i < 8; ++i) with8.push_back({"u" + std::to_string(i), "v"});
  auto c = CutToLimit(with8, 15, "1", "id");
  EXPECT_EQ(c.stream.size(), 15u);
  EXPECT_EQ(c.stream.back(), (LabelPair{"probe_success", "1"}));
  EXPECT_EQ(OverflowNames(c), std::vector<std::string>{"execution_id"});
  EXPECT_EQ(c.overflow[0].value(), "id");

  LabelList with9 = with8;
  // The fifteenth label is one more than the 14 places left beside probe_success, so the last
  // label in the list is the one moved to the overflow.
  with9.push_back({"u8", "v"});
  c = CutToLimit(with9, 15, "0", "id");
  EXPECT_EQ(c.stream.size(), 15u);
  EXPECT_EQ(OverflowNames(c), (std::vector<std::string>{"u8", "execution_id"}));

  // The single place goes to probe_success, so all six base labels overflow and execution_id makes
  // seven.
  c = CutToLimit(base, 1, "1", "id");
  EXPECT_EQ(c.stream, (LabelList{{"probe_success", "1"}}));
  EXPECT_EQ(c.overflow.size(), base.size() + 1);

  // With a limit of zero the stream still gets probe_success, so it ends up one label over the
  // limit.
  c = CutToLimit(base, 0, "1", "id");
  EXPECT_EQ(c.stream, (LabelList{{"probe_success", "1"}}));
  EXPECT_EQ(c.overflow.size(), base.size() + 1);

  // The limit comes from the API: its lowest value must not wrap to "all".
  c = CutToLimit(base, std::numeric_limits<int64_t>::min(), "1", "id");
  EXPECT_EQ(c.stream, (LabelList{{"probe_success", "1"}}));
  EXPECT_EQ(c.overflow.size(), base.size() + 1);
}

TEST(Logs, ExtractLogs) {
  base::Logger discard;
  std::vector<varn::LabelAdapter> overflow(1);
  overflow[0].set_name("execution_id");
  overflow[0].set_value("e1");
  int64_t now = 1704164645500000000;
  // The clock reads now by reference, so the assignment further down moves the time for later
  // records.
  LogWriter w([&now] { return At(now); }, "x", {});
  ASSERT_FALSE(w.Log({"level", "info", "msg", "hi"}));
  ASSERT_FALSE(w.Log({"time", "2024-01-02T03:04:06Z", "msg", "two times"}));
  // A time that cannot be parsed is not an error for the caller: Log accepts the record, and it is
  // simply absent from the three entries counted below.
  ASSERT_FALSE(w.Log({"time", "notatime", "msg", "dropped"}));
  now = 1704164647000000000;
  ASSERT_FALSE(w.Log({"ts", "2024-01-02T03:04:08Z", "msg", "the clock's ts wins"}));
  auto streams = ExtractLogs(w, {{"probe", "p"}, {"probe_success", "1"}}, overflow, discard);
  ASSERT_EQ(streams.size(), 1u);
  const auto& s = streams[0];
  EXPECT_EQ(s.labels(), "{probe=\"p\",probe_success=\"1\"}");
  // The hash is left at zero; ExtractLogs does not compute one from the labels.
  EXPECT_EQ(s.hash(), 0u);
  ASSERT_EQ(s.entries_size(), 3);
  EXPECT_EQ(s.entries(0).line(), "level=info target=x msg=hi\n");
  EXPECT_EQ(UnixNanos(s.entries(0)), 1704164645500000000);
  EXPECT_EQ(s.entries(0).structuredmetadata_size(), 1);
  EXPECT_EQ(s.entries(0).structuredmetadata(0).value(), "e1");
  EXPECT_EQ(s.entries(0).parsed_size(), 0);
  // The record's own time, 03:04:06Z, wins over the clock, which still stood at 03:04:05.5Z.
  EXPECT_EQ(UnixNanos(s.entries(1)), 1704164646000000000);
  EXPECT_EQ(s.entries(1).line(), "target=x msg=\"two times\"\n");
  // The record's "ts" says 03:04:08Z, but the entry carries the clock's 03:04:07Z and the pair is
  // missing from the line.
  EXPECT_EQ(UnixNanos(s.entries(2)), 1704164647000000000);
  EXPECT_EQ(s.entries(2).line(), "target=x msg=\"the clock's ts wins\"\n");
  EXPECT_EQ(s.entries(2).structuredmetadata_size(), 1);
}

TEST(Logs, ExtractLogsOverlongFirstLine) {
  auto sink = std::make_shared<base::CaptureSink>();
  base::Logger logger(sink, "t");
  LogWriter w([] { return At(0); }, "x", {});
  // 70 KiB is past the 64 KiB line limit. Log still reports success, here and for the record after
  // it; the failure only shows in the log of ExtractLogs.
  ASSERT_FALSE(w.Log({"msg", std::string(70 * 1024, 'a')}));
  ASSERT_FALSE(w.Log({"msg", "after"}));
  auto streams = ExtractLogs(w, {{"probe_success", "1"}}, {}, logger);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].entries_size(), 0);
  // The record that ends the stream does not count as read, so with nothing before it the stream
  // keeps empty labels.
  EXPECT_EQ(streams[0].labels(), "");
  EXPECT_NE(sink->Text().find("decoding logs"), std::string::npos);
}

// The run's log stream as it was first built, kept as the oracle for the
// writer: each record written as one logfmt line ("ts" from the clock after
// "level", then target and labels), the lines read back into entries.
struct TextPathRun {
  // One flag for each record, in the order written: true when the record returned an error.
  std::vector<bool> refused;
  std::vector<varn::Stream> streams;
};

// Works in two passes. The first joins all accepted records into one text, the second decodes that
// text line by line, so limits and drops come from the decoder and not from the writing. The clock
// is read once for each record that gets past its level pair, even if the record has its own
// "time" or is refused later. A writer that read it more or less often would give later records
// other times.
TextPathRun TextPath(const std::function<base::TimePoint()>& now, const std::string& target,
                     const LabelList& log_labels, const std::vector<std::vector<std::string>>& records,
                     const LabelList& stream_labels, const std::vector<varn::LabelAdapter>& overflow,
                     const base::Logger& logger) {
  TextPathRun run;
  std::string prefix;
  base::Error prefix_err = base::AppendLogfmtPair(&prefix, "target", target);
  for (const auto& l : log_labels) {
    if (prefix_err) break;
    prefix_err = base::AppendLogfmtPair(&prefix, l.name, l.value);
  }
  std::string output;
  for (const auto& keyvals : records) {
    // A key without a value gets "(MISSING)": {"msg", "odd count", "dangling"} ends in
    // dangling=(MISSING), and a lone "level" becomes level=(MISSING).
    auto own = [&](size_t k) -> std::string { return k < keyvals.size() ? keyvals[k] : "(MISSING)"; };
    std::string line;
    size_t i = 0;
    base::Error err;
    // Only a level in first place is moved ahead of the target. One further back stays among the
    // record's own pairs.
    if (!keyvals.empty() && keyvals[0] == "level") {
      err = base::AppendLogfmtPair(&line, keyvals[0], own(1));
      i = 2;
    }
    if (!err) err = base::AppendLogfmtPair(&line, "ts", base::FormatRFC3339Nano(now()));
    if (!err) err = prefix_err;
    // The prefix was built as a text of its own, so the space before it has to be added by hand.
    // The line is never empty here, as "ts" has just been written.
    if (!err) line += " " + prefix;
    for (; !err && i < keyvals.size(); i += 2) err = base::AppendLogfmtPair(&line, keyvals[i], own(i + 1));
    run.refused.push_back(static_cast<bool>(err));
    // Only a finished line reaches the output, so a refused record leaves no partial text behind.
    if (!err) output += line + "\n";
  }

  varn::Stream stream;
  const LabelList* labels = nullptr;
  base::LogfmtDecoder dec(output, base::LogfmtDecoder::kDefaultMaxLine);
  while (dec.ScanRecord()) {
    // Set before the pairs are looked at, so a record that is later dropped still gives the stream
    // its labels.
    labels = &stream_labels;
    std::string line;
    std::optional<std::chrono::system_clock::time_point> ts;
    bool drop = false;
    while (!drop && dec.ScanKeyval()) {
      const std::string& key = dec.Key();
      if (key == "ts" || key == "time") {
        // The clock's "ts" stands before any own pair, so later "ts" pairs are skipped without
        // being parsed. A "time" pair always replaces the timestamp, which makes the last one win,
        // and a bad one drops the record even after a good one.
        if (key == "ts" && ts) continue;
        auto t = ParseRfC3339(dec.Value());
        if (!t) {
          logger.Warn("invalid timestamp scanning logs", {{"error", "parsing time " + base::Quote(dec.Value()) +
                                                                        " as \"2006-01-02T15:04:05.999999999Z07:00\""},
                                                          {"value", dec.Value()}});
          drop = true;
          break;
        }
        ts = t;
        continue;
      }
      if (auto err = base::AppendLogfmtPair(&line, key, dec.Value())) {
        logger.Warn("invalid entry scanning logs", {{"error", err}, {"key", key}, {"value", dec.Value()}});
        drop = true;
      }
    }
    if (drop) continue;
    line.push_back('\n');
    auto* e = stream.add_entries();
    if (ts) {
      varn::SetTimestamp(e, *ts);
    } else {
      e->mutable_timestamp()->set_seconds(varn::kMinValidSeconds);
      e->mutable_timestamp()->set_nanos(0);
    }
    e->set_line(std::move(line));
    for (const auto& m : overflow) *e->add_structuredmetadata() = m;
  }
  // An overlong line ends the scan with an error, while the entries decoded before it are kept.
  if (dec.Err()) logger.Error("decoding logs", {{"error", dec.Err()}});
  if (labels) stream.set_labels(FmtLabels(*labels));
  // Pushed even when it has no entries, which lets the callers index the first stream without a
  // check.
  run.streams.push_back(std::move(stream));
  return run;
}

// The same run through the writer and ExtractLogs.
TextPathRun WriterPath(const std::function<base::TimePoint()>& now, const std::string& target,
                       const LabelList& log_labels, const std::vector<std::vector<std::string>>& records,
                       const LabelList& stream_labels, const std::vector<varn::LabelAdapter>& overflow,
                       const base::Logger& logger) {
  TextPathRun run;
  LogWriter w(now, target, log_labels);
  // Keeps only whether each record was refused; the error's text is not compared between the two
  // paths.
  for (const auto& keyvals : records) run.refused.push_back(static_cast<bool>(w.Log(keyvals)));
  run.streams = ExtractLogs(w, stream_labels, overflow, logger);
  return run;
}

// One scenario for the comparison of both paths. The defaults give a usable run, so a scenario
// sets only what it is about.
struct LogRun {
  std::string name;
  std::vector<std::vector<std::string>> records;
  // The values cover quotes, spaces at both ends and an empty text, since labels pass through the
  // same logfmt quoting as the record's pairs.
  LabelList log_labels = {{"probe", "p1"},        {"wm_region", "eu"},    {"instance", "http://h:8080/x y"},
                          {"job", "job \"q\""},   {"check_name", "http"}, {"source", "watchmere-agent"},
                          {"team", "  padded  "}, {"empty", ""}};
  // Read in a cycle, one value for each call of the clock.
  std::vector<base::TimePoint> clock = {base::TimePoint(nanoseconds(1704164645123456789))};
  // Five of the eight labels stay beside probe_success. The other three go to the overflow with
  // execution_id, so entries carry four metadata pairs.
  int64_t max_log_labels = 6;
  // What the fixture is meant to show, checked on the oracle.
  int want_entries = -1;
  // A text the reference's log must contain. Left unset, it matches whatever was logged.
  std::string want_log;
};

std::vector<std::string> SlogRecord(std::string level, std::string msg, std::string time,
                                    std::vector<std::string> attrs) {
  std::vector<std::string> r = {"level", std::move(level), "msg", std::move(msg), "time", std::move(time)};
  r.insert(r.end(), attrs.begin(), attrs.end());
  return r;
}

// One record's full line is exactly n bytes long in the text form: a level,
// a quoted value with escapes, "time" and "ts" pairs left out of the entry.
std::vector<std::string> RecordOfLineLength(size_t n, const LogRun& run) {
  // Ends in a key without a value; the padding for "body" is added last, once the length of
  // everything before it is known. The own "time" and "ts" count towards the line's length
  // although the entry leaves them out.
  std::vector<std::string> r = {"level", "debug",   "msg", "long \"body\"\tend", "time", "2024-01-02T03:04:05.5Z",
                                "ts",    "ignored", "body"};
  std::string line;
  size_t i = 2;
  EXPECT_FALSE(base::AppendLogfmtPair(&line, "level", "debug"));
  // Uses the first clock value, so the length is right only for a run whose clock gives one value,
  // as the default does.
  EXPECT_FALSE(base::AppendLogfmtPair(&line, "ts", base::FormatRFC3339Nano(run.clock[0])));
  EXPECT_FALSE(base::AppendLogfmtPair(&line, "target", "http://h/"));
  for (const auto& l : run.log_labels) EXPECT_FALSE(base::AppendLogfmtPair(&line, l.name, l.value));
  for (; i + 1 < r.size(); i += 2) EXPECT_FALSE(base::AppendLogfmtPair(&line, r[i], r[i + 1]));
  // Written by hand because the value is not known yet. A run of the letter b needs no quotes, so
  // each one adds exactly one byte.
  line += " body=";
  // n has to be larger than the fixed part, because the unsigned difference below would otherwise
  // wrap to a huge count.
  EXPECT_LT(line.size(), n);
  r.push_back(std::string(n - line.size(), 'b'));
  return r;
}

// Comparing serialised bytes covers times, lines, metadata and labels at once. An error is
// returned as text, so a side that fails to serialise differs from one that succeeds.
std::string Wire(const std::vector<varn::Stream>& streams) {
  std::string out;
  if (auto err = varn::AppendPushRequest(streams, &out)) return "error: " + err.Text();
  return out;
}

TEST(Logs, RunStreamIsWhatItsTextFormReadsBackAs) {
  // Mixes escapes, control bytes, bytes that are not valid UTF-8 and a properly encoded
  // replacement character. A C++ hex escape takes in all hex digits that follow, so the spaces
  // after escapes such as \x7f must stay: without one, the "b" of "bad" would join the number.
  const std::string quoting = "a \"q\" \\ tab\t nl\n cr\r ctl\x01 del\x7f bad\xff\xfe ok\xc3\xa9 repl\xef\xbf\xbd =eq";
  std::vector<LogRun> runs;
  {
    LogRun r;
    r.name = "success";
    r.records = {
        {"level", "info", "msg", "Beginning check", "type", "http", "timeout_seconds", "5"},
        SlogRecord("DEBUG", "Making HTTP request", "2024-01-02T03:04:05.2Z",
                   {"url", "http://h:8080/x?a=b&c=d", "host", "", "null", "null", "quoting", quoting}),
        SlogRecord("INFO", "Received HTTP response", "2024-01-02T03:04:05.123000Z",
                   {"status_code", "200", "long", std::string(3000, 'x') + " y", "utf8", "h\xc3\xa9llo"}),
        {"level", "info", "msg", "Check succeeded", "duration_seconds", "0.012", "walltime_seconds", "0.013"},
    };
    runs.push_back(r);
  }
  {
    LogRun r;
    r.name = "failure";
    r.records = {
        {"level", "info", "msg", "Beginning check"},
        SlogRecord("ERROR", "Error for HTTP request", "2024-01-02T03:04:05+02:00", {"err", "dial tcp: refused"}),
        SlogRecord("WARN", "bad time", "notatime", {"k", "v"}),
        SlogRecord("WARN", "bad time, quoted", "not a time \xff", {}),
        {"msg", "no level", "ts", "2030-01-01T00:00:00Z", "time", "2024-01-02T03:04:06Z", "time",
         "2024-01-02T03:04:07.000000001Z"},
        {"msg", "own ts is ignored", "ts", "never parsed"},
        {"msg", "a later bad time drops it", "time", "2024-01-02T03:04:06Z", "time", "2024-13-01T00:00:00Z"},
        {"msg", "level later", "level", "warn"},
        {"msg", "odd count", "dangling"},
        {"level"},
        {},
        {"msg", "refused", "bad key", "v"},
        {"msg", "refused", "", "v"},
        {"msg", "refused", "k\xff", "v"},
        {"msg", "key with utf8", "cl\xc3\xa9", "v", "x=y", "refused"},
        {"level", "error", "msg", "Check failed", "duration_seconds", "1.5"},
    };
    // Of the 16 records, three are dropped for a bad time and four are refused for a bad key,
    // which leaves nine.
    r.want_entries = 9;
    r.want_log = "invalid timestamp scanning logs";
    // Times before 1970 need care, since a protobuf timestamp keeps its nanos positive: -1 ns is
    // second -1 with 999999999 nanos.
    r.clock = {base::TimePoint(nanoseconds(0)), base::TimePoint(seconds(-1)),
               base::TimePoint(nanoseconds(1704164645000000000)), base::TimePoint(nanoseconds(-1))};
    runs.push_back(r);
  }
  {
    LogRun r;
    r.name = "many records, every label on the stream";
    // Together these lines are far longer than 64 KiB, so the run shows that the limit applies to
    // a single line and not to the whole text.
    for (int i = 0; i < 2000; ++i) {
      r.records.push_back(
          SlogRecord("DEBUG", "record " + std::to_string(i), "2024-01-02T03:04:05.5Z", {"i", std::to_string(i)}));
    }
    // High enough for all eight labels and probe_success, which leaves only execution_id as
    // metadata.
    r.max_log_labels = 40;
    runs.push_back(r);
  }
  {
    LogRun r;
    r.name = "a label logfmt cannot carry refuses every record";
    r.log_labels.push_back({"bad name", "v"});
    r.records = {{"level", "info", "msg", "one"}, {"msg", "two"}};
    runs.push_back(r);
  }
  {
    LogRun r;
    r.name = "no records";
    runs.push_back(r);
  }
  {
    LogRun r;
    r.name = "clock extremes";
    // Four records without a time of their own, one for each clock value below.
    r.records = {{"msg", "a"}, {"msg", "b"}, {"msg", "c"}, {"msg", "d"}};
    // The last two: the earliest whole second a time point holds (1677), and
    // a time with every nanosecond digit set.
    r.clock = {base::TimePoint::min(), base::TimePoint::max(), base::TimePoint(nanoseconds(253402300799999999LL)),
               base::TimePoint(seconds(-9223372036LL))};
    runs.push_back(r);
  }
  {
    // The text form reads lines shorter than 64 KiB: a longer record ends
    // the stream there, and a first one leaves it without labels.
    LogRun first;
    first.name = "overlong first record";
    first.records = {{"msg", std::string(70 * 1024, 'a')}, {"msg", "after"}};
    first.want_entries = 0;
    first.want_log = "bufio.Scanner: token too long";
    runs.push_back(first);
    // The length leaves out the newline. A line of 65535 bytes is the longest that is kept, and
    // 65536 already ends the stream.
    for (size_t n = 65536 - 3; n <= 65536 + 1; ++n) {
      LogRun r;
      r.name = "record of " + std::to_string(n) + " bytes";
      r.records = {{"msg", "before"}, RecordOfLineLength(n, r), {"msg", "after"}};
      // Below the limit all three records become entries. At or above it only "before" does,
      // because the stream ends there and "after" is never read.
      r.want_entries = n < 65536 ? 3 : 1;
      r.want_log = n < 65536 ? "" : "decoding logs";
      runs.push_back(r);
    }
  }

  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    size_t ticks = 0;
    // The counter is shared by both paths and has to be reset before each one, or the second would
    // start part way through the cycle and stamp other times.
    auto now = [&] { return run.clock[ticks++ % run.clock.size()]; };
    auto cut = CutToLimit(run.log_labels, run.max_log_labels, "1", "exec-1");
    auto text_sink = std::make_shared<base::CaptureSink>();
    auto writer_sink = std::make_shared<base::CaptureSink>();
    // Without timestamps the two logs can be compared as plain text.
    const base::Logger::Options opts{.timestamp = false};
    ticks = 0;
    auto want = TextPath(now, "http://h/", run.log_labels, run.records, cut.stream, cut.overflow,
                         base::Logger(text_sink, "t", opts));
    ticks = 0;
    auto got = WriterPath(now, "http://h/", run.log_labels, run.records, cut.stream, cut.overflow,
                          base::Logger(writer_sink, "t", opts));
    // Tests the fixture rather than the writer: if the reference itself lacked the expected
    // entries, agreement between both paths would prove little.
    if (run.want_entries >= 0) {
      EXPECT_EQ(want.streams[0].entries_size(), run.want_entries);
    }
    EXPECT_NE(text_sink->Text().find(run.want_log), std::string::npos);
    EXPECT_EQ(got.refused, want.refused);
    ASSERT_EQ(got.streams.size(), want.streams.size());
    EXPECT_EQ(got.streams[0].labels(), want.streams[0].labels());
    EXPECT_EQ(got.streams[0].entries_size(), want.streams[0].entries_size());
    EXPECT_EQ(Wire(got.streams), Wire(want.streams));
    // The warnings must match in wording, order and quoting, so a change to a message in the
    // writer needs the same change in TextPath.
    EXPECT_EQ(writer_sink->Text(), text_sink->Text());
  }
}

// Records of the structured logger: written typed, they must give the
// entries their texts give through Log.
TEST(Logs, TypedRecordsGiveWhatTheirTextsGive) {
  using probelog::Attr;
  using probelog::Time;
  const base::TimePoint t0 = At(1704164645123456789);
  struct Case {
    std::string name;
    int level;
    std::string message;
    base::TimePoint time;
    std::vector<Attr> attrs;
  };
  // All cases go through the same two writers in this order. Lines near the limit must stay at the
  // end, since the first overlong one stops everything after it from being stored.
  std::vector<Case> cases = {
      {"typed values",
       0,
       "Response timings for roundtrip",
       t0,
       {{"roundtrip", 0},
        {"start", Time::At(t0)},
        {"unset", Time{}},
        {"dnsDone", 1.5e-6},
        {"big", 1e21},
        {"neg", -7L},
        {"u", 18446744073709551615ULL},
        {"ok", true},
        {"took", std::chrono::nanoseconds(1500)},
        {"err", base::New("dial tcp 127.0.0.1:1: connect: connection refused")}}},
      {"levels in between", 2, "x", t0, {}},
      {"below debug", -8, "x", t0, {}},
      {"quoting", 8, "say \"hi\"\n", t0, {{"v", "a b\x01\xff null"}, {"n", "null"}, {"e", ""}}},
      {"own time wins", 4, "m", t0, {{"time", "2024-01-02T03:04:06.5+01:00"}, {"ts", "ignored"}}},
      {"typed time is not a timestamp", 4, "m", t0, {{"time", Time::At(t0)}}},
      {"bad own time", 4, "m", t0, {{"time", "yesterday \xff"}}},
      {"time before the clock's", 0, "m", At(-1), {}},
      {"refused", 0, "m", t0, {{"bad key", 1}}},
      {"refused, empty key", 0, "m", t0, {{"", 1}}},
      {"long", 0, "m", t0, {{"body", std::string(60000, 'b')}}},
  };
  // Lines either side of 64 KiB, with the record's "time", an own "time"
  // and "ts" left out of the entry.
  for (size_t n = 65536 - 220; n < 65536 - 120; ++n) {
    // The range leaves 121 to 220 bytes for the rest of the line. Growing the body one byte at a
    // time moves the full line across the limit without its exact overhead being worked out here.
    cases.push_back({"long " + std::to_string(n),
                     0,
                     "m",
                     t0,
                     {{"time", "2024-01-02T03:04:06Z"}, {"ts", "x y"}, {"body", std::string(n, 'b')}}});
  }
  // Written after the stream has ended, so both writers must treat such a record alike.
  cases.push_back({"after", 0, "after", t0, {}});

  const LabelList labels = {{"probe", "p"}, {"instance", "http://h/ x"}};
  auto text_sink = std::make_shared<base::CaptureSink>();
  auto typed_sink = std::make_shared<base::CaptureSink>();
  const base::Logger::Options opts{.timestamp = false};
  LogWriter text([] { return At(1704164645000000000); }, "t", labels);
  LogWriter typed([] { return At(1704164645000000000); }, "t", labels);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const probelog::Record r{.time = c.time, .level = c.level, .message = c.message, .attrs = c.attrs};
    // The qualified name bypasses LogWriter's override and runs the base class version, which
    // passes the record on as texts. Comparing error texts also checks that both routes refuse a
    // record for the same reason.
    EXPECT_EQ(typed.LogRecord(r).Text(), text.probelog::Logger::LogRecord(r).Text());
  }
  auto want = ExtractLogs(text, {{"probe_success", "1"}}, {}, base::Logger(text_sink, "t", opts));
  auto got = ExtractLogs(typed, {{"probe_success", "1"}}, {}, base::Logger(typed_sink, "t", opts));
  EXPECT_EQ(got[0].entries_size(), want[0].entries_size());
  // Of the eleven cases before the long lines, two are refused and one has a bad time, so at most
  // eight give entries. More than ten means that at least three lines just under the limit were
  // kept.
  EXPECT_GT(want[0].entries_size(), 10);
  EXPECT_EQ(Wire(got), Wire(want));
  EXPECT_EQ(typed_sink->Text(), text_sink->Text());
  // Shows that the growing lines really crossed the limit, so both sides of it were compared.
  EXPECT_NE(text_sink->Text().find("token too long"), std::string::npos);
}

}  // namespace
}  // namespace scraper
