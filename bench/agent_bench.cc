// The whole agent under load: the built agent binary runs N HTTP checks
// against one loopback nginx, gets them from the fake checks API and pushes
// to a sink store that answers 204 to everything.
//
//   agent_bench memory N [observe_seconds] [frequency_ms]
//     N checks (every 60 s by default). Prints the time until every check is
//     scheduled and has run once, resident memory and thread count then, and
//     over the observation window (default 90 s): runs against the runs due,
//     runs that waited for a run thread, and runs that started late.
//
//   agent_bench cpu [checks] [window_seconds] [rounds]
//     100 checks every second, once over HTTP and once over HTTPS (the check
//     carries the CA). Prints the agent's CPU per run (all of it: probe,
//     payload, push, and whatever else it does meanwhile) beside, measured in
//     the same run in alternating rounds, a bare libcurl request (a new
//     connection each, CA from memory, nothing of this project) and a
//     check_http process, and the ratios. The bare request is measured twice:
//     back to back (hot caches: the figure the goal is set against) and at
//     the agent's own pace, one request every 1/checks s (a loop that waits
//     between requests finds its caches cold, as the agent's runs do).
//
//   agent_bench instructions [checks] [window_seconds]
//     The same comparison in instructions, which neither a loaded machine nor
//     cold caches move: 10 checks, every second over HTTP and every 3 s over
//     HTTPS (a TLS run costs ten times as many), the agent run under
//     callgrind. Once every check has run a few times the counters are
//     zeroed and, after the window (default 20 s), dumped; the window's
//     instructions are divided by the runs started in it (counted in the
//     dump). Below, a run's share split into the run itself (steady to a
//     fraction of a percent: the figure to compare a change by), pushing
//     and the rest. Pushes batch the runs of ~100 ms, which under callgrind
//     follows timing: the agent's figure moves by up to 10% with the number
//     of pushes, printed beside it. The bare request is counted the same way: this program runs
//     itself under callgrind in its bare-loop mode, counting only the loop.
//     Callgrind counts user-space instructions only (not the kernel's share
//     of a request, which is most of a bare one's CPU) and runs the agent's
//     threads one at a time, about 50 times slower. The dumps are kept for
//     callgrind_annotate.
//
//   agent_bench bare-loop URL N [CA_FILE]
//     N bare requests after a few warm ones, with callgrind's counters zeroed
//     before and dumped after them (no-ops when not under callgrind).
//
// bench/agent_bench.sh runs the standard set.
//
// The agent binary is $WM_AGENT, or src/cmd/watchmere-agent/watchmere-agent
// beside this program's build directory. Its output goes to
// $TMPDIR/agent_bench.<pid>.log. Only loopback is used; the agent is stopped
// at the end, and dies with this program.
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define WM_HAVE_CALLGRIND 1
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "fake-checks-api/server.h"
#include "fixture_common.h"
#include "nginx_fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "agent-bench-token";
constexpr char kCheckHttp[] = "/usr/lib/nagios/plugins/check_http";
constexpr char kValgrind[] = "/usr/bin/valgrind";
constexpr char kCallgrindControl[] = "/usr/bin/callgrind_control";
constexpr char kCallgrindAnnotate[] = "/usr/bin/callgrind_annotate";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

std::string AgentPath(const char* argv0) {
  if (const char* p = std::getenv("WM_AGENT"); p && *p) return p;
  std::string self = argv0;
  std::string dir = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
  return dir + "/../src/cmd/watchmere-agent/watchmere-agent";
}

// A remote-write and log store that takes everything.
class SinkStore {
 public:
  SinkStore() {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.status = 204;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~SinkStore() {
    server_.stop();
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/store"; }
  long Requests() const { return requests_.load(); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<long> requests_{0};
};

// What the bench reads from the agent: /proc and its /metrics page.
struct ProcStat {
  double cpu_s = 0;  // user + system, all threads
  long rss_kib = 0;
  long threads = 0;
};

ProcStat ReadProc(int pid) {
  ProcStat s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold blanks: state is field 3,
  // utime 14, stime 15.
  size_t p = text.rfind(')');
  if (p != std::string::npos) {
    std::istringstream in(text.substr(p + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i >= 14) ticks += std::atof(field.c_str());
    }
    s.cpu_s = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return s;
}

// Sums of the agent's own series that the bench follows.
struct AgentMetrics {
  bool ok = false;
  double runs = 0;           // runs started
  double failed = 0;         // runs whose check failed
  double scrapers = 0;       // running scrapers
  double delayed = -1;       // runs that waited for a run thread (-1: not exported)
  double lag_count = 0;      // runs whose lag was observed
  double lag_within_1s = 0;  // of them, started within 1 s of their due time
  double run_threads = -1;
};

AgentMetrics ReadMetrics(int port) {
  AgentMetrics m;
  std::string body;
  if (testfixtures::HttpGet("http://127.0.0.1:" + std::to_string(port) + "/metrics", &body) != 200) return m;
  m.ok = true;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.rfind(' ');
    if (sp == std::string::npos) continue;
    double v = std::atof(line.c_str() + sp + 1);
    auto starts = [&](const char* prefix) { return line.rfind(prefix, 0) == 0; };
    if (starts("wm_agent_scraper_operations_total")) m.runs += v;
    if (starts("wm_agent_scraper_errors_total") && line.find("source=\"check\"") != std::string::npos) m.failed += v;
    if (starts("wm_agent_updater_scrapers_total")) m.scrapers += v;
    if (starts("wm_agent_scheduler_delayed_runs_total")) m.delayed = v;
    if (starts("wm_agent_scheduler_run_threads ")) m.run_threads = v;
    if (starts("wm_agent_scheduler_lag_seconds_count")) m.lag_count = v;
    if (starts("wm_agent_scheduler_lag_seconds_bucket{le=\"1\"}")) m.lag_within_1s = v;
  }
  return m;
}

// The fake API's scenario: one tenant whose stores are the sink, one probe,
// and the checks (global ids: local id times 1000 plus the region, the
// tenant's region 1) in messages of at most 2,000 (the first one is the full
// list the agent starts from, the others add to it).
std::string Scenario(const std::string& store, const std::string& target, const std::string& ca_pem, int checks,
                     int frequency_ms) {
  const int timeout_ms = std::min(frequency_ms, 5000);
  std::string settings = R"({"http": {}})";
  if (!ca_pem.empty()) settings = R"({"http": {"tlsConfig": {"caCert": ")" + base::Base64Encode(ca_pem) + R"("}}})";
  std::string out = R"({"token": ")" + std::string(kToken) + R"(",
    "probe": {"id": "7", "tenantId": "-2001", "name": "agent-bench",
              "capabilities": {"disableScriptedChecks": true, "disableBrowserChecks": true}},
    "tenants": [{"id": "-2001", "metricsRemote": {"name": "m", "url": ")" +
                    store + R"("}, "eventsRemote": {"name": "e", "url": ")" + store + R"("}}],
    "changes": [{"messages": [)";
  const int per_message = 2000;
  for (int first = 0; first < checks; first += per_message) {
    if (first) out += ",";
    out += R"({"message": {"checks": [)";
    for (int i = first; i < std::min(checks, first + per_message); ++i) {
      if (i != first) out += ",";
      out += R"({"operation": "CHECK_ADD", "check": {"id": ")" + std::to_string(-(int64_t{i + 10} * 1000 + 1)) +
             R"(", "tenantId": "-2001", "job": "bench-)" + std::to_string(i) + R"(", "target": ")" + target +
             R"(", "frequency": ")" + std::to_string(frequency_ms) + R"(", "timeout": ")" + std::to_string(timeout_ms) +
             R"(", "probes": ["7"], "modified": 1700000000, "enabled": true,
             "settings": )" +
             settings + "}}";
    }
    out += "]}}";
  }
  out += R"(], "end": "hold"}]})";
  return out;
}

// The agent started against the fake API; stopped on destruction.
class AgentRun {
 public:
  // prefix (e.g. a valgrind command line) runs the agent under it.
  AgentRun(const std::string& binary, const std::string& scenario_json, const std::vector<std::string>& prefix = {}) {
    auto scenario = fake_checks_api::ParseScenario(scenario_json);
    if (!scenario.Ok()) {
      error_ = "scenario: " + scenario.Error().Text();
      return;
    }
    auto api = fake_checks_api::Server::Start(std::move(*scenario), "127.0.0.1:0");
    if (!api.Ok()) {
      error_ = "fake API: " + api.Error().Text();
      return;
    }
    api_ = std::move(*api);
    port_ = testfixtures::FreePort();
    const char* tmp = std::getenv("TMPDIR");
    log_path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/agent_bench." + std::to_string(getpid()) + ".log";
    int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(),
                {binary, "-api-server-address", api_->Address(), "-api-insecure", "-api-token", kToken,
                 "-listen-address", "127.0.0.1:" + std::to_string(port_), "-disable-usage-reports", "-disable-vexa"});
    pid_ = testfixtures::SpawnWithParentDeath(
        argv, testfixtures::EnvironmentWithout({"WM_AGENT_API_TOKEN", "API_TOKEN"}), null, log, log, &error_);
    close(log);
    close(null);
  }
  ~AgentRun() {
    testfixtures::Stop(pid_);
    if (api_) api_->Shutdown();
  }
  const std::string& Error() const { return error_; }
  int Pid() const { return pid_; }
  int Port() const { return port_; }
  const std::string& LogPath() const { return log_path_; }
  bool Alive() const { return pid_ > 0 && kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Polls the agent's metrics until cond holds; false when the agent died
  // or the limit passed.
  template <typename F>
  bool WaitFor(F cond, Clock::duration limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (!Alive()) return false;
      if (auto m = ReadMetrics(port_); m.ok && cond(m)) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }

 private:
  std::string error_;
  std::unique_ptr<fake_checks_api::Server> api_;
  int port_ = 0;
  int pid_ = -1;
  std::string log_path_;
};

int Memory(const std::string& binary, int checks, int observe_s, int frequency_ms) {
  std::string err;
  auto nginx = testfixtures::Nginx::Start(&err);
  if (!nginx) {
    std::fprintf(stderr, "E: %s\n", err.c_str());
    return 1;
  }
  SinkStore store;
  auto started = Clock::now();
  AgentRun agent(binary, Scenario(store.Base(), nginx->Http("/ok"), "", checks, frequency_ms));
  if (!agent.Error().empty()) {
    std::fprintf(stderr, "E: %s\n", agent.Error().c_str());
    return 1;
  }
  std::printf("agent pid %d, log %s; %d HTTP checks every %d ms\n", agent.Pid(), agent.LogPath().c_str(), checks,
              frequency_ms);
  std::fflush(stdout);
  ProcStat idle_peak;
  auto track = [&] {
    ProcStat p = ReadProc(agent.Pid());
    idle_peak.rss_kib = std::max(idle_peak.rss_kib, p.rss_kib);
    idle_peak.threads = std::max(idle_peak.threads, p.threads);
  };
  if (!agent.WaitFor(
          [&](const AgentMetrics& m) {
            track();
            return m.scrapers >= checks;
          },
          180s)) {
    std::fprintf(stderr, "E: the agent did not schedule %d checks; see %s\n", checks, agent.LogPath().c_str());
    return 1;
  }
  auto scheduled = Clock::now();
  std::printf("scheduled all %d checks after %.1f s\n", checks, Seconds(scheduled - started));
  std::fflush(stdout);
  if (!agent.WaitFor(
          [&](const AgentMetrics& m) {
            track();
            return m.runs >= checks;
          },
          std::chrono::milliseconds(frequency_ms) + 120s)) {
    std::fprintf(stderr, "E: not every check ran; see %s\n", agent.LogPath().c_str());
    return 1;
  }
  // The last runs to start finish within their timeout.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(frequency_ms, 5000)));
  ProcStat after_first = ReadProc(agent.Pid());
  AgentMetrics m0 = ReadMetrics(agent.Port());
  std::printf("every check has run once %.1f s after scheduling: rss %.1f MiB (%.1f KiB a check), threads %ld\n",
              Seconds(Clock::now() - scheduled), after_first.rss_kib / 1024.0,
              static_cast<double>(after_first.rss_kib) / checks, after_first.threads);
  std::fflush(stdout);

  // Steady state: every check runs once a frequency.
  ProcStat peak = after_first;
  auto w0 = Clock::now();
  long sink0 = store.Requests();
  while (Clock::now() - w0 < std::chrono::seconds(observe_s)) {
    std::this_thread::sleep_for(1s);
    if (!agent.Alive()) {
      std::fprintf(stderr, "E: the agent ended; see %s\n", agent.LogPath().c_str());
      return 1;
    }
    ProcStat p = ReadProc(agent.Pid());
    peak.rss_kib = std::max(peak.rss_kib, p.rss_kib);
    peak.threads = std::max(peak.threads, p.threads);
  }
  double window = Seconds(Clock::now() - w0);
  ProcStat end = ReadProc(agent.Pid());
  AgentMetrics m1 = ReadMetrics(agent.Port());
  const double due = checks * window * 1000.0 / frequency_ms;
  const double runs = m1.runs - m0.runs;
  std::printf("over %.0f s: %.0f runs of %.0f due (%.1f%%), %.0f failed, %ld pushes to the stores\n", window, runs, due,
              100.0 * runs / due, m1.failed - m0.failed, store.Requests() - sink0);
  if (m1.delayed >= 0) {
    const double lagged = m1.lag_count - m0.lag_count;
    const double on_time = m1.lag_within_1s - m0.lag_within_1s;
    std::printf(
        "runs started within 1 s of their due time: %.0f of %.0f (%.2f%%); waited for a run thread: %.0f; "
        "run threads %.0f\n",
        on_time, lagged, lagged > 0 ? 100.0 * on_time / lagged : 100.0, m1.delayed - m0.delayed, m1.run_threads);
  }
  std::printf(
      "resident: %.1f MiB at the end, %.1f MiB at most (%.1f KiB a check); threads %ld at the end, %ld at "
      "most; agent cpu %.1f%% of one core\n",
      end.rss_kib / 1024.0, peak.rss_kib / 1024.0, static_cast<double>(peak.rss_kib) / checks, end.threads,
      std::max(peak.threads, idle_peak.threads), 100.0 * (end.cpu_s - after_first.cpu_s) / window);
  return 0;
}

// One request with bare libcurl, as a hand-written client makes it: a new
// connection, HTTP/2 where TLS offers it, the CA from memory.
size_t Discard(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

bool BareRequest(CURL* curl, const std::string& url, const std::string& ca_pem) {
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  if (!ca_pem.empty()) {
    curl_blob ca{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  }
  long status = 0;
  bool ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return ok && status == 200;
}

// CPU seconds of this thread.
double ThreadCpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

// CPU per request of n bare requests, measured on this thread alone (the
// sink's and fake API's threads of this process keep serving the agent).
// A positive interval spaces the requests that far apart (the sleeps cost
// this thread no CPU).
double BareCpuPerRequest(CURL* curl, const std::string& url, const std::string& ca_pem, int n, int* failures,
                         std::chrono::microseconds interval = {}) {
  double a = ThreadCpu();
  auto next = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (interval.count() > 0) {
      std::this_thread::sleep_until(next);
      next += interval;
    }
    *failures += BareRequest(curl, url, ca_pem) ? 0 : 1;
  }
  return (ThreadCpu() - a) / n;
}

// Starts args[0] (a full path) with its standard output to stdout_path
// (/dev/null by default) and its standard error to stderr_path (this
// program's when empty); the pid, or -1.
pid_t SpawnQuiet(const std::vector<std::string>& args, const std::string& stderr_path = "",
                 const std::string& stdout_path = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!stderr_path.empty())
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// CPU per process of n check_http runs (user + system of each child).
double CheckHttpCpuPerRun(const std::vector<std::string>& args, int n, int* failures) {
  double total = 0;
  for (int i = 0; i < n; ++i) {
    pid_t pid = SpawnQuiet(args);
    if (pid < 0) {
      ++*failures;
      continue;
    }
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    total += Seconds(u.ru_utime) + Seconds(u.ru_stime);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++*failures;
  }
  return total / n;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct CpuFigures {
  double agent_us, bare_us, paced_us, check_http_us;
  double runs_per_s;
  long threads;
  int agent_failed, bare_failed, check_http_failed;
};

bool MeasureCpu(const std::string& binary, const std::string& scheme, testfixtures::Nginx& nginx, int checks,
                int window_s, int rounds, CpuFigures* out) {
  const bool tls = scheme == "https";
  // The certificate names 127.0.0.1: nothing resolves a name.
  const std::string url = tls ? "https://127.0.0.1:" + std::to_string(nginx.https_port) + "/ok" : nginx.Http("/ok");
  const std::string ca_pem = tls ? testfixtures::ReadFile(nginx.ca_file) : "";
  SinkStore store;
  AgentRun agent(binary, Scenario(store.Base(), url, ca_pem, checks, 1000));
  if (!agent.Error().empty()) {
    std::fprintf(stderr, "E: %s\n", agent.Error().c_str());
    return false;
  }
  // Warm: every check has run a few times.
  if (!agent.WaitFor([&](const AgentMetrics& m) { return m.runs >= 5.0 * checks; }, 120s)) {
    std::fprintf(stderr, "E: the %s checks did not run; see %s\n", scheme.c_str(), agent.LogPath().c_str());
    return false;
  }
  std::vector<std::string> check_http = {kCheckHttp, "-I", "127.0.0.1", "-u", "/ok", "-t", "5"};
  if (tls) {
    check_http.insert(check_http.end(), {"-p", std::to_string(nginx.https_port), "-S", "--sni"});
  } else {
    check_http.insert(check_http.end(), {"-p", std::to_string(nginx.http_port)});
  }
  CURL* curl = curl_easy_init();
  std::vector<double> agent_us, bare_us, paced_us, check_http_us, rate;
  int bare_failed = 0, check_http_failed = 0;
  double failed = 0;
  long threads = 0;
  for (int r = 0; r < rounds; ++r) {
    AgentMetrics m0 = ReadMetrics(agent.Port());
    ProcStat p0 = ReadProc(agent.Pid());
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(window_s));
    AgentMetrics m1 = ReadMetrics(agent.Port());
    ProcStat p1 = ReadProc(agent.Pid());
    double runs = m1.runs - m0.runs;
    if (!m0.ok || !m1.ok || runs <= 0) {
      std::fprintf(stderr, "E: no runs in the window; see %s\n", agent.LogPath().c_str());
      curl_easy_cleanup(curl);
      return false;
    }
    agent_us.push_back((p1.cpu_s - p0.cpu_s) / runs * 1e6);
    rate.push_back(runs / Seconds(Clock::now() - t0));
    failed += m1.failed - m0.failed;
    threads = std::max(threads, p1.threads);
    bare_us.push_back(BareCpuPerRequest(curl, url, ca_pem, 50 * window_s, &bare_failed) * 1e6);
    paced_us.push_back(
        BareCpuPerRequest(curl, url, ca_pem, 20 * window_s, &bare_failed, std::chrono::microseconds(1000000 / checks)) *
        1e6);
    check_http_us.push_back(CheckHttpCpuPerRun(check_http, 10 * window_s, &check_http_failed) * 1e6);
  }
  curl_easy_cleanup(curl);
  *out = {Median(agent_us), Median(bare_us), Median(paced_us), Median(check_http_us), Median(rate),
          threads,          int(failed),     bare_failed,      check_http_failed};
  return true;
}

int Cpu(const std::string& binary, int checks, int window_s, int rounds) {
  if (access(kCheckHttp, X_OK) != 0) {
    std::fprintf(stderr, "E: %s is missing (monitoring-plugins-basic; scripts/install-deps installs it)\n", kCheckHttp);
    return 1;
  }
  std::string err;
  auto nginx = testfixtures::Nginx::Start(&err);
  if (!nginx) {
    std::fprintf(stderr, "E: %s\n", err.c_str());
    return 1;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  std::printf(
      "%d checks every second; %d rounds of a %d s agent window, %d bare requests back to back, %d at the agent's "
      "pace and %d check_http runs\n",
      checks, rounds, window_s, 50 * window_s, 20 * window_s, 10 * window_s);
  std::printf("%-6s %8s %13s %12s %12s %14s %11s %6s %12s %17s\n", "scheme", "runs/s", "agent us/run", "bare us/req",
              "paced us/req", "check_http us", "agent/bare", "goal", "agent/paced", "check_http/agent");
  int rc = 0;
  for (const std::string scheme : {"http", "https"}) {
    CpuFigures f{};
    if (!MeasureCpu(binary, scheme, *nginx, checks, window_s, rounds, &f)) return 1;
    const double goal = scheme == "http" ? 3.0 : 2.0;
    std::printf("%-6s %8.1f %13.1f %12.1f %12.1f %14.1f %11.2f %3s%3.0f %12.2f %17.2f\n", scheme.c_str(), f.runs_per_s,
                f.agent_us, f.bare_us, f.paced_us, f.check_http_us, f.agent_us / f.bare_us, "<=", goal,
                f.agent_us / f.paced_us, f.check_http_us / f.agent_us);
    std::printf("       threads %ld; failures: agent %d, bare %d, check_http %d\n", f.threads, f.agent_failed,
                f.bare_failed, f.check_http_failed);
    std::fflush(stdout);
    if (f.agent_failed || f.bare_failed || f.check_http_failed) rc = 1;
  }
  return rc;
}

// Exit status of a command run to its end; -1 when it could not start or
// was killed.
int RunQuiet(const std::vector<std::string>& args, const std::string& stderr_path = "",
             const std::string& stdout_path = "/dev/null") {
  pid_t pid = SpawnQuiet(args, stderr_path, stdout_path);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The instructions (Ir) a callgrind dump holds; -1 when it is missing.
double DumpInstructions(const std::string& path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("totals:", 0) == 0) return std::atof(line.c_str() + 7);
  }
  return -1;
}

// How often the function whose name starts with prefix was called in a
// callgrind dump; -1 when it is not in it. Names are given once per id
// ("fn=(12) name", later "cfn=(12)"); a "calls=N ..." line follows the
// "cfn=" of the function called.
double DumpCalls(const std::string& path, const std::string& prefix) {
  std::ifstream in(path);
  std::map<std::string, bool> matches;  // id -> its name starts with prefix
  std::string called;
  double calls = -1;
  for (std::string line; std::getline(in, line);) {
    const bool cfn = line.rfind("cfn=(", 0) == 0;
    if (cfn || line.rfind("fn=(", 0) == 0) {
      size_t open = line.find('('), close = line.find(')');
      if (close == std::string::npos) continue;
      std::string id = line.substr(open + 1, close - open - 1);
      if (close + 2 <= line.size()) {
        const bool match = line.compare(close + 2, prefix.size(), prefix) == 0;
        matches[id] = match;
        if (match && calls < 0) calls = 0;
      }
      if (cfn) called = id;
    } else if (line.rfind("calls=", 0) == 0 && matches[called]) {
      calls += std::atof(line.c_str() + 6);
    }
  }
  return calls;
}

// The inclusive instructions (summed over the dump's threads) of each named
// function in a callgrind dump, by callgrind_annotate; -1 for one that is
// not in it.
std::vector<double> InclusiveIr(const std::string& dump, const std::vector<std::string>& functions) {
  std::vector<double> out(functions.size(), -1);
  const std::string listing = dump + ".inclusive";
  if (RunQuiet({kCallgrindAnnotate, "--inclusive=yes", "--threshold=100", dump}, "/dev/null", listing) != 0) return out;
  std::ifstream in(listing);
  for (std::string line; std::getline(in, line);) {
    // "  1,491,130 ( 0.70%)  file:function(args) [object]", most first; the
    // line with the object is the function's total, the others its inlined
    // parts.
    if (line.find(" [/") == std::string::npos) continue;
    for (size_t i = 0; i < functions.size(); ++i) {
      if (out[i] >= 0 || line.find(":" + functions[i] + "(") == std::string::npos) continue;
      std::string digits;
      for (char c : line.substr(0, line.find('('))) {
        if (c >= '0' && c <= '9') digits += c;
      }
      if (!digits.empty()) out[i] = std::atof(digits.c_str());
    }
  }
  return out;
}

// Callgrind counts every step of a `rep stos` / `rep movs` as an
// instruction, so glibc's memset and memcpy of a few KB or more (which use
// them) would count one per byte, tens of times what they cost the CPU. The
// tunables keep them on their vector loops, counted as executed.
std::vector<std::string> Callgrind(const std::string& out_file) {
  return {"/usr/bin/env",
          "GLIBC_TUNABLES=glibc.cpu.x86_rep_stosb_threshold=0xffffffffffff:"
          "glibc.cpu.x86_rep_movsb_threshold=0xffffffffffff",
          kValgrind, "--tool=callgrind", "--callgrind-out-file=" + out_file};
}

int BareLoop(const std::string& url, int n, const std::string& ca_file) {
#ifndef WM_HAVE_CALLGRIND
  std::fprintf(stderr, "E: built without valgrind/callgrind.h\n");
  return 1;
#else
  curl_global_init(CURL_GLOBAL_ALL);
  const std::string ca_pem = ca_file.empty() ? "" : testfixtures::ReadFile(ca_file);
  CURL* curl = curl_easy_init();
  int failures = 0;
  // Warm, as the agent's checks are when it is counted.
  for (int i = 0; i < 5; ++i) failures += BareRequest(curl, url, ca_pem) ? 0 : 1;
  CALLGRIND_ZERO_STATS;
  for (int i = 0; i < n; ++i) failures += BareRequest(curl, url, ca_pem) ? 0 : 1;
  CALLGRIND_DUMP_STATS;
  curl_easy_cleanup(curl);
  if (failures) std::fprintf(stderr, "E: %d of %d bare requests failed\n", failures, n + 5);
  return failures ? 1 : 0;
#endif
}

int InstructionsFrequencyMs(const std::string& scheme) { return scheme == "https" ? 3000 : 1000; }

struct InstructionFigures {
  double agent_ir, bare_ir;  // per run, per request
  // Per run: in the run itself, pushing, and the rest; a push. -1: not
  // found in the dump.
  double run_ir, pushing_ir, push_ir;
  double runs, runs_per_s;
  bool runs_from_metrics;
  double pushes;  // -1: not found
  double window_ir;
  int agent_failed;
  std::string dump;  // the window's
};

bool MeasureInstructions(const std::string& binary, const std::string& self, const std::string& scheme,
                         testfixtures::Nginx& nginx, int checks, int window_s, const std::string& dir,
                         InstructionFigures* out) {
  const bool tls = scheme == "https";
  const std::string url = tls ? "https://127.0.0.1:" + std::to_string(nginx.https_port) + "/ok" : nginx.Http("/ok");
  const std::string ca_pem = tls ? testfixtures::ReadFile(nginx.ca_file) : "";

  // The bare request first: it needs a few seconds under callgrind.
  const int bare_n = 100;
  std::vector<std::string> bare = Callgrind(dir + "/bare-" + scheme + ".%p");
  bare.insert(bare.end(), {self, "bare-loop", url, std::to_string(bare_n)});
  if (tls) bare.push_back(nginx.ca_file);
  const std::string bare_log = dir + "/bare-" + scheme + ".log";
  pid_t bare_pid = SpawnQuiet(bare, bare_log);
  int status = 0;
  if (bare_pid < 0 || waitpid(bare_pid, &status, 0) != bare_pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "E: the bare loop under callgrind failed:\n%s", testfixtures::ReadFile(bare_log).c_str());
    return false;
  }
  out->bare_ir = DumpInstructions(dir + "/bare-" + scheme + "." + std::to_string(bare_pid) + ".1") / bare_n;

  SinkStore store;
  // A TLS run costs ten times as many instructions: at one a second its
  // checks would outrun the serialized agent and time out.
  AgentRun agent(binary, Scenario(store.Base(), url, ca_pem, checks, InstructionsFrequencyMs(scheme)),
                 Callgrind(dir + "/agent.%p"));
  if (!agent.Error().empty()) {
    std::fprintf(stderr, "E: %s\n", agent.Error().c_str());
    return false;
  }
  const std::string pid = std::to_string(agent.Pid());
  if (!agent.WaitFor([&](const AgentMetrics& m) { return m.runs >= 3.0 * checks; }, 600s)) {
    std::fprintf(stderr, "E: the %s checks did not run under callgrind; see %s\n", scheme.c_str(),
                 agent.LogPath().c_str());
    return false;
  }
  auto control = [&](const char* op) {
    if (RunQuiet({kCallgrindControl, op, pid}, "/dev/null") == 0) return true;
    std::fprintf(stderr, "E: callgrind_control %s %s failed\n", op, pid.c_str());
    return false;
  };
  // The window: counters zeroed, then dumped. callgrind_control takes most
  // of a second to act, so the runs and pushes are counted in the dump (the
  // calls that start them), not from /metrics around it; /metrics is read
  // outside the window (a read costs about as much as an HTTP run) for the
  // failed runs.
  AgentMetrics m0 = ReadMetrics(agent.Port());
  if (!control("-z")) return false;
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(window_s));
  if (!control("-d")) return false;
  const double seconds = Seconds(Clock::now() - t0);
  AgentMetrics m1 = ReadMetrics(agent.Port());
  out->dump = dir + "/agent." + pid + ".1";
  out->window_ir = DumpInstructions(out->dump);
  out->runs = DumpCalls(out->dump, "scraper::Scraper::Scrape(");
  if (out->runs < 0) {
    out->runs_from_metrics = true;
    out->runs = m1.runs - m0.runs;
  }
  if (!m0.ok || !m1.ok || out->runs <= 0 || out->window_ir <= 0) {
    std::fprintf(stderr, "E: no runs or no dump in the window; see %s\n", agent.LogPath().c_str());
    return false;
  }
  out->agent_ir = out->window_ir / out->runs;
  out->runs_per_s = out->runs / seconds;
  out->agent_failed = static_cast<int>(m1.failed - m0.failed);
  out->pushes = DumpCalls(out->dump, "pusher::Client::StoreStream(");
  // The run itself (on a run thread) and the push threads' loops.
  auto parts = InclusiveIr(out->dump, {"scraper::Scraper::Step", "pusher::v2::Queue::Push"});
  out->run_ir = parts[0] < 0 ? -1 : parts[0] / out->runs;
  out->pushing_ir = parts[1] < 0 ? -1 : parts[1] / out->runs;
  out->push_ir = parts[1] < 0 || out->pushes <= 0 ? -1 : parts[1] / out->pushes;
  return true;
}

int Instructions(const std::string& binary, int checks, int window_s) {
  for (const char* tool : {kValgrind, kCallgrindControl, kCallgrindAnnotate}) {
    if (access(tool, X_OK) != 0) {
      std::fprintf(stderr, "E: %s is missing (valgrind; scripts/install-deps installs it)\n", tool);
      return 1;
    }
  }
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) {
    std::fprintf(stderr, "E: cannot find this program's path\n");
    return 1;
  }
  self[len] = '\0';
  std::string err;
  auto nginx = testfixtures::Nginx::Start(&err);
  if (!nginx) {
    std::fprintf(stderr, "E: %s\n", err.c_str());
    return 1;
  }
  // The dumps are kept for callgrind_annotate.
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/agent_bench." + std::to_string(getpid()) + ".callgrind";
  if (mkdir(dir.c_str(), 0755) != 0) {
    std::fprintf(stderr, "E: cannot make %s\n", dir.c_str());
    return 1;
  }
  std::printf(
      "%d checks (every %d ms over HTTP, %d ms over HTTPS), the agent under callgrind; a %d s window; 100 bare "
      "requests under callgrind.\n"
      "Instructions are user space only: the kernel's share (system calls, loopback TCP) is not counted.\n",
      checks, InstructionsFrequencyMs("http"), InstructionsFrequencyMs("https"), window_s);
  std::printf("%-6s %6s %7s %7s %13s %12s %11s %6s\n", "scheme", "runs", "runs/s", "pushes", "agent Ir/run",
              "bare Ir/req", "agent/bare", "goal");
  std::fflush(stdout);
  int rc = 0;
  for (const std::string scheme : {"http", "https"}) {
    InstructionFigures f{};
    if (!MeasureInstructions(binary, self, scheme, *nginx, checks, window_s, dir, &f)) return 1;
    const double goal = scheme == "http" ? 3.0 : 2.0;
    auto known = [](double v) { return v < 0 ? std::string("?") : std::to_string(std::lround(v)); };
    std::printf("%-6s %6.0f %7.1f %7s %13.0f %12.0f %11.2f %3s%3.0f\n", scheme.c_str(), f.runs, f.runs_per_s,
                known(f.pushes).c_str(), f.agent_ir, f.bare_ir, f.agent_ir / f.bare_ir, "<=", goal);
    if (f.run_ir >= 0 && f.pushing_ir >= 0) {
      const double rest = f.agent_ir - f.run_ir - f.pushing_ir;
      std::printf(
          "       a run: %.0f in the run (Scraper::Step), %.0f pushing (%s a push), %.0f the rest (%.0f a second)\n",
          f.run_ir, f.pushing_ir, known(f.push_ir).c_str(), rest, rest * f.runs_per_s);
    }
    std::printf("       the window: callgrind_annotate --inclusive=yes %s\n", f.dump.c_str());
    if (f.runs_from_metrics) std::printf("       runs read from /metrics: the window's edges are off by up to 1 s\n");
    if (f.agent_failed) std::printf("       %d runs failed in the window\n", f.agent_failed);
    std::fflush(stdout);
    if (f.agent_failed) rc = 1;
  }
  return rc;
}
}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  auto arg = [&](int i, int def) { return argc > i ? std::atoi(argv[i]) : def; };
  if (mode == "bare-loop" && argc > 3) return BareLoop(argv[2], arg(3, 0), argc > 4 ? argv[4] : "");
  const std::string binary = AgentPath(argv[0]);
  if (access(binary.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "E: no agent binary at %s (set WM_AGENT)\n", binary.c_str());
    return 1;
  }
  if (mode == "memory" && argc > 2) return Memory(binary, arg(2, 0), arg(3, 90), arg(4, 60000));
  if (mode == "cpu") return Cpu(binary, arg(2, 100), arg(3, 5), arg(4, 5));
  if (mode == "instructions") return Instructions(binary, arg(2, 10), arg(3, 20));
  std::fprintf(stderr,
               "usage: %s memory N [observe_seconds] [frequency_ms]\n"
               "       %s cpu [checks] [window_seconds] [rounds]\n"
               "       %s instructions [checks] [window_seconds]\n",
               argv[0], argv[0], argv[0]);
  return 2;
}
