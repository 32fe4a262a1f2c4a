/*
 * Builds the world one agent needs on loopback and runs the agent in it. Stack::Start brings up
 * the stores and check targets first, records what it made as tenant and check facts, turns those
 * facts into one JSON scenario, and hands that to the fake checks API, which starts last because
 * the scenario holds the addresses of everything before it. AgentFlags and AgentEnv then describe
 * how an agent reaches this stack, so they need a Stack that Start returned. Process runs a binary
 * with its output going to files, which can be read while it runs or after it has ended.
 */
#include "stack.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "fake-checks-api/scenario.h"
#include "fake_vexa.h"

namespace e2e {

// HTTP target that answers 200 only to the bearer token it was built with and keeps each
// Authorization header it gets. The server's threads append to seen_ while the test's thread reads
// it, so both sides take mu_. The class stays outside the unnamed namespace because Stack holds
// one as a member.
class BearerTarget {
 public:
  explicit BearerTarget(std::string want) : want_(std::move(want)) {
    // One request per connection: no idle keep-alive connection is left for the server to wait on
    // when it stops.
    svr_.set_keep_alive_max_count(1);
    svr_.Get("/secret-ok", [this](const httplib::Request& req, httplib::Response& res) {
      // A request without the header yields an empty string, which is recorded too and answered
      // with 403.
      std::string got = req.get_header_value("Authorization");
      {
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back(got);
      }
      res.status = got == "Bearer " + want_ ? 200 : 403;
      res.set_content("ok\n", "text/plain");
    });
    // Binding happens here and not on the thread, so port_ is set before Url() can be called.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    // The constructor returns only once the server is running, so that a destructor called right
    // after it has a running server to stop and its join can finish.
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BearerTarget() {
    // Stopping makes listen_after_bind return, which lets the join end. The join must come before
    // the members go, since the thread uses svr_ and destroying a joinable std::thread ends the
    // program.
    svr_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/secret-ok"; }
  std::vector<std::string> Seen() const {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  std::string want_;
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

namespace {

using nlohmann::json;

// The result is twice as long as the byte count: 16 bytes give 32 digits, high half of each byte
// first, so 0x3f becomes "3f".
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A file that cannot be opened reads as an empty string, not as an error; callers that need the
// content have to check for that.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts from json::array() so that a check without labels gets an empty list and not null.
json Labels(const std::vector<std::pair<std::string, std::string>>& labels) {
  json out = json::array();
  for (const auto& [name, value] : labels) out.push_back({{"name", name}, {"value", value}});
  return out;
}

// The Prometheus fixture reaches Prometheus only through its nginx; its
// own port is in the nginx configuration it wrote.
std::string PrometheusUrlOf(const testfixtures::PrometheusStore& store) {
  // An unreadable file or a changed proxy_pass line both end in an empty result, which Start
  // reports as an error. The capture group leaves out the write path, so only scheme, host and
  // port are returned.
  std::string conf = ReadAll(store.Dir() + "/nginx.conf");
  std::smatch m;
  if (!std::regex_search(conf, m, std::regex(R"(proxy_pass (http://127\.0\.0\.1:[0-9]+)/api/v1/write)"))) return "";
  return m[1];
}

}  // namespace

std::string CheckFacts::ConfigVersion() const { return std::to_string(static_cast<int64_t>(modified * 1e9)); }

// Pure translation from facts to JSON: it starts nothing and reads only its arguments. tenants
// must not be empty, as the probe is given to tenants[0], and each check's tenant is an index into
// that list, not an id.
std::string BuildScenario(const StackOptions& options, const std::string& token, const ProbeFacts& probe,
                          const std::vector<TenantFacts>& tenants, const std::vector<CheckFacts>& checks,
                          const std::string& ca_pem, const std::string& metrics_url, const std::string& logs_url) {
  json check_json = json::array();
  std::vector<json> api_checks;
  for (const auto& c : checks) {
    json http = {{"ipVersion", "V4"}, {"method", "GET"}};
    // The target's certificate is signed by the fixture's own CA, so an HTTPS check has to carry
    // that CA to verify it.
    if (c.https) http["tlsConfig"] = {{"caCert", Base64(ca_pem)}};
    // Ids, frequency and timeout are written as strings, as protobuf's JSON form does for 64-bit
    // integers. A frequency or timeout of 0 in the facts means the stack-wide option: with
    // frequency_ms 0 and an option of 2000 the check gets "2000", while 60000 in the facts wins
    // over the option.
    json check = {{"id", std::to_string(c.global_id)},
                  {"tenantId", std::to_string(tenants[c.tenant].global_id)},
                  {"frequency", std::to_string(c.frequency_ms ? c.frequency_ms : options.frequency_ms)},
                  {"timeout", std::to_string(c.timeout_ms ? c.timeout_ms : options.timeout_ms)},
                  {"enabled", true},
                  {"labels", Labels(c.labels)},
                  {"settings", c.settings_json.empty() ? json{{"http", http}} : json::parse(c.settings_json)},
                  {"probes", {std::to_string(probe.id)}},
                  {"target", c.target},
                  {"job", c.job},
                  {"created", c.modified},
                  {"modified", c.modified}};
    // Offset and channels appear only when set, so a plain check leaves both to the receiver's
    // defaults.
    if (c.offset_ms) check["offset"] = std::to_string(c.offset_ms);
    if (!c.channels_json.empty()) check["channels"] = json::parse(c.channels_json);
    // Kept in the same order as checks, so that the deletion below can send the very object that
    // was added, found by the same index.
    api_checks.push_back(check);
    check_json.push_back({{"operation", "CHECK_ADD"}, {"check", check}});
  }
  json first_batch = {{"checks", check_json}};
  json messages = json::array({{{"delayMs", 0}, {"message", first_batch}}});
  // With a delay of 0 the scenario has the single CHECK_ADD message. With 5000 a second message
  // follows with delayMs 5000, listing the checks marked deleted_later.
  if (options.delete_after_ms > 0) {
    json deletions = json::array();
    for (size_t i = 0; i < checks.size(); ++i) {
      if (checks[i].deleted_later) deletions.push_back({{"operation", "CHECK_DELETE"}, {"check", api_checks[i]}});
    }
    messages.push_back({{"delayMs", options.delete_after_ms}, {"message", {{"checks", deletions}}}});
  }
  json tenant_json = json::array();
  // The tenant's id is the global one, while orgId and stackId both take the local one. Metrics
  // and logs have separate credentials, and each tenant sends to the same two URLs.
  for (const auto& tenant : tenants) {
    tenant_json.push_back(
        {{"id", std::to_string(tenant.global_id)},
         {"orgId", std::to_string(tenant.local_id)},
         {"stackId", std::to_string(tenant.local_id)},
         {"status", "ACTIVE"},
         {"metricsRemote",
          {{"name", "prometheus"},
           {"url", metrics_url},
           {"username", tenant.metrics_user},
           {"password", tenant.metrics_password}}},
         {"eventsRemote",
          {{"name", "logs"}, {"url", logs_url}, {"username", tenant.logs_user}, {"password", tenant.logs_password}}},
         {"labelMode", tenant.label_mode},
         {"created", 1700000000.0},
         {"modified", 1700000000.0}});
    // A tenant without a store URL gets no secretStore key at all. In a scripted stack that leaves
    // only the first tenant with one.
    if (!tenant.secret_store_url.empty()) {
      tenant_json.back()["secretStore"] = {
          {"url", tenant.secret_store_url}, {"token", tenant.secret_store_token}, {"expiry", 0}};
    }
  }
  // The capabilities are switches that turn things off, hence the negation: an unscripted stack
  // sends true for both.
  json probe_json = {
      {"id", std::to_string(probe.id)},
      {"tenantId", std::to_string(tenants[0].global_id)},
      {"name", probe.name},
      {"latitude", probe.latitude},
      {"longitude", probe.longitude},
      {"labels", Labels(probe.labels)},
      {"region", probe.region},
      {"online", true},
      {"capabilities", {{"disableScriptedChecks", !options.scripted}, {"disableBrowserChecks", !options.scripted}}},
      {"created", 1700000000.0},
      {"modified", 1700000000.0}};
  json scenario = {{"token", token},
                   {"probe", probe_json},
                   {"tenants", tenant_json},
                   {"changes", json::array({{{"messages", messages}, {"end", "hold"}}})}};
  return scenario.dump(2);
}

// On failure the half-built Stack is destroyed on return, together with the fixtures already
// running.
base::Result<std::unique_ptr<Stack>> Stack::Start(const StackOptions& options) {
  std::unique_ptr<Stack> s(new Stack());
  s->options_ = options;
  // A random token per stack unless the caller fixes one; AgentFlags hands out the same value that
  // goes into the scenario.
  s->token_ = options.token.empty() ? "e2e-" + RandomHex(16) : options.token;
  std::string metrics_password = RandomHex(12);
  // Two tenants, one per label mode. They share the metrics login because there is one Prometheus
  // with one user, but each has its own logs login, so the log store's requests can be told apart
  // by user. Global ids are negative and carry the region: local id 2 in a region 1 would be
  // -2001.
  for (int64_t local : {1, 2}) {
    TenantFacts t;
    t.local_id = local;
    t.global_id = -(local * 1000 + t.region_id);
    t.label_mode = local == 1 ? "LABEL_MODE_PREFIXED" : "LABEL_MODE_UNPREFIXED";
    t.metrics_user = "metrics";
    t.metrics_password = metrics_password;
    t.logs_user = "tenant-" + std::to_string(local) + "-logs";
    t.logs_password = RandomHex(12);
    s->tenants_.push_back(std::move(t));
  }

  // The fixtures pick ports that were free a moment before their servers
  // bind them; under a parallel test run another process may take one
  // first, so each gets a few tries.
  std::string err;
  // The loop ends at the first success. err holds the reason of the latest failure, so it is worth
  // reading only when the pointer is still empty.
  for (int attempt = 0; attempt < 3 && !s->prometheus_; ++attempt) {
    s->prometheus_ = testfixtures::PrometheusStore::Start("metrics", metrics_password, &err);
  }
  if (!s->prometheus_) return base::New("starting prometheus: " + err);
  s->prometheus_url_ = PrometheusUrlOf(*s->prometheus_);
  if (s->prometheus_url_.empty()) return base::New("cannot find the prometheus port in the fixture's nginx.conf");
  for (int attempt = 0; attempt < 3 && !s->targets_; ++attempt) s->targets_ = testfixtures::Nginx::Start(&err);
  if (!s->targets_) return base::New("starting nginx targets: " + err);
  s->logs_ = std::make_unique<pusher::testing::FakeStore>();
  for (int attempt = 0; attempt < 3 && !s->dns_; ++attempt) s->dns_ = testfixtures::Unbound::Start(&err);
  if (!s->dns_) return base::New("starting unbound: " + err);
  s->grpc_ = testfixtures::HealthServer::Start({}, &err);
  if (!s->grpc_) return base::New("starting the gRPC health server: " + err);

  // Modification times differ per check so each has its own config_version.
  auto add = [&](int64_t id, std::string job, std::string target, bool success, int status, bool https, bool deleted,
                 size_t tenant = 0) {
    CheckFacts c;
    c.global_id = id;
    c.tenant = tenant;
    c.job = std::move(job);
    c.target = std::move(target);
    c.expect_success = success;
    c.expect_status = status;
    c.https = https;
    // The mark is dropped when no deletion is scheduled. With delete_after_ms 0 "e2e-deleted" is
    // thus an ordinary check that runs to the end, and tests that filter on deleted_later keep it.
    c.deleted_later = deleted && options.delete_after_ms > 0;
    c.labels = {{"team", "core"}};
    // The size is read before the push, so the first check gets 1700000100.25, the second
    // 1700000101.25, and so on.
    c.modified = 1700000100.25 + static_cast<double>(s->checks_.size());
    s->checks_.push_back(std::move(c));
  };
  // A scripted stack has a check list of its own and returns at the end of this block. The ids
  // -13001 and -14001 are used again further down, which works only because the two lists never
  // end up in one scenario.
  if (options.scripted) {
    s->secret_value_ = "bearer-" + RandomHex(12);
    // The token must be set before the manager is built with it, and the URL can be read only
    // afterwards.
    s->tenants_[0].secret_store_token = "store-" + RandomHex(12);
    s->secrets_manager_ = std::make_unique<testfixtures::SecretsManager>(
        s->tenants_[0].secret_store_token, std::map<std::string, std::string>{{"tok", s->secret_value_}}, "/api");
    s->tenants_[0].secret_store_url = s->secrets_manager_->Url();
    // The target wants the same value the store holds under "tok", so a 200 shows that the agent
    // resolved the reference and sent the result.
    s->bearer_target_ = std::make_unique<BearerTarget>(s->secret_value_);
    s->runner_dir_ = std::make_unique<testfixtures::TempDir>("wm-e2e-vexa.");
    testfixtures::InstallFakeVexa(s->runner_dir_->Path(), "vexa-1", "1.2.0");
    s->runner_record_dir_ = s->runner_dir_->Path() + "/record";
    if (::mkdir(s->runner_record_dir_.c_str(), 0700) != 0) return base::New("cannot make the runner record directory");
    s->runner_scripts_dir_ = s->runner_dir_->Path() + "/scripts";
    if (::mkdir(s->runner_scripts_dir_.c_str(), 0700) != 0)
      return base::New("cannot make the runner scripts directory");

    add(-13001, "e2e-secret-bearer", s->bearer_target_->Url(), true, 200, false, false);
    // The placeholder stays literal here; a test that finds it in BearerTargetAuthorizations()
    // knows it was not resolved.
    s->checks_.back().settings_json =
        R"({"http": {"ipVersion": "V4", "method": "GET", "bearerToken": "${secrets.tok}"}})";
    add(-14001, "e2e-scripted", "https://shop.example/", true, 0, false, false);
    s->checks_.back().check_name = "scripted";
    // The record directory's path is written into the script, so the directory is chosen and made
    // first. The "fake:" lines are comments to JavaScript and the exported function is empty.
    const std::string script = "// fake: record " + s->runner_record_dir_ +
                               "\n// fake: log level=info msg=\"scripted hello\" source=console"
                               "\n// fake: metrics probe_script_duration_seconds 0.25"
                               "\n// fake: metrics probe_fake_checks_total 3"
                               "\nexport default function () {}\n";
    s->checks_.back().settings_json = json{{"scripted", {{"script", Base64(script)}}}}.dump();
    s->checks_.back().channels_json = R"({"vexa": {"id": "v1", "manifest": "*"}})";
    // Scripted checks run every 60 s at the least: the first run comes at once.
    s->checks_.back().frequency_ms = 60000;
    s->checks_.back().timeout_ms = 10000;
    s->checks_.back().offset_ms = 1;
    // A multi-step check whose request forges the reserved header.
    add(-15001, "e2e-multihttp", "https://shop.example/", true, 0, false, false);
    s->checks_.back().check_name = "multihttp";
    s->checks_.back().settings_json = R"({"multihttp": {"entries": [{"request": {"method": "GET",
        "url": "https://shop.example/", "headers": [{"name": "x-WM-id", "value": "forged"}]},
        "checks": [{"type": "TEXT", "subject": "HTTP_STATUS_CODE", "condition": "EQUALS", "value": "200"}]}]}})";
    s->checks_.back().frequency_ms = 60000;
    s->checks_.back().timeout_ms = 10000;
    s->checks_.back().offset_ms = 1;
    s->scenario_json_ = BuildScenario(options, s->token_, s->probe_, s->tenants_, s->checks_,
                                      ReadAll(s->targets_->ca_file), s->prometheus_->Base(), s->logs_->Base());
    return StartApi(std::move(s));
  }
  // A status of 0 in these calls stands for checks with no HTTP status to expect. "e2e-failing" is
  // meant to fail with 404: it covers a run that completes but is not a success.
  add(-5001, "e2e-healthy", s->targets_->Http("/ok"), true, 200, false, false);
  add(-6001, "e2e-failing", s->targets_->Http("/notfound"), false, 404, false, false);
  // The certificate names 127.0.0.1 too; a bare "localhost" is not a valid
  // check target (a host name needs two labels).
  add(-7001, "e2e-https", "https://127.0.0.1:" + std::to_string(s->targets_->https_port) + "/ok", true, 200, true,
      false);
  add(-8001, "e2e-deleted", s->targets_->Http("/static.txt"), true, 200, false, true);
  // The last argument is the tenant index, so 1 picks the tenant with unprefixed labels; the other
  // checks belong to index 0.
  add(-9001, "e2e-unprefixed", s->targets_->Http("/ok"), true, 200, false, false, 1);
  add(-10001, "e2e-ping", "127.0.0.1", true, 0, false, false);
  s->checks_.back().check_name = "ping";
  s->checks_.back().settings_json = R"({"ping": {"ipVersion": "V4"}})";
  // Traceroute checks run every 120 s at the least with a 30 s timeout: the
  // first run comes at once.
  add(-11001, "e2e-traceroute", "127.0.0.1", true, 0, false, false);
  // add() leaves check_name and settings_json at their defaults, which BuildScenario turns into an
  // HTTP check. Other kinds are set on checks_.back(), which must happen before the next add().
  s->checks_.back().check_name = "traceroute";
  s->checks_.back().settings_json = R"({"traceroute": {}})";
  s->checks_.back().frequency_ms = 120000;
  s->checks_.back().timeout_ms = 30000;
  s->checks_.back().offset_ms = 1;
  add(-12001, "e2e-dns", "www.example.test", true, 0, false, false);
  s->checks_.back().check_name = "dns";
  s->checks_.back().settings_json = R"({"dns": {"server": "127.0.0.1", "port": )" + std::to_string(s->dns_->Port()) +
                                    R"(, "recordType": "A", "protocol": "UDP", "ipVersion": "V4"}})";
  // TLS from the start against nginx, and the overall health of a grpc++ server.
  add(-13001, "e2e-tcp", "127.0.0.1:" + std::to_string(s->targets_->https_port), true, 0, false, false);
  s->checks_.back().check_name = "tcp";
  // Verification is off because this check, unlike the HTTPS one, is not given the CA.
  s->checks_.back().settings_json =
      R"({"tcp": {"ipVersion": "V4", "tls": true, "tlsConfig": {"insecureSkipVerify": true}}})";
  add(-14001, "e2e-grpc", "127.0.0.1:" + std::to_string(s->grpc_->Port()), true, 0, false, false);
  s->checks_.back().check_name = "grpc";
  s->checks_.back().settings_json = R"({"grpc": {"ipVersion": "V4"}})";

  // Comes after the last change to checks_, since the scenario is a copy: a check added later
  // would be in Checks() but never reach an agent.
  s->scenario_json_ = BuildScenario(options, s->token_, s->probe_, s->tenants_, s->checks_,
                                    ReadAll(s->targets_->ca_file), s->prometheus_->Base(), s->logs_->Base());
  return StartApi(std::move(s));
}

// Takes the Stack over, so an error here tears down the stores and targets as it returns. The API
// binds port 0, leaving the choice of a free port to the system; AgentFlags asks it for the real
// address.
base::Result<std::unique_ptr<Stack>> Stack::StartApi(std::unique_ptr<Stack> s) {
  auto scenario = fake_checks_api::ParseScenario(s->scenario_json_);
  if (!scenario.Ok()) return base::Wrap("parsing the scenario", scenario.Error());
  auto api = fake_checks_api::Server::Start(std::move(*scenario), "127.0.0.1:0");
  if (!api.Ok()) return base::Wrap("starting the fake checks API", api.Error());
  s->api_ = std::move(*api);
  return s;
}

std::vector<std::string> Stack::BearerTargetAuthorizations() const {
  return bearer_target_ ? bearer_target_->Seen() : std::vector<std::string>{};
}

// The API goes first, then the log store. Either can be missing when Start gave up early.
Stack::~Stack() {
  if (api_) api_->Shutdown();
  if (logs_) logs_->Stop();
}

std::vector<std::string> Stack::AgentEnv() const {
  if (!options_.scripted) return {};
  return {"FAKE_VEXA_SCRIPTS_DIR=" + runner_scripts_dir_};
}

// With token_in_env the token is left off the command line, and the caller has to pass it through
// env_extra of Process::Spawn.
std::vector<std::string> Stack::AgentFlags(const std::string& listen_address, bool token_in_env) const {
  std::vector<std::string> flags = {"-api-server-address", api_->Address(),          "-api-insecure", "-listen-address",
                                    listen_address,        "-disable-usage-reports", "-verbose"};
  if (options_.scripted) {
    flags.push_back("-vexa-repository");
    flags.push_back(runner_dir_->Path());
  } else {
    flags.push_back("-disable-vexa");
  }
  if (!token_in_env) {
    flags.push_back("-api-token");
    flags.push_back(token_);
  }
  return flags;
}

// The name picks the output files, and they are truncated on opening: a second process with the
// same name and directory wipes the first one's output, so read that before a restart.
base::Result<std::unique_ptr<Process>> Process::Spawn(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& env_extra,
                                                      const std::string& log_dir, const std::string& name) {
  std::unique_ptr<Process> p(new Process());
  p->stdout_path_ = log_dir + "/" + name + ".stdout";
  p->stderr_path_ = log_dir + "/" + name + ".stderr";
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = open(p->stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(p->stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string error;
  if (in < 0 || out < 0 || err < 0) {
    error = "opening the output files of " + name + ": " + std::strerror(errno);
  } else {
    // The token variables of the surrounding environment are dropped, so a developer's own setting
    // cannot stand in for the token a test passes.
    p->pid_ = testfixtures::SpawnWithParentDeath(
        argv, testfixtures::EnvironmentWithout({"WM_AGENT_API_TOKEN", "API_TOKEN"}, env_extra), in, out, err, &error);
  }
  // The parent's copies are closed whether or not the start worked. Descriptors that failed to
  // open are negative and skipped.
  for (int fd : {in, out, err}) {
    if (fd >= 0) close(fd);
  }
  // A pid of 0 or less means nothing was started; the destructor and Signal skip such an object.
  if (p->pid_ <= 0) return base::New(error);
  return p;
}

Process::~Process() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again. The
  // blocking waitpid after SIGKILL leaves no zombie behind.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

void Process::Signal(int sig) const {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

// Returns the exit code, -1 when the process is still running at the limit, or -2 when a signal
// ended it: exit(1) gives 1, SIGKILL gives -2. The status is kept, so later calls return the same
// answer at once. Polls, because waitpid has no timeout.
int Process::Wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      break;
    }
    // Checked after waitpid, so a limit of 0 still looks once.
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -2;
}

// Not const, as this look may reap the process. Exit codes lie between 0 and 255, so -1 cannot be
// mistaken for one.
bool Process::Running() { return Wait(std::chrono::milliseconds(0)) == -1; }

std::string Process::Stdout() const { return ReadAll(stdout_path_); }
std::string Process::Stderr() const { return ReadAll(stderr_path_); }

std::string FreeLoopbackAddress() { return "127.0.0.1:" + std::to_string(testfixtures::FreePort()); }

// Halves the longitude and latitude ranges in turn, one bit per step, and writes a character for
// every 5 bits. Twelve characters are 60 bits, 30 for each coordinate. For 0, 0 the first two bits
// are 1, as a value on the middle counts as the upper half, and the rest are 0: 11000 is 24, the
// letter s, so the result is "s00000000000".
std::string Geohash(double latitude, double longitude) {
  static const char* base32 = "0123456789bcdefghjkmnpqrstuvwxyz";
  double lat[2] = {-90, 90}, lon[2] = {-180, 180};
  std::string out;
  bool even = true;  // longitude first
  int bit = 0, ch = 0;
  while (out.size() < 12) {
    double* range = even ? lon : lat;
    double v = even ? longitude : latitude;
    double mid = (range[0] + range[1]) / 2;
    ch <<= 1;
    if (v >= mid) {
      ch |= 1;
      range[0] = mid;
    } else {
      range[1] = mid;
    }
    even = !even;
    if (++bit == 5) {
      out += base32[ch];
      bit = 0;
      ch = 0;
    }
  }
  return out;
}

std::string Base64(const std::string& data) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8, and the resize
  // cuts the NUL off. Empty input gives an empty string.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Wall clock, not steady clock, because tests compare it with the timestamps of log entries.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace e2e
