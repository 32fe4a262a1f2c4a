/*
 * Drives Processor::Run from end to end with a runner that gives a canned response, then checks
 * the returned result, the probe log records and the text form of the registry. The Process helper
 * sets up a new registry and log for each call, so cases share no state. Expected records are
 * compared with their order, because the diagnostic has to come last.
 */
#include "vexarunner/processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "metrics/registry.h"
#include "metrics/text.h"

namespace vexarunner {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using KeyVals = std::vector<std::string>;

// Accepts every record and keeps them in order of arrival, so tests can tell what was forwarded
// and what came last.
class CaptureProbeLog : public probelog::Logger {
 public:
  base::Error Log(const std::vector<std::string>& keyvals) override {
    records.push_back(keyvals);
    return base::Error();
  }
  std::vector<KeyVals> records;
};

// Answers every run with one fixed response or error.
class FixedRunner : public Runner {
 public:
  explicit FixedRunner(base::Result<RunResponse> answer) : answer_(std::move(answer)) {}
  base::Result<RunResponse> Run(const base::ContextPtr&, const Script&, const SecretStore&,
                                const std::string&) override {
    return answer_;
  }
  std::shared_ptr<VersionsChan> Versions(const base::ContextPtr&) override { return nullptr; }
  // Processor::Run calls Run on the runner returned here, not on the original, so the copy has to
  // carry the same answer.
  std::shared_ptr<Runner> WithLogger(base::Logger) const override { return std::make_shared<FixedRunner>(answer_); }

 private:
  base::Result<RunResponse> answer_;
};

struct Outcome {
  ProcessResult result;
  std::vector<KeyVals> records;
  std::string exposition;  // the run registry in text form
  base::Error gather_err;
};

// Gathers only after Run has returned, which also shows that the registered collector outlives the
// run's local objects. The gathering error is stored rather than asserted, so each test decides
// whether to look at it.
Outcome Process(base::Result<RunResponse> answer) {
  Processor p(Script{"export default function() {}", {5000}, {"scripted", {}}, "*"},
              std::make_shared<FixedRunner>(std::move(answer)));
  metrics::Registry registry;
  CaptureProbeLog probe_log;
  Outcome o;
  o.result = p.Run(base::Background(), registry, probe_log, base::Logger(), SecretStore{}, "exec-1");
  o.records = probe_log.records;
  std::vector<metrics::model::MetricFamily> families;
  o.gather_err = registry.Gather(&families);
  EXPECT_FALSE(metrics::WriteText(families, &o.exposition));
  return o;
}

// All four parameters are strings, so a swapped pair would still compile: the metrics come before
// the logs.
RunResponse Response(std::string error, std::string code, std::string metrics, std::string logs) {
  return RunResponse{std::move(error), std::move(code), std::move(metrics), std::move(logs)};
}

const KeyVals kDiagnosticTimeout = {"level", "error",     "msg",       "script did not execute successfully",
                                    "error", "timed out", "errorCode", "timeout"};

TEST(Processor, ResponseWithOnlyOneOfErrorAndCodeIsBuggy) {
  // Covers both halves of the rule. Each response carries a log line that would normally be
  // forwarded, so the empty records below prove that the check comes before the logs are read.
  for (auto r : {Response("boom", "", "", "level=info msg=x\n"), Response("", "failed", "", "level=info msg=x\n")}) {
    auto o = Process(r);
    EXPECT_FALSE(o.result.success);
    EXPECT_TRUE(base::Is(o.result.err, ErrBuggyRunner()));
    EXPECT_EQ(o.result.err.Text(), "runner returned buggy response: only one of error (\"" + r.error +
                                       "\") and errorCode (\"" + r.error_code + "\") is non-empty");
    EXPECT_TRUE(o.records.empty());
  }
}

TEST(Processor, TimeoutForwardsLogsRegistersMetricsAndEndsWithTheDiagnostic) {
  auto o = Process(Response("timed out", "timeout",
                            "# HELP checks_total Checks.\n# TYPE checks_total counter\n"
                            "checks_total{result=\"ok\"} 3\nprobe_script_duration_seconds 1.5\n",
                            "level=info msg=\"first\"\nlevel=warn msg=second source=console\n"));
  EXPECT_FALSE(o.result.success);
  EXPECT_FALSE(o.result.err) << o.result.err.Text();
  // 1.5 s times 1e9 gives 1,500,000,000 ns, which is 1500 ms.
  EXPECT_EQ(o.result.duration, std::chrono::milliseconds(1500));
  ASSERT_EQ(o.records.size(), 3u);
  EXPECT_EQ(o.records[0], (KeyVals{"level", "info", "msg", "first"}));
  EXPECT_EQ(o.records[1], (KeyVals{"level", "warn", "msg", "second", "source", "console"}));
  EXPECT_EQ(o.records.back(), kDiagnosticTimeout);
  // A counter comes back as a gauge of the same name, labels and value.
  EXPECT_THAT(o.exposition, HasSubstr("# HELP checks_total Checks.\n# TYPE checks_total gauge\n"
                                      "checks_total{result=\"ok\"} 3\n"));
  EXPECT_THAT(o.exposition, HasSubstr("probe_script_duration_seconds 1.5\n"));
}

TEST(Processor, OutcomeFollowsTheErrorCode) {
  struct Case {
    std::string code;
    bool success;
    std::string err;
  } cases[] = {
      {"", true, ""},
      {"timeout", false, ""},
      {"failed", false, ""},
      {"aborted", false, ""},
      {"killed", false, ""},
      {"user", false, ""},
      {"unknown", false, "runner reported an error: unknown: it broke"},
  };
  for (const auto& c : cases) {
    // The error text is empty exactly when the code is; otherwise Run would stop at its
    // buggy-response check and never get to the code.
    auto o = Process(Response(c.code.empty() ? "" : "it broke", c.code, "probe_script_duration_seconds 2\n", ""));
    EXPECT_EQ(o.result.success, c.success) << c.code;
    EXPECT_EQ(o.result.err.Text(), c.err) << c.code;
    if (!c.err.empty()) {
      EXPECT_TRUE(base::Is(o.result.err, ErrFromRunner()));
    }
    EXPECT_EQ(o.result.duration, std::chrono::seconds(2)) << c.code;
    // The logs are empty and the duration is valid, so the diagnostic is the only record possible,
    // and it is written just for a non-empty code.
    EXPECT_EQ(o.records.empty(), c.code.empty()) << c.code;
  }
  auto o = Process(Response("", "", "", ""));
  EXPECT_TRUE(o.result.success);
  EXPECT_EQ(o.result.duration.count(), 0);
}

// Without a response there is no error code, so no diagnostic is written either, and the runner's
// error stays matchable with base::Is.
TEST(Processor, RunnerErrorIsReturnedUnchanged) {
  base::Error cause = base::New("cannot resolve vexa version: no compatible vexa version found");
  auto o = Process(cause);
  EXPECT_FALSE(o.result.success);
  EXPECT_TRUE(base::Is(o.result.err, cause));
  EXPECT_TRUE(o.records.empty());
}

TEST(Processor, DebugRecordsWithoutSourceAreDropped) {
  // Four of seven records pass. a has no source, b has an empty one, and in d the last level is
  // debug, so these go. c has a source, e ends with level=info, and the blank line and f have no
  // debug level.
  auto o = Process(Response("", "", "",
                            "level=debug msg=a\n"
                            "level=debug msg=b source=\n"
                            "level=debug msg=c source=browser\n"
                            "level=info msg=d level=debug\n"
                            "level=debug msg=e level=info\n"
                            "\n"
                            "level=error msg=f\n"));
  ASSERT_EQ(o.records.size(), 4u);
  EXPECT_EQ(o.records[0], (KeyVals{"level", "debug", "msg", "c", "source", "browser"}));
  EXPECT_EQ(o.records[1], (KeyVals{"level", "debug", "msg", "e", "level", "info"}));
  EXPECT_EQ(o.records[2], KeyVals{});  // a blank line is a record without pairs
  EXPECT_EQ(o.records[3], (KeyVals{"level", "error", "msg", "f"}));
}

TEST(Processor, MalformedLogEndsTheRunAndStillLeavesTheDiagnosticLast) {
  // 70 * 1024 is 71,680 characters, too long for the decoder. The record before it has already
  // been forwarded by then, and the one after it is never read.
  std::string long_line = "level=info msg=" + std::string(70 * 1024, 'x') + "\n";
  auto o = Process(Response("timed out", "timeout", "", "level=info msg=ok\n" + long_line + "level=info msg=never\n"));
  EXPECT_FALSE(o.result.success);
  EXPECT_EQ(o.result.err.Text(), "bufio.Scanner: token too long");
  ASSERT_EQ(o.records.size(), 2u);
  EXPECT_EQ(o.records[0], (KeyVals{"level", "info", "msg", "ok"}));
  EXPECT_EQ(o.records[1], kDiagnosticTimeout);

  // This time the logs are fine and the metrics text fails to parse, so no sample reaches the
  // duration processor and the duration stays 0.
  o = Process(Response("timed out", "timeout", "not metrics at all\n", ""));
  EXPECT_THAT(o.result.err.Text(), HasSubstr("decoding prometheus metrics: text format parsing error"));
  EXPECT_EQ(o.result.duration.count(), 0);
  EXPECT_EQ(o.records.back(), kDiagnosticTimeout);
}

TEST(Processor, HistogramsAndSummariesBecomeGauges) {
  auto o = Process(Response("", "",
                            "# HELP lat Latency.\n# TYPE lat histogram\n"
                            "lat_bucket{le=\"0.5\"} 1\nlat_bucket{le=\"1\"} 3\nlat_sum 2.5\nlat_count 3\n"
                            "# TYPE q summary\nq{quantile=\"0.5\"} 7\nq_sum 20\nq_count 3\n",
                            ""));
  EXPECT_FALSE(o.gather_err) << o.gather_err.Text();
  // The input has no +Inf bucket, so its value 3 comes from lat_count. It is emitted after the
  // other buckets but appears first here, as '+' sorts before the digits.
  EXPECT_THAT(o.exposition, HasSubstr("# TYPE lat_bucket gauge\nlat_bucket{le=\"+Inf\"} 3\n"
                                      "lat_bucket{le=\"0.5\"} 1\nlat_bucket{le=\"1\"} 3\n"));
  EXPECT_THAT(o.exposition, HasSubstr("lat_count 3\n"));
  EXPECT_THAT(o.exposition, HasSubstr("lat_sum 2.5\n"));
  EXPECT_THAT(o.exposition, HasSubstr("q{quantile=\"0.5\"} 7\n"));
  EXPECT_THAT(o.exposition, HasSubstr("q_count 3\n"));
}

// Runner output is outside input: a duration that is no finite number of
// seconds within a duration's range is refused rather than converted.
TEST(Processor, InvalidDurationIsRefusedWithARecord) {
  // 9.3e9 s is 9.3e18 ns, just over the limit of 9.2e18, and 1e300 becomes infinite when
  // multiplied by 1e9. The run still succeeds, with a duration of 0 and one record for the
  // refusal.
  for (std::string v : {"NaN", "+Inf", "-Inf", "1e300", "9.3e9"}) {
    auto o = Process(Response("", "", "probe_script_duration_seconds " + v + "\n", ""));
    EXPECT_TRUE(o.result.success) << v;
    EXPECT_EQ(o.result.duration.count(), 0) << v;
    ASSERT_EQ(o.records.size(), 1u) << v;
    EXPECT_THAT(o.records[0],
                ElementsAre("level", "warn", "msg", "ignoring invalid script duration", "value", ::testing::_));
  }
  // A later sample replaces an earlier one.
  auto o = Process(Response(
      "", "", "probe_script_duration_seconds{step=\"1\"} 1\nprobe_script_duration_seconds{step=\"2\"} 4\n", ""));
  EXPECT_EQ(o.result.duration, std::chrono::seconds(4));
}

// Series that would make the store refuse the payload are dropped, each with
// a record; the rest of the run's series stay.
TEST(Processor, SeriesTheStoreWouldRefuseAreDropped) {
  // twice and twice_sum have different help texts but are different names, so both stay; the help
  // rule compares full names only. The second up{a="1"} is dropped and the first keeps its value
  // 1.
  auto o = Process(Response("", "",
                            "up{a=\"1\"} 1\nup{a=\"1\"} 2\nup{a=\"2\"} 3\n"
                            "probe_success 1\nprobe_duration_seconds 3\nwm_check_info{x=\"y\"} 1\n"
                            "# HELP twice First.\n# TYPE twice gauge\ntwice 1\n"
                            "# HELP twice_sum Other.\n# TYPE twice_sum gauge\ntwice_sum 2\n"
                            "# HELP s_sum Plain.\n# TYPE s_sum gauge\ns_sum 9\n"
                            "# HELP s Summary.\n# TYPE s summary\ns_sum 2\ns_count 1\n",
                            ""));
  EXPECT_TRUE(o.result.success) << o.result.err.Text();
  EXPECT_FALSE(o.gather_err) << o.gather_err.Text();
  std::vector<std::string> dropped;
  for (const auto& r : o.records) {
    // Four pairs make eight entries: level, msg, series and reason. Index 5 holds the series text
    // and index 7 the reason.
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[3], "dropping series from runner output");
    dropped.push_back(r[5] + " " + r[7]);
  }
  // s_sum is refused twice for different reasons. The help check comes first, so the duplicate
  // must have arrived with the help text "Plain.", as a second sample of the gauge s_sum. The
  // other refusal is the sum expanded from the summary s, which brings the help text "Summary."
  // with it.
  EXPECT_THAT(dropped,
              ElementsAre("up{a=\"1\"} duplicate series", "probe_success{} collides with a series of the agent",
                          "probe_duration_seconds{} collides with a series of the agent",
                          "wm_check_info{x=\"y\"} collides with a series of the agent", "s_sum{} duplicate series",
                          "s_sum{} same name with other help text"));
  EXPECT_THAT(o.exposition, HasSubstr("up{a=\"1\"} 1\nup{a=\"2\"} 3\n"));
  EXPECT_THAT(o.exposition, HasSubstr("twice_sum 2\n"));
  EXPECT_THAT(o.exposition, HasSubstr("# HELP s_sum Plain.\n# TYPE s_sum gauge\ns_sum 9\n"));
  EXPECT_THAT(o.exposition, ::testing::Not(HasSubstr("probe_success")));
}

}  // namespace
}  // namespace vexarunner
