/*
 * Sends one echo request and waits for the message that answers it. Probe parses the addresses,
 * opens and filters a raw socket, sends what EchoRequest builds, then reads until Answers4 or
 * Answers6 recognises a reply or the deadline passes. Since the socket also receives ICMP meant
 * for others, matching rests on identifier, sequence and, where available, data or checksum.
 * Addresses are compared as text, so sender and expected address both go through IPText.
 */
#include "tracer/icmp/icmp.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tracer::icmp {

namespace {

constexpr uint8_t kEchoReply4 = 0;
constexpr uint8_t kEchoRequest4 = 8;
constexpr uint8_t kTimeExceeded4 = 11;
constexpr uint8_t kEchoRequest6 = 128;
constexpr uint8_t kEchoReply6 = 129;
constexpr uint8_t kTimeExceeded6 = 3;
constexpr size_t kHeaderLen = 8;  // type, code, checksum, identifier, sequence
constexpr size_t kIPv6HeaderLen = 40;
constexpr size_t kReadSize = 1500;
// The kernel's per-socket ICMP type filter (linux/icmp.h, which clashes with
// the libc headers): a set bit drops that type.
constexpr int kICMPFilter = 1;

using Clock = std::chrono::steady_clock;

// The probe's socket; closed on every way out.
class RawSocket {
 public:
  explicit RawSocket(int fd) : fd_(fd) {}
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

base::Error Errno(const std::string& op, int err) { return base::New(op + ": " + std::strerror(err)); }

// Reads network byte order: 0x12, 0x34 gives 0x1234.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Both numbers are cut to 16 bits, just as EchoRequest writes them, so sequence 65537 looks like 1
// here. The caller must ensure that echo holds at least 8 bytes.
bool IDSeqMatch(const uint8_t* echo, int id, int seq) {
  return Get16(echo + 4) == static_cast<uint16_t>(id) && Get16(echo + 6) == static_cast<uint16_t>(seq);
}

// An echo reply of the given type whose identifier, sequence and data are
// the request's.
bool IsEchoReply(std::span<const uint8_t> msg, uint8_t type, std::span<const uint8_t> request, int id, int seq) {
  if (msg.size() < kHeaderLen || msg[0] != type || !IDSeqMatch(msg.data(), id, seq)) return false;
  auto data = msg.subspan(kHeaderLen);
  auto sent = request.subspan(kHeaderLen);
  // Sizes are compared first because std::equal takes its length from the first range alone.
  return data.size() == sent.size() && std::equal(data.begin(), data.end(), sent.begin());
}

std::string ZoneName(uint32_t scope_id) {
  if (scope_id == 0) return {};
  char name[IF_NAMESIZE] = {0};
  if (if_indextoname(scope_id, name)) return name;
  // An interface that has no name any more is shown by its number.
  return std::to_string(scope_id);
}

std::string SenderText(const sockaddr_storage& from) {
  IP ip;
  if (from.ss_family == AF_INET) {
    ip.v4 = true;
    ip.a4 = reinterpret_cast<const sockaddr_in&>(from).sin_addr;
  } else {
    const auto& sa6 = reinterpret_cast<const sockaddr_in6&>(from);
    ip.a6 = sa6.sin6_addr;
    ip.scope_id = sa6.sin6_scope_id;
    ip.zone = ZoneName(sa6.sin6_scope_id);
  }
  return IPText(ip);
}

base::Error TimeoutError(bool v6, const std::string& local) {
  return base::New(std::string("read ") + (v6 ? "ip6 " : "ip4 ") + local + ": i/o timeout");
}

// Blocks until an answer, an error or the deadline. The single deadline is fixed on entry, so
// set-up, sending and waiting all draw on the same timeout.
ProbeResult Probe(bool v6, const std::string& local_addr, const std::string& dst_addr, const std::string& expected_addr,
                  int ttl, int id, base::Duration timeout, int seq) {
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  ProbeResult r;
  auto fail = [&r](base::Error err) {
    // Resetting ret keeps the promise that a failed probe carries no address and no success flag.
    r.ret = ICMPReturn{};
    r.err = std::move(err);
    return r;
  };

  auto local = ParseIP(local_addr);
  auto dst = ParseIP(dst_addr);
  if (!local || local->v4 != !v6) return fail(base::New("listen: invalid local address " + local_addr));
  if (!dst || dst->v4 != !v6) return fail(base::New("invalid destination address " + dst_addr));
  std::optional<std::string> expected;
  // Canonical text lets 2001:DB8::1 match the sender 2001:db8::1. Text that is no address is kept
  // as written and matches no sender, so such a probe runs into its timeout.
  if (!expected_addr.empty()) expected = CanonicalIP(expected_addr).value_or(expected_addr);

  const int family = v6 ? AF_INET6 : AF_INET;
  // Non-blocking mode matters after ppoll: if the announced message is no longer there, recvfrom
  // returns EAGAIN instead of waiting past the deadline.
  RawSocket sock(
      ::socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}));
  if (sock.Fd() < 0) return fail(Errno("listen: socket", errno));

  sockaddr_storage local_sa{};
  sockaddr_storage dst_sa{};
  const socklen_t sa_len = ToSockaddr(*local, &local_sa);
  ToSockaddr(*dst, &dst_sa);
  if (::bind(sock.Fd(), reinterpret_cast<sockaddr*>(&local_sa), sa_len) != 0) return fail(Errno("listen: bind", errno));

  // Only echo replies and time-exceeded errors wake this socket: every raw
  // ICMP socket sees all ICMP the host receives.
  if (v6) {
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(kEchoReply6, &filter);
    ICMP6_FILTER_SETPASS(kTimeExceeded6, &filter);
    if (::setsockopt(sock.Fd(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof(filter)) != 0) {
      return fail(Errno("setsockopt", errno));
    }
    int hops = ttl;
    if (::setsockopt(sock.Fd(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof(hops)) != 0) {
      return fail(Errno("setsockopt", errno));
    }
  } else {
    // Bits 0 and 11 stay clear and all others are set, giving 0xfffff7fe.
    uint32_t blocked = ~((1u << kEchoReply4) | (1u << kTimeExceeded4));
    if (::setsockopt(sock.Fd(), SOL_RAW, kICMPFilter, &blocked, sizeof(blocked)) != 0) {
      return fail(Errno("setsockopt", errno));
    }
    // The kernel checks the range here: a ttl of 256 ends the probe with a setsockopt error.
    int t = ttl;
    if (::setsockopt(sock.Fd(), IPPROTO_IP, IP_TTL, &t, sizeof(t)) != 0) return fail(Errno("setsockopt", errno));
  }

  const std::vector<uint8_t> request = EchoRequest(v6, id, seq);
  // With a zero timeout the probe ends here and nothing is sent.
  if (Clock::now() >= deadline) return fail(base::New("write: i/o timeout"));
  ssize_t sent;
  do {
    sent = ::sendto(sock.Fd(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&dst_sa), sa_len);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return fail(Errno("write", errno));

  uint8_t buf[kReadSize];
  // Each message that does not match leads back to the deadline check, so a stream of unrelated
  // ICMP cannot prolong the probe.
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return fail(TimeoutError(v6, local_addr));
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // ppoll wants seconds and the remaining nanoseconds apart: 1.5 s becomes 1 and 500000000.
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd pfd{sock.Fd(), POLLIN, 0};
    int ready = ::ppoll(&pfd, 1, &ts, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(Errno("read", errno));
    }
    if (ready == 0) continue;  // the deadline check above ends the probe
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = ::recvfrom(sock.Fd(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return fail(Errno("read", errno));
    }
    std::span<const uint8_t> msg(buf, static_cast<size_t>(n));
    if (!v6) {
      // Raw IPv4 sockets deliver the IP header too.
      if (msg.size() < 20 || (msg[0] >> 4) != 4) continue;
      // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. Values below 20 or
      // beyond the received data are skipped before subspan relies on them.
      size_t ihl = static_cast<size_t>(msg[0] & 0x0f) * 4;
      if (ihl < 20 || msg.size() < ihl) continue;
      msg = msg.subspan(ihl);
    }
    if (msg.empty()) continue;
    std::string sender = SenderText(from);
    if (expected && sender != *expected) continue;
    bool ok = v6 ? Answers6(msg, request, id, seq) : Answers4(msg, request, id, seq);
    if (!ok) continue;
    r.ret.success = true;
    r.ret.addr = std::move(sender);
    // The time runs from entry to Probe, not from the moment of sending.
    r.ret.elapsed = std::chrono::duration_cast<base::Duration>(Clock::now() - start);
    return r;
  }
}

}  // namespace

// Tries IPv4 first, unless a '%' is present, since a zone belongs to IPv6 only. An empty zone is
// rejected.
std::optional<IP> ParseIP(std::string_view text) {
  IP ip;
  std::string host(text);
  auto pct = host.find('%');
  if (pct == std::string::npos && ::inet_pton(AF_INET, host.c_str(), &ip.a4) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (pct != std::string::npos) {
    ip.zone = host.substr(pct + 1);
    host.resize(pct);
    if (ip.zone.empty()) return std::nullopt;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &ip.a6) != 1) return std::nullopt;
  // The last four of the sixteen bytes hold the IPv4 address. a6 is cleared afterwards so that
  // only one of the two forms is filled, and a zone on a mapped address is refused.
  if (IN6_IS_ADDR_V4MAPPED(&ip.a6)) {
    if (!ip.zone.empty()) return std::nullopt;
    ip.v4 = true;
    std::memcpy(&ip.a4, ip.a6.s6_addr + 12, 4);
    ip.a6 = in6_addr{};
    return ip;
  }
  if (!ip.zone.empty()) {
    // An interface name is tried before a number, so %7 becomes index 7 only if no interface is
    // called "7". A zone that is neither still parses, with scope_id left at 0.
    ip.scope_id = if_nametoindex(ip.zone.c_str());
    if (ip.scope_id == 0) {
      char* end = nullptr;
      unsigned long n = std::strtoul(ip.zone.c_str(), &end, 10);
      if (end && *end == '\0') ip.scope_id = static_cast<uint32_t>(n);
    }
  }
  return ip;
}

std::string IPText(const IP& ip) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ip.v4) {
    ::inet_ntop(AF_INET, &ip.a4, buf, sizeof(buf));
    return buf;
  }
  ::inet_ntop(AF_INET6, &ip.a6, buf, sizeof(buf));
  std::string s = buf;
  if (!ip.zone.empty()) s += "%" + ip.zone;
  return s;
}

socklen_t ToSockaddr(const IP& ip, sockaddr_storage* out) {
  *out = sockaddr_storage{};
  if (ip.v4) {
    auto& sa = reinterpret_cast<sockaddr_in&>(*out);
    sa.sin_family = AF_INET;
    sa.sin_addr = ip.a4;
    return sizeof(sockaddr_in);
  }
  auto& sa = reinterpret_cast<sockaddr_in6&>(*out);
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = ip.a6;
  sa.sin6_scope_id = ip.scope_id;
  return sizeof(sockaddr_in6);
}

std::optional<std::string> CanonicalIP(std::string_view text) {
  auto ip = ParseIP(text);
  if (!ip) return std::nullopt;
  return IPText(*ip);
}

std::array<uint8_t, 5> EchoData(int seq) {
  // Going through unsigned keeps the shifts plain for a negative seq as well. For 0x00010002 the
  // bytes are 02 00 01 00 and then 'x'.
  auto s = static_cast<uint32_t>(seq);
  return {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s >> 16),
          static_cast<uint8_t>(s >> 24), 'x'};
}

// Builds 13 bytes: the 8-byte header and the data. The header holds only the low 16 bits of seq,
// high byte first, while the data carries all 32.
std::vector<uint8_t> EchoRequest(bool v6, int id, int seq) {
  auto data = EchoData(seq);
  std::vector<uint8_t> m(kHeaderLen + data.size());
  m[0] = v6 ? kEchoRequest6 : kEchoRequest4;
  m[4] = static_cast<uint8_t>(id >> 8);
  m[5] = static_cast<uint8_t>(id);
  m[6] = static_cast<uint8_t>(seq >> 8);
  m[7] = static_cast<uint8_t>(seq);
  for (size_t i = 0; i < data.size(); ++i) m[kHeaderLen + i] = data[i];
  if (!v6) {
    // Bytes 2 and 3 must still be zero while the sum is taken. With id 1 and seq 2 the words 0800,
    // 0001, 0002, 0200 and 7800 add up to 0x8203, whose complement 0x7dfc is stored.
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < m.size(); i += 2) sum += Get16(&m[i]);
    // The odd last byte counts as the high half of a word: 'x' (0x78) adds 0x7800.
    if (m.size() % 2) sum += static_cast<uint32_t>(m.back()) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    uint16_t csum = static_cast<uint16_t>(~sum);
    m[2] = static_cast<uint8_t>(csum >> 8);
    m[3] = static_cast<uint8_t>(csum);
  }
  return m;
}

// Every length is checked before the bytes behind it are read, so short or empty messages simply
// do not match.
bool Answers4(std::span<const uint8_t> msg, std::span<const uint8_t> request, int id, int seq) {
  if (msg.size() < 4) return false;
  if (msg[0] == kEchoReply4) return IsEchoReply(msg, kEchoReply4, request, id, seq);
  if (msg[0] != kTimeExceeded4 || msg.size() < kHeaderLen) return false;
  // After the 4 unused bytes: the IP header of our request, then the start
  // of the request itself.
  auto quoted = msg.subspan(kHeaderLen);
  if (quoted.size() < 20 || (quoted[0] >> 4) != 4) return false;
  size_t ihl = static_cast<size_t>(quoted[0] & 0x0f) * 4;
  // Byte 9 of the IPv4 header is the protocol; quotes of UDP or TCP packets are not ours.
  if (ihl < 20 || quoted.size() < ihl || quoted[9] != IPPROTO_ICMP) return false;
  auto inner = quoted.subspan(ihl);
  // These four bytes are type, code and checksum. The checksum covers the data too, so it
  // separates sequences 1 and 65537, whose headers agree in the sequence field, even when the
  // router quotes no data.
  if (inner.size() < 4 || !std::equal(inner.begin(), inner.begin() + 4, request.begin())) return false;
  return inner.size() >= kHeaderLen && inner[0] == kEchoRequest4 && IDSeqMatch(inner.data(), id, seq);
}

bool Answers6(std::span<const uint8_t> msg, std::span<const uint8_t> request, int id, int seq) {
  if (msg.size() < 4) return false;
  if (msg[0] == kEchoReply6) return IsEchoReply(msg, kEchoReply6, request, id, seq);
  if (msg[0] != kTimeExceeded6 || msg.size() < kHeaderLen) return false;
  auto quoted = msg.subspan(kHeaderLen);
  if (quoted.size() < kIPv6HeaderLen || (quoted[0] >> 4) != 6) return false;
  auto inner = quoted.subspan(kIPv6HeaderLen);
  // The checksum is not compared as it is for IPv4, because request holds zeros where the kernel
  // fills in the sent value. The inner message is expected directly after the fixed 40-byte
  // header.
  return inner.size() >= kHeaderLen && (inner[0] == kEchoRequest6 || inner[0] == kEchoReply6) &&
         IDSeqMatch(inner.data(), id, seq);
}

ProbeResult SendICMP(const std::string& local_addr, const std::string& dst_addr, const std::string& expected_addr,
                     int ttl, int id, base::Duration timeout, int seq) {
  return Probe(false, local_addr, dst_addr, expected_addr, ttl, id, timeout, seq);
}

ProbeResult SendICMPv6(const std::string& local_addr, const std::string& dst_addr, const std::string& expected_addr,
                       int ttl, int id, base::Duration timeout, int seq) {
  return Probe(true, local_addr, dst_addr, expected_addr, ttl, id, timeout, seq);
}

}  // namespace tracer::icmp
