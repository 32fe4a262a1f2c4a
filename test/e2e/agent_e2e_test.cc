// The agent's main job end to end: the built watchmere-agent, started with
// flags only, against the fake checks API, with Prometheus (behind nginx) as
// the tenant's metrics store, the log store double, and HTTP checks against
// a local nginx.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "fake-checks-api/scenario.h"
#include "fake-checks-api/server.h"
#include "fake_vexa.h"
#include "nginx_fixture.h"
#include "node_fixture.h"
#include "stack.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using LabelSet = std::map<std::string, std::string>;

constexpr auto kRegisterLimit = 20s;
const char* kNotRegistered = "the agent never called RegisterProbe within 20 s";

bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

std::string Basic(const std::string& user, const std::string& password) {
  return "Basic " + Base64(user + ":" + password);
}

// The parts and one agent, shared by the tests of a suite.
class AgentSuite : public ::testing::Test {
 protected:
  static void StartAll(const std::vector<std::string>& extra_flags, const StackOptions& options = {}) {
    dir_ = new testfixtures::TempDir();
    auto stack = Stack::Start(options);
    if (!stack.Ok()) {
      setup_error_ = stack.Error().Text();
      return;
    }
    stack_ = stack->release();
    // Another process may take the free port first: the agent then ends at
    // once, before registering, and gets another one.
    for (int attempt = 0; attempt < 3; ++attempt) {
      listen_ = FreeLoopbackAddress();
      std::vector<std::string> argv = {AgentBinary()};
      for (auto& f : stack_->AgentFlags(listen_)) argv.push_back(f);
      argv.insert(argv.end(), extra_flags.begin(), extra_flags.end());
      auto agent = Process::Spawn(argv, stack_->AgentEnv(), dir_->Path(), "agent");
      if (!agent.Ok()) {
        setup_error_ = agent.Error().Text();
        return;
      }
      delete agent_;
      agent_ = agent->release();
      registered_ =
          Eventually(
              [] {
                return stack_->Api().WaitForCalls("/watchmere.Checks/RegisterProbe", 1, 100ms) || !agent_->Running();
              },
              kRegisterLimit) &&
          !stack_->Api().Calls("/watchmere.Checks/RegisterProbe").empty();
      if (registered_ || agent_->Running() || agent_->Stderr().find("address already in use") == std::string::npos) {
        break;
      }
    }
  }

  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
    delete stack_;
    stack_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!setup_error_.empty()) GTEST_FAIL() << "setting up: " << setup_error_;
  }

  void TearDown() override {
    if (HasFailure() && agent_) {
      std::string out = agent_->Stdout();
      if (out.size() > 6000) out = "..." + out.substr(out.size() - 6000);
      std::cerr << "--- agent stdout (tail)\n" << out << "\n--- agent stderr\n" << agent_->Stderr() << "\n";
    }
  }

  // The instant query's result vector at now.
  // The series a metric has for one job, once Prometheus holds any (within
  // 30 s); empty when none arrived in time.
  static json QueryJob(const std::string& metric, const std::string& job) {
    json r;
    Eventually(
        [&] {
          r = Query(metric + "{job=\"" + job + "\"}");
          return !r.empty();
        },
        30s);
    return r;
  }

  static json Query(const std::string& promql) {
    std::string err;
    std::string r = stack_->Prometheus().Query(promql, static_cast<double>(NowMs()) / 1000.0, &err);
    if (r.empty()) {
      ADD_FAILURE() << err;
      return json::array();
    }
    return json::parse(r);
  }

  // The labels of a result element, __name__ included.
  static LabelSet Labels(const json& sample) {
    LabelSet out;
    for (auto& [k, v] : sample["metric"].items()) out[k] = v.get<std::string>();
    return out;
  }

  static const CheckFacts& CheckByJob(const std::string& job) {
    for (const auto& c : stack_->Checks()) {
      if (c.job == job) return c;
    }
    throw std::runtime_error("no check " + job);
  }

  static const TenantFacts& TenantOf(const CheckFacts& c) { return stack_->Tenants()[c.tenant]; }

  // The probe's and the check's labels, as the tenant's label mode writes
  // them on wm_check_info and in log streams.
  static std::vector<std::pair<std::string, std::string>> UserLabels(const CheckFacts& c) {
    std::string prefix = TenantOf(c).Prefixed() ? "label_" : "";
    return {{prefix + "site", "lab"}, {prefix + "team", "core"}};
  }

  // Labels every series but wm_check_info carries: the user labels only in
  // the unprefixed mode.
  static LabelSet ExecutionLabels(const CheckFacts& c, const std::string& name) {
    LabelSet out = {{"__name__", name},
                    {"probe", stack_->Probe().name},
                    {"config_version", c.ConfigVersion()},
                    {"instance", c.target},
                    {"job", c.job}};
    if (!TenantOf(c).Prefixed()) {
      for (auto& label : UserLabels(c)) out.insert(label);
    }
    return out;
  }

  // One series of each gauge for the check's job, with the execution labels
  // and the value given.
  static void ExpectGauges(const CheckFacts& c, const std::vector<std::pair<std::string, std::string>>& gauges) {
    for (const auto& [name, want] : gauges) {
      json g = Query(name + "{job=\"" + c.job + "\"}");
      ASSERT_EQ(g.size(), 1u) << name << " " << g.dump();
      EXPECT_EQ(Labels(g[0]), ExecutionLabels(c, name));
      EXPECT_EQ(g[0]["value"][1], want) << name;
    }
  }

  // The check's probe_success: one series with the run labels, at want.
  static void ExpectProbeSuccess(const CheckFacts& c, const std::string& want) {
    json r = QueryJob("probe_success", c.job);
    ASSERT_EQ(r.size(), 1u) << c.job << " " << r.dump();
    EXPECT_EQ(Labels(r[0]), ExecutionLabels(c, "probe_success")) << c.job;
    EXPECT_EQ(r[0]["value"][1], want) << c.job;
  }

  // The phase labels of the check's series of name.
  static std::set<std::string> Phases(const std::string& name, const CheckFacts& c) {
    std::set<std::string> out;
    for (const auto& s : Query(name + "{job=\"" + c.job + "\"}")) out.insert(Labels(s)["phase"]);
    return out;
  }

  // Every log line of the check's job received so far, once there is one
  // (within 30 s).
  static std::string StreamText(const CheckFacts& c) {
    Eventually([&] { return !StreamsOf(c).empty(); }, 30s);
    std::string lines;
    for (const auto& s : StreamsOf(c)) {
      for (const auto& e : s.entries()) lines += e.line();
    }
    return lines;
  }

  static std::string RegionLabel(const CheckFacts& c) { return TenantOf(c).Prefixed() ? "region" : "wm_region"; }

  static std::string StreamLabels(const CheckFacts& c, bool success) {
    const auto& p = stack_->Probe();
    std::string out = "{probe=\"" + p.name + "\"," + RegionLabel(c) + "=\"" + p.region + "\",instance=\"" + c.target +
                      "\",job=\"" + c.job + "\",check_name=\"" + c.check_name + "\",source=\"watchmere-agent\"";
    for (const auto& [name, value] : UserLabels(c)) out += "," + name + "=\"" + value + "\"";
    return out + ",probe_success=\"" + (success ? "1" : "0") + "\"}";
  }

  // Log streams of the check's job received so far.
  static std::vector<varn::Stream> StreamsOf(const CheckFacts& c) {
    std::vector<varn::Stream> out;
    std::string job = "job=\"" + c.job + "\"";
    for (const auto& r : stack_->Logs().Requests()) {
      for (const auto& s : r.push.streams()) {
        if (s.labels().find(job) != std::string::npos) out.push_back(s);
      }
    }
    return out;
  }

  static testfixtures::TempDir* dir_;
  static Stack* stack_;
  static Process* agent_;
  static std::string listen_;
  static bool registered_;
  static std::string setup_error_;
};

testfixtures::TempDir* AgentSuite::dir_ = nullptr;
Stack* AgentSuite::stack_ = nullptr;
Process* AgentSuite::agent_ = nullptr;
std::string AgentSuite::listen_;
bool AgentSuite::registered_ = false;
std::string AgentSuite::setup_error_;

#define REQUIRE_REGISTERED() ASSERT_TRUE(registered_) << kNotRegistered

// With the default publisher (v2).
class AgentE2E : public AgentSuite {
 protected:
  static void SetUpTestSuite() { StartAll({}); }
};

TEST_F(AgentE2E, RegistersWithItsTokenAndFollowsChanges) {
  REQUIRE_REGISTERED();
  auto calls = stack_->Api().Calls("/watchmere.Checks/RegisterProbe");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].metadata["authorization"], "Bearer " + stack_->Token());
  EXPECT_TRUE(calls[0].error.empty()) << calls[0].error;
  EXPECT_TRUE(stack_->Api().WaitForCalls("/watchmere.Checks/GetChanges", 1, 10s));
  for (const auto& c : stack_->Api().Calls()) {
    EXPECT_EQ(c.metadata.at("authorization"), "Bearer " + stack_->Token()) << c.method;
  }
}

TEST_F(AgentE2E, MetricsEndpointAnswers) {
  std::string body;
  ASSERT_EQ(HttpGet("http://" + listen_ + "/metrics", &body), 200) << body;
  EXPECT_THAT(body, HasSubstr("# TYPE http_requests_in_flight gauge"));
  EXPECT_THAT(body, HasSubstr("process_cpu_seconds_total"));
  REQUIRE_REGISTERED();
  EXPECT_TRUE(Eventually(
      [&] {
        body.clear();
        HttpGet("http://" + listen_ + "/metrics", &body);
        return body.find("\nwm_agent_api_connection_status 1\n") != std::string::npos;
      },
      10s))
      << body;
}

TEST_F(AgentE2E, ReadyOnceRegistered) {
  REQUIRE_REGISTERED();
  std::string body;
  EXPECT_TRUE(Eventually(
      [&] {
        body.clear();
        return HttpGet("http://" + listen_ + "/ready", &body) == 200;
      },
      10s));
  EXPECT_EQ(body, "ready");
}

TEST_F(AgentE2E, ProbeSuccessHasTheRunLabelSet) {
  REQUIRE_REGISTERED();
  for (const char* job : {"e2e-healthy", "e2e-failing", "e2e-https", "e2e-unprefixed"}) {
    SCOPED_TRACE(job);
    const CheckFacts& c = CheckByJob(job);
    ASSERT_NO_FATAL_FAILURE(ExpectProbeSuccess(c, c.expect_success ? "1" : "0"));
    // The run's duration and the derived series come with it.
    EXPECT_EQ(Query("probe_duration_seconds{job=\"" + c.job + "\"}").size(), 1u);
    EXPECT_EQ(Query("probe_all_success_count{job=\"" + c.job + "\"}").size(), 1u);
  }
}

TEST_F(AgentE2E, CheckInfoHasTheCheckInformationLabels) {
  REQUIRE_REGISTERED();
  const auto& p = stack_->Probe();
  for (const auto& c : stack_->Checks()) {
    if (c.deleted_later) continue;
    SCOPED_TRACE(c.job);
    json r = QueryJob("wm_check_info", c.job);
    ASSERT_FALSE(r.empty());
    ASSERT_EQ(r.size(), 1u) << r.dump();
    LabelSet want = {{"__name__", "wm_check_info"},
                     {"check_name", c.check_name},
                     {RegionLabel(c), p.region},
                     {"frequency", std::to_string(c.frequency_ms ? c.frequency_ms : stack_->Options().frequency_ms)},
                     {"geohash", Geohash(p.latitude, p.longitude)},
                     {"probe", p.name},
                     {"config_version", c.ConfigVersion()},
                     {"instance", c.target},
                     {"job", c.job}};
    for (auto& label : UserLabels(c)) want.insert(label);
    EXPECT_EQ(Labels(r[0]), want);
    EXPECT_EQ(r[0]["value"][1], "1");
  }
}

TEST_F(AgentE2E, HttpMetricsArePublished) {
  REQUIRE_REGISTERED();
  for (const char* job : {"e2e-healthy", "e2e-failing", "e2e-https", "e2e-unprefixed"}) {
    SCOPED_TRACE(job);
    const CheckFacts& c = CheckByJob(job);
    json r = QueryJob("probe_http_status_code", c.job);
    ASSERT_FALSE(r.empty());
    ASSERT_EQ(r.size(), 1u) << r.dump();
    EXPECT_EQ(Labels(r[0]), ExecutionLabels(c, "probe_http_status_code"));
    EXPECT_EQ(r[0]["value"][1], std::to_string(c.expect_status));

    std::set<std::string> phases;
    for (const auto& s : Query("probe_http_duration_seconds{job=\"" + c.job + "\"}")) {
      LabelSet got = Labels(s);
      LabelSet want = ExecutionLabels(c, "probe_http_duration_seconds");
      want["phase"] = got["phase"];
      EXPECT_EQ(got, want);
      phases.insert(got["phase"]);
    }
    EXPECT_EQ(phases, (std::set<std::string>{"connect", "processing", "resolve", "tls", "transfer"}));
    // Each phase also feeds its histogram across runs.
    EXPECT_EQ(Query("probe_http_all_duration_seconds_count{job=\"" + c.job + "\"}").size(), 5u);
    if (c.https) {
      json ssl = Query("probe_http_ssl{job=\"" + c.job + "\"}");
      ASSERT_EQ(ssl.size(), 1u);
      EXPECT_EQ(ssl[0]["value"][1], "1");
    }
  }
}

TEST_F(AgentE2E, PingMetricsArePublished) {
  REQUIRE_REGISTERED();
  const CheckFacts& c = CheckByJob("e2e-ping");
  ASSERT_NO_FATAL_FAILURE(ExpectProbeSuccess(c, "1"));
  ExpectGauges(c, {{"probe_icmp_packets_sent_count", "3"},
                   {"probe_icmp_packets_received_count", "3"},
                   {"probe_icmp_reply_hop_limit", "64"},
                   {"probe_ip_protocol", "4"}});
  EXPECT_EQ(Phases("probe_icmp_duration_seconds", c), (std::set<std::string>{"resolve", "setup", "rtt"}));
}

TEST_F(AgentE2E, TracerouteMetricsArePublished) {
  REQUIRE_REGISTERED();
  const CheckFacts& c = CheckByJob("e2e-traceroute");
  ASSERT_NO_FATAL_FAILURE(ExpectProbeSuccess(c, "1"));
  // One hop, answered; the route hash is 32-bit FNV-1 of "127.0.0.1".
  ExpectGauges(c, {{"probe_traceroute_total_hops", "1"},
                   {"probe_traceroute_packet_loss_percent", "0"},
                   {"probe_traceroute_route_hash", "171769816"}});
  std::string lines = StreamText(c);
  EXPECT_THAT(lines, HasSubstr("Level=info Destination=127.0.0.1 Hosts=127.0.0.1 TTL=1 "));
}

TEST_F(AgentE2E, DnsMetricsArePublished) {
  REQUIRE_REGISTERED();
  const CheckFacts& c = CheckByJob("e2e-dns");
  ASSERT_NO_FATAL_FAILURE(ExpectProbeSuccess(c, "1"));
  ExpectGauges(c, {{"probe_dns_answer_rrs", "1"},
                   {"probe_dns_authority_rrs", "0"},
                   {"probe_dns_query_succeeded", "1"},
                   {"probe_ip_protocol", "4"}});
  EXPECT_EQ(Phases("probe_dns_duration_seconds", c), (std::set<std::string>{"resolve", "connect", "request"}));
  std::string lines = StreamText(c);
  EXPECT_THAT(lines, HasSubstr("msg=\"Rcode is valid\" rcode=0 string_rcode=NOERROR"));
}

TEST_F(AgentE2E, TcpAndGrpcMetricsArePublished) {
  REQUIRE_REGISTERED();
  struct Case {
    std::string job, name, labels;
  } cases[] = {{"e2e-tcp", "probe_failed_due_to_regex", ""},
               {"e2e-tcp", "probe_tls_version_info", "version=\"TLS 1.3\","},
               {"e2e-grpc", "probe_grpc_status_code", ""},
               {"e2e-grpc", "probe_grpc_healthcheck_response", "serving_status=\"SERVING\","}};
  for (const auto& c : cases) {
    const CheckFacts& check = CheckByJob(c.job);
    ASSERT_NO_FATAL_FAILURE(ExpectProbeSuccess(check, "1"));
    json g = Query(c.name + "{" + c.labels + "job=\"" + check.job + "\"}");
    ASSERT_EQ(g.size(), 1u) << c.name << " " << g.dump();
    EXPECT_EQ(g[0]["value"][1], c.labels.empty() ? "0" : "1") << c.name;
  }
}

TEST_F(AgentE2E, LogStreamsCarryTheCheckLabels) {
  REQUIRE_REGISTERED();
  for (const auto& c : stack_->Checks()) {
    SCOPED_TRACE(c.job);
    ASSERT_TRUE(Eventually([&] { return !StreamsOf(c).empty(); }, 30s)) << "no log stream for " << c.job;
    for (const auto& s : StreamsOf(c)) {
      EXPECT_EQ(s.labels(), StreamLabels(c, c.expect_success));
      ASSERT_GE(s.entries_size(), 2);
      EXPECT_THAT(s.entries(0).line(), HasSubstr("msg=\"Beginning check\""));
      const std::string& last = s.entries(s.entries_size() - 1).line();
      if (c.expect_success) {
        EXPECT_THAT(last, HasSubstr("msg=\"Check succeeded\""));
      } else {
        EXPECT_THAT(last, HasSubstr("level=error"));
        EXPECT_THAT(last, HasSubstr("msg=\"Check failed\""));
      }
      // One execution identifier in the metadata of every entry of a run.
      std::string execution_id;
      for (const auto& e : s.entries()) {
        EXPECT_EQ(e.line().back(), '\n');
        EXPECT_GT(e.timestamp().seconds(), 1700000000);
        ASSERT_GE(e.structuredmetadata_size(), 1);
        const auto& md = e.structuredmetadata(e.structuredmetadata_size() - 1);
        EXPECT_EQ(md.name(), "execution_id");
        EXPECT_EQ(md.value().size(), 36u);
        if (execution_id.empty()) execution_id = md.value();
        EXPECT_EQ(md.value(), execution_id);
      }
    }
  }
  // Each tenant's log lines go with its own credentials.
  for (const auto& r : stack_->Logs().Requests()) {
    ASSERT_GE(r.push.streams_size(), 1);
    for (const auto& c : stack_->Checks()) {
      if (r.push.streams(0).labels().find("job=\"" + c.job + "\"") == std::string::npos) continue;
      EXPECT_EQ(r.Header("Authorization"), Basic(TenantOf(c).logs_user, TenantOf(c).logs_password)) << c.job;
    }
  }
}

TEST_F(AgentE2E, DeletedCheckStopsWithStaleMarkers) {
  REQUIRE_REGISTERED();
  const CheckFacts& gone = CheckByJob("e2e-deleted");
  std::string q = "probe_success{job=\"" + gone.job + "\"}";
  // Samples before a stale marker still count here, so this holds before
  // and after the deletion.
  ASSERT_TRUE(Eventually([&] { return !Query("count_over_time(" + q + "[5m])").empty(); }, 30s))
      << "the check never published before its deletion";
  // Without a stale marker an instant query would still see the last sample
  // for five minutes.
  ASSERT_TRUE(
      Eventually([&] { return Query(q).empty(); }, std::chrono::milliseconds(stack_->Options().delete_after_ms) + 30s))
      << "probe_success of the deleted check is still current";
  for (const char* name : {"probe_duration_seconds", "probe_http_status_code", "wm_check_info"}) {
    EXPECT_TRUE(Query(std::string(name) + "{job=\"" + gone.job + "\"}").empty()) << name;
  }
  EXPECT_FALSE(Query("probe_success{job=\"e2e-healthy\"}").empty());

  // And it runs no more.
  std::this_thread::sleep_for(2s);
  size_t streams = StreamsOf(gone).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * stack_->Options().frequency_ms));
  EXPECT_EQ(StreamsOf(gone).size(), streams);
  EXPECT_TRUE(
      Query("count_over_time(" + q + "[" + std::to_string(2 * stack_->Options().frequency_ms) + "ms])").empty());
  EXPECT_FALSE(Query("count_over_time(probe_success{job=\"e2e-healthy\"}[" +
                     std::to_string(2 * stack_->Options().frequency_ms) + "ms])")
                   .empty());
}

TEST_F(AgentE2E, SigtermStopsWithinTenSeconds) {
  ASSERT_TRUE(agent_->Running()) << "the agent ended early";
  agent_->Signal(SIGTERM);
  int status = agent_->Wait(10s);
  ASSERT_NE(status, -1) << "still running 10 s after SIGTERM";
  EXPECT_EQ(status, 1);
  EXPECT_THAT(agent_->Stderr(), HasSubstr("E: got signal terminated\n"));
  EXPECT_THAT(agent_->Stdout(), HasSubstr("\"msg\":\"shutting down\""));
}

// Runs after SIGTERM: the region pusher's last push carries the totals.
TEST_F(AgentE2E, TelemetryReachesTheApi) {
  REQUIRE_REGISTERED();
  ASSERT_TRUE(stack_->Api().WaitForCalls("/watchmere.Telemetry/PushTelemetry", 1, 5s)) << "no telemetry pushed";
  std::map<std::string, int64_t> executions;  // by local tenant identifier
  for (const auto& call : stack_->Api().Calls("/watchmere.Telemetry/PushTelemetry")) {
    EXPECT_EQ(call.metadata.at("authorization"), "Bearer " + stack_->Token());
    json req = json::parse(call.request_json);
    EXPECT_EQ(req.value("regionId", 0), 1) << call.request_json;
    EXPECT_EQ(req.value("instance", "").size(), 36u) << call.request_json;
    for (const auto& t : req["telemetry"]) {
      for (const auto& cc : t["telemetry"]) {
        EXPECT_FALSE(cc.contains("checkClass")) << "only protocol checks ran: " << call.request_json;
        auto& n = executions[t.value("tenantId", "")];
        n = std::max<int64_t>(n, cc.value("executions", 0));
        EXPECT_GE(cc.value("sampledExecutions", 0), cc.value("executions", 0));
      }
    }
  }
  // Both tenants' checks ran for several periods before the agent stopped:
  // four of the first tenant, one of the second.
  ASSERT_EQ(executions.size(), 2u);
  EXPECT_GE(executions["1"], 8);
  EXPECT_GE(executions["2"], 3);
}

// The same road with the v1 publisher.
class AgentV1PublisherE2E : public AgentSuite {
 protected:
  static void SetUpTestSuite() { StartAll({"-publisher", "v1"}); }
};

TEST_F(AgentV1PublisherE2E, PublishesSeriesAndLogStreams) {
  REQUIRE_REGISTERED();
  for (const auto& c : stack_->Checks()) {
    if (c.deleted_later) continue;
    SCOPED_TRACE(c.job);
    ASSERT_NO_FATAL_FAILURE(ExpectProbeSuccess(c, c.expect_success ? "1" : "0"));
    EXPECT_EQ(Query("wm_check_info{job=\"" + c.job + "\"}").size(), 1u);
    ASSERT_TRUE(Eventually([&] { return !StreamsOf(c).empty(); }, 30s));
    for (const auto& s : StreamsOf(c)) EXPECT_EQ(s.labels(), StreamLabels(c, c.expect_success));
  }
  for (const auto& r : stack_->Logs().Requests()) {
    ASSERT_GE(r.push.streams_size(), 1);
    for (const auto& c : stack_->Checks()) {
      if (r.push.streams(0).labels().find("job=\"" + c.job + "\"") == std::string::npos) continue;
      EXPECT_EQ(r.Header("Authorization"), Basic(TenantOf(c).logs_user, TenantOf(c).logs_password)) << c.job;
    }
  }
}

// Until the probe first registers the agent is not ready.
TEST(AgentUnregistered, IsNotReady) {
  auto scenario = fake_checks_api::ParseScenario(
      R"({"errors": {"/watchmere.Checks/RegisterProbe": [{"code": "UNAVAILABLE", "message": "down", "forever": true}]}})");
  ASSERT_TRUE(scenario.Ok()) << scenario.Error().Text();
  auto api = fake_checks_api::Server::Start(std::move(*scenario), "127.0.0.1:0");
  ASSERT_TRUE(api.Ok()) << api.Error().Text();
  testfixtures::TempDir dir;
  std::string listen = FreeLoopbackAddress();
  auto agent = Process::Spawn({AgentBinary(), "-api-server-address", (*api)->Address(), "-api-insecure", "-api-token",
                               "some-token", "-listen-address", listen, "-disable-vexa", "-disable-usage-reports"},
                              {}, dir.Path(), "agent");
  ASSERT_TRUE(agent.Ok()) << agent.Error().Text();
  ASSERT_TRUE((*api)->WaitForCalls("/watchmere.Checks/RegisterProbe", 1, kRegisterLimit)) << kNotRegistered;
  std::string body;
  EXPECT_EQ(HttpGet("http://" + listen + "/ready", &body), 503);
  EXPECT_EQ(body, "Service Unavailable\n");
  EXPECT_TRUE((*agent)->Running()) << "a transient API error must not end the agent: " << (*agent)->Stderr();
  (*agent)->Signal(SIGTERM);
  EXPECT_EQ((*agent)->Wait(10s), 1);
}

// With a runner installed the agent needs no -disable-vexa: it registers a
// probe whose capabilities allow scripted checks and reports the runner
// versions it found, highest first.
TEST(AgentWithRunner, RegistersAndReportsTheRunnerVersions) {
  auto scenario = fake_checks_api::ParseScenario("{}");
  ASSERT_TRUE(scenario.Ok()) << scenario.Error().Text();
  auto api = fake_checks_api::Server::Start(std::move(*scenario), "127.0.0.1:0");
  ASSERT_TRUE(api.Ok()) << api.Error().Text();
  testfixtures::TempDir dir;
  testfixtures::TempDir repo("wm-vexa-repo.");
  testfixtures::InstallFakeVexa(repo.Path(), "vexa-1", "1.2.0");
  testfixtures::InstallFakeVexa(repo.Path(), "vexa-2", "2.1.3");
  auto agent = Process::Spawn(
      {AgentBinary(), "-api-server-address", (*api)->Address(), "-api-insecure", "-api-token", "some-token",
       "-listen-address", FreeLoopbackAddress(), "-vexa-repository", repo.Path(), "-disable-usage-reports"},
      {}, dir.Path(), "agent");
  ASSERT_TRUE(agent.Ok()) << agent.Error().Text();
  ASSERT_TRUE((*api)->WaitForCalls("/watchmere.Vexa/RegisterVexaVersion", 1, kRegisterLimit))
      << (*agent)->Stderr() << (*agent)->Stdout();
  auto calls = (*api)->Calls("/watchmere.Vexa/RegisterVexaVersion");
  auto req = nlohmann::json::parse(calls[0].request_json);
  EXPECT_EQ(req, nlohmann::json::parse(R"({"versions":[{"version":"2.1.3"},{"version":"1.2.0"}]})"));
  EXPECT_EQ(calls[0].metadata["authorization"], "Bearer some-token");
  ASSERT_TRUE((*api)->WaitForCalls("/watchmere.Checks/GetChanges", 1, kRegisterLimit)) << (*agent)->Stdout();
  EXPECT_TRUE((*agent)->Running()) << (*agent)->Stderr();
  (*agent)->Signal(SIGTERM);
  EXPECT_EQ((*agent)->Wait(10s), 1);
}

// Scripted checks through the fake runner and secrets from the tenant's
// secrets manager, with the agent logging at debug level.
class AgentScriptedE2E : public AgentSuite {
 protected:
  static void SetUpTestSuite() {
    StartAll({"-debug", "-features", "protocol-secrets"}, StackOptions{.scripted = true});
  }
};

TEST_F(AgentScriptedE2E, RegistrationAdvertisesProtocolSecrets) {
  REQUIRE_REGISTERED();
  auto calls = stack_->Api().Calls("/watchmere.Checks/RegisterProbe");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(json::parse(calls[0].request_json)["supportsProtocolSecrets"], true) << calls[0].request_json;
}

TEST_F(AgentScriptedE2E, ScriptedCheckRunsThroughTheRunnerWithTheTenantsStore) {
  REQUIRE_REGISTERED();
  const CheckFacts& c = CheckByJob("e2e-scripted");
  ASSERT_NO_FATAL_FAILURE(ExpectProbeSuccess(c, "1"));
  // The runner's own series, and its duration as the run's.
  json fake = QueryJob("probe_fake_checks_total", c.job);
  ASSERT_EQ(fake.size(), 1u) << fake.dump();
  EXPECT_EQ(fake[0]["value"][1], "3");
  json duration = QueryJob("probe_duration_seconds", c.job);
  ASSERT_EQ(duration.size(), 1u) << duration.dump();
  EXPECT_EQ(duration[0]["value"][1], "0.25");
  json info = QueryJob("wm_check_info", c.job);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(Labels(info[0])["check_name"], "scripted");

  // The runner got the tenant's store address and token in its secrets file.
  std::string record = testfixtures::ReadFile(stack_->RunnerRecordDir() + "/record.json");
  ASSERT_FALSE(record.empty());
  json rec = json::parse(record);
  ASSERT_TRUE(rec["secrets"].is_object()) << record;
  EXPECT_EQ(rec["secrets"]["mode"], "600");
  EXPECT_EQ(json::parse(rec["secrets"]["content"].get<std::string>()),
            json({{"url", TenantOf(c).secret_store_url}, {"token", TenantOf(c).secret_store_token}}));

  // The script's log record reaches the check's log stream.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& s : StreamsOf(c)) {
          for (const auto& e : s.entries()) {
            if (e.line().find("msg=\"scripted hello\"") != std::string::npos) return true;
          }
        }
        return false;
      },
      30s));
}

TEST_F(AgentScriptedE2E, MultiStepCheckRunsItsGeneratedScriptThroughTheRunner) {
  REQUIRE_REGISTERED();
  const CheckFacts& c = CheckByJob("e2e-multihttp");
  ASSERT_NO_FATAL_FAILURE(ExpectProbeSuccess(c, "1"));
  json info = QueryJob("wm_check_info", c.job);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(Labels(info[0])["check_name"], "multihttp");

  // The runner got the generated script: the reserved header first, the
  // request's own header of that name gone, and it parses as a module.
  const std::string reserved =
      "headers: {\"X-Wm-Id\":'" + std::to_string(c.global_id) + "-" + std::to_string(stack_->Probe().id) + "'}";
  std::string script;
  for (const auto& entry : std::filesystem::directory_iterator(stack_->RunnerScriptsDir())) {
    std::string text = testfixtures::ReadFile(entry.path().string());
    if (text.find("http.request(") != std::string::npos) script = text;
  }
  ASSERT_FALSE(script.empty()) << "no multi-step script reached the runner";
  EXPECT_THAT(script, HasSubstr(reserved));
  EXPECT_EQ(script.find("forged"), std::string::npos);
  testfixtures::TempDir dir("wm-e2e-script.");
  auto check = testfixtures::NodeCheck(testfixtures::WriteFile(dir.Path(), "script.mjs", script));
  EXPECT_EQ(check.status, 0) << check.err;
  // The script is never logged.
  EXPECT_THAT(agent_->Stdout(), HasSubstr("\"script\":\"<redacted>\""));
  EXPECT_EQ(agent_->Stdout().find("currentCheck"), std::string::npos);
}

TEST_F(AgentScriptedE2E, HttpCheckBearerTokenIsResolvedFromTheSecretsManager) {
  REQUIRE_REGISTERED();
  const CheckFacts& c = CheckByJob("e2e-secret-bearer");
  ASSERT_NO_FATAL_FAILURE(ExpectProbeSuccess(c, "1"));
  auto seen = stack_->BearerTargetAuthorizations();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "Bearer " + stack_->SecretValue());
  // Cached for 60 s: the runs since the first asked the manager once.
  auto calls = stack_->SecretsManager()->Calls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/api/secrets/tok/decrypt");
  EXPECT_EQ(calls[0].authorization, "Bearer " + TenantOf(c).secret_store_token);
  EXPECT_EQ(calls[0].accept, "application/json");
  EXPECT_LT(calls.size(), seen.size() + 1);
  if (seen.size() >= 3) {
    EXPECT_EQ(calls.size(), 1u);
  }
}

TEST_F(AgentScriptedE2E, SecretsAppearInNoLogLineAndNoMetric) {
  REQUIRE_REGISTERED();
  // Wait until both checks have run and logged.
  for (const char* job : {"e2e-scripted", "e2e-secret-bearer"}) {
    const CheckFacts& c = CheckByJob(job);
    ASSERT_TRUE(Eventually([&] { return !StreamsOf(c).empty(); }, 30s)) << job;
  }
  const std::string value = stack_->SecretValue();
  const std::string token = stack_->Tenants()[0].secret_store_token;
  ASSERT_FALSE(value.empty());
  std::string out = agent_->Stdout() + agent_->Stderr();
  // The agent does log at debug level about the store, without the token.
  EXPECT_THAT(out, HasSubstr("\"hasSecretStoreToken\":true"));
  EXPECT_THAT(out, HasSubstr("\"secretKey\":\"tok\""));
  for (const auto& secret : {value, token}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << "in the agent's output: " << secret;
    for (const auto& req : stack_->Logs().Requests()) {
      for (const auto& s : req.push.streams()) {
        EXPECT_EQ(s.labels().find(secret), std::string::npos);
        for (const auto& e : s.entries()) EXPECT_EQ(e.line().find(secret), std::string::npos) << e.line();
      }
    }
    std::string metrics;
    ASSERT_EQ(HttpGet("http://" + listen_ + "/metrics", &metrics), 200);
    EXPECT_EQ(metrics.find(secret), std::string::npos) << "in /metrics";
  }
}

// A probe token the API refuses ends the agent.
struct RefusalCase {
  const char* name;
  const char* scenario;
};

class AgentRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AgentRefused, EndsWithProbeNotAuthorized) {
  auto scenario = fake_checks_api::ParseScenario(GetParam().scenario);
  ASSERT_TRUE(scenario.Ok()) << scenario.Error().Text();
  auto api = fake_checks_api::Server::Start(std::move(*scenario), "127.0.0.1:0");
  ASSERT_TRUE(api.Ok()) << api.Error().Text();
  testfixtures::TempDir dir;
  auto agent = Process::Spawn(
      {AgentBinary(), "-api-server-address", (*api)->Address(), "-api-insecure", "-api-token", "wrong-token",
       "-listen-address", FreeLoopbackAddress(), "-disable-vexa", "-disable-usage-reports"},
      {}, dir.Path(), "agent");
  ASSERT_TRUE(agent.Ok()) << agent.Error().Text();
  ASSERT_TRUE((*api)->WaitForCalls("/watchmere.Checks/RegisterProbe", 1, kRegisterLimit)) << kNotRegistered;
  int status = (*agent)->Wait(20s);
  ASSERT_NE(status, -1) << "still running: " << (*agent)->Stdout();
  EXPECT_EQ(status, 1);
  EXPECT_THAT((*agent)->Stderr(), HasSubstr("E: probe not authorized\n"));
  auto calls = (*api)->Calls("/watchmere.Checks/RegisterProbe");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].metadata["authorization"], "Bearer wrong-token");
  EXPECT_TRUE((*api)->Calls("/watchmere.Checks/GetChanges").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Token, AgentRefused,
    ::testing::Values(
        RefusalCase{"RegistrationStatus", R"({"registerStatus": {"code": "NOT_AUTHORIZED", "message": "bad token"}})"},
        RefusalCase{
            "PermissionDenied",
            R"({"errors": {"/watchmere.Checks/RegisterProbe": [{"code": "PERMISSION_DENIED", "message": "bad token", "forever": true}]}})"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
