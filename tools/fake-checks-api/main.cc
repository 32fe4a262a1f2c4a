// fake-checks-api: serves a scenario of the checks API on a local address
// until SIGINT or SIGTERM.
//
//   fake-checks-api -scenario FILE [-listen 127.0.0.1:0] [-record calls.jsonl]
//
// Prints "listening on HOST:PORT" once the server is up.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fake-checks-api/scenario.h"
#include "fake-checks-api/server.h"

namespace {

int Usage(const char* why) {
  std::fprintf(stderr, "%s\nusage: fake-checks-api -scenario FILE [-listen HOST:PORT] [-record FILE]\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario_path;
  std::string listen = "127.0.0.1:0";
  std::string record;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) arg = arg.substr(1);
    if (arg == "-h" || arg == "-help") return Usage("fake checks API");
    if (i + 1 >= argc) return Usage(("missing value for " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "-scenario") {
      scenario_path = value;
    } else if (arg == "-listen") {
      listen = value;
    } else if (arg == "-record") {
      record = value;
    } else {
      return Usage(("unknown flag " + arg).c_str());
    }
  }
  if (scenario_path.empty()) return Usage("-scenario is required");

  // Signals are taken by sigwait below, never by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto scenario = fake_checks_api::LoadScenario(scenario_path);
  if (!scenario.Ok()) {
    std::fprintf(stderr, "E: %s\n", scenario.Error().Text().c_str());
    return 1;
  }
  auto server = fake_checks_api::Server::Start(std::move(*scenario), listen, record);
  if (!server.Ok()) {
    std::fprintf(stderr, "E: %s\n", server.Error().Text().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*server)->Address().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  (*server)->Shutdown();
  return 0;
}
