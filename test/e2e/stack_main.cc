// wm-e2e-stack: starts the parts an agent talks to (the fake checks API with
// its scenario, Prometheus behind nginx, the log store double, nginx check
// targets) on loopback and keeps them up until SIGINT or SIGTERM. Used by
// scripts/demo.
//
//   wm-e2e-stack [-env-file FILE] [-logs-out FILE] [-frequency-ms N] [-delete-after-ms N]
//
// Once everything is up it writes, to -env-file, shell assignments of
// WM_DEMO_API (host:port of the fake API), WM_DEMO_TOKEN and
// WM_DEMO_PROMETHEUS (Prometheus's own address), then appends every log
// line the log store receives to -logs-out as "<stream labels> <line>".
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "stack.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
void OnSignal(int) { stop_requested = 1; }

int Usage(const std::string& why) {
  std::fprintf(stderr,
               "%s\nusage: wm-e2e-stack [-env-file FILE] [-logs-out FILE] [-frequency-ms N] [-delete-after-ms N]\n",
               why.c_str());
  return 2;
}

// Single-quoted for a POSIX shell.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  std::string env_file, logs_out;
  e2e::StackOptions options;
  options.frequency_ms = 5000;
  options.timeout_ms = 3000;
  options.delete_after_ms = 60000;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "-help") return Usage("loopback parts for the watchmere-agent demo");
    if (i + 1 >= argc) return Usage("missing value for " + arg);
    std::string value = argv[++i];
    try {
      if (arg == "-env-file") {
        env_file = value;
      } else if (arg == "-logs-out") {
        logs_out = value;
      } else if (arg == "-frequency-ms") {
        options.frequency_ms = std::stoll(value);
        options.timeout_ms = std::min<int64_t>(options.timeout_ms, options.frequency_ms);
      } else if (arg == "-delete-after-ms") {
        options.delete_after_ms = std::stoll(value);
      } else {
        return Usage("unknown flag " + arg);
      }
    } catch (const std::exception&) {
      return Usage("bad number for " + arg + ": " + value);
    }
  }

  // A handler, not a blocked mask with sigwait: the servers the fixtures
  // fork would inherit the mask and never see their SIGTERM. Exec resets the
  // handler (and the SIGINT that a shell ignores for background jobs) to the
  // default in them.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  auto started = e2e::Stack::Start(options);
  if (!started.Ok()) {
    std::fprintf(stderr, "E: %s\n", started.Error().Text().c_str());
    return 1;
  }
  auto& stack = **started;
  std::printf("fake checks API:  %s (token in WM_DEMO_TOKEN)\n", stack.ApiAddress().c_str());
  std::printf("Prometheus:       %s/graph (remote write through nginx: %s/push)\n", stack.PrometheusUrl().c_str(),
              stack.Prometheus().Base().c_str());
  std::printf("log store double: %s/push\n", stack.Logs().Base().c_str());
  for (const auto& c : stack.Checks()) {
    std::printf("check %-14s %s%s\n", c.job.c_str(), c.target.c_str(),
                c.deleted_later ? "  (deleted by the API after the first minute)" : "");
  }
  std::fflush(stdout);

  if (!env_file.empty()) {
    // Written whole under another name, then renamed, so a reader never sees half of it.
    std::string tmp = env_file + ".tmp";
    {
      std::ofstream env(tmp);
      env << "WM_DEMO_API=" << ShellQuote(stack.ApiAddress()) << "\n"
          << "WM_DEMO_TOKEN=" << ShellQuote(stack.Token()) << "\n"
          << "WM_DEMO_PROMETHEUS=" << ShellQuote(stack.PrometheusUrl()) << "\n";
    }
    std::rename(tmp.c_str(), env_file.c_str());
  }

  std::ofstream logs;
  if (!logs_out.empty()) logs.open(logs_out, std::ios::app);
  size_t shown = 0;
  while (!stop_requested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!logs.is_open()) continue;
    auto received = stack.Logs().Requests();
    for (; shown < received.size(); ++shown) {
      for (const auto& s : received[shown].push.streams()) {
        for (const auto& e : s.entries()) logs << s.labels() << " " << e.line();
      }
    }
    logs.flush();
  }
  std::printf("stopping\n");
  return 0;
}
