// CPU time per HTTP probe: the HTTP prober against a bare libcurl loop with
// the same options and against spawning curl, all on one loopback nginx.
//
//   http_prober_bench [iterations] [prober|curl|engine|engine-ctx|engine-nolog|register]
//
// With a second argument one case runs alone, for profiling: the engine
// without run context, with it, without log records, or only the
// registration of a run's gauges.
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
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cpu_rounds.h"
#include "engine/prober/http.h"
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

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string err;
  auto nginx = testfixtures::Nginx::Start(&err);
  if (!nginx) {
    std::fprintf(stderr, "E: %s\n", err.c_str());
    return 1;
  }
  const std::string url = nginx->Http("/ok");
  curl_global_init(CURL_GLOBAL_ALL);

  // The prober, as a scheduled check runs it.
  model::Check check;
  check->set_id(1);
  check->set_tenantid(1);
  check.SetRegionId(1);
  check->set_timeout(5000);
  check->set_target(url);
  check->mutable_settings()->mutable_http()->set_ipversion(watchmere::V4);
  auto p =
      prober::http::NewProber(base::Background(), check, base::Logger::Discard(), {{"X-Wm-Id", {"-1001-1"}}}, nullptr);
  if (!p.Ok()) {
    std::fprintf(stderr, "E: %s\n", p.Error().Text().c_str());
    return 1;
  }
  Discard discard;
  auto prober_once = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    metrics::Registry registry;
    bool ok = (*p)->Probe(ctx, url, registry, discard, "").success;
    cancel();
    return ok;
  };

  // The same request with bare libcurl: new connection, no Accept, the
  // same headers (User-Agent included), timings and TLS facts read.
  CURL* curl = curl_easy_init();
  // The prober's own User-Agent: curl formats header lines byte by byte, so
  // a shorter one would make the baseline cheaper than the same request.
  const std::string user_agent = "User-Agent: " + version::UserAgent();
  auto curl_once = [&] {
    // The run's context, as the caller of a prober makes it for every run.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    base::ScopedCancel sc(cancel);
    curl_easy_reset(curl);
    curl_slist* hdrs = curl_slist_append(nullptr, "Accept:");
    hdrs = curl_slist_append(hdrs, "Expect:");
    hdrs = curl_slist_append(hdrs, user_agent.c_str());
    hdrs = curl_slist_append(hdrs, "X-Wm-Id: -1001-1");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Sink);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_off_t t = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &t);
    curl_slist_free_all(hdrs);
    return rc == CURLE_OK && status == 200;
  };

  auto spawn_once = [&] {
    const char* args[] = {"curl", "-s", "-o", "/dev/null", "-H", "Accept:", url.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(args), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };

  std::string only = argc > 2 ? argv[2] : "";
  if (only == "engine" || only == "register" || only == "engine-nolog" || only == "engine-ctx") {
    auto module = *(*p)->BuildProbeConfig(base::Background());
    engine::prober::MetricSet filled;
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
    Result r = Measure(n, only == "prober" ? std::function<bool()>(prober_once) : std::function<bool()>(curl_once));
    std::printf("%s: %.1f cpu_us/probe (user %.1f), %.1f wall_us/probe, %d failures\n", only.c_str(), r.cpu_us,
                r.user_us, r.wall_us, r.failures);
    return 0;
  }
  // Alternate the two in rounds and keep each one's median round: the
  // machine's noise moves both alike. The median of the rounds' own ratios
  // cancels slower drifts of a loaded machine as well.
  const int rounds = 15;
  auto paired = bench::MeasurePaired(n, rounds, prober_once, curl_once);
  Result rp = paired.a;
  Result rc = paired.b;
  Result rs = Measure(std::max(50, n / 10), spawn_once);
  curl_easy_cleanup(curl);

  std::printf("%-28s %14s %14s %9s\n", "case", "cpu_us/probe", "wall_us/probe", "failures");
  std::printf("%-28s %14.1f %14.1f %9d\n", "http prober", rp.cpu_us, rp.wall_us, rp.failures);
  std::printf("%-28s %14.1f %14.1f %9d\n", "bare libcurl loop", rc.cpu_us, rc.wall_us, rc.failures);
  std::printf("%-28s %14.1f %14.1f %9d\n", "spawning curl", rs.cpu_us, rs.wall_us, rs.failures);
  std::printf("ratio prober/bare libcurl (cpu, median of %d alternating rounds): %.2f  (goal <= 1.30)\n", rounds,
              rp.cpu_us / rc.cpu_us);
  std::printf("ratio prober/bare libcurl (cpu, median of the %d rounds' ratios): %.2f\n", rounds, paired.ratio);
  std::printf("ratio spawning curl/prober (cpu): %.2f\n", rs.cpu_us / rp.cpu_us);
  return 0;
}
