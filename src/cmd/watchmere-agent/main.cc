// watchmere-agent: the probe agent's executable.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/logger.h"
#include "cmd/watchmere-agent/run.h"
#include "cmd/watchmere-agent/signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that only the signal task sees them.
  wmagent::BlockAgentSignals();
  std::vector<std::string> args(argv, argv + argc);
  base::Error err = wmagent::Run(args, base::FdSink(STDOUT_FILENO));
  if (auto* exit = base::As<wmagent::ExitStatus>(err)) return exit->Code();
  if (err) {
    std::fprintf(stderr, "E: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
