// CPU time per HTTP probe, over plain HTTP and over TLS: the HTTP prober
// against a bare libcurl loop with the same options and against spawning
// curl, all on one loopback nginx.
//
//   http_prober_bench [iterations] [prober|curl|prober-tls|curl-tls|engine|engine-ctx|engine-nolog|register]
//
// With a second argument one case runs alone, for profiling: the prober or
// the bare loop (plain or TLS), the engine without run context, with it,
// without log records, or only the registration of a run's gauges.
//
// CPU is this process's user+system time (all threads) plus, for the
// spawning case, the reaped children's. nginx's own time is not counted.
//
// Instruction counts per probe repeat even on a loaded machine: run one case
// under valgrind --tool=callgrind with two iteration counts and divide the
// difference of the totals by the difference of the calls (n + n/10 + 1
// each, warm-up included).
#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "cpu_rounds.h"
#include "engine/prober/http.h"
#include "fixture_common.h"
#include "metrics/registry.h"
#include "model/check.h"
#include "nginx_fixture.h"
#include "prober/http/http.h"
#include "version/version.h"

extern char** environ;

namespace {

using bench::Measure;
using bench::Result;

struct Discard : probelog::Logger {
  base::Error Log(const std::vector<std::string>&) override { return {}; }
};

size_t Sink(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// One request as a careful hand-written libcurl client makes it, using
// nothing of this project: a new connection, no Accept, the prober's
// headers (its User-Agent too: curl formats header lines byte by byte, so a
// shorter one would make the baseline cheaper than the same request),
// HTTP/2 where TLS offers it, the CA from memory, and the status and timing
// read afterwards.
class BareCurl {
 public:
  BareCurl(std::string url, std::string user_agent, std::string ca_pem)
      : url_(std::move(url)), user_agent_("User-Agent: " + std::move(user_agent)), ca_pem_(std::move(ca_pem)) {
    curl_ = curl_easy_init();
  }
  ~BareCurl() { curl_easy_cleanup(curl_); }
  BareCurl(const BareCurl&) = delete;
  BareCurl& operator=(const BareCurl&) = delete;

  bool Once() {
    curl_easy_reset(curl_);
    curl_slist* hdrs = curl_slist_append(nullptr, "Accept:");
    hdrs = curl_slist_append(hdrs, "Expect:");
    hdrs = curl_slist_append(hdrs, user_agent_.c_str());
    hdrs = curl_slist_append(hdrs, "X-Wm-Id: -1001-1");
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Sink);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 5000L);
    if (!ca_pem_.empty()) {
      curl_blob ca{ca_pem_.data(), ca_pem_.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &ca);
    }
    CURLcode rc = curl_easy_perform(curl_);
    long status = 0;
    curl_off_t t = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl_, CURLINFO_TOTAL_TIME_T, &t);
    curl_slist_free_all(hdrs);
    return rc == CURLE_OK && status == 200;
  }

 private:
  CURL* curl_;
  std::string url_;
  std::string user_agent_;
  std::string ca_pem_;
};

// The prober, as a scheduled check runs it: a run context with the check's
// timeout, a fresh registry for the run's metrics.
class ProberRun {
 public:
  static std::unique_ptr<ProberRun> New(const std::string& url, const std::string& ca_pem) {
    model::Check check;
    check->set_id(1);
    check->set_tenantid(1);
    check.SetRegionId(1);
    check->set_timeout(5000);
    check->set_target(url);
    auto* http = check->mutable_settings()->mutable_http();
    http->set_ipversion(watchmere::V4);
    if (!ca_pem.empty()) http->mutable_tlsconfig()->set_cacert(ca_pem);
    auto p = prober::http::NewProber(base::Background(), check, base::Logger::Discard(), {{"X-Wm-Id", {"-1001-1"}}},
                                     nullptr);
    if (!p.Ok()) {
      std::fprintf(stderr, "E: %s\n", p.Error().Text().c_str());
      return nullptr;
    }
    auto r = std::unique_ptr<ProberRun>(new ProberRun());
    r->url_ = url;
    r->prober_ = std::move(*p);
    return r;
  }
  bool Once() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    metrics::Registry registry;
    bool ok = prober_->Probe(ctx, url_, registry, discard_, "").success;
    cancel();
    return ok;
  }
  prober::http::Prober& Get() { return *prober_; }

 private:
  ProberRun() = default;
  std::string url_;
  std::unique_ptr<prober::http::Prober> prober_;
  Discard discard_;
};

bool SpawnCurl(const std::string& url, const std::string& ca_file) {
  std::vector<const char*> args = {"curl", "-s", "-o", "/dev/null", "-H", "Accept:"};
  if (!ca_file.empty()) {
    args.push_back("--cacert");
    args.push_back(ca_file.c_str());
  }
  args.push_back(url.c_str());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(args.data()), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string err;
  auto nginx = testfixtures::Nginx::Start(&err);
  if (!nginx) {
    std::fprintf(stderr, "E: %s\n", err.c_str());
    return 1;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  const std::string url = nginx->Http("/ok");
  // The certificate names 127.0.0.1 too: neither side resolves a name.
  const std::string tls_url = "https://127.0.0.1:" + std::to_string(nginx->https_port) + "/ok";
  const std::string ca_pem = testfixtures::ReadFile(nginx->ca_file);
  const std::string user_agent = version::UserAgent();

  auto plain = ProberRun::New(url, "");
  auto tls = ProberRun::New(tls_url, ca_pem);
  if (!plain || !tls) return 1;
  BareCurl bare(url, user_agent, "");
  BareCurl bare_tls(tls_url, user_agent, ca_pem);

  std::string only = argc > 2 ? argv[2] : "";
  if (only == "engine" || only == "register" || only == "engine-nolog" || only == "engine-ctx") {
    auto module = *plain->Get().BuildProbeConfig(base::Background());
    engine::prober::MetricSet filled;
    Discard discard;
    auto log = only == "engine-nolog" ? probelog::Discard() : probelog::ToSlog(&discard);
    engine::prober::ProbeHTTPInto(base::Background(), url, filled, log, module);
    Result r = Measure(n, [&] {
      if (only == "register") {
        metrics::Registry registry;
        engine::prober::RegisterMetricSet(filled, registry);
        return true;
      }
      engine::prober::MetricSet set;
      if (only == "engine-ctx") {
        auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
        base::ScopedCancel sc(cancel);
        return engine::prober::ProbeHTTPInto(ctx, url, set, log, module);
      }
      return engine::prober::ProbeHTTPInto(base::Background(), url, set, log, module);
    });
    std::printf("%s: %.1f cpu_us (user %.1f)\n", only.c_str(), r.cpu_us, r.user_us);
    return 0;
  }
  if (!only.empty()) {
    std::function<bool()> once;
    if (only == "prober") once = [&] { return plain->Once(); };
    if (only == "curl") once = [&] { return bare.Once(); };
    if (only == "prober-tls") once = [&] { return tls->Once(); };
    if (only == "curl-tls") once = [&] { return bare_tls.Once(); };
    if (!once) {
      std::fprintf(stderr, "E: unknown case %s\n", only.c_str());
      return 2;
    }
    Result r = Measure(n, once);
    std::printf("%s: %.1f cpu_us/probe (user %.1f), %.1f wall_us/probe, %d failures\n", only.c_str(), r.cpu_us,
                r.user_us, r.wall_us, r.failures);
    return 0;
  }

  // Alternate prober and bare loop in rounds and keep each one's median
  // round: the machine's noise moves both alike. The median of the rounds'
  // own ratios cancels slower drifts of a loaded machine as well.
  const int rounds = 15;
  auto http = bench::MeasurePaired(
      n, rounds, [&] { return plain->Once(); }, [&] { return bare.Once(); });
  auto https = bench::MeasurePaired(
      n, rounds, [&] { return tls->Once(); }, [&] { return bare_tls.Once(); });
  Result rs = Measure(std::max(50, n / 10), [&] { return SpawnCurl(url, ""); });
  Result rs_tls = Measure(std::max(50, n / 10), [&] { return SpawnCurl(tls_url, nginx->ca_file); });

  std::printf("%-28s %14s %14s %9s\n", "case", "cpu_us/probe", "wall_us/probe", "failures");
  auto row = [](const char* name, const Result& r) {
    std::printf("%-28s %14.1f %14.1f %9d\n", name, r.cpu_us, r.wall_us, r.failures);
  };
  row("http prober", http.a);
  row("bare libcurl loop", http.b);
  row("spawning curl", rs);
  row("https prober", https.a);
  row("bare libcurl loop, https", https.b);
  row("spawning curl, https", rs_tls);
  for (const auto& [name, p] : {std::pair<const char*, bench::Paired&>{"http", http}, {"https", https}}) {
    std::printf("%s: ratio prober/bare libcurl (cpu, median of %d alternating rounds): %.2f  (goal <= 1.30)\n", name,
                rounds, p.a.cpu_us / p.b.cpu_us);
    std::printf("%s: ratio prober/bare libcurl (cpu, median of the %d rounds' ratios): %.2f\n", name, rounds, p.ratio);
  }
  std::printf("ratio spawning curl/prober (cpu): http %.2f, https %.2f\n", rs.cpu_us / http.a.cpu_us,
              rs_tls.cpu_us / https.a.cpu_us);
  return 0;
}
