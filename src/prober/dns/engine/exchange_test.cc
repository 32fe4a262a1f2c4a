/*
 * Runs Exchange against a local TestServer whose handler turns the query's bytes into the messages
 * to send back, and checks the reply, the kind and text of the error and the time taken. Most
 * tests go through Do, which builds the standard query and times the call. Many repeat the same
 * case over UDP and TCP, framing the messages for TCP. Time limits are checked loosely: a wait
 * must end well before the longer limit that should not apply.
 */
#include "prober/dns/engine/exchange.h"

#include <gtest/gtest.h>

#include <thread>

#include "prober/dns/engine/testutil.h"

namespace prober::dns::engine {
namespace {

using namespace std::chrono_literals;
using testutil::Bytes;
using testutil::MakeReply;
using testutil::TestServer;

// The result is used without a check, so name must be one that Query::New accepts.
Query MakeQuery(const char* name = "www.example.test", uint16_t id = 0x4242) {
  auto q = Query::New(name, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, true);
  q->SetId(id);
  return std::move(q).Value();
}

const char kAnswer[] = "www.example.test. 300 IN A 192.0.2.10";

struct Run {
  base::Error err;
  Exchanged ex;
  std::chrono::steady_clock::duration took;
};

// The options hold only views of these strings; they stay valid because the parameters live until
// Do returns.
Run Do(const base::ContextPtr& ctx, const std::string& network, const std::string& address,
       std::chrono::nanoseconds timeout, const std::string& local = "") {
  Run r;
  auto q = MakeQuery();
  auto start = std::chrono::steady_clock::now();
  r.err = Exchange(ctx, q, {network, address, local, timeout}, &r.ex);
  r.took = std::chrono::steady_clock::now() - start;
  return r;
}

uint16_t AnswerCount(const Exchanged& ex) { return ldns_pkt_ancount(ex.reply.get()); }

// The query's wire form: header with RD, one question, nothing else.
TEST(ExchangeTest, QueryWireForm) {
  auto q = MakeQuery("www.example.test", 0xbeef);
  // The two identifier bytes differ, so a swapped byte order would show. 0x01 in the third byte is
  // RD, and the last four bytes are type 1 and class 1.
  const std::vector<uint8_t> want = {0xbe, 0xef, 0x01, 0x00, 0,   1,   0,   0, 0,   0,   0,   0,   3, 'w', 'w', 'w', 7,
                                     'e',  'x',  'a',  'm',  'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0,   1,   0,   1};
  EXPECT_EQ(q.Wire(), want);
  // Already fully qualified, an escaped dot, no recursion, the root.
  auto fq = Query::New("www.example.test.", 28, 1, false);
  // Dropping the 12 header bytes and the 4 bytes of type and class leaves the name, which must be
  // the same with and without the final dot.
  EXPECT_EQ(std::vector<uint8_t>(fq->Wire().begin() + 12, fq->Wire().end() - 4),
            std::vector<uint8_t>(want.begin() + 12, want.end() - 4));
  EXPECT_EQ(fq->Wire()[2], 0);
  // The message ends in type high, type low, class high, class low, so the third byte from the end
  // is the low byte of the type.
  EXPECT_EQ(fq->Wire()[fq->Wire().size() - 3], 28);
  auto escaped = Query::New("a\\.b", 1, 1, true);
  // The escaped dot is part of the label: one label of 3 bytes, not two of 1.
  EXPECT_EQ(std::vector<uint8_t>(escaped->Wire().begin() + 12, escaped->Wire().end() - 4),
            (std::vector<uint8_t>{3, 'a', '.', 'b', 0}));
  auto root = Query::New("", 2, 1, true);
  // The root name is a single zero byte.
  EXPECT_EQ(root->Wire().size(), 12u + 1 + 4);
  // A label may have at most 63 bytes; this one has 64.
  EXPECT_FALSE(Query::New(std::string(64, 'a') + ".test", 1, 1, true).Ok());
}

TEST(ExchangeTest, RepliesOverUDPAndTCP) {
  for (bool tcp : {false, true}) {
    TestServer server(tcp, [tcp](const Bytes& q) {
      auto r = MakeReply(q, {kAnswer});
      return std::vector<Bytes>{tcp ? testutil::Framed(r) : r};
    });
    auto r = Do(base::Background(), tcp ? "tcp4" : "udp4", server.Address(), 2s);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(ldns_pkt_id(r.ex.reply.get()), 0x4242);
    EXPECT_EQ(AnswerCount(r.ex), 1);
    EXPECT_GT(r.ex.rtt, 0ns);
    // The round trip is measured inside the call that took covers, so it cannot be longer.
    EXPECT_LE(r.ex.rtt, r.took);
  }
}

// Messages that are not the reply are skipped and the wait goes on: a
// foreign identifier (also over TCP), another question, garbage under a
// foreign identifier.
TEST(ExchangeTest, IgnoresMessagesThatAreNotTheReply) {
  for (bool tcp : {false, true}) {
    TestServer server(tcp, [tcp](const Bytes& q) {
      // The real reply comes last, so the test passes only if the three before it are skipped.
      // Flipping all bits of the first identifier byte, 0x42 to 0xbd, makes sure that the garbage
      // is foreign.
      std::vector<Bytes> out = {MakeReply(q, {"www.example.test. 300 IN A 198.51.100.66"}, 1),
                                MakeReply(q, {"evil.example.test. 300 IN A 198.51.100.66"}, 0, "evil.example.test."),
                                Bytes{static_cast<uint8_t>(q[0] ^ 0xff), 0x00, 0xde, 0xad}, MakeReply(q, {kAnswer})};
      if (tcp) {
        // Each message gets its own length prefix, so skipping one must consume exactly its frame
        // for the next to be readable.
        for (auto& b : out) b = testutil::Framed(b);
      }
      return out;
    });
    auto r = Do(base::Background(), tcp ? "tcp4" : "udp4", server.Address(), 2s);
    ASSERT_FALSE(r.err) << r.err.Text();
    char* text = ldns_rr2str(ldns_rr_list_rr(ldns_pkt_answer(r.ex.reply.get()), 0));
    EXPECT_NE(std::string(text).find("192.0.2.10"), std::string::npos) << text;
    free(text);
  }
}

TEST(ExchangeTest, QuestionNameComparesWithoutCase) {
  TestServer server(false,
                    [](const Bytes& q) { return std::vector<Bytes>{MakeReply(q, {kAnswer}, 0, "WWW.Example.TEST.")}; });
  auto r = Do(base::Background(), "udp4", server.Address(), 2s);
  EXPECT_FALSE(r.err) << r.err.Text();
}

TEST(ExchangeTest, UnreadableRepliesFail) {
  struct Case {
    const char* name;
    bool tcp;
    std::function<std::vector<Bytes>(const Bytes&)> answer;
    const char* want;
  } cases[] = {
      {"garbage under the query's identifier", false,
       [](const Bytes& q) {
         // The identifier matches, so the message is parsed and not skipped, but 5 bytes cannot
         // hold the 12-byte header.
         return std::vector<Bytes>{{q[0], q[1], 0x81, 0x80, 0xff}};
       },
       "malformed reply"},
      {"reply cut short", false,
       [](const Bytes& q) {
         auto r = MakeReply(q, {kAnswer});
         // The record still announces its full length, so the parser runs out of data.
         r.resize(r.size() - 3);
         return std::vector<Bytes>{r};
       },
       "malformed reply"},
      {"tcp stream ends inside the reply", true,
       [](const Bytes& q) {
         auto r = testutil::Framed(MakeReply(q, {kAnswer}));
         // Cut after framing, so the prefix promises more bytes than the stream delivers before it
         // closes.
         r.resize(r.size() / 2);
         return std::vector<Bytes>{r};
       },
       "connection closed before the reply was complete"},
  };
  for (const auto& c : cases) {
    TestServer server(c.tcp, c.answer);
    auto r = Do(base::Background(), c.tcp ? "tcp4" : "udp4", server.Address(), 2s);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_NE(r.err.Text().find(c.want), std::string::npos) << c.name << ": " << r.err.Text();
    // An unreadable reply ends the exchange with its own error; it is not skipped until the
    // time-out.
    EXPECT_FALSE(IsNetTimeout(r.err)) << c.name;
    EXPECT_FALSE(r.ex.reply);
  }
}

TEST(ExchangeTest, SilenceEndsInANetworkTimeOut) {
  for (bool tcp : {false, true}) {
    TestServer silent(tcp, nullptr);
    auto r = Do(base::Background(), tcp ? "tcp4" : "udp4", silent.Address(), 150ms);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(IsNetTimeout(r.err)) << r.err.Text();
    // The background context sets no deadline here, so the limit is the exchange's own time-out.
    EXPECT_FALSE(base::Is(r.err, base::DeadlineExceeded()));
    // The operation is "read" because connecting and writing had already succeeded when the time
    // ran out.
    EXPECT_EQ(r.err.Text(), std::string("read ") + (tcp ? "tcp4 " : "udp4 ") + silent.Address() + ": timed out");
    EXPECT_GE(r.took, 150ms);
    EXPECT_LT(r.took, 2s);
    // Slightly under 150 ms, since the limit counts from the start of the attempt but the round
    // trip only from the write.
    EXPECT_GE(r.ex.rtt, 140ms);
  }
}

TEST(ExchangeTest, TheContextDeadlineIsNotANetworkTimeOut) {
  TestServer silent(false, nullptr);
  // Far shorter than the 10 s time-out given to Do, so the context's deadline becomes the limit.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 150ms);
  base::ScopedCancel sc(cancel);
  auto r = Do(ctx, "udp4", silent.Address(), 10s);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(base::Is(r.err, base::DeadlineExceeded())) << r.err.Text();
  EXPECT_FALSE(IsNetTimeout(r.err));
  EXPECT_LT(r.took, 2s);

  // A context already past its deadline fails before anything is sent.
  auto r2 = Do(ctx, "udp4", silent.Address(), 10s);
  EXPECT_TRUE(base::Is(r2.err, base::DeadlineExceeded()));
  // Zero shows that the call returned before the clock for the round trip was started.
  EXPECT_EQ(r2.ex.rtt, 0ns);
}

TEST(ExchangeTest, CancellingTheContextEndsTheWait) {
  for (bool tcp : {false, true}) {
    TestServer silent(tcp, nullptr);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The init-capture gives the thread its own copy; C++17 does not let a lambda capture a
    // structured binding by plain name.
    std::thread canceller([cancel = cancel] {
      // The delay gives the exchange time to reach its wait, so the cancel has to wake a sleeping
      // poll.
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto r = Do(ctx, tcp ? "tcp4" : "udp4", silent.Address(), 10s);
    // A thread must be joined before it is destroyed, or the program terminates.
    canceller.join();
    EXPECT_TRUE(base::Is(r.err, base::Canceled())) << r.err.Text();
    EXPECT_LT(r.took, 2s);
  }
}

TEST(ExchangeTest, DialFailures) {
  // A UDP port without a listener: the refusal arrives as the read's error.
  int port;
  {
    // The server lives only in this block, which yields a port number that was just in use and has
    // no listener afterwards.
    TestServer gone(false, nullptr);
    port = gone.Port();
  }
  // want is a part of the error text. Connecting a UDP socket sends nothing, so a refusal shows up
  // at "read", while TCP learns of it at "dial". The cases with port 53 fail before connect, so no
  // server is needed there.
  struct Case {
    std::string network, address, local, want;
  } cases[] = {
      {"udp4", "127.0.0.1:" + std::to_string(port), "",
       "read udp4 127.0.0.1:" + std::to_string(port) + ": Connection refused"},
      {"tcp4", "127.0.0.1:" + std::to_string(port), "",
       "dial tcp4 127.0.0.1:" + std::to_string(port) + ": Connection refused"},
      {"udp4", "127.0.0.1:domain", "", "invalid port domain"},
      {"udp4", "127.0.0.1", "", "missing port in address"},
      {"udp4", "[::1]:53", "", "not an IP address of the network"},
      {"sctp4", "127.0.0.1:53", "", "unknown network"},
      {"udp4", "127.0.0.1:53", "::1", "does not fit the network"},
      {"udp4", "127.0.0.1:53", "192.0.2.1", "Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    auto r = Do(base::Background(), c.network, c.address, 1s, c.local);
    ASSERT_TRUE(r.err) << c.address;
    EXPECT_NE(r.err.Text().find(c.want), std::string::npos) << r.err.Text();
    EXPECT_FALSE(IsNetTimeout(r.err));
  }
}

TEST(ExchangeTest, SendsFromTheLocalAddress) {
  for (bool tcp : {false, true}) {
    TestServer server(tcp, [tcp](const Bytes& q) {
      auto r = MakeReply(q, {kAnswer});
      return std::vector<Bytes>{tcp ? testutil::Framed(r) : r};
    });
    auto r = Do(base::Background(), tcp ? "tcp4" : "udp4", server.Address(), 2s, "127.0.0.2");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(server.Peers(), std::vector<std::string>{"127.0.0.2"});
  }
}

}  // namespace
}  // namespace prober::dns::engine
