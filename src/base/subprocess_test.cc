/*
 * Runs real shell scripts through RunSubprocess and checks the collected output, the error text
 * and the time taken. The cases cover normal exits, truncation, a failed start, and background
 * processes that outlive or share the fate of the shell. Upper bounds on elapsed time show which
 * way a wait ended.
 */
#include "base/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

namespace base {
namespace {

using namespace std::chrono_literals;

// The environment is replaced as a whole, so PATH has to be given for the script to find programs
// such as head and sleep.
SubprocessOptions Sh(const std::string& script) {
  SubprocessOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", script};
  o.env = {"PATH=/usr/bin:/bin", "GREETING=hi there"};
  return o;
}

TEST(RunSubprocess, CollectsOutputsEnvironmentAndDirectory) {
  auto o = Sh("echo \"$GREETING\"; pwd; echo oops >&2; exit 3");
  o.dir = "/tmp";
  auto r = RunSubprocess(Background(), o);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.stdout_text, "hi there\n/tmp\n");
  EXPECT_EQ(r.stderr_text, "oops\n");
  const auto* exit = As<ExitError>(r.err);
  ASSERT_NE(exit, nullptr) << r.err.Text();
  EXPECT_EQ(exit->exit_code, 3);
  EXPECT_EQ(r.err.Text(), "exit status 3");

  r = RunSubprocess(Background(), Sh("exit 0"));
  EXPECT_FALSE(r.err) << r.err.Text();
}

// 200000 bytes exceed the usual 64 KiB pipe buffer, so head would block if reading stopped at the
// limit. The "done" on standard error shows that it ran to its end.
TEST(RunSubprocess, KeepsOnlyTheLimitButDrainsTheRest) {
  auto o = Sh("head -c 200000 /dev/zero; echo done >&2");
  o.output_limit = 1000;
  auto r = RunSubprocess(Background(), o);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.stdout_text.size(), 1000u);
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.stderr_text, "done\n");
  EXPECT_FALSE(r.stderr_truncated);
}

TEST(RunSubprocess, StartFailureIsAnErrorWithoutExitStatus) {
  SubprocessOptions o;
  o.path = "/nonexistent/program";
  auto r = RunSubprocess(Background(), o);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(As<ExitError>(r.err), nullptr);
  EXPECT_EQ(r.err.Text(), "starting /nonexistent/program: No such file or directory");
}

// Running or sleeping; a zombie waiting for its reaper counts as gone.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The process name stands in parentheses and may itself contain ')' or spaces, so the last ')'
  // is the one to find. In "12 (sleep) S 1" the state letter is two places after it.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A child that leaves a grandchild holding its output streams and then
// sleeps: the context's end kills the whole group and the wait stays bounded.
TEST(RunSubprocess, ContextEndKillsTheWholeGroup) {
  char dir_template[] = "/tmp/subprocess-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::string pidfile = std::string(dir_template) + "/grandchild";
  // A background job of a non-interactive shell stays in the shell's process group, so the group
  // kill reaches it. The pid is written before "started", so seeing that text means the file is
  // complete.
  auto o = Sh("sleep 300 & echo $! > " + pidfile + "; echo started; sleep 300");
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = RunSubprocess(ctx, o);
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  // The default wait_delay is 5 s, so finishing within 4 s means the kill closed the streams and
  // the deadline was not what ended the wait.
  EXPECT_LT(took, 4s);
  EXPECT_EQ(r.stdout_text, "started\n");
  const auto* exit = As<ExitError>(r.err);
  ASSERT_NE(exit, nullptr) << r.err.Text();
  EXPECT_EQ(exit->exit_code, -1);
  EXPECT_EQ(r.err.Text(), "signal: killed");
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The grandchild is not this process's child, so it cannot be waited for; it gets up to 100
  // checks 20 ms apart, about 2 s.
  for (int i = 0; i < 100 && Alive(grandchild); ++i) ::usleep(20000);
  EXPECT_FALSE(Alive(grandchild));
  std::remove(pidfile.c_str());
  ::rmdir(dir_template);
}

// The child exits at once but a grandchild keeps the streams open: the wait
// for the streams is bounded and the holder is killed.
TEST(RunSubprocess, GrandchildHoldingTheStreamsDoesNotHangTheWait) {
  auto o = Sh("sleep 300 & echo bye");
  o.wait_delay = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = RunSubprocess(Background(), o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(r.stdout_text, "bye\n");
  EXPECT_EQ(r.err.Text(), "wait delay expired before I/O complete");
}

TEST(KillProcessGroup, MissingGroupIsNotAnError) {
  // The number lies above the largest pid Linux hands out, so no such group can exist and kill
  // reports ESRCH.
  auto r = KillProcessGroup(0x3ffffff0);
  ASSERT_TRUE(r.Ok());
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace base
