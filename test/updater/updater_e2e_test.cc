// The built agent against the fake checks API: registration, the change
// stream, scrapers and publishing, fatal registrations, reconnects and
// ad-hoc checks. The agent probes a loopback HTTP server and publishes to
// store doubles on loopback.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake-checks-api/server.h"
#include "fixture_common.h"
#include "pb/watchmere/api_client.h"
#include "pusher/teststore.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "probe-token-e2e";

// The agent binary with its output collected; see testfixtures::AgentProcess.
class Agent : public testfixtures::AgentProcess {
 public:
  explicit Agent(const std::vector<std::string>& args) : AgentProcess(args) { EXPECT_EQ(StartError(), ""); }
};

using testfixtures::FreePort;
using testfixtures::LastLine;
using testfixtures::ReplaceAll;

// Waits for cond, polling; false after the limit.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

bool IsStale(double v) { return std::bit_cast<uint64_t>(v) == 0x7ff0000000000002ULL; }

// The HTTP target, the two stores and the fake API for one test, and the
// agent's command line. Scenario texts use @TENANT@ (a tenant record with
// both stores), @CHECK@ (a valid HTTP check on the target, 1 s frequency)
// and @PROBE@ (a probe that needs no runner).
class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    target_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    target_port_ = target_.bind_to_any_port("127.0.0.1");
    target_thread_ = std::thread([this] { target_.listen_after_bind(); });
    while (!target_.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    agent_.reset();
    if (api_) api_->Shutdown();
    target_.stop();
    target_thread_.join();
  }

  std::string Expand(std::string json) {
    json = ReplaceAll(json, "@PROBE@",
                      R"({"id": "7", "tenantId": "-2001", "name": "probe-e2e",
                   "capabilities": {"disableScriptedChecks": true, "disableBrowserChecks": true}})");
    json = ReplaceAll(json, "@TENANT@",
                      R"({"id": "-2001", "metricsRemote": {"name": "m", "url": ")" + metrics_.Base() +
                          R"("}, "eventsRemote": {"name": "e", "url": ")" + logs_.Base() + R"("}})");
    json = ReplaceAll(json, "@TARGET@", Target());
    json = ReplaceAll(json, "@CHECK@",
                      R"({"id": "-5001", "tenantId": "-2001", "job": "e2e-job", "target": "http://127.0.0.1:)" +
                          std::to_string(target_port_) +
                          R"(/", "frequency": "1000", "timeout": "1000", "offset": "10", "probes": ["7"],
                   "modified": 1700000000, "enabled": true, "settings": {"http": {}}})");
    return json;
  }

  std::string Target() const { return "http://127.0.0.1:" + std::to_string(target_port_) + "/"; }

  void StartAgent(const std::string& scenario_json, std::vector<std::string> extra = {}) {
    auto scenario = fake_checks_api::ParseScenario(Expand(scenario_json));
    ASSERT_TRUE(scenario.Ok()) << scenario.Error().Text();
    auto api = fake_checks_api::Server::Start(std::move(*scenario), "127.0.0.1:0");
    ASSERT_TRUE(api.Ok()) << api.Error().Text();
    api_ = std::move(*api);
    port_ = FreePort();
    std::vector<std::string> args = {"-api-server-address", api_->Address(), "-api-insecure", "-api-token", kToken,
                                     "-listen-address", "127.0.0.1:" + std::to_string(port_), "-verbose",
                                     // The usage endpoint is not on this machine, nor is a runner.
                                     "-disable-usage-reports", "-disable-vexa"};
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = std::make_unique<Agent>(args);
  }

  httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(0, 300000);
    return c.Get(path);
  }
  std::string Metrics() {
    auto r = Get("/metrics");
    return r && r->status == 200 ? r->body : std::string();
  }
  bool MetricsHave(const std::string& line) {
    return Eventually([&] { return Metrics().find(line) != std::string::npos; });
  }
  // The agent's standard output reaches the test through a reader thread,
  // which may lag behind what the agent has already done.
  bool OutputHas(const std::string& text) {
    return Eventually([&] { return agent_->Out().find(text) != std::string::npos; });
  }

  // Samples of series named name pushed to the metrics store so far.
  std::vector<double> Samples(const std::string& name) {
    std::vector<double> out;
    for (const auto& req : metrics_.Requests()) {
      for (const auto& ts : req.write.timeseries()) {
        bool match = false;
        for (const auto& l : ts.labels()) match |= l.name() == "__name__" && l.value() == name;
        if (!match) continue;
        for (const auto& s : ts.samples()) out.push_back(s.value());
      }
    }
    return out;
  }
  // Lines of log entries pushed to the log store so far.
  std::vector<std::pair<std::string, std::string>> LogEntries() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& req : logs_.Requests()) {
      for (const auto& s : req.push.streams()) {
        for (const auto& e : s.entries()) out.emplace_back(s.labels(), e.line());
      }
    }
    return out;
  }

  httplib::Server target_;
  int target_port_ = 0;
  std::thread target_thread_;
  pusher::testing::FakeStore metrics_;
  pusher::testing::FakeStore logs_;
  std::unique_ptr<fake_checks_api::Server> api_;
  int port_ = 0;
  std::unique_ptr<Agent> agent_;
};

TEST_F(AgentE2E, RegistersRunsTheCheckPublishesAndStopsItOnDelete) {
  StartAgent(R"({
    "token": "probe-token-e2e",
    "probe": @PROBE@,
    "tenants": [@TENANT@],
    "errors": {"/watchmere.Checks/RegisterProbe": [{"code": "UNAVAILABLE", "message": "not yet"}]},
    "changes": [{"messages": [
        {"message": {"checks": [{"operation": "CHECK_ADD", "check": @CHECK@}]}},
        {"delayMs": 4000, "message": {"checks": [{"operation": "CHECK_DELETE", "check": {"id": "-5001"}}]}}],
      "end": "hold"}]
  })");
  ASSERT_TRUE(Eventually([&] { return bool(Get("/ready")); })) << agent_->Err();
  // The first registration fails; until the retry the agent is not ready.
  EXPECT_EQ(Get("/ready")->status, 503);
  ASSERT_TRUE(api_->WaitForCalls(watchmere::methods::kChecksGetChanges, 1, 15s)) << agent_->Out();
  ASSERT_TRUE(Eventually([&] { return Get("/ready")->status == 200; }));
  EXPECT_EQ(Get("/ready")->body, "ready");

  auto reg = api_->Calls(watchmere::methods::kChecksRegisterProbe);
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg[1].metadata["authorization"], std::string("Bearer ") + kToken);

  EXPECT_TRUE(MetricsHave("wm_agent_api_connection_status 1\n"));
  EXPECT_TRUE(MetricsHave("wm_agent_updater_known_checks 1\n"));
  EXPECT_TRUE(MetricsHave("wm_agent_updater_owned_checks 1\n"));
  EXPECT_TRUE(MetricsHave("wm_agent_updater_scrapers_total{type=\"http\"} 1\n"));
  EXPECT_THAT(Metrics(), HasSubstr("id=\"7\",name=\"probe-e2e\""));

  // The check runs and its result reaches the tenant's metrics store.
  ASSERT_TRUE(Eventually([&] { return !Samples("probe_success").empty(); })) << agent_->Out();
  EXPECT_EQ(Samples("probe_success").front(), 1);

  // The delete stops the scraper, which closes its series with stale markers.
  EXPECT_TRUE(MetricsHave("wm_agent_updater_owned_checks 0\n"));
  EXPECT_THAT(Metrics(), HasSubstr("wm_agent_updater_known_checks 0\n"));
  EXPECT_THAT(Metrics(), HasSubstr("wm_agent_updater_scrapers_total{type=\"http\"} 0\n"));
  ASSERT_TRUE(Eventually([&] {
    auto v = Samples("probe_success");
    return !v.empty() && IsStale(v.back());
  })) << agent_->Out();
  EXPECT_TRUE(agent_->Running());
}

TEST_F(AgentE2E, NotAuthorizedEndsTheAgent) {
  StartAgent(R"({"registerStatus": {"code": "NOT_AUTHORIZED", "message": "bad token"}, "probe": @PROBE@})");
  EXPECT_EQ(agent_->Wait(), 1);
  EXPECT_EQ(LastLine(agent_->Err()), "E: probe not authorized\n");
}

TEST_F(AgentE2E, UnknownPublisherEndsStartUp) {
  StartAgent(R"({"probe": @PROBE@, "tenants": [@TENANT@]})", {"-publisher", "v3"});
  EXPECT_EQ(agent_->Wait(), 1);
  EXPECT_EQ(LastLine(agent_->Err()), "E: creating publisher: `v3` not found. Must be one of [v1 v2]\n");
}

TEST_F(AgentE2E, PublisherV1PublishesAScheduledCheck) {
  StartAgent(R"({
    "probe": @PROBE@,
    "tenants": [@TENANT@],
    "changes": [{"messages": [{"message": {"checks": [{"operation": "CHECK_ADD", "check": @CHECK@}]}}],
      "end": "hold"}]
  })",
             {"-publisher", "v1"});
  ASSERT_TRUE(Eventually([&] { return !Samples("probe_success").empty(); })) << agent_->Out() << agent_->Err();
  EXPECT_EQ(Samples("probe_success").front(), 1);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& [labels, line] : LogEntries()) {
      if (labels.find("check_name=\"http\"") != std::string::npos) return true;
    }
    return false;
  })) << agent_->Out();
  EXPECT_TRUE(OutputHas(R"("subsystem":"publisher","version":"v1")")) << agent_->Out();
  EXPECT_TRUE(agent_->Running());
}

TEST_F(AgentE2E, ScriptedChecksAllowedWithoutRunnerEndsTheAgent) {
  StartAgent(R"({"probe": {"id": "7", "name": "p", "capabilities": {"disableBrowserChecks": true}}})");
  EXPECT_EQ(agent_->Wait(), 1);
  EXPECT_EQ(LastLine(agent_->Err()),
            "E: vexa is required for scripted check support - configure vexa or edit probe capabilities in the WM "
            "app\n");
}

TEST_F(AgentE2E, BrokenStreamReconnectsWithBackoffAndKeepsTheScraper) {
  StartAgent(R"({
    "probe": @PROBE@,
    "tenants": [@TENANT@],
    "changes": [
      {"messages": [{"message": {"checks": [{"operation": "CHECK_ADD", "check": @CHECK@}]}}],
       "end": {"code": "UNAVAILABLE", "message": "stream broke"}},
      {"messages": [{"message": {"checks": [{"operation": "CHECK_ADD", "check": @CHECK@}]}}],
       "end": "hold"}]
  })");
  ASSERT_TRUE(api_->WaitForCalls(watchmere::methods::kChecksGetChanges, 2, 40s)) << agent_->Out();
  auto calls = api_->Calls(watchmere::methods::kChecksGetChanges);
  EXPECT_EQ(calls[0].request_json, "{}");
  // The second session tells the API which checks the agent already knows.
  EXPECT_THAT(calls[1].request_json, HasSubstr(R"("id":"-5001")"));
  EXPECT_THAT(calls[1].request_json, HasSubstr(R"("lastModified":1700000000)"));
  EXPECT_TRUE(OutputHas("transient error, trying to reconnect")) << agent_->Out();
  EXPECT_TRUE(OutputHas("getting changes from watchmere-api: stream broke")) << agent_->Out();

  EXPECT_TRUE(MetricsHave("wm_agent_api_connection_status 1\n"));
  EXPECT_TRUE(MetricsHave("wm_agent_updater_owned_checks 1\n"));
  ASSERT_TRUE(Eventually([&] { return Samples("probe_success").size() >= 3; }));
  // The scraper ran through the reconnect: never stopped, so never stale.
  for (double v : Samples("probe_success")) EXPECT_FALSE(IsStale(v));
  EXPECT_THAT(agent_->Out(), Not(HasSubstr("handling check add")));
}

TEST_F(AgentE2E, AdHocRequestRunsOnceAndItsResultIsPublished) {
  StartAgent(R"({
    "probe": @PROBE@,
    "tenants": [@TENANT@],
    "adHoc": [{"messages": [{"message": {
        "adHocCheck": {"id": "adhoc-1", "tenantId": "-2001", "timeout": "1000", "probes": ["7"],
                       "target": "@TARGET@", "settings": {"http": {}}},
        "tenant": @TENANT@}}],
      "end": "hold"}]
  })");
  ASSERT_TRUE(Eventually([&] { return !LogEntries().empty(); })) << agent_->Out();
  auto entries = LogEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, R"({probe="probe-e2e",source="watchmere",type="adhoc"})");
  const std::string& line = entries[0].second;
  EXPECT_EQ(line.rfind(R"({"level":"warn","id":"adhoc-1","target":")" + Target() +
                           R"(","probe":"probe-e2e","check_name":"http",)",
                       0),
            0u)
      << line;
  EXPECT_THAT(line, HasSubstr(R"({"name":"probe_success","help":"whether the check was successful","type":1,)"
                              R"("metric":[{"gauge":{"value":1}}]})"));
  EXPECT_EQ(line.back(), '\n');
  EXPECT_TRUE(MetricsHave("wm_adhoc_ops_total{type=\"http\"} 1\n"));
  EXPECT_TRUE(Samples("probe_success").empty());  // ad-hoc runs publish no series
}

TEST_F(AgentE2E, SelfMetricsGoToTheProbesTenant) {
  StartAgent(R"({"probe": @PROBE@, "tenants": [@TENANT@]})",
             {"-experimental-push-telemetry", "-metrics-push-interval", "200ms"});
  ASSERT_TRUE(Eventually([&] {
    auto v = Samples("wm_agent_api_connection_status");
    return !v.empty() && v.back() == 1;
  })) << agent_->Out();
  bool labelled = false;
  for (const auto& req : metrics_.Requests()) {
    for (const auto& ts : req.write.timeseries()) {
      if (ts.labels_size() >= 2 && ts.labels(0).value() == "wm_agent_api_connection_status") {
        labelled = ts.labels(1).name() == "probe" && ts.labels(1).value() == "probe-e2e";
      }
    }
  }
  EXPECT_TRUE(labelled);
  EXPECT_TRUE(OutputHas(R"("subsystem":"metamonitoring","tenantID":-2001,)")) << agent_->Out();
}

TEST_F(AgentE2E, DisconnectDropsOnlyTheUpdaterSession) {
  StartAgent(R"({
    "probe": @PROBE@,
    "tenants": [@TENANT@],
    "changes": [{"messages": [{"message": {"checks": [{"operation": "CHECK_ADD", "check": @CHECK@}]}}]}]
  })",
             {"-enable-disconnect"});
  ASSERT_TRUE(MetricsHave("wm_agent_updater_owned_checks 1\n")) << agent_->Out();
  ASSERT_TRUE(api_->WaitForCalls(watchmere::methods::kAdHocChecksGetAdHocChecks, 1, 10s));

  auto r = Get("/disconnect");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "disconnecting this agent from the API for 1 minute.\n");
  ASSERT_TRUE(OutputHas("unregistered probe in API, sleeping for 1 minute...")) << agent_->Out();
  EXPECT_THAT(agent_->Out(), HasSubstr(R"("error":"probe no longer registered")"));
  EXPECT_TRUE(MetricsHave("wm_agent_api_connection_status 0\n"));
  // Still ready, the scraper still running, the ad-hoc session untouched.
  EXPECT_EQ(Get("/ready")->status, 200);
  EXPECT_THAT(Metrics(), HasSubstr("wm_agent_updater_owned_checks 1\n"));
  EXPECT_EQ(api_->Calls(watchmere::methods::kAdHocChecksRegisterProbe).size(), 1u);
  EXPECT_EQ(api_->Calls(watchmere::methods::kChecksRegisterProbe).size(), 1u);
  EXPECT_TRUE(agent_->Running());
}

// Loopback clients of the agent's endpoint that connect and then send
// nothing, or one header line every `every`, from several source addresses
// so that tens of thousands of them find ports.
class Clients {
 public:
  ~Clients() {
    stop_ = true;
    if (feeder_.joinable()) feeder_.join();
    for (int fd : fds_) ::close(fd);
  }
  // Opens n connections without waiting for them; false when this process
  // runs out of descriptors.
  bool Open(int port, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) return false;
      fds_.push_back(fd);
      sockaddr_in src{};
      src.sin_family = AF_INET;
      src.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + static_cast<uint32_t>(i % 8));
      ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
      sockaddr_in dst{};
      dst.sin_family = AF_INET;
      dst.sin_port = htons(static_cast<uint16_t>(port));
      dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    }
    return true;
  }
  // Starts a request on every connection and adds a header line to each
  // every `every`.
  void Trickle(std::chrono::milliseconds every) {
    feeder_ = std::thread([this, every] {
      std::string line = "GET /metrics HTTP/1.1\r\n";
      while (!stop_) {
        for (int fd : fds_) ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        line = "X-Slow: 1\r\n";
        for (auto until = std::chrono::steady_clock::now() + every; !stop_ && std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(10ms);
      }
    });
  }

 private:
  std::vector<int> fds_;
  std::thread feeder_;
  std::atomic<bool> stop_{false};
};

// A helper process that opens n connections to the agent's port from
// source and holds them, silent, until it is killed: the connections use
// its descriptors, not this test's.
std::unique_ptr<testfixtures::ChildProcess> HoldConnections(int port, int n, const std::string& source) {
  static const char kScript[] = R"(
import socket, sys, time
port, n, source = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
held = []
for _ in range(n):
    s = socket.socket()
    s.setblocking(False)
    s.bind((source, 0))
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    held.append(s)
print("holding", flush=True)
time.sleep(600)
)";
  auto p = std::make_unique<testfixtures::ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", "-c", kScript, std::to_string(port), std::to_string(n), source},
      testfixtures::EnvironmentWithout({}));
  EXPECT_EQ(p->StartError(), "");
  return p;
}

TEST_F(AgentE2E, EndpointAnswersAndProbesRunWhileClientsHoldConnections) {
  StartAgent(R"({
    "probe": @PROBE@,
    "tenants": [@TENANT@],
    "changes": [{"messages": [{"message": {"checks": [{"operation": "CHECK_ADD", "check": @CHECK@}]}}],
      "end": "hold"}]
  })");
  ASSERT_TRUE(Eventually([&] { return Get("/ready") && Get("/ready")->status == 200; })) << agent_->Out();
  ASSERT_TRUE(Eventually([&] { return !Samples("probe_success").empty(); })) << agent_->Out();

  struct Case {
    const char* name;
    int connections;
    bool trickle;  // one header line every 2 s
  };
  for (const Case& c : {Case{"16 slow-header clients", 16, true}, Case{"2,000 idle connections", 2000, false},
                        Case{"20,000 held connections", 20000, false}}) {
    SCOPED_TRACE(c.name);
    size_t before = Samples("probe_success").size();
    Clients clients;
    std::vector<std::unique_ptr<testfixtures::ChildProcess>> holders;
    if (c.trickle) {
      ASSERT_TRUE(clients.Open(port_, c.connections));
      clients.Trickle(2s);
    } else {
      for (int held = 0, i = 0; held < c.connections; held += 5000, ++i) {
        holders.push_back(
            HoldConnections(port_, std::min(5000, c.connections - held), "127.0.0." + std::to_string(2 + i)));
      }
      for (auto& h : holders) {
        ASSERT_TRUE(Eventually([&] { return h->Out().find("holding") != std::string::npos; })) << h->Err();
      }
    }
    // /ready answers within 1 s all the while (bounded: 8 s of requests).
    // An agent built with ThreadSanitizer runs several times slower, and the
    // accept loop of one under a loaded test run gets twice that.
#if defined(__SANITIZE_THREAD__)
    constexpr auto kReadyBound = 2s;
#else
    constexpr auto kReadyBound = 1s;
#endif
    int slow = 0;
    std::string first_slow;  // what the first slow answer was, to tell a refusal from a delay
    for (auto until = std::chrono::steady_clock::now() + 8s; std::chrono::steady_clock::now() < until;) {
      auto start = std::chrono::steady_clock::now();
      httplib::Client client("127.0.0.1", port_);
      client.set_connection_timeout(kReadyBound);
      client.set_read_timeout(kReadyBound);
      auto r = client.Get("/ready");
      auto took = std::chrono::steady_clock::now() - start;
      if (!r || r->status != 200 || took > kReadyBound) {
        if (++slow == 1) {
          first_slow = (r ? "status " + std::to_string(r->status) : "error " + httplib::to_string(r.error())) +
                       " after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                       " ms";
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(slow, 0) << "first: " << first_slow;
    // The check, once a second, kept succeeding: probes had descriptors.
    auto samples = Samples("probe_success");
    ASSERT_GT(samples.size(), before + 2) << agent_->Out().substr(0, 4000);
    for (size_t i = before; i < samples.size(); ++i) EXPECT_EQ(samples[i], 1) << "sample " << i;
  }
  EXPECT_TRUE(agent_->Running());
}

// A target that accepts connections and never answers; it notes when each
// connection arrived and when the agent closed it.
class SilentTarget {
 public:
  SilentTarget() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 256) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "silent target: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentTarget() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_) ::close(c.fd);
    ::close(fd_);
  }
  int Port() const { return port_; }
  size_t Accepted() {
    std::lock_guard<std::mutex> l(mu_);
    return conns_.size();
  }
  size_t Closed() {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const auto& c : conns_) n += c.closed_at.has_value();
    return n;
  }

 private:
  struct Conn {
    int fd;
    std::optional<std::chrono::steady_clock::time_point> closed_at;
  };
  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> l(mu_);
        for (const auto& c : conns_) fds.push_back({c.closed_at ? -1 : c.fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::lock_guard<std::mutex> l(mu_);
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns_.push_back({c, std::nullopt});
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        // The request is read and never answered; end of input is the close.
        if (::read(conns_[i - 1].fd, buf, sizeof(buf)) <= 0) conns_[i - 1].closed_at = std::chrono::steady_clock::now();
      }
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Conn> conns_;
  std::thread thread_;
};

// Deleting checks whose runs hang on a silent target holds no later change:
// Stop cancels the run in progress and nothing waits for a scraper to end.
TEST_F(AgentE2E, DeletingChecksWithHangingRunsHoldsNoLaterChange) {
  SilentTarget silent;
  std::string adds, deletes;
  for (int i = 0; i < 50; ++i) {
    const std::string id = "-" + std::to_string((10 + i) * 1000 + 1);
    adds += std::string(i ? "," : "") + R"({"operation": "CHECK_ADD", "check": {"id": ")" + id +
            R"(", "tenantId": "-2001", "job": "silent", "target": "http://127.0.0.1:)" + std::to_string(silent.Port()) +
            R"(/", "frequency": "60000", "timeout": "10000", "offset": "10", "probes": ["7"],
               "modified": 1700000000, "enabled": true, "settings": {"http": {}}}})";
    deletes += std::string(i ? "," : "") + R"({"operation": "CHECK_DELETE", "check": {"id": ")" + id + R"("}})";
  }
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> first_good_run;
  httplib::Server fresh;
  fresh.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    if (!first_good_run) first_good_run = std::chrono::steady_clock::now();
    res.set_content("ok", "text/plain");
  });
  const int fresh_port = fresh.bind_to_any_port("127.0.0.1");
  std::thread fresh_thread([&] { fresh.listen_after_bind(); });
  struct Join {
    httplib::Server& s;
    std::thread& t;
    ~Join() {
      s.stop();
      t.join();
    }
  } join{fresh, fresh_thread};
  StartAgent(R"({
    "probe": @PROBE@,
    "tenants": [@TENANT@],
    "changes": [{"messages": [
        {"message": {"checks": [)" +
             adds + R"(]}},
        {"delayMs": 5000, "message": {"checks": [)" +
             deletes + R"(]}},
        {"message": {"checks": [{"operation": "CHECK_ADD", "check": {"id": "-5001", "tenantId": "-2001",
            "job": "fresh", "target": "http://127.0.0.1:)" +
             std::to_string(fresh_port) + R"(/", "frequency": "1000",
            "timeout": "1000", "offset": "10", "probes": ["7"], "modified": 1700000000, "enabled": true,
            "settings": {"http": {}}}}]}}],
      "end": "hold"}]
  })");
  // Every silent run is in progress.
  ASSERT_TRUE(Eventually([&] { return silent.Accepted() == 50; }, 20s)) << agent_->Out();
  const auto all_hanging = std::chrono::steady_clock::now();
  // The deletes come 5 s after the adds; the check added right after them
  // runs within 1 s (and a little for the way here and a slow build), long
  // before the hanging runs would have timed out (10 s).
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return first_good_run.has_value();
  })) << agent_->Out();
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_LT(*first_good_run - all_hanging, 7000ms);
  }
  // Stop ended the hanging runs rather than leaving them to their timeout.
  EXPECT_TRUE(Eventually([&] { return silent.Closed() == 50; }, 1s)) << silent.Closed();
  EXPECT_TRUE(MetricsHave("wm_agent_updater_owned_checks 1\n"));
  EXPECT_TRUE(agent_->Running());
}

}  // namespace
