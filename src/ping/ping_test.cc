/*
 * Checks address parsing and whole echo runs against real sockets, on the host's loopback and
 * inside a network namespace. A run case builds its settings with Opts, whose hooks write into a
 * Recorder, passes them through RunTo, and then judges the returned error together with the
 * recorded events, replies and statistics. Run calls its hooks on the caller's thread, so the
 * Recorder needs no lock and is complete once RunTo returns. Cases that need firewall rules, a
 * changed sysctl or a smaller MTU use the NamespaceTest fixture.
 */
#include "ping/ping.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "netns_fixture.h"

namespace ping {
namespace {

using namespace std::chrono_literals;

// Collects what the hooks saw, in order.
struct Recorder {
  std::vector<std::string> events;
  std::vector<Packet> replies;
  std::vector<Packet> duplicates;
  // Written only by on_finish. A run that fails before on_setup leaves the zeros here, so finished
  // tells whether these numbers come from a run.
  Statistics stats;
  int finished = 0;

  // The hooks capture this, so the Recorder must outlive the Options that hold them and must not
  // be moved meanwhile; a copy of it would receive nothing.
  Hooks MakeHooks() {
    Hooks h;
    h.on_setup = [this] { events.push_back("setup"); };
    h.on_send = [this](int seq) { events.push_back("send " + std::to_string(seq)); };
    h.on_recv = [this](const Packet& p) {
      events.push_back("recv " + std::to_string(p.seq));
      replies.push_back(p);
    };
    h.on_duplicate_recv = [this](const Packet& p) {
      events.push_back("dup " + std::to_string(p.seq));
      duplicates.push_back(p);
    };
    h.on_finish = [this](const Statistics& s) {
      events.push_back("finish");
      stats = s;
      ++finished;
    };
    return h;
  }
};

// With three requests the last one leaves at 100 ms, which gives its reply 1.9 s before the limit.
// Tests adjust single fields on the returned value.
Options Opts(bool privileged, int count, Recorder& rec) {
  Options o;
  o.privileged = privileged;
  o.count = count;
  o.interval = 50ms;
  o.timeout = 2s;
  o.hooks = rec.MakeHooks();
  return o;
}

// A literal that does not parse is returned as the error of the call and Run is not reached.
base::Error RunTo(const std::string& dst, const Options& o, const base::ContextPtr& ctx = base::Background()) {
  auto a = ParseAddress(dst);
  if (!a.Ok()) return a.Error();
  return Run(ctx, *a, o);
}

// A macro because GTEST_SKIP returns from the function it is written in; inside a helper function
// it would end the helper and let the test go on.
#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "raw ICMP sockets need root"

TEST(ParseAddress, Forms) {
  struct Case {
    std::string text;
    bool ok;
    bool v6;
    uint32_t scope;
  };
  const uint32_t lo = if_nametoindex("lo");
  for (const auto& c : std::vector<Case>{{"127.0.0.1", true, false, 0},
                                         {"::1", true, true, 0},
                                         {"::ffff:127.0.0.2", true, false, 0},  // mapped IPv4 is IPv4
                                         {"fe80::1%7", true, true, 7},
                                         {"fe80::1%lo", true, true, lo},
                                         {"fe80::1%nosuchif0", false, false, 0},
                                         {"127.0.0.1%lo", false, false, 0},
                                         {"localhost", false, false, 0},
                                         {"", false, false, 0}}) {
    auto a = ParseAddress(c.text);
    // This has to stop the test on a mismatch, since the checks below read through a.
    ASSERT_EQ(a.Ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a->v6, c.v6) << c.text;
    EXPECT_EQ(a->scope_id, c.scope) << c.text;
  }
  // A mapped address has to be unpacked into the first four bytes. Left in its 16-byte form, bytes
  // 0 and 3 would both be 0.
  auto mapped = ParseAddress("::ffff:127.0.0.2");
  EXPECT_EQ(mapped->bytes[0], 127);
  EXPECT_EQ(mapped->bytes[3], 2);
}

// The cases sit just outside the limits: 23 against a minimum of 24, and 0 and 65537 against
// 1..65536. Numbered from 0, request 65537 would need sequence number 65536, which the 16-bit
// field cannot hold. Root is not needed, as the options are refused before a raw socket is opened.
TEST(Run, RefusesBadOptionsBeforeOpeningASocket) {
  struct Case {
    int size;
    int count;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{16, 1, "payload size 16 is below the minimum of 24 bytes"},
                                         {23, 1, "payload size 23"},
                                         {24, 0, "packet count 0"},
                                         {24, 65537, "packet count 65537"}}) {
    Recorder rec;
    Options o = Opts(true, c.count, rec);
    o.size = c.size;
    auto err = RunTo("127.0.0.1", o);
    ASSERT_TRUE(err) << c.size << " " << c.count;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    EXPECT_TRUE(rec.events.empty());
  }
}

TEST(Run, LoopbackRawIPv4AndIPv6) {
  SKIP_UNLESS_ROOT();
  for (std::string dst : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(dst);
    Recorder rec;
    auto start = std::chrono::steady_clock::now();
    auto err = RunTo(dst, Opts(true, 3, rec));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(err) << err.Text();
    // Requests at 0, 50 and 100 ms; the run ends with the third reply.
    EXPECT_GE(took, 100ms);
    // Well below the 2 s limit from Opts, so a run that waits out its limit although every reply
    // is in fails here.
    EXPECT_LT(took, 1s);
    ASSERT_EQ(rec.events.front(), "setup");
    // Only the first two events and the last are pinned, because a slow reply may be recorded
    // after the next send.
    EXPECT_EQ(rec.events[1], "send 0");
    EXPECT_EQ(rec.events.back(), "finish");
    EXPECT_EQ(rec.finished, 1);
    ASSERT_EQ(rec.replies.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(rec.replies[i].seq, i);
      // 64 is the Linux default for both families, and no router on the loopback path lowers it.
      EXPECT_EQ(rec.replies[i].hop_limit, 64);
      // The 8 bytes of ICMP header plus 24 of payload make 32. A raw IPv4 socket also delivers the
      // IP header, which must not be counted: with its usual 20 bytes the result would be 52.
      EXPECT_EQ(rec.replies[i].bytes, 8 + kMinPayloadSize);
      EXPECT_GT(rec.replies[i].rtt, 0ns);
    }
    EXPECT_EQ(rec.stats.packets_sent, 3);
    EXPECT_EQ(rec.stats.packets_recv, 3);
    EXPECT_EQ(rec.stats.packets_recv_duplicates, 0);
    EXPECT_GT(rec.stats.min_rtt, 0ns);
    EXPECT_LE(rec.stats.min_rtt, rec.stats.avg_rtt);
    EXPECT_LE(rec.stats.avg_rtt, rec.stats.max_rtt);
    // Holds for any timing, since a population deviation cannot exceed the range. Times of 1, 1
    // and 4 give a mean of 2, a deviation of about 1.41 and a range of 3.
    EXPECT_LE(rec.stats.std_dev_rtt, rec.stats.max_rtt - rec.stats.min_rtt);
  }
}

TEST(Run, PayloadSizeAndSourceAddress) {
  SKIP_UNLESS_ROOT();
  struct Case {
    std::string dst;
    int size;
    std::string source;
    std::string want_err;  // empty: success
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", 1000, "", ""},
                                         {"::1", 1000, "", ""},
                                         {"127.0.0.1", 24, "127.0.0.1", ""},
                                         {"::1", 24, "::1", ""},
                                         {"127.0.0.1", 24, "::1", "is not of the destination's family"},
                                         {"127.0.0.1", 24, "bogus", "invalid source address"},
                                         // TEST-NET-2: not an address of this host, never sent to.
                                         {"127.0.0.1", 24, "198.51.100.7", "binding to source address"}}) {
    SCOPED_TRACE(c.dst + " " + std::to_string(c.size) + " " + c.source);
    Recorder rec;
    Options o = Opts(true, 1, rec);
    o.size = c.size;
    o.source = c.source;
    auto err = RunTo(c.dst, o);
    if (c.want_err.empty()) {
      ASSERT_FALSE(err) << err.Text();
      ASSERT_EQ(rec.replies.size(), 1u);
      // The payload must come back whole: 1000 bytes give a message of 1008.
      EXPECT_EQ(rec.replies[0].bytes, 8 + c.size);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.want_err), std::string::npos) << err.Text();
      EXPECT_EQ(rec.finished, 0) << "no socket was set up";
    }
  }
}

TEST(Run, CancelStopsTheRunWithTheContextsError) {
  SKIP_UNLESS_ROOT();
  Recorder rec;
  Options o = Opts(true, 200, rec);  // ten seconds of requests
  o.timeout = 10s;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(120ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto err = RunTo("127.0.0.1", o, ctx);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the checks, because destroying a thread that is still joinable terminates the
  // process.
  canceller.join();
  EXPECT_TRUE(base::Is(err, base::Canceled())) << err.Text();
  // Neither the send schedule, whose last request is due at 9.95 s, nor the 10 s limit can end the
  // run this early; the cancel at about 120 ms can.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(rec.finished, 1) << "the end hook runs for a cancelled run too";
  EXPECT_GE(rec.stats.packets_sent, 1);
  EXPECT_LT(rec.stats.packets_sent, o.count);
  EXPECT_LE(rec.stats.packets_recv, rec.stats.packets_sent);
}

// A thread scheduled late, after both its time limit and its context's
// deadline: the run completed at its limit, so it reports no error.
TEST(Run, TimeLimitPassedBeforeTheContextEndedIsNoError) {
  SKIP_UNLESS_ROOT();
  Recorder rec;
  Options o = Opts(true, 3, rec);
  o.timeout = 100ms;
  // Taken before the hook is replaced, so that the wrapper below still records the send.
  auto on_send = o.hooks.on_send;
  o.hooks.on_send = [&](int seq) {
    on_send(seq);
    // The first request leaves at about 0 ms and this sleep lasts until 300 ms, past the 100 ms
    // limit and the 150 ms deadline. The request due at 50 ms must then no longer go out, while
    // the reply to the first has long been waiting in the socket.
    std::this_thread::sleep_for(300ms);
  };
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 150ms);
  auto err = RunTo("127.0.0.1", o, ctx);
  // Confirms the premise: had the context not ended by now, the missing error below would prove
  // nothing.
  EXPECT_TRUE(ctx->Done());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(rec.stats.packets_sent, 1);
  EXPECT_EQ(rec.stats.packets_recv, 1) << "the reply queued before the limit counts";
  cancel();
}

// The context has ended before Run starts, so no hook may be called, not even on_finish, which is
// owed only after on_setup.
TEST(Run, ExpiredContextSendsNothing) {
  Recorder rec;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto err = RunTo("127.0.0.1", Opts(true, 1, rec), ctx);
  EXPECT_TRUE(base::Is(err, base::Canceled()));
  EXPECT_TRUE(rec.events.empty());
}

// The namespace tests: the datagram path (refused by this machine's default
// ping_group_range), lost and duplicated replies, and don't-fragment.
class NamespaceTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests need no check of their
  // own.
  void SetUp() override {
    if (!ns_.Error().empty()) GTEST_SKIP() << "no network namespace: " << ns_.Error();
  }
  // Drops echo replies with the given sequence number, IPv4 and IPv6.
  void DropReplies(int seq) {
    std::string s = std::to_string(seq);
    // The rules act where the reply leaves the answering side, so the request still counts as sent
    // and only its answer is lost.
    ASSERT_EQ(ns_.Exec("nft add table inet wmtest && "
                       "nft add chain inet wmtest out \"{ type filter hook output priority 0; }\" && "
                       "nft add rule inet wmtest out icmp type echo-reply icmp sequence " +
                       s +
                       " drop && "
                       "nft add rule inet wmtest out icmpv6 type echo-reply icmpv6 sequence " +
                       s + " drop"),
              0)
        << "nft (package nftables) is needed";
  }
  void OpenPingGroupRange(bool open) {
    // The two numbers are the lowest and highest group id that may open datagram ICMP sockets, for
    // IPv6 as well despite the name. "1 0" is an empty range, as no id is both at least 1 and at
    // most 0.
    ASSERT_EQ(ns_.Exec(std::string("sysctl -qw net.ipv4.ping_group_range=\"") + (open ? "0 2147483647" : "1 0") + "\""),
              0);
  }

  testfixtures::NetNamespace ns_;
};

TEST_F(NamespaceTest, DatagramSocketsWhenThePingGroupRangeAllowsThem) {
  OpenPingGroupRange(true);
  // An ASSERT inside the lambda returns from the lambda alone, which therefore has to return void;
  // the outer ASSERT_TRUE checks RunInside itself.
  ASSERT_TRUE(ns_.RunInside([&] {
    for (std::string dst : {"127.0.0.1", "::1"}) {
      SCOPED_TRACE(dst);
      Recorder rec;
      auto err = RunTo(dst, Opts(false, 3, rec));
      ASSERT_FALSE(err) << err.Text();
      ASSERT_EQ(rec.replies.size(), 3u);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rec.replies[i].seq, i);
        // From IP_RECVTTL / IPV6_RECVHOPLIMIT: no IP header on these sockets.
        EXPECT_EQ(rec.replies[i].hop_limit, 64);
      }
      EXPECT_EQ(rec.stats.packets_recv, 3);
    }
  }));
}

// The kernel compares the caller's groups with the range and makes no exception for root, so the
// refusal is expected for a privileged caller too.
TEST_F(NamespaceTest, DatagramSocketsRefusedByTheDefaultRange) {
  OpenPingGroupRange(false);
  ASSERT_TRUE(ns_.RunInside([&] {
    Recorder rec;
    auto err = RunTo("127.0.0.1", Opts(false, 1, rec));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("opening datagram ICMP socket"), std::string::npos) << err.Text();
    EXPECT_TRUE(rec.events.empty());
  }));
}

TEST_F(NamespaceTest, LostReplyEndsTheRunAtTheTimeLimitWithoutError) {
  OpenPingGroupRange(true);
  // The middle reply is dropped rather than the last, so the run must also accept reply 2 after
  // the gap.
  DropReplies(1);
  ASSERT_TRUE(ns_.RunInside([&] {
    for (bool privileged : {true, false}) {
      for (std::string dst : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(dst + (privileged ? " raw" : " datagram"));
        Recorder rec;
        Options o = Opts(privileged, 3, rec);
        // The last request leaves at 100 ms. With one reply missing, only this limit can end the
        // run, hence the lower bound of 400 ms on the time taken.
        o.timeout = 400ms;
        auto start = std::chrono::steady_clock::now();
        auto err = RunTo(dst, o);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(err) << err.Text();
        EXPECT_GE(took, 400ms);
        EXPECT_LT(took, 1s);
        EXPECT_EQ(rec.stats.packets_sent, 3);
        EXPECT_EQ(rec.stats.packets_recv, 2);
        ASSERT_EQ(rec.replies.size(), 2u);
        EXPECT_EQ(rec.replies[0].seq, 0);
        EXPECT_EQ(rec.replies[1].seq, 2);
      }
    }
  }));
}

TEST_F(NamespaceTest, DuplicateRepliesAreCountedApart) {
  OpenPingGroupRange(true);
  // A copy of every IPv4 echo reply goes out again through the loopback.
  ASSERT_EQ(ns_.Exec("nft add table ip wmdup && "
                     "nft add chain ip wmdup out \"{ type filter hook output priority 0; }\" && "
                     "nft add rule ip wmdup out icmp type echo-reply dup to 127.0.0.1"),
            0);
  ASSERT_TRUE(ns_.RunInside([&] {
    for (bool privileged : {true, false}) {
      SCOPED_TRACE(privileged ? "raw" : "datagram");
      Recorder rec;
      Options o = Opts(privileged, 3, rec);
      o.timeout = 300ms;  // the duplicate of the last reply may come after the run
      auto err = RunTo("127.0.0.1", o);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(rec.stats.packets_recv, 3);
      // Three replies bring three copies, but the third reply completes the run and its copy may
      // go unread, so only two are certain.
      EXPECT_GE(rec.stats.packets_recv_duplicates, 2);
      EXPECT_EQ(rec.stats.packets_recv_duplicates, static_cast<int>(rec.duplicates.size()));
      for (const auto& d : rec.duplicates) EXPECT_LT(d.seq, 3);
    }
  }));
}

TEST_F(NamespaceTest, DontFragmentRefusesOversizedRequests) {
  // 1280 is the smallest MTU that IPv6 works with; a lower one would take ::1 away. The 1400-byte
  // payload with its ICMP header makes 1408 bytes, too large even before the IP header is added.
  ASSERT_EQ(ns_.Exec("ip link set lo mtu 1280"), 0);
  ASSERT_TRUE(ns_.RunInside([&] {
    for (std::string dst : {"127.0.0.1", "::1"}) {
      for (bool df : {false, true}) {
        SCOPED_TRACE(dst + (df ? " df" : ""));
        Recorder rec;
        Options o = Opts(true, 1, rec);
        o.size = 1400;
        o.dont_fragment = df;
        auto err = RunTo(dst, o);
        if (!df) {
          ASSERT_FALSE(err) << err.Text();
          EXPECT_EQ(rec.stats.packets_recv, 1) << "fragmented and reassembled";
        } else {
          ASSERT_TRUE(err);
          EXPECT_NE(err.Text().find("sending echo request"), std::string::npos) << err.Text();
          // A request that fails to go out is not counted, yet on_finish still runs because the
          // socket had been set up.
          EXPECT_EQ(rec.stats.packets_sent, 0);
          EXPECT_EQ(rec.finished, 1);
        }
      }
    }
  }));
}

}  // namespace
}  // namespace ping
