// Child processes run to their end: started as the leader of a process
// group of their own, their standard output and error collected up to a
// limit, killed as a whole group when the caller's context ends, and never
// waited for without bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// The child ended with a status other than success: exit_code is its exit
// status, or -1 when a signal ended it. Text: "exit status N" or
// "signal: killed".
class ExitError : public ErrorNode {
 public:
  ExitError(int exit_code, int signal) : exit_code(exit_code), signal(signal) {}
  std::string Text() const override;
  int exit_code;
  int signal;  // 0 unless a signal ended the child
};

struct SubprocessOptions {
  // The program; it is executed as given, without a search-path lookup.
  std::string path;
  // Arguments after the program name (argv[0] is path).
  std::vector<std::string> args;
  // The whole environment of the child, "NAME=value" entries.
  std::vector<std::string> env;
  // Working directory; empty keeps the caller's.
  std::string dir;
  // Bytes kept of each of standard output and standard error; the rest is
  // read and dropped so the child never blocks on a full pipe.
  size_t output_limit = 1 << 20;
  // How long to wait for the child once its context has ended (after the
  // group was killed), and for its output streams once it has exited.
  std::chrono::nanoseconds wait_delay = std::chrono::seconds(5);
};

struct SubprocessResult {
  // Empty when the child ran and exited with status 0. Otherwise an
  // ExitError, a failure to start ("starting %s: %s"), or
  // "wait delay expired before I/O complete" when the child exited cleanly
  // but something it left behind kept its output open.
  Error err;
  bool started = false;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// Runs the child to its end. Standard input is /dev/null. When ctx ends
// first the child's whole process group gets SIGKILL. Whatever of the group
// still holds the output streams open after the wait delay is killed too.
SubprocessResult RunSubprocess(const ContextPtr& ctx, const SubprocessOptions& opts);

// SIGKILL to the process group pgid. False when the group no longer
// exists; an error for any other failure of the signal.
Result<bool> KillProcessGroup(int pgid);

}  // namespace base
