/*
 * Tests address parsing, the request layout and the matching of answers on byte vectors built in
 * memory, then sends real probes over loopback. Reply, TimeExceeded4 and TimeExceeded6 derive an
 * answer from a request, and the matching tests alter one property at a time to show that it alone
 * causes a rejection. The loopback tests are skipped without root.
 */
#include "tracer/icmp/icmp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

namespace tracer::icmp {
namespace {

using std::chrono::milliseconds;

TEST(IPTextTest, OneFormPerAddress) {
  // Different spellings must come out as one text. In ::FFFF:C000:0201 the hex pairs c0, 00, 02,
  // 01 are 192, 0, 2, 1, so it equals the dotted mapped form.
  struct Case {
    const char* in;
    const char* want;  // nullptr: not an address
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000::0001", "2001:db8::1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:C000:0201", "192.0.2.1"},
      {"::1", "::1"},
      {"fe80::1%lo", "fe80::1%lo"},
      {"example.com", nullptr},
      {"1.2.3", nullptr},
      {"01.2.3.4", nullptr},
      {"fe80::1%", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = CanonicalIP(c.in);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  EXPECT_TRUE(ParseIP("::ffff:192.0.2.1")->v4);
  EXPECT_FALSE(ParseIP("2001:db8::1")->v4);
  // Linux gives the loopback interface index 1.
  EXPECT_EQ(ParseIP("fe80::1%lo")->scope_id, 1u);
}

TEST(EchoRequestTest, Layout) {
  // The high and low bytes of both numbers differ, so a swapped byte order would show.
  auto m = EchoRequest(false, 0x1234, 0xfffe);
  ASSERT_EQ(m.size(), 13u);
  EXPECT_EQ(m[0], 8);
  EXPECT_EQ(m[1], 0);
  EXPECT_EQ(m[4], 0x12);
  EXPECT_EQ(m[5], 0x34);
  EXPECT_EQ(m[6], 0xff);
  EXPECT_EQ(m[7], 0xfe);
  // Data: the sequence little-endian in four bytes, then 'x'.
  EXPECT_EQ(m[8], 0xfe);
  EXPECT_EQ(m[9], 0xff);
  EXPECT_EQ(m[10], 0);
  EXPECT_EQ(m[11], 0);
  EXPECT_EQ(m[12], 'x');
  // A correct checksum makes the one's complement sum of the message 0xffff.
  uint32_t sum = 0;
  // The stored checksum takes part in this sum, unlike when EchoRequest computes it.
  for (size_t i = 0; i + 1 < m.size(); i += 2) sum += (m[i] << 8) | m[i + 1];
  sum += m.back() << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffffu);

  auto v6 = EchoRequest(true, 1, 2);
  EXPECT_EQ(v6[0], 128);
  EXPECT_EQ(v6[2], 0);  // the kernel fills the checksum in
  EXPECT_EQ(v6[3], 0);
}

// An answer as a router or the destination would send it.
std::vector<uint8_t> Reply(const std::vector<uint8_t>& request, uint8_t type) {
  // Only the type changes; the old checksum stays, which is harmless because the matching of echo
  // replies does not look at it.
  auto m = request;
  m[0] = type;
  return m;
}

// Lays out an 8-byte error header, a 20-byte IP header and the first quote bytes of the request.
// The default of 8 quotes exactly the echo header, and the minimum stops a larger quote at the
// request's end.
std::vector<uint8_t> TimeExceeded4(const std::vector<uint8_t>& request, uint8_t protocol = 1, size_t quote = 8) {
  std::vector<uint8_t> m = {11, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> ip(20, 0);
  // Version 4 with a header of 5 words, which Answers4 reads as 20 bytes.
  ip[0] = 0x45;
  ip[9] = protocol;
  m.insert(m.end(), ip.begin(), ip.end());
  m.insert(m.end(), request.begin(), request.begin() + std::min(quote, request.size()));
  return m;
}

std::vector<uint8_t> TimeExceeded6(const std::vector<uint8_t>& request, size_t quote = 8) {
  std::vector<uint8_t> m = {3, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> ip(40, 0);
  // The high four bits are the version, 6, which Answers6 checks.
  ip[0] = 0x60;
  ip[6] = 58;
  m.insert(m.end(), ip.begin(), ip.end());
  m.insert(m.end(), request.begin(), request.begin() + std::min(quote, request.size()));
  return m;
}

TEST(AnswersTest, IPv4) {
  // 65535 is the largest sequence the 16-bit header field can hold.
  const int id = 4660, seq = 65535;
  auto req = EchoRequest(false, id, seq);
  EXPECT_TRUE(Answers4(Reply(req, 0), req, id, seq));
  EXPECT_FALSE(Answers4(Reply(req, 0), req, id, 0)) << "other sequence";
  EXPECT_FALSE(Answers4(Reply(req, 0), req, id + 1, seq)) << "other identifier";
  auto other_data = Reply(req, 0);
  // Index 12 is the last data byte, the 'x'.
  other_data[12] = 'y';
  EXPECT_FALSE(Answers4(other_data, req, id, seq));
  auto longer = Reply(req, 0);
  // All the sent data is still there, so only the length comparison can reject this.
  longer.push_back(0);
  EXPECT_FALSE(Answers4(longer, req, id, seq));
  EXPECT_FALSE(Answers4(req, req, id, seq)) << "our own request seen on loopback";

  EXPECT_TRUE(Answers4(TimeExceeded4(req), req, id, seq));
  // Quoting all 13 bytes of the request is accepted as well as the bare header.
  EXPECT_TRUE(Answers4(TimeExceeded4(req, 1, 13), req, id, seq));
  EXPECT_FALSE(Answers4(TimeExceeded4(req, 17), req, id, seq)) << "quoted UDP";
  EXPECT_FALSE(Answers4(TimeExceeded4(req, 1, 4), req, id, seq)) << "no identifier quoted";
  auto other_sum = TimeExceeded4(req);
  // The quoted request starts at 8 + 20 = 28, so this flips a bit in its checksum.
  other_sum[28 + 2] ^= 1;
  EXPECT_FALSE(Answers4(other_sum, req, id, seq)) << "checksum differs";
  auto other_req = EchoRequest(false, id, 1);
  EXPECT_FALSE(Answers4(TimeExceeded4(other_req), req, id, seq)) << "another probe's error";
  auto unreachable = TimeExceeded4(req);
  unreachable[0] = 3;
  EXPECT_FALSE(Answers4(unreachable, req, id, seq));
  EXPECT_FALSE(Answers4({}, req, id, seq));
}

TEST(AnswersTest, IPv6) {
  const int id = 7, seq = 0;
  auto req = EchoRequest(true, id, seq);
  EXPECT_TRUE(Answers6(Reply(req, 129), req, id, seq));
  EXPECT_FALSE(Answers6(Reply(req, 129), req, id, 1));
  EXPECT_FALSE(Answers6(Reply(req, 0), req, id, seq)) << "IPv4 reply type";
  EXPECT_TRUE(Answers6(TimeExceeded6(req), req, id, seq));
  // Six quoted bytes include the identifier but stop before the sequence.
  EXPECT_FALSE(Answers6(TimeExceeded6(req, 6), req, id, seq));
  EXPECT_FALSE(Answers6(TimeExceeded6(EchoRequest(true, id + 1, seq)), req, id, seq));
  auto v4_type = TimeExceeded6(req);
  v4_type[0] = 11;
  EXPECT_FALSE(Answers6(v4_type, req, id, seq));
}

class LoopbackProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "raw ICMP sockets need root (CAP_NET_RAW)";
  }
};

TEST_F(LoopbackProbeTest, EchoReplyFromLoopback) {
  // The wildcard local address leaves the choice of source to the kernel.
  auto r = SendICMP("0.0.0.0", "127.0.0.1", "", 64, 4242, milliseconds(1000), 65535);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.ret.success);
  EXPECT_EQ(r.ret.addr, "127.0.0.1");
  EXPECT_GT(r.ret.elapsed.count(), 0);

  // Here the expected address is given and equals the sender, which covers the accepting side of
  // that comparison.
  auto r6 = SendICMPv6("::", "::1", "::1", 64, 4242, milliseconds(1000), 1);
  ASSERT_FALSE(r6.err) << r6.err.Text();
  EXPECT_TRUE(r6.ret.success);
  EXPECT_EQ(r6.ret.addr, "::1");
}

TEST_F(LoopbackProbeTest, FailuresLeaveNoAddress) {
  // An answer from an address other than the expected one is ignored until
  // the deadline.
  auto start = std::chrono::steady_clock::now();
  auto r = SendICMP("0.0.0.0", "127.0.0.1", "127.0.0.2", 64, 1, milliseconds(100), 1);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.ret.success);
  EXPECT_EQ(r.ret.addr, "");
  // The bound is ten times the timeout, leaving room for a slow machine while still catching a
  // probe that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));

  // The cases fail at different stages: an address the host does not own at bind, a destination of
  // the other family and an unparsable local address before a socket is opened, and a TTL of 256
  // when it is set.
  struct Case {
    const char* local;
    const char* dst;
    int ttl;
  } bad[] = {{"192.0.2.99", "127.0.0.1", 64},
             {"0.0.0.0", "::1", 64},
             {"nonsense", "127.0.0.1", 64},
             {"0.0.0.0", "127.0.0.1", 256}};
  for (const auto& c : bad) {
    auto f = SendICMP(c.local, c.dst, "", c.ttl, 1, milliseconds(100), 1);
    EXPECT_TRUE(f.err) << c.local << " " << c.dst << " " << c.ttl;
    EXPECT_FALSE(f.ret.success);
    EXPECT_EQ(f.ret.addr, "");
  }
}

}  // namespace
}  // namespace tracer::icmp
