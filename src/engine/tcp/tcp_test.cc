/*
 * Runs whole probes against small local servers and checks the verdict, the gauges and the log
 * records they leave. A test gives a LineServer a script that talks on the accepted descriptor,
 * builds a module from steps, runs the probe and then inspects the run. State shared with a script
 * is declared before the server, so it is destroyed after it. The last test calls ExpandTemplate
 * directly, without a connection.
 */
#include "engine/tcp/tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "engine/tcp/testutil.h"
#include "probe_servers.h"

namespace engine::tcp {
namespace {

using namespace testutil;  // NOLINT
using testfixtures::LineServer;

TEST(TCPProbe, OpenPortWithoutStepsSucceeds) {
  LineServer server(nullptr);
  ProbeRun run;
  Probe(Local(server.Port()), MakeModule(), &run);
  EXPECT_TRUE(run.ok) << run.log.Dump();
  // No step ran, so these zeros come from the registration at the start of the dialogue.
  EXPECT_EQ(Gauge(run.metrics, "probe_failed_due_to_regex"), 0);
  EXPECT_EQ(Gauge(run.metrics, "probe_failed_due_to_bytes"), 0);
  EXPECT_EQ(Gauge(run.metrics, "probe_ip_protocol"), 4);
  EXPECT_EQ(run.metrics.Find("probe_tls_version_info"), nullptr);
  // The full list is compared, so an added, dropped or reordered log record fails this test.
  EXPECT_EQ(run.log.Messages(), (std::vector<std::string>{"Resolving target address", "Resolved target address",
                                                          "Dialing TCP without TLS", "Successfully dialed"}));
}

TEST(TCPProbe, ClosedPortFailsWhileDialling) {
  int port = testfixtures::FreePort();
  ProbeRun run;
  Probe(Local(port), MakeModule({Step("^220", "")}), &run);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.log.Field("Error dialing TCP", "err"), "dial tcp " + Local(port) + ": connect: connection refused");
  // Only the resolution gauges: the dialogue never started.
  EXPECT_EQ(run.metrics.Find("probe_failed_due_to_regex"), nullptr);
  // Set while the address was being resolved, before the connection was refused.
  EXPECT_EQ(Gauge(run.metrics, "probe_ip_protocol"), 4);
}

TEST(TCPProbe, DialErrorsBeforeConnecting) {
  // None of these targets is ever connected to: the run stops at splitting, at the source address
  // or at resolution. The second and third rows check two records of the same failure, the
  // specific one and the common one.
  struct Case {
    std::string target, source, record, field, value;
  } cases[] = {
      {"127.0.0.1", "", "Error splitting target address and port", "err", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:25", "not-an-ip", "Error parsing source ip address", "srcIP", "not-an-ip"},
      {"127.0.0.1:25", "not-an-ip", "Error dialing TCP", "err", "error parsing source ip address: not-an-ip"},
      {"[::1]:25", "", "Error resolving address", "err", "lookup ::1: no suitable address found"},
  };
  for (const auto& c : cases) {
    Module m = MakeModule();
    m.tcp.source_ip_address = c.source;
    ProbeRun run;
    Probe(c.target, m, &run);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.log.Field(c.record, c.field), c.value) << c.target << "\n" << run.log.Dump();
    EXPECT_NE(run.log.Find("Error dialing TCP"), nullptr);
  }
}

TEST(TCPProbe, SourceAddressBindsTheLocalEnd) {
  std::string peer;
  std::mutex mu;
  // Stores the client's address as the server sees it, under the mutex because the test body reads
  // it too.
  LineServer server([&](int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
    std::lock_guard<std::mutex> l(mu);
    peer = buf;
  });
  Module m = MakeModule();
  m.tcp.source_ip_address = "127.0.0.2";
  ProbeRun run;
  Probe(Local(server.Port()), m, &run);
  EXPECT_TRUE(run.ok) << run.log.Dump();
  EXPECT_EQ(run.log.Field("Using local address", "srcIP"), "127.0.0.2");
  for (int i = 0; i < 100 && server.Accepted() == 1; ++i) {
    std::lock_guard<std::mutex> l(mu);
    if (!peer.empty()) break;
  }
  // A probe without steps can finish before the script has stored the address, hence the pause
  // before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(peer, "127.0.0.2");
}

// The server greets, then answers every line it reads with "250 <line>"
// until the client goes away.
LineServer::Script Greeter(const std::string& greeting, Received* got) {
  // The greeting is copied into the script, which outlives this call; got is only a pointer, so
  // the caller must keep it alive as long as the server runs.
  return [greeting, got](int fd) {
    LineServer::Send(fd, greeting);
    while (auto line = LineServer::ReadLine(fd)) {
      got->Add(*line);
      LineServer::Send(fd, "250 " + *line + "\r\n");
    }
  };
}

TEST(TCPProbe, SendTextsExpandTheMatchedGroups) {
  // sent is the line the server should receive. In "HELO $host/${2}/$$/$" the host group gives
  // mail.example.net, group 2 gives ESMTP, $$ gives one dollar sign and the last dollar sign, with
  // no name after it, stays. "HELO $2" keeps its trailing space because only the missing group
  // vanishes.
  struct Case {
    std::string expect, send, sent;
  } cases[] = {
      {R"(^220 (\S+))", "EHLO ${1}", "EHLO mail.example.net"},
      {R"(^220 (\S+))", "EHLO $1", "EHLO mail.example.net"},
      {R"(^220 (\S+))", "HELO $2", "HELO "},
      {R"(^220 (\S+))", "HELO $1x", "HELO "},  // $1x names a group called 1x
      {R"(^220 (?P<host>\S+) (\w+))", "HELO $host/${2}/$$/$", "HELO mail.example.net/ESMTP/$/$"},
      {R"(^220 (?P<host>\S+))", "HELO ${host}.", "HELO mail.example.net."},
      {"", "cost $5 $$ ${1}", "cost $5 $$ ${1}"},  // no pattern: sent verbatim
  };
  for (const auto& c : cases) {
    Received got;
    LineServer server(Greeter("220 mail.example.net ESMTP\r\n", &got));
    ProbeRun run;
    // The script records a line before it answers, so waiting for "250 " guarantees that got is
    // filled when the probe returns. In the row without a pattern, this second step also skips the
    // unread greeting.
    Probe(Local(server.Port()), MakeModule({Step(c.expect, c.send), Step("^250 ", "")}), &run);
    EXPECT_TRUE(run.ok) << c.send << "\n" << run.log.Dump();
    EXPECT_EQ(got.Get(), std::vector<std::string>{c.sent}) << c.send;
    EXPECT_EQ(run.log.Field("Sending line", "line"), c.sent);
  }
}

TEST(TCPProbe, EmptySendSendsNothingAndCarriageReturnIsDropped) {
  Received got;
  LineServer server(Greeter("220 ready\r\n", &got));
  ProbeRun run;
  // "ready$" matches only once the carriage return is gone.
  Probe(Local(server.Port()), MakeModule({Step("ready$", ""), Step("", "PING"), Step("^250 PING$", "")}), &run);
  EXPECT_TRUE(run.ok) << run.log.Dump();
  // A blank line sent by the first step would show up here as an empty entry before PING.
  EXPECT_EQ(got.Get(), std::vector<std::string>{"PING"});
  EXPECT_EQ(run.log.Field("Regexp matched", "line"), "220 ready");
}

TEST(TCPProbe, LinesBeforeTheMatchAreConsumed) {
  LineServer server([](int fd) { LineServer::Send(fd, "one\ntwo\nthree\nfour"); });
  ProbeRun run;
  // The second pattern would also accept one and two, so matching four proves that the first step
  // used them up and that the bytes after three stayed buffered for the next step.
  Probe(Local(server.Port()), MakeModule({Step("^three$", ""), Step("^(one|two|four)$", "")}), &run);
  EXPECT_TRUE(run.ok) << run.log.Dump();
  // The final line without a line feed counts; one and two were consumed.
  const auto& r = run.log.records;
  // Both steps log this message and Field gives the first one. The second is the last record of
  // the run, since an empty send logs nothing after the match, and is reached by position.
  EXPECT_EQ(run.log.Field("Regexp matched", "line"), "three");
  EXPECT_EQ(r[r.size() - 1][3], "Regexp matched");
  EXPECT_EQ(r[r.size() - 1][9], "four");
}

TEST(TCPProbe, ServerClosingBeforeAMatchFailsTheRegexp) {
  // The server reads the client's line before closing: closing with it
  // unread would reset the connection instead of ending the input.
  LineServer server([](int fd) {
    LineServer::Send(fd, "220 hello\r\n");
    LineServer::ReadLine(fd);
  });
  ProbeRun run;
  // The first step matches the greeting and sends its line; the server reads that and closes, so
  // the second step meets the end of the input with nothing to match.
  Probe(Local(server.Port()), MakeModule({Step("^220", "EHLO x"), Step("^250 ", "")}), &run);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(Gauge(run.metrics, "probe_failed_due_to_regex"), 1);
  EXPECT_EQ(run.log.Field("Regexp did not match", "regexp"), "^250 ");
  // Empty because the scanner clears its text when it runs out of lines.
  EXPECT_EQ(run.log.Field("Regexp did not match", "line"), "");
}

TEST(TCPProbe, LinesLongerThanTheScannerFailTheRead) {
  // The limit counts the line feed: 65535 bytes plus one fill the 65536-byte buffer exactly and
  // pass, while 65536 bytes leave no room for it. In the passing case the long line is read and
  // skipped, and "220 after" matches.
  struct Case {
    size_t length;
    bool ok;
  } cases[] = {{65535, true}, {65536, false}, {70000, false}, {100 * 1024, false}};
  for (const auto& c : cases) {
    LineServer server([&](int fd) {
      LineServer::Send(fd, std::string(c.length, 'x') + "\n220 after\n");
      LineServer::ReadLine(fd);
    });
    ProbeRun run;
    Probe(Local(server.Port()), MakeModule({Step("^220", "")}), &run);
    EXPECT_EQ(run.ok, c.ok) << c.length;
    if (!c.ok) {
      EXPECT_EQ(run.log.Field("Error reading from connection", "err"), "bufio.Scanner: token too long");
      // An overlong line is a read error, so the regex gauge keeps its initial 0.
      EXPECT_EQ(Gauge(run.metrics, "probe_failed_due_to_regex"), 0);
    }
  }
}

TEST(TCPProbe, DeadlineShowsAsReadErrorNotAsRegexpFailure) {
  // The script never sends, so the probe's read has nothing to return until the deadline passes.
  LineServer server([](int fd) { LineServer::ReadLine(fd); });
  ProbeRun run;
  auto start = std::chrono::steady_clock::now();
  Probe(Local(server.Port()), MakeModule({Step("^220", "")}), &run, std::chrono::milliseconds(300));
  // Far above the 300 ms allowed, so a slow machine passes but a read that ignores the deadline
  // does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(run.ok);
  EXPECT_NE(run.log.Field("Error reading from connection", "err").find("i/o timeout"), std::string::npos)
      << run.log.Dump();
  EXPECT_EQ(Gauge(run.metrics, "probe_failed_due_to_regex"), 0);
}

TEST(TCPProbe, CancellationEndsABlockedRead) {
  LineServer server([](int fd) { LineServer::ReadLine(fd); });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The init-capture copies cancel, because a structured binding cannot be captured by name before
  // C++20. The 200 ms give the probe time to connect and block in its read.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  ProbeRun run;
  auto start = std::chrono::steady_clock::now();
  // Calls the engine directly to pass its own context, which is given no deadline, so the
  // cancellation has to end the read.
  run.ok = ProbeTCPInto(ctx, Local(server.Port()), run.metrics, ::probelog::ToSlog(&run.log),
                        MakeModule({Step("^220", "")}));
  // Needed before the thread object goes away: destroying one that is still joinable ends the
  // process.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(run.ok);
  EXPECT_NE(run.log.Field("Error reading from connection", "err").find("operation was canceled"), std::string::npos)
      << run.log.Dump();
}

TEST(TCPProbe, TLSConfigurationErrors) {
  LineServer server(nullptr);
  auto with = [](std::string ca, std::string cert, std::string key) {
    config::TLSConfig cfg;
    cfg.ca_file = std::move(ca);
    cfg.cert_file = std::move(cert);
    cfg.key_file = std::move(key);
    return cfg;
  };
  // Each configuration is used twice, with TLS from the start and as an upgrade step. Both build
  // their context through NewTLSClientContext, so the error text is the same and only the log
  // message differs.
  struct Case {
    config::TLSConfig cfg;
    std::string err;
  } cases[] = {
      {with("/nonexistent/ca.pem", "", ""),
       "unable to load specified CA cert /nonexistent/ca.pem: no such file or directory"},
      {with("", "/tmp/c.pem", ""), "client cert file \"/tmp/c.pem\" specified without client key file"},
      {with("", "", "/tmp/k.pem"), "client key file \"/tmp/k.pem\" specified without client cert file"},
  };
  for (const auto& c : cases) {
    Module tls = MakeModule();
    tls.tcp.tls = true;
    tls.tcp.tls_config = c.cfg;
    ProbeRun run;
    // Fails in DialTCP before a connection is opened.
    Probe(Local(server.Port()), tls, &run);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.log.Field("Error creating TLS configuration", "err"), c.err);
    // A step with neither pattern nor text goes straight to the upgrade, so this failure comes
    // after connecting, inside the dialogue.
    Module starttls = MakeModule({Step("", "", true)});
    starttls.tcp.tls_config = c.cfg;
    ProbeRun run2;
    Probe(Local(server.Port()), starttls, &run2);
    EXPECT_FALSE(run2.ok);
    EXPECT_EQ(run2.log.Field("Failed to create TLS configuration", "err"), c.err);
  }
}

TEST(ExpandTemplate, FollowsTheGroupRules) {
  // Group 2 exists but took no part and group 3 does not exist; both expand to nothing.
  std::vector<std::optional<std::string_view>> groups = {"all", "one", std::nullopt};
  std::map<std::string, int> names = {{"n", 1}};
  // Braces end a name early: "${n}x" is group n followed by x, while "$nx" asks for an unknown
  // group nx and vanishes. "${|" has no name and "${1|" no closing brace, so both stay as written.
  EXPECT_EQ(ExpandTemplate("$0|$1|$2|$3|$n|${n}x|$nx|$$|$|${|${1|$-", groups, names),
            "all|one|||one|onex||$|$|${|${1|$-");
  EXPECT_EQ(ExpandTemplate("$01", groups, names), "");  // leading zeros are no number
}

}  // namespace
}  // namespace engine::tcp
