/*
 * Tests the local runner end to end against a fake vexa binary, and its helper functions alone.
 * The LocalTest fixture installs the fake into a repository directory, builds scripts whose
 * comment lines tell the fake what to do, and reads back the record of arguments, environment,
 * directory and secrets file that the fake wrote. Run deletes its own files, so that record is how
 * the tests learn what the child saw. The agent's log goes into a capture sink. The remaining
 * tests cover runner selection by New and the forms of CheckInfo.
 */
#include "vexarunner/local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "fake_vexa.h"
#include "fixture_common.h"
#include "model/check.h"

namespace vexarunner {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Running or sleeping; a zombie waiting for its reaper counts as gone.
bool Alive(int pid) {
  // The state letter follows the process name in parentheses, and the name may itself contain ')',
  // so the last one is looked for. In "123 (sh) Z 1" it is at index 7 and the state at 7 + 2 = 9.
  // A process already reaped has no such file, so getline fails.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Hands out a fixed session address and counts the releases. The release function holds a bare
// pointer to the pool, so the pool must outlive every session.
class FakePool : public BrowserPool {
 public:
  base::Result<BrowserSession> Acquire(const base::ContextPtr&, const CheckInfo& info) override {
    acquired_for = info.type;
    return BrowserSession{"ws://127.0.0.1:9222/devtools/browser/abc", [this](const base::ContextPtr&) { ++released; }};
  }
  std::string acquired_for;
  int released = 0;
};

class LocalTest : public ::testing::Test {
 protected:
  LocalTest()
      : repo_dir_("wm-vexa-repo."),
        record_dir_("wm-vexa-record."),
        sink_(std::make_shared<base::CaptureSink>()),
        logger_(sink_, "test") {}

  // Installs the fake under a name made from the version, then opens the repository; tests that
  // need another version install it before this call. EXPECT is used because ASSERT cannot stand
  // in a function that returns a value.
  std::shared_ptr<Local> Make(const std::string& version = "2.1.3", std::shared_ptr<BrowserPool> pool = nullptr) {
    testfixtures::InstallFakeVexa(repo_dir_.Path(), "vexa-" + version, version);
    auto repo = version::Repository::New(repo_dir_.Path(), "");
    EXPECT_TRUE(repo.Ok()) << repo.Error().Text();
    return std::make_shared<Local>(LocalOpts{*repo, logger_, "10.0.0.0/8,192.168.0.0/16", std::move(pool)});
  }

  // A script obeying the fake's directives; the run is recorded.
  Script MakeScript(const std::vector<std::string>& directives, int64_t timeout_ms = 10000) {
    Script s;
    // The record line comes first in every script, so a run that reaches the fake leaves
    // record.json behind.
    s.script = "// fake: record " + record_dir_.Path() + "\n";
    for (const auto& d : directives) s.script += "// fake: " + d + "\n";
    s.script += "export default function () {}\n";
    s.settings.timeout = timeout_ms;
    s.check_info = CheckInfo{"scripted", {{"id", int64_t{42}}}};
    s.vexa_channel_manifest = "*";
    return s;
  }

  // Parsing is told not to throw, so bad text gives a discarded value that a test can check. The
  // next run replaces the record, so read it before running again.
  nlohmann::json Record() {
    return nlohmann::json::parse(testfixtures::ReadFile(record_dir_.Path() + "/record.json"), nullptr, false);
  }

  testfixtures::TempDir repo_dir_;
  testfixtures::TempDir record_dir_;
  std::shared_ptr<base::CaptureSink> sink_;
  base::Logger logger_;
};

TEST_F(LocalTest, RunsTheBinaryWithTheFixedArgumentsFilesSecretsAndEnvironment) {
  ::setenv("WM_AGENT_API_TOKEN", "probe-token-1", 1);
  ::setenv("API_TOKEN", "probe-token-2", 1);
  ::setenv("VEXA_BROWSER_LOG", "debug", 1);
  auto runner = Make("2.1.3");
  auto resp = runner->Run(base::Background(), MakeScript({"metrics probe_script_duration_seconds 0.25"}),
                          SecretStore{"https://secrets.example", "s3cr3t"}, "exec-1");
  ::unsetenv("WM_AGENT_API_TOKEN");
  ::unsetenv("API_TOKEN");
  ::unsetenv("VEXA_BROWSER_LOG");
  // The variables are unset before this first ASSERT, because a failing one leaves the test at
  // once and they would stay set for later tests.
  ASSERT_TRUE(resp.Ok()) << resp.Error().Text();
  EXPECT_EQ(resp->error_code, "");
  EXPECT_EQ(resp->metrics, "probe_script_duration_seconds 0.25\n");

  auto rec = Record();
  ASSERT_FALSE(rec.is_discarded());
  std::vector<std::string> argv = rec["argv"];
  std::string cwd = rec["cwd"];
  // 31 fixed arguments, 1 for version 2, 2 for the secrets, 4 for a scripted check and the script
  // itself make 39. The count is asserted first because the next line indexes into argv.
  ASSERT_EQ(argv.size(), 39u);
  // Cuts off "wm=" (3 characters) and "file=" (5). The names are random, so the wanted list is
  // built from the observed ones, and the checks on their directory and suffix tie them down.
  std::string metrics_file = argv[2].substr(3), log_file = argv[6].substr(5), script_file = argv.back();
  std::string secrets_file = rec["secrets"]["path"];
  EXPECT_THAT(metrics_file, StartsWith(cwd + "/"));
  EXPECT_THAT(log_file, StartsWith(cwd + "/"));
  EXPECT_THAT(script_file, StartsWith(cwd + "/"));
  EXPECT_THAT(cwd, HasSubstr("/vexa-runner"));
  // The secrets file lies outside the run's directory, so removing that directory would not remove
  // it; its own clean-up is checked further down.
  EXPECT_THAT(secrets_file, Not(StartsWith(cwd)));
  EXPECT_THAT(secrets_file, HasSubstr("/vexa-secrets-"));
  std::vector<std::string> want = {"run",
                                   "--out",
                                   "wm=" + metrics_file,
                                   "--log-format",
                                   "logfmt",
                                   "--log-output",
                                   "file=" + log_file,
                                   "--max-redirects",
                                   "10",
                                   "--batch",
                                   "10",
                                   "--batch-per-host",
                                   "4",
                                   "--no-connection-reuse",
                                   "--blacklist-ip",
                                   "10.0.0.0/8,192.168.0.0/16",
                                   "--block-hostnames",
                                   "*.cluster.local",
                                   "--summary-time-unit",
                                   "s",
                                   "--dns",
                                   "ttl=30s,select=random,policy=preferIPv4",
                                   "--address",
                                   "",
                                   "--no-thresholds",
                                   "--no-usage-report",
                                   "--no-color",
                                   "--summary-mode",
                                   "disabled",
                                   "--verbose",
                                   "--throw",
                                   "--log-ns-timestamps",
                                   "--secret-source",
                                   "brennixsecrets=config=" + secrets_file,
                                   "--vus",
                                   "1",
                                   "--iterations",
                                   "1",
                                   script_file};
  EXPECT_EQ(argv, want);
  EXPECT_THAT(metrics_file, ::testing::EndsWith(".json"));
  EXPECT_THAT(log_file, ::testing::EndsWith(".log"));
  EXPECT_THAT(script_file, ::testing::EndsWith(".js"));

  // The secrets file: readable by the agent's user alone while the child runs.
  EXPECT_EQ(rec["secrets"]["mode"], "600");
  EXPECT_EQ(rec["secrets"]["content"], R"({"url":"https://secrets.example","token":"s3cr3t"})");

  // The environment: the agent's, without its API token, with the defaults
  // the caller did not set.
  std::vector<std::string> env = rec["env"];
  for (const auto& e : env) {
    EXPECT_THAT(e, Not(HasSubstr("probe-token"))) << e;
  }
  EXPECT_THAT(env, Contains("VEXA_BROWSER_LOG=debug"));
  EXPECT_THAT(env, Not(Contains("VEXA_BROWSER_LOG=info")));
  EXPECT_THAT(env, Contains("VEXA_AUTO_EXTENSION_RESOLUTION=false"));
  EXPECT_THAT(env, Contains(StartsWith("PATH=")));

  // Everything of the run is gone afterwards.
  EXPECT_FALSE(Exists(secrets_file));
  EXPECT_FALSE(Exists(cwd));

  // The check's log begins with the line naming the resolved version.
  EXPECT_THAT(resp->logs,
              ::testing::MatchesRegex(
                  "time=\"[0-9T:.Z-]+\" level=info vexaChannelManifest=\"\\*\" vexaversion=\"2.1.3\" "
                  "vexaPath=\"" +
                  repo_dir_.Path() + "/vexa-2.1.3\" msg=\"Check will be run with resolved vexa version\"\n"));
  // The token never reaches the agent's log.
  EXPECT_THAT(sink_->Text(), Not(HasSubstr("s3cr3t")));
}

// A store with a URL but an empty token counts as not configured, so the run goes on without
// secrets after a warning. Major version 1 is below the 2 that --log-ns-timestamps needs.
TEST_F(LocalTest, VersionOneScriptedWithoutSecretsGetsNeitherOptionalArgument) {
  auto runner = Make("1.2.0");
  auto resp = runner->Run(base::Background(), MakeScript({}), SecretStore{"https://secrets.example", ""}, "exec-1");
  ASSERT_TRUE(resp.Ok()) << resp.Error().Text();
  std::vector<std::string> argv = Record()["argv"];
  EXPECT_THAT(argv, Not(Contains("--log-ns-timestamps")));
  EXPECT_THAT(argv, Not(Contains("--secret-source")));
  EXPECT_TRUE(Record()["secrets"].is_null());
  EXPECT_THAT(sink_->Text(), HasSubstr("No secret store configuration available"));
}

// Each case yields a response rather than a failed run, since status 1 is below 127. In "uncaught"
// the log turns the code from aborted to failed, and the text lists the child's error before the
// log's. In "stacktrace with exit 0" the log alone supplies the error.
TEST_F(LocalTest, OutcomesAreClassifiedByExitStatusAndLogRecords) {
  auto runner = Make();
  struct Case {
    std::string name;
    std::vector<std::string> directives;
    std::string code;
    std::string error;
  } cases[] = {
      {"clean", {"log level=info msg=fine"}, "", ""},
      {"uncaught",
       {"log level=error msg=\"Uncaught (in promise) TypeError: x is undefined\"", "exit 1"},
       "failed",
       "exit status 1\nuncaught error occurred while running the script"},
      {"exit 1 alone", {"log level=error msg=\"something else\"", "exit 1"}, "aborted", "exit status 1"},
      {"stacktrace with exit 0",
       {"log level=error source=stacktrace msg=\"boom\""},
       "aborted",
       "fatal error occurred while running the script"},
  };
  for (const auto& c : cases) {
    auto resp = runner->Run(base::Background(), MakeScript(c.directives), SecretStore{}, "exec-1");
    ASSERT_TRUE(resp.Ok()) << c.name << ": " << resp.Error().Text();
    EXPECT_EQ(resp->error_code, c.code) << c.name;
    EXPECT_EQ(resp->error, c.error) << c.name;
  }
}

// Status 127 is the first that does not count as the script's doing, so Run returns an error and
// no response. The child's stdout, stderr and log file then survive only as lines in the agent's
// log, marked with their stream.
TEST_F(LocalTest, RunnerProgramFailureFailsTheRunAndDumpsItsOutputs) {
  auto runner = Make();
  auto resp = runner->Run(base::Background(),
                          MakeScript({"stdout out line", "stderr err line", "log level=info msg=logged", "exit 127"}),
                          SecretStore{}, "exec-1");
  ASSERT_FALSE(resp.Ok());
  EXPECT_EQ(resp.Error().Text(), "executing vexa script: exit status 127");
  std::string log = sink_->Text();
  EXPECT_THAT(log, HasSubstr(R"("stream":"stdout","line":"out line")"));
  EXPECT_THAT(log, HasSubstr(R"("stream":"stderr","line":"err line")"));
  EXPECT_THAT(log, HasSubstr(R"("stream":"logs","line":"level=info msg=logged")"));
  EXPECT_THAT(log, HasSubstr("\"msg\":\"cannot run vexa\""));
}

// A runner that outlives the check timeout, with a grandchild holding its
// output streams, is killed as a group; what it wrote so far comes back.
TEST_F(LocalTest, TimeoutKillsTheWholeProcessGroup) {
  auto runner = Make();
  auto start = std::chrono::steady_clock::now();
  auto resp =
      runner->Run(base::Background(),
                  MakeScript({"log level=info msg=started", "metrics partial 1", "grandchild", "sleep 60"}, 1500),
                  SecretStore{}, "exec-1");
  // The child would sleep 60 s and is given 1.5 s, so a bound of 8 s tells a kill from waiting it
  // out, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  ASSERT_TRUE(resp.Ok()) << resp.Error().Text();
  // The kill leaves an exit error as well, but the deadline is tested first, so the code is
  // timeout while the text keeps both errors.
  EXPECT_EQ(resp->error_code, "timeout");
  EXPECT_EQ(resp->error, "signal: killed\ncontext deadline exceeded");
  EXPECT_THAT(resp->logs, HasSubstr("level=info msg=started\n"));
  EXPECT_EQ(resp->metrics, "partial 1\n");
  int grandchild = std::stoi(testfixtures::ReadFile(record_dir_.Path() + "/grandchild.pid"));
  // The grandchild's end may show a little after Run returns, so it is polled up to 100 times at
  // 20 ms, 2 s in all.
  for (int i = 0; i < 100 && Alive(grandchild); ++i) ::usleep(20000);
  EXPECT_FALSE(Alive(grandchild));
}

// 300000 bytes of log exceed their limit of 261120, while 102400 bytes of metrics match theirs
// exactly.
TEST_F(LocalTest, OutputsAreCutAtTheLastLineWithinTheLimits) {
  auto runner = Make();
  auto resp = runner->Run(base::Background(), MakeScript({"log-bytes 300000", "metrics-bytes 102400"}), SecretStore{},
                          "exec-1");
  ASSERT_TRUE(resp.Ok()) << resp.Error().Text();
  const std::string trailer = "level=error msg=\"Log output truncated at 261120 bytes\"\n";
  ASSERT_THAT(resp->logs, ::testing::EndsWith(trailer));
  std::string kept = resp->logs.substr(0, resp->logs.size() - trailer.size());
  // The header line that Run puts in front does not count towards the limit, so its length,
  // including its line end, is taken off before comparing.
  size_t header = kept.find('\n') + 1;
  EXPECT_LE(kept.size() - header, 261120u);
  // The cut drops only the last partial line, so fewer than 100 bytes may be missing.
  EXPECT_GT(kept.size() - header, 261120u - 100);
  EXPECT_EQ(kept.back(), '\n');
  EXPECT_EQ(resp->metrics.size(), 102400u);  // exactly the limit: not cut
  EXPECT_THAT(resp->logs, Not(HasSubstr("Metrics output truncated")));
  EXPECT_THAT(sink_->Text(), HasSubstr("Logs output larger than limit, truncating"));

  // One byte more than the limit forces a cut back to the previous line end. The notice lands in
  // the log, not among the metrics.
  resp = runner->Run(base::Background(), MakeScript({"metrics-bytes 102401"}), SecretStore{}, "exec-1");
  ASSERT_TRUE(resp.Ok());
  EXPECT_LT(resp->metrics.size(), 102400u);
  EXPECT_THAT(resp->logs, ::testing::EndsWith("level=error msg=\"Metrics output truncated at 102400 bytes\"\n"));
}

TEST_F(LocalTest, EmptyConstraintUsesTheNewestAfterAWarning) {
  // An older version beside 2.1.3 makes the choice of the newest visible.
  testfixtures::InstallFakeVexa(repo_dir_.Path(), "vexa-old", "1.0.0");
  auto runner = Make("2.1.3");
  auto script = MakeScript({});
  script.vexa_channel_manifest = "";
  auto resp = runner->Run(base::Background(), script, SecretStore{}, "exec-1");
  ASSERT_TRUE(resp.Ok()) << resp.Error().Text();
  EXPECT_THAT(resp->logs, HasSubstr("vexaChannelManifest=\"*\" vexaversion=\"2.1.3\""));
  EXPECT_THAT(sink_->Text(), HasSubstr("Script does not have a vexa channel assigned."));

  // Neither 1.0.0 nor 2.1.3 satisfies 3.x, so Run stops at resolving the version.
  script.vexa_channel_manifest = "3.x";
  resp = runner->Run(base::Background(), script, SecretStore{}, "exec-1");
  ASSERT_FALSE(resp.Ok());
  EXPECT_EQ(resp.Error().Text(), "cannot resolve vexa version: no compatible vexa version found");
}

TEST_F(LocalTest, ZeroTimeoutIsRefused) {
  auto runner = Make();
  auto resp = runner->Run(base::Background(), MakeScript({}, 0), SecretStore{}, "exec-1");
  ASSERT_FALSE(resp.Ok());
  EXPECT_TRUE(base::Is(resp.Error(), ErrNoTimeout()));
  // No record means that the fake was never started.
  EXPECT_FALSE(Exists(record_dir_.Path() + "/record.json"));
}

TEST_F(LocalTest, BrowserChecksBorrowASessionFromThePool) {
  auto pool = std::make_shared<FakePool>();
  auto runner = Make("2.1.3", pool);
  auto script = MakeScript({});
  script.check_info.type = "browser";
  auto resp = runner->Run(base::Background(), script, SecretStore{}, "exec-7");
  ASSERT_TRUE(resp.Ok()) << resp.Error().Text();
  // The release runs in a clean-up inside Run, so the count is final once Run has returned.
  EXPECT_EQ(pool->released, 1);
  std::vector<std::string> argv = Record()["argv"];
  std::vector<std::string> env = Record()["env"];
  // The reference takes the place of --vus and --iterations, which browser checks do not get.
  EXPECT_THAT(argv, Contains("VEXA_CLOUD_PUSH_REF_ID=wm:exec-7"));
  EXPECT_THAT(argv, Not(Contains("--vus")));
  EXPECT_THAT(env, Contains("VEXA_BROWSER_WS_URL=ws://127.0.0.1:9222/devtools/browser/abc"));

  // A scripted check gets no session even with a pool.
  resp = runner->Run(base::Background(), MakeScript({}), SecretStore{}, "exec-8");
  ASSERT_TRUE(resp.Ok());
  EXPECT_EQ(pool->released, 1);
  env = Record()["env"].get<std::vector<std::string>>();
  EXPECT_THAT(env, Not(Contains(StartsWith("VEXA_BROWSER_WS_URL="))));
}

TEST_F(LocalTest, VersionsReportsTheRepositoryOnce) {
  testfixtures::InstallFakeVexa(repo_dir_.Path(), "vexa-old", "1.0.0");
  auto runner = Make("2.1.3");
  auto ch = runner->Versions(base::Background());
  auto list = ch->Recv(base::Background());
  ASSERT_TRUE(list.has_value());
  EXPECT_THAT(*list, ElementsAre("2.1.3", "1.0.0"));
  base::RecvStatus status;
  // The status tells a closed channel from an ended context: the sender closes it after its single
  // report.
  EXPECT_FALSE(ch->Recv(base::Background(), &status).has_value());
  EXPECT_EQ(status, base::RecvStatus::kClosed);
}

TEST(New, SelectsTheRunnerByUri) {
  testfixtures::TempDir dir("wm-vexa-new.");
  RunnerOpts o;
  // An http address selects the remote runner, which refuses a browser pool. The options are reset
  // afterwards so that the pool does not carry over.
  o.uri = "http://runner.example/run";
  o.browser_pool = std::make_shared<FakePool>();
  EXPECT_EQ(New(o).Error().Text(), "browser pool is not supported with a remote vexa runner");
  o = RunnerOpts{};
  o.repository = dir.Path() + "/missing";
  EXPECT_EQ(New(o).Error().Text(), "building repository: could not stat repository root: stat " + dir.Path() +
                                       "/missing: No such file or directory");
  // A short text is a binary name, looked up in the search path.
  o.repository = dir.Path();
  o.uri = "htt";
  EXPECT_THAT(New(o).Error().Text(), StartsWith("building repository: resolving \"htt\" using PATH"));
  // With the name cleared, an existing directory is enough to build a Local, even with no binary
  // in it.
  o.uri = "";
  auto runner = New(o);
  ASSERT_TRUE(runner.Ok()) << runner.Error().Text();
  EXPECT_NE(std::dynamic_pointer_cast<Local>(*runner), nullptr);
}

TEST(CheckInfo, FromTheCheckRecordAndItsForms) {
  model::Check check;
  check->set_id(42);
  check->set_tenantid(7);
  check->set_created(1700000000.5);
  check->set_modified(1700000001.25);
  check->mutable_settings()->mutable_scripted();
  check.SetRegionId(3);
  CheckInfo info = CheckInfoFromWM(check);
  std::string json;
  base::JsonWriter w(&json);
  info.WriteJson(w);
  EXPECT_EQ(json, R"({"type":"scripted","metadata":{"id":42,"tenantID":7,"regionID":3,"created":1700000000.5,)"
                  R"("modified":1700000001.25}})");
  auto sink = std::make_shared<base::CaptureSink>();
  base::Logger(sink, "").Info("x", {{"checkInfo", info.LogForm()}});
  // The log form puts the metadata fields beside type, without the nested metadata object of the
  // JSON form.
  EXPECT_THAT(sink->Text(), HasSubstr(R"("checkInfo":{"type":"scripted","id":42,"tenantID":7,"regionID":3,)"));
}

TEST(VexaEnv, AddsOnlyMissingDefaultsAndDropsTheApiToken) {
  // An entry set by the caller keeps its place and suppresses the default; missing defaults are
  // added at the end. Only whole names are dropped, so MY_API_TOKEN stays.
  EXPECT_THAT(VexaEnv({"A=1", "VEXA_BROWSER_LOG=warn", "WM_AGENT_API_TOKEN=x", "API_TOKEN=y", "MY_API_TOKEN=z"}),
              ElementsAre("A=1", "VEXA_BROWSER_LOG=warn", "MY_API_TOKEN=z", "VEXA_AUTO_EXTENSION_RESOLUTION=false"));
  EXPECT_THAT(VexaEnv({"VEXA_BROWSER_LOGX=1"}),
              ElementsAre("VEXA_BROWSER_LOGX=1", "VEXA_BROWSER_LOG=info", "VEXA_AUTO_EXTENSION_RESOLUTION=false"));
}

TEST(BuildVexaRefID, NeedsAnExecutionID) {
  EXPECT_EQ(*BuildVexaRefID("abc"), "wm:abc");
  EXPECT_EQ(BuildVexaRefID("").Error().Text(), "executionID is empty");
}

TEST(BrowserAcquireTimeout, BoundedByTheDeadlineAndTheCheckTimeout) {
  EXPECT_EQ(BrowserAcquireTimeout(base::Background(), 10s), 30s);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  // About 60 - 50 = 10 s would be left, less than 50 / 2 = 25 s, so the half wins and the result
  // is exact.
  auto t = BrowserAcquireTimeout(ctx, 50s);
  EXPECT_EQ(t, 25s);  // half the check timeout at least
  auto [ctx2, cancel2] = base::WithTimeout(base::Background(), 100s);
  EXPECT_EQ(BrowserAcquireTimeout(ctx2, 10s), 30s);  // at most 30 s
  auto [ctx3, cancel3] = base::WithTimeout(base::Background(), 40s);
  auto t3 = BrowserAcquireTimeout(ctx3, 20s);
  // Here the remaining time itself is the result: 40 - 20 = 20 s, less the moment since the
  // context was made, hence a range instead of an equality.
  EXPECT_GT(t3, 19s);
  EXPECT_LE(t3, 20s);
  cancel();
  cancel2();
  cancel3();
}

TEST(ErrorFromLogs, FirstMatchingRecordWins) {
  EXPECT_FALSE(ErrorFromLogs("level=info msg=x\nlevel=warn source=stacktrace\n"));
  // The same two kinds of record in both orders show that position decides, not kind.
  EXPECT_TRUE(base::Is(ErrorFromLogs("level=error msg=\"Uncaught (in promise) x\"\nlevel=error source=stacktrace\n"),
                       ErrThrown()));
  EXPECT_TRUE(base::Is(ErrorFromLogs("level=error source=stacktrace\nlevel=error msg=\"Uncaught (in promise)\"\n"),
                       ErrStacktrace()));
  // A malformed record ends the scan.
  EXPECT_FALSE(ErrorFromLogs("level=info msg=\"unterminated\nlevel=error source=stacktrace\n"));
}

TEST(ReadFileLimit, CutsAfterTheLastLineEndOnlyWhenTheFileIsLonger) {
  testfixtures::TempDir dir("wm-readlimit.");
  // "ab\ncd\n" has exactly 6 bytes and stays whole. In the second case the sixth byte is a line
  // end, so only "ef" is lost; in the third the first 6 bytes, "ab\ncde", are cut back to "ab\n".
  struct Case {
    std::string content;
    size_t limit;
    std::string want;
    bool truncated;
  } cases[] = {
      {"ab\ncd\n", 6, "ab\ncd\n", false},
      {"ab\ncd\nef", 6, "ab\ncd\n", true},
      {"ab\ncdef", 6, "ab\n", true},
      {"abcdefgh", 6, "abcdef", true},  // no line end: left as it is
      {"", 6, "", false},
  };
  for (const auto& c : cases) {
    std::string path = testfixtures::WriteFile(dir.Path(), "f", c.content);
    // Each case needs a fresh buffer, because ReadFileLimit appends and looks for the last line
    // end in the whole buffer.
    std::string buf;
    bool truncated = false;
    ASSERT_FALSE(ReadFileLimit(path, c.limit, &buf, &truncated));
    EXPECT_EQ(buf, c.want) << c.content;
    EXPECT_EQ(truncated, c.truncated) << c.content;
  }
  std::string buf;
  bool truncated;
  EXPECT_THAT(ReadFileLimit(dir.Path() + "/missing", 1, &buf, &truncated).Text(), StartsWith("opening file: "));
}

}  // namespace
}  // namespace vexarunner
