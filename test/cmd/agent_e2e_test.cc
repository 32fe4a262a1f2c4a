// Start-up, endpoints and shutdown of the real binary.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fixture_common.h"
#include "http/server.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The agent binary with its output collected; see testfixtures::AgentProcess.
class Agent : public testfixtures::AgentProcess {
 public:
  explicit Agent(const std::vector<std::string>& args, const std::vector<std::string>& env_extra = {})
      : AgentProcess(args, env_extra) {
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // start is recorded here and the test goes on.
    EXPECT_EQ(StartError(), "");
  }
};

using testfixtures::FreePort;
using testfixtures::LastLine;

// Waits until the agent answers on the port.
bool WaitServing(int port, Agent& agent) {
  // Gives up early when the process has ended, so a failed start does not use up all 500 tries.
  // Any HTTP response counts as serving, whatever its status.
  for (int i = 0; i < 500 && agent.Running(); ++i) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(0, 200000);
    if (c.Get("/")) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Sends raw bytes to the agent's port, optionally closes the sending side,
// and returns what comes back until the agent closes or `limit` passes.
std::string Exchange(int port, const std::string& request, bool half_close, std::chrono::milliseconds limit = 2s) {
  // A plain socket is used because the tests send requests whose body is shorter than the declared
  // length. When connecting or sending fails the result is empty, and the caller's check of the
  // status line reports it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // Ends the request stream while the reply can still be read.
    if (half_close) ::shutdown(fd, SHUT_WR);
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (true) {
      // Recomputed each round, so the limit covers the whole exchange and not each read. Testing
      // it before poll matters too, as a negative timeout would make poll wait without end.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the agent closed the connection, a negative value an error; either way what has
      // arrived so far is returned.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

TEST(AgentCommandLine, VersionIsOneLineAndSucceedsEvenWithoutToken) {
  Agent a({"-version"});
  EXPECT_EQ(a.Wait(), 0);
  std::string out = a.Out();
  // rfind with position 0 can match only at the start, so this is a prefix test; the same form is
  // used throughout these tests.
  EXPECT_EQ(out.rfind("watchmere-agent version=\"", 0), 0u) << out;
  EXPECT_THAT(out, HasSubstr("\" buildstamp=\""));
  EXPECT_THAT(out, HasSubstr("\" commit=\""));
  // One newline in total, and it is the last character: together they prove that the output is
  // exactly one complete line.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(a.Err(), "");
}

TEST(AgentCommandLine, StartUpErrors) {
  // The whole of standard error is compared, so a case also fails when an extra line appears. A
  // missing token and one set to empty by flag and environment give the same message. In the
  // network list the first entry is valid and the second has a prefix longer than the 32 bits of
  // an IPv4 address, so the message must name the second.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{}, {}, "E: invalid API token\n"},
           {{"-api-token="}, {"WM_AGENT_API_TOKEN="}, "E: invalid API token\n"},
           {{"-api-server-address", "foo", "-api-token", "t"},
            {},
            "E: parsing GRPC api server address \"foo\": address foo: missing port in address\n"},
           {{"-browser-pool-addresses=", "-api-token", "t"},
            {},
            "E: -browser-pool-addresses requires -browser-pool-enabled\n"},
           {{"-memlimit-ratio", "1.5", "-api-token", "t"},
            {},
            "E: soft memory limit not set: memory limit ratio 1.5 is outside (0, 1]\n"},
           {{"-blocked-nets", "10.0.0.0/8,192.168.0.0/33", "-api-token", "t", "-listen-address", "127.0.0.1:0"},
            {},
            "E: invalid CIDR address: 192.168.0.0/33\n"},
       }) {
    Agent a(c.args, c.env);
    // Status 1 marks settings that parse but cannot be used; a command line that cannot be parsed
    // gives 2, as the next test shows.
    EXPECT_EQ(a.Wait(), 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(a.Err(), c.err);
  }
}

TEST(AgentCommandLine, BadCommandLineExitsTwoWithUsageAndHelpZero) {
  Agent bad({"-listen-address"});
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_EQ(bad.Err().rfind("flag needs an argument: -listen-address\nUsage of watchmere-agent:\n", 0), 0u)
      << bad.Err();

  // The flag is given with two dashes and a value, but the message names it with one dash and
  // without the value.
  Agent unknown({"--bogus=1"});
  EXPECT_EQ(unknown.Wait(), 2);
  EXPECT_EQ(unknown.Err().rfind("flag provided but not defined: -bogus\n", 0), 0u);

  Agent help({"-h"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_EQ(help.Err().rfind("Usage of watchmere-agent:\n", 0), 0u);
  EXPECT_THAT(help.Err(), HasSubstr("  -listen-address string\n    \tlisten address (default \"localhost:4050\")\n"));
}

TEST(AgentStartUp, AddressInUseEndsStartUp) {
  // Port 0 lets the system choose a free port, and Addr() tells which. The listener stays open
  // until the test ends, so the agent is sure to find the address occupied.
  auto taken = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.Ok());
  Agent a({"-api-token", "t", "-listen-address", (*taken)->Addr()});
  EXPECT_EQ(a.Wait(), 1);
  EXPECT_EQ(a.Err(), "E: listen tcp " + (*taken)->Addr() + ": bind: address already in use\n");
}

TEST(AgentStartUp, EndpointsAndStopBySigterm) {
  int port = FreePort();
  // A distinctive value, so that finding it in the output below could only mean that the token was
  // printed.
  const std::string token = "tok-from-env-7731";
  testfixtures::TempDir repo("wm-vexa-repo.");  // an empty runner repository
  Agent a({"-verbose", "-listen-address", "127.0.0.1:" + std::to_string(port), "-api-insecure", "-vexa-repository",
           repo.Path()},
          {"API_TOKEN=" + token});
  ASSERT_TRUE(WaitServing(port, a)) << a.Err();
  httplib::Client c("127.0.0.1", port);

  auto hello = c.Get("/");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, "hello, world!\n");

  auto ready = c.Get("/ready");
  ASSERT_TRUE(ready);
  // The agent already serves requests but does not call itself ready.
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "Service Unavailable\n");

  auto metrics = c.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  // The count is 1 because /ready was the only request so far answered with 503; the probes of
  // WaitServing ask for "/", which gives 200. Another 503 before this point would change the
  // number.
  EXPECT_THAT(metrics->body, HasSubstr("http_requests_duration_seconds_count{code=\"503\",method=\"GET\"} 1\n"));
  EXPECT_THAT(metrics->body, HasSubstr("process_resident_memory_bytes "));

  // Without their flags these are not served.
  auto logger = c.Post("/logger", "debug", "text/plain");
  ASSERT_TRUE(logger);
  EXPECT_EQ(logger->status, 404);
  EXPECT_EQ(c.Get("/disconnect")->status, 404);
  EXPECT_EQ(c.Get("/debug/pprof/")->status, 404);

  a.Signal(SIGTERM);
  // A stop by signal also ends with status 1 and an "E:" line, so the status alone does not tell
  // it from a failed start.
  EXPECT_EQ(a.Wait(), 1);
  // Other lines on standard error come from libraries (the gRPC credentials'
  // transport-security question); the agent's own verdict is the last.
  EXPECT_EQ(LastLine(a.Err()), "E: got signal terminated\n");
  std::string out = a.Out();
  EXPECT_THAT(out, HasSubstr(R"("subsystem":"signal handler","signal":"terminated",)"));
  EXPECT_THAT(out, HasSubstr(R"("msg":"shutting down")"));
  EXPECT_THAT(out, HasSubstr(R"("msg":"starting")"));
  EXPECT_THAT(out, HasSubstr(R"("ApiToken":"<redacted>")"));
  // No -features flag was given, so this is the default value.
  EXPECT_THAT(out, HasSubstr(R"("features":"vexa")"));
  // The configuration line shows a placeholder for the token, and the value must not turn up
  // anywhere else on standard output either.
  EXPECT_THAT(out, Not(HasSubstr(token)));
}

TEST(AgentStartUp, SigintAndQuietDefaultLevel) {
  int port = FreePort();
  testfixtures::TempDir repo("wm-vexa-repo.");
  Agent a({"-api-token", "t", "-listen-address", "127.0.0.1:" + std::to_string(port), "-vexa-repository", repo.Path()});
  ASSERT_TRUE(WaitServing(port, a)) << a.Err();
  a.Signal(SIGINT);
  EXPECT_EQ(a.Wait(), 1);
  EXPECT_EQ(LastLine(a.Err()), "E: got signal interrupt\n");
  // At the default level (warn) neither "starting" nor request lines show.
  EXPECT_THAT(a.Out(), Not(HasSubstr("starting")));
  // WaitServing has made at least one request by now, so the missing line shows the level at work
  // and not a lack of traffic.
  EXPECT_THAT(a.Out(), Not(HasSubstr("handled request")));
}

TEST(AgentStartUp, DevModeServesLoggerDisconnectAndProfiling) {
  int port = FreePort();
  testfixtures::TempDir repo("wm-vexa-repo.");
  Agent a({"-dev", "-api-token", "t", "-listen-address", "127.0.0.1:" + std::to_string(port), "-vexa-repository",
           repo.Path()});
  ASSERT_TRUE(WaitServing(port, a)) << a.Err();
  httplib::Client c("127.0.0.1", port);

  // 405 and not 404: the path is served in this mode, but not for GET.
  EXPECT_EQ(c.Get("/logger")->status, 405);
  // The level must match as a whole word, so one that merely starts with "debug" is refused. Case
  // and surrounding white space do not matter, as the next request shows.
  auto bad = c.Post("/logger", "debugging", "text/plain");
  EXPECT_EQ(bad->status, 400);
  auto debug = c.Post("/logger", "  DEBUG\n", "text/plain");
  EXPECT_EQ(debug->status, 200);
  EXPECT_EQ(debug->body, "");
  auto def = c.Post("/logger", "  default      ", "text/plain");
  EXPECT_EQ(def->status, 200);

  // SIGUSR1 goes to the check updater's hook; it never stops the agent.
  auto disc = c.Get("/disconnect");
  ASSERT_TRUE(disc);
  EXPECT_EQ(disc->status, 200);
  EXPECT_EQ(disc->body, "disconnecting this agent from the API for 1 minute.\n");
  // Gives the signal time to take effect; a check made at once could pass just before the process
  // ended.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(a.Running());
  EXPECT_EQ(c.Get("/")->status, 200);

  auto cmdline = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->status, 200);
  // The arguments are separated by NUL bytes. The NUL is appended as a character because a string
  // literal converted to std::string would end there.
  EXPECT_THAT(cmdline->body, HasSubstr(std::string("-dev") + '\0' + "-api-token"));
  EXPECT_EQ(c.Get("/debug/pprof/heap")->status, 501);
  auto profile = c.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 200);
  // The content differs from run to run, so only its presence is checked.
  EXPECT_FALSE(profile->body.empty());

  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 1);
  EXPECT_EQ(LastLine(a.Err()), "E: got signal terminated\n");  // the profiler reports its run before it
  std::string out = a.Out();
  EXPECT_THAT(out, HasSubstr(R"("msg":"diagnostics: pprof profiling enabled")"));
  EXPECT_THAT(out, HasSubstr(R"("level":"debug","time")"));  // after "debug": the changed-level line
  EXPECT_THAT(out, HasSubstr(R"("level":"trace",)"));        // after "default"
  EXPECT_THAT(out, HasSubstr(R"("Debug":true)"));
  EXPECT_THAT(out, HasSubstr(R"("caller":")"));  // -debug adds source positions
}

TEST(AgentStartUp, StartingLineAndRetiredFeatureNotices) {
  int port = FreePort();
  // Without the feature the blocked networks are not looked at.
  Agent a({"-dev", "-debug=false", "-disable-vexa", "-features", "traceroute", "-api-token", "t", "-blocked-nets=x",
           "-listen-address", "127.0.0.1:" + std::to_string(port)});
  // Serving at all is part of the test: "x" is no valid network and would have stopped start-up
  // had it been parsed.
  ASSERT_TRUE(WaitServing(port, a)) << a.Err();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 1);
  std::string out = a.Out();
  // Development mode wins over the explicit -debug=false: Debug is logged as true, and so is
  // Verbose, which was not asked for.
  EXPECT_THAT(out, HasSubstr(R"("features":"traceroute","config":{"DevMode":true,"Debug":true,"Verbose":true,)"));
  EXPECT_THAT(out, HasSubstr(R"("DisableVexa":true,)"));
  // A list that was never set is logged as null, not as an empty list.
  EXPECT_THAT(out, HasSubstr(R"("MemcachedServers":null,)"));
  EXPECT_THAT(out, Not(HasSubstr("the `vexa` feature")));
  size_t traceroute = out.find(
      "the `traceroute` feature is now permanently enabled in the agent, you can remove it "
      "from the -features flag without loss of functionality");
  // Must come before the comparison: npos is the largest size_t, so a missing notice would pass as
  // "later". If the starting line is the one missing, the comparison fails by itself.
  ASSERT_NE(traceroute, std::string::npos) << out;
  EXPECT_LT(out.find(R"("msg":"starting")"), traceroute);
}

// With the feature "vexa" (the default) the runner is built at start-up; a
// repository that is not there stops the agent.
TEST(AgentStartUp, MissingRunnerRepositoryStopsStartUp) {
  int port = FreePort();
  Agent a({"-api-token", "t", "-vexa-repository", "/nonexistent-wm-vexa", "-listen-address",
           "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(a.Wait(), 1);
  // The message keeps the context added at each level, from building the runner down to the
  // system's own error text. Only the last line is compared, so earlier output on standard error
  // does not matter.
  EXPECT_EQ(LastLine(a.Err()),
            "E: building vexa runner: building repository: could not stat repository root: stat /nonexistent-wm-vexa: "
            "No such file or directory\n");
}

// A browser pool is built with the runner; settings it cannot work with stop
// start-up, and so does a pool together with a remote runner.
TEST(AgentStartUp, BrowserPoolThatCannotWorkStopsStartUp) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The directory exists, so a failure comes from the pool settings and not from the repository.
  testfixtures::TempDir repo("wm-vexa-repo.");
  // 65536 is one past the largest port, and port 0 is refused as well. In the first case the
  // leading address has no port and is accepted, so the message must name the second. The last
  // case has an acceptable pool address and fails only in combination with the remote runner.
  for (const auto& c : std::vector<Case>{
           {{"-browser-pool-addresses", "pool-a.test,127.0.0.1:0"},
            "E: building browser pool: configuring browser pool discovery: discovery: invalid port in address "
            "\"127.0.0.1:0\"\n"},
           {{"-browser-pool-addresses", "[::1]:65536"},
            "E: building browser pool: configuring browser pool discovery: discovery: invalid port in address "
            "\"[::1]:65536\"\n"},
           {{"-browser-pool-addresses", "127.0.0.1", "-vexa-uri", "http://127.0.0.1:1/run"},
            "E: building vexa runner: browser pool is not supported with a remote vexa runner\n"},
       }) {
    // The pool is enabled for every case because its addresses are refused without that flag; see
    // StartUpErrors.
    std::vector<std::string> args = {"-api-token",           "t",
                                     "-vexa-repository",     repo.Path(),
                                     "-listen-address",      "127.0.0.1:" + std::to_string(FreePort()),
                                     "-browser-pool-enabled"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Agent a(args);
    EXPECT_EQ(a.Wait(), 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(LastLine(a.Err()), c.err);
    // Shown without -verbose, and even though start-up fails afterwards.
    EXPECT_THAT(a.Out(), HasSubstr("browser pool is experimental"));
  }
}

// A remote runner at a plain http address would get secret-store tokens in
// the clear: start-up says so.
TEST(AgentStartUp, PlainHttpRemoteRunnerDrawsAWarning) {
  int port = FreePort();
  Agent a(
      {"-api-token", "t", "-vexa-uri", "http://127.0.0.1:1", "-listen-address", "127.0.0.1:" + std::to_string(port)});
  // The agent must go on to serve: the plain address draws a warning and does not stop it.
  ASSERT_TRUE(WaitServing(port, a)) << a.Err();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 1);
  EXPECT_THAT(a.Out(), HasSubstr("the remote vexa runner is reached over plain http"));
}

TEST(AgentStartUp, NamedVexaDrawsTheNoticeEvenWithDisableVexa) {
  int port = FreePort();
  // The blank after the comma is deliberate: the list is logged below as "traceroute,vexa", with
  // the blank removed.
  Agent a({"-verbose", "-disable-vexa", "-features", "traceroute, vexa", "-api-token", "t", "-blocked-nets=bad",
           "-listen-address", "127.0.0.1:" + std::to_string(port)});
  // The named feature stays set, so the blocked networks are checked.
  EXPECT_EQ(a.Wait(), 1);
  EXPECT_EQ(LastLine(a.Err()), "E: invalid CIDR address: bad\n");
  // Start-up fails on the network list, yet the starting line and both notices are expected, so
  // they must be written before that check.
  std::string out = a.Out();
  EXPECT_THAT(out, HasSubstr(R"("features":"traceroute,vexa")"));
  size_t vexa = out.find("the `vexa` feature is now permanently enabled");
  size_t traceroute = out.find("the `traceroute` feature is now permanently enabled");
  ASSERT_NE(vexa, std::string::npos) << out;
  ASSERT_NE(traceroute, std::string::npos);
  // The order of the notices is fixed and does not follow the flag, which names traceroute first.
  EXPECT_LT(vexa, traceroute);
}

}  // namespace

namespace {

TEST(AgentEndpoint, RefusesOversizedBodiesCutsLoggedPathsAndReportsBodyReadErrors) {
  int port = FreePort();
  // The log-level flag alone is enough to serve /logger, without -dev. Disabling vexa spares the
  // test a runner repository.
  Agent a({"-enable-change-log-level", "-api-token", "t", "-listen-address", "127.0.0.1:" + std::to_string(port),
           "-disable-vexa"});
  ASSERT_TRUE(WaitServing(port, a)) << a.Err();

  // A body declared above 8 MiB is refused at once, without waiting for it.
  auto start = std::chrono::steady_clock::now();
  // The declared length is 8 * 1024 * 1024 + 1, but only two bytes are sent and the sending side
  // stays open. An agent waiting for the rest would keep Exchange busy until its 3 s limit, so
  // returning within 1 s proves that it answered from the header and closed the connection.
  std::string big = Exchange(port, "POST /logger HTTP/1.1\r\nHost: a\r\nContent-Length: 8388609\r\n\r\nde",
                             /*half_close=*/false, 3s);
  EXPECT_EQ(big.rfind("HTTP/1.1 413 Request Entity Too Large\r\n", 0), 0u) << big;
  EXPECT_THAT(big, HasSubstr("\r\n\r\nRequest Entity Too Large\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // At the limit the body is read as usual.
  std::string at_limit =
      Exchange(port,
               "POST /logger HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 8388608\r\n\r\n" +
                   std::string("debug") + std::string(8388608 - 5, ' '),
               false, 5s);
  // The body is "debug" padded with blanks to exactly 8388608 bytes; the padding is ignored and
  // the level accepted. "Connection: close" makes the agent end the connection, so Exchange need
  // not wait out its limit.
  EXPECT_EQ(at_limit.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << at_limit.substr(0, 200);

  // A body that ends before its declared length: 500 with the read error.
  std::string cut =
      Exchange(port, "POST /logger HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nde", /*half_close=*/true);
  // Closing the sending side after 2 of 100 bytes makes the agent's read end early, while the
  // reply can still come back.
  EXPECT_EQ(cut.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << cut;
  EXPECT_THAT(cut, HasSubstr("\r\n\r\nunexpected EOF\n"));

  // A long path reaches the warn-level log line cut short.
  httplib::Client c("127.0.0.1", port);
  auto missing = c.Get("/" + std::string(4000, 'p'));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  a.Signal(SIGTERM);
  // The output is read only after the process has ended, so the log line is complete.
  a.Wait();
  std::string out = a.Out();
  // The path is a slash and 4000 letters. The slash and 255 letters, 256 characters in all, are
  // kept and followed by "...", so a run of 300 must not occur.
  EXPECT_EQ(out.find(std::string(300, 'p')), std::string::npos);
  EXPECT_NE(out.find(std::string(255, 'p') + R"(...","code":404)"), std::string::npos);
}

}  // namespace
