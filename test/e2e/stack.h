// The parts an operator's agent talks to, started on loopback for the
// end-to-end test and the demo: a fake checks API with a scenario made for
// the run, Prometheus behind nginx as the tenant's metrics store, the log
// store double, and an nginx serving the HTTP check targets (plain and
// HTTPS with a CA made for the run). Also the agent process itself, started
// with flags only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "fake-checks-api/server.h"
#include "health_server.h"
#include "nginx_fixture.h"
#include "prometheus_fixture.h"
#include "pusher/teststore.h"
#include "secrets_manager.h"
#include "unbound_fixture.h"

namespace e2e {

// What the scenario tells the agent, kept so tests can state what the
// stores must receive.
struct ProbeFacts {
  int64_t id = 77;
  std::string name = "e2e-probe";
  std::string region = "EU";
  float latitude = 48.5f;
  float longitude = 2.25f;
  std::vector<std::pair<std::string, std::string>> labels = {{"site", "lab"}};
};

struct TenantFacts {
  int64_t global_id = 0;
  int64_t local_id = 0;
  int32_t region_id = 1;
  std::string label_mode;  // LABEL_MODE_PREFIXED or LABEL_MODE_UNPREFIXED
  // The Prometheus fixture takes one user, so the tenants share it.
  std::string metrics_user;
  std::string metrics_password;
  std::string logs_user;
  std::string logs_password;  // made per run
  // The tenant's secrets manager; empty: the tenant has none.
  std::string secret_store_url;
  std::string secret_store_token;
  bool Prefixed() const { return label_mode == "LABEL_MODE_PREFIXED"; }
};

struct CheckFacts {
  int64_t global_id = 0;
  size_t tenant = 0;  // index into Stack::tenants()
  std::string job;
  std::string target;
  std::string check_name = "http";  // the prober's name: "check_name" of its series and streams
  std::string settings_json;        // the check's settings; empty: HTTP GET
  std::string channels_json;        // the check's runner channels; empty: none
  // Schedule of its own (0: the stack's); offset_ms places the first run.
  int64_t frequency_ms = 0, timeout_ms = 0, offset_ms = 0;
  bool expect_success = true;
  int expect_status = 200;
  bool https = false;
  bool deleted_later = false;  // removed by the second change batch
  std::vector<std::pair<std::string, std::string>> labels;
  double modified = 0;
  std::string ConfigVersion() const;  // modified in nanoseconds, as text
};

// Every member has a default, so initializers name only what they set.
struct StackOptions {
  int64_t frequency_ms = 2000;
  int64_t timeout_ms = 1500;
  // When the second change batch (deleting one check) follows the first;
  // 0 sends no second batch.
  int64_t delete_after_ms = 12000;
  // The token the fake API accepts; empty makes one.
  std::string token{};
  // Scripted checks and secrets: the agent runs with the fake vexa runner
  // (no -disable-vexa), the first tenant has a secrets manager on loopback,
  // and the stack adds a scripted check and an HTTP check whose bearer token
  // is a secret, instead of the other checks.
  bool scripted = false;
};

// A loopback HTTP target that answers 200 only to the expected bearer token
// (403 otherwise) and remembers the Authorization headers it saw.
class BearerTarget;

class Stack {
 public:
  static base::Result<std::unique_ptr<Stack>> Start(const StackOptions& options);
  ~Stack();

  const std::string& Token() const { return token_; }
  const std::string& ApiAddress() const { return api_->Address(); }
  fake_checks_api::Server& Api() { return *api_; }
  testfixtures::PrometheusStore& Prometheus() { return *prometheus_; }
  pusher::testing::FakeStore& Logs() { return *logs_; }
  testfixtures::Nginx& Targets() { return *targets_; }
  // With options.scripted only.
  testfixtures::SecretsManager* SecretsManager() { return secrets_manager_.get(); }
  const std::string& SecretValue() const { return secret_value_; }
  // Where the fake runner's scripted check writes its record.json.
  const std::string& RunnerRecordDir() const { return runner_record_dir_; }
  // Where the fake runner copies every script it runs.
  const std::string& RunnerScriptsDir() const { return runner_scripts_dir_; }
  // Environment entries ("NAME=value") the agent needs besides its flags.
  std::vector<std::string> AgentEnv() const;
  std::vector<std::string> BearerTargetAuthorizations() const;
  // http://127.0.0.1:<port> of Prometheus itself (query API and UI).
  const std::string& PrometheusUrl() const { return prometheus_url_; }
  const std::string& ScenarioJson() const { return scenario_json_; }

  const ProbeFacts& Probe() const { return probe_; }
  // The first tenant writes labels prefixed, the second bare.
  const std::vector<TenantFacts>& Tenants() const { return tenants_; }
  const std::vector<CheckFacts>& Checks() const { return checks_; }
  const StackOptions& Options() const { return options_; }

  // Flags for the agent against this stack, its HTTP endpoints on
  // listen_address. The token goes in -api-token unless token_in_env.
  std::vector<std::string> AgentFlags(const std::string& listen_address, bool token_in_env = false) const;

 private:
  Stack() = default;
  // Starts the fake checks API with the scenario made for the facts.
  static base::Result<std::unique_ptr<Stack>> StartApi(std::unique_ptr<Stack> s);
  StackOptions options_;
  std::string token_;
  ProbeFacts probe_;
  std::vector<TenantFacts> tenants_;
  std::vector<CheckFacts> checks_;
  std::string scenario_json_;
  std::string prometheus_url_;
  std::unique_ptr<testfixtures::PrometheusStore> prometheus_;
  std::unique_ptr<testfixtures::Nginx> targets_;
  std::unique_ptr<testfixtures::Unbound> dns_;        // the DNS check's server
  std::unique_ptr<testfixtures::HealthServer> grpc_;  // the gRPC check's server
  std::unique_ptr<pusher::testing::FakeStore> logs_;
  std::unique_ptr<fake_checks_api::Server> api_;
  std::unique_ptr<testfixtures::TempDir> runner_dir_;  // the runner repository and the record
  std::string runner_record_dir_;
  std::string runner_scripts_dir_;
  std::unique_ptr<testfixtures::SecretsManager> secrets_manager_;
  std::string secret_value_;
  std::unique_ptr<BearerTarget> bearer_target_;
};

// The scenario JSON of the fake API for these facts.
std::string BuildScenario(const StackOptions& options, const std::string& token, const ProbeFacts& probe,
                          const std::vector<TenantFacts>& tenants, const std::vector<CheckFacts>& checks,
                          const std::string& ca_pem, const std::string& metrics_url, const std::string& logs_url);

// The built agent binary: $WM_BINARY_DIR/src/cmd/watchmere-agent/watchmere-agent.
using testfixtures::AgentBinary;

// A child process with its standard output and error in files. Killed
// (SIGKILL) on destruction if still running, and when the thread that
// started it ends.
class Process {
 public:
  // env_extra entries are "NAME=value"; the token variables of the parent
  // environment are never passed on.
  static base::Result<std::unique_ptr<Process>> Spawn(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& env_extra,
                                                      const std::string& log_dir, const std::string& name);
  ~Process();

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status, -2 when it ended by a signal, -1 when still running
  // after the limit.
  int Wait(std::chrono::milliseconds limit);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  Process() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string stdout_path_;
  std::string stderr_path_;
};

// A loopback address "127.0.0.1:<port>" whose port was free a moment ago.
std::string FreeLoopbackAddress();

// GET on loopback: the status (0 when the request failed) and the body.
using testfixtures::HttpGet;

// The 12-character geohash of a position.
std::string Geohash(double latitude, double longitude);

std::string Base64(const std::string& data);

// Milliseconds since the Unix epoch, now.
int64_t NowMs();

}  // namespace e2e
