// The agent's entry function: turns the command line into a running agent
// and returns when it stops.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "cmd/watchmere-agent/config.h"

namespace wmagent {

// run's answer when the process must end with a given status and without
// the "E: " line: a bad command line (2) or -h (0).
class ExitStatus : public base::ErrorNode {
 public:
  explicit ExitStatus(int code) : code_(code) {}
  int Code() const { return code_; }
  std::string Text() const override { return "exit status " + std::to_string(code_); }

 private:
  int code_;
};

struct RunOptions {
  // The -version line.
  std::ostream* stdout_stream = nullptr;
  // The flag parser's messages and usage text.
  std::ostream* stderr_stream = nullptr;
  Getenv getenv;
  // Where /proc and /sys are found for the memory budget.
  std::string memory_root = "/";
};

// args[0] is the command as invoked. log receives the JSON log lines; none
// discards them. Returns the first error that stopped the agent.
base::Error Run(const std::vector<std::string>& args, std::shared_ptr<base::LogSink> log,
                const RunOptions& options = {});

}  // namespace wmagent
