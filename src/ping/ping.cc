/*
 * Sends ICMP echo requests to one address, matches the replies to them and sums up the round
 * trips. Run checks the options, then takes a Session through Open, which prepares the socket and
 * the request, and Loop, which alternates between sending on schedule and waiting in ppoll.
 * Incoming messages go from Drain to Handle, which updates the counters and RttStats. The number
 * of packets sent doubles as the next sequence number, and that number indexes both the send times
 * and the answered flags. ParseAddress turns text into the address form used for the destination
 * and the optional source.
 */
#include "ping/ping.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "base/format.h"

namespace ping {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kIcmpHeader = 8;
// Random bytes at the start of the payload, with the 8-byte send time right behind them. Handle
// uses them to tell this run's replies from others.
constexpr size_t kTagSize = 16;
constexpr int kMaxCount = 65536;  // sequence numbers are 16 bits

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  // The old descriptor is closed first, so fd must not be the one already held.
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Reads errno when called, so it has to follow the failed call before anything else can overwrite
// it.
base::Error Errno(std::string_view what) { return base::New(fmt::format("{}: {}", what, std::strerror(errno))); }

// One generator per thread, seeded on first use, so no lock is needed.
std::mt19937_64& Random() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Internet checksum: adds the data up as big-endian 16-bit words, folds the carries back in and
// inverts the result. For the bytes 08 00 00 00 00 01 00 02 the sum is 0x0803 and the checksum
// 0xf7fc.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (; n > 1; p += 2, n -= 2) sum += static_cast<uint32_t>(p[0]) << 8 | p[1];
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (n) sum += static_cast<uint32_t>(p[0]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Network byte order, whatever the host's own order is.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Raw sockets see every ICMP message of the host: let through only echo
// replies carrying this run's identifier. IPv4 raw sockets read from the IP
// header, IPv6 ones from the ICMPv6 header.
base::Error AttachFilter(int fd, bool v6, uint16_t id) {
  std::vector<sock_filter> code;
  if (v6) {
    // Jump distances count from the following instruction, so both failed comparisons land on the
    // last one, which returns 0 and drops the packet. Returning 0xffffffff keeps it at full
    // length. Halfword loads convert from network order, so id is compared as a plain host number.
    code = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP6_ECHO_REPLY, 0, 3),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 4), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff), BPF_STMT(BPF_RET | BPF_K, 0),
    };
  } else {
    // The first instruction puts the IP header length into X, for example 20 when the first byte
    // is 0x45. The indexed loads then find the ICMP type at X + 0 and the identifier at X + 4,
    // even when the header has options.
    code = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_ECHOREPLY, 0, 3),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
  }
  // The kernel copies the program during setsockopt, so it may point into the local vector.
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) return Errno("setting socket filter");
  return {};
}

int SetInt(int fd, int level, int name, int value) { return ::setsockopt(fd, level, name, &value, sizeof value); }

union SockAddr {
  sockaddr sa;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

// Returns the length of the family's own structure, which bind and sendto need. The port stays
// zero from the memset, as ICMP has none.
socklen_t ToSockAddr(const Address& a, SockAddr* out) {
  std::memset(out, 0, sizeof *out);
  if (a.v6) {
    out->v6.sin6_family = AF_INET6;
    std::memcpy(&out->v6.sin6_addr, a.bytes.data(), 16);
    out->v6.sin6_scope_id = a.scope_id;
    return sizeof out->v6;
  }
  out->v4.sin_family = AF_INET;
  std::memcpy(&out->v4.sin_addr, a.bytes.data(), 4);
  return sizeof out->v4;
}

// Running round-trip statistics: nothing is kept per reply.
class RttStats {
 public:
  // Welford's method: keeps a running mean and the sum of squared deviations. For 10 and then 20,
  // the mean goes from 10 to 15 and m2_ from 0 to 10 * 5 = 50, so Fill gets sqrt(50 / 2) = 5.
  void Add(std::chrono::nanoseconds rtt) {
    double x = static_cast<double>(rtt.count());
    ++n_;
    // min_ starts at zero, so the first value must be taken without comparing.
    if (n_ == 1 || rtt < min_) min_ = rtt;
    if (n_ == 1 || rtt > max_) max_ = rtt;
    double delta = x - mean_;
    mean_ += delta / n_;
    // Needs delta from the old mean and x minus the new one, so it has to come after the mean is
    // updated.
    m2_ += delta * (x - mean_);
  }
  void Fill(Statistics* s) const {
    // Without a reply the round-trip fields keep the values they had.
    if (n_ == 0) return;
    s->min_rtt = min_;
    s->max_rtt = max_;
    s->avg_rtt = std::chrono::nanoseconds(static_cast<int64_t>(std::llround(mean_)));
    // Divides by n_, not n_ - 1, so a single reply gives a deviation of 0.
    s->std_dev_rtt = std::chrono::nanoseconds(static_cast<int64_t>(std::llround(std::sqrt(m2_ / n_))));
  }

 private:
  int64_t n_ = 0;
  std::chrono::nanoseconds min_{0};
  std::chrono::nanoseconds max_{0};
  double mean_ = 0;
  double m2_ = 0;
};

// One run: the socket, the request being built and what came back.
class Session {
 public:
  Session(const Address& dst, const Options& o) : dst_(dst), o_(o) {}

  base::Error Open();
  base::Error Loop(const base::ContextPtr& ctx);
  // Merges the round-trip figures into a copy of the counters, which also works after Loop has
  // failed.
  Statistics Stats() const {
    Statistics s = stats_;
    rtt_.Fill(&s);
    return s;
  }

 private:
  base::Error Send(int seq);
  base::Error Drain();
  void Handle(const uint8_t* data, size_t len, int hop_limit, Clock::time_point now);
  void Debug(std::string_view text) {
    if (o_.logger) o_.logger->Debugf(text);
  }

  // Held by reference, as are the options: both must outlive the session.
  const Address& dst_;
  const Options& o_;
  Fd sock_;
  SockAddr dst_addr_{};
  socklen_t dst_len_ = 0;
  uint16_t id_ = 0;
  uint8_t tag_[kTagSize] = {};
  std::vector<uint8_t> request_;  // header and payload of the last request
  std::vector<uint8_t> reply_;    // receive buffer
  // Indexed by sequence number, as is answered_; Open sizes both to the packet count.
  std::vector<Clock::time_point> sent_at_;
  std::vector<bool> answered_;
  Statistics stats_;
  RttStats rtt_;
};

// Must succeed before Loop is called. On an early return the socket is closed by sock_'s
// destructor.
base::Error Session::Open() {
  const bool v6 = dst_.v6;
  const int family = v6 ? AF_INET6 : AF_INET;
  const int type = o_.privileged ? SOCK_RAW : SOCK_DGRAM;
  const int proto = v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
  sock_.Reset(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, proto));
  if (sock_.Get() < 0) {
    return Errno(fmt::format("opening {} ICMP{} socket", o_.privileged ? "raw" : "datagram", v6 ? "v6" : ""));
  }
  const int fd = sock_.Get();
  uint64_t r = Random()();
  id_ = static_cast<uint16_t>(r);
  for (size_t i = 0; i < kTagSize; ++i) {
    // A fresh draw at i = 0 and i = 8 fills the 16 bytes and keeps the tag independent of id_.
    if (i % 8 == 0) r = Random()();
    tag_[i] = static_cast<uint8_t>(r >> (8 * (i % 8)));
  }
  if (o_.privileged) {
    if (auto e = AttachFilter(fd, v6, id_)) return e;
  }
  // The hop limit then arrives as a control message, which Drain looks for.
  if (v6) {
    if (SetInt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1) != 0) return Errno("enabling IPV6_RECVHOPLIMIT");
  } else if (!o_.privileged) {
    // Raw IPv4 sockets read the TTL from the IP header.
    if (SetInt(fd, IPPROTO_IP, IP_RECVTTL, 1) != 0) return Errno("enabling IP_RECVTTL");
  }
  // With IP_PMTUDISC_DO the kernel refuses a datagram larger than the path MTU it knows, and Send
  // returns that as an error.
  if (o_.dont_fragment) {
    int rc = v6 ? SetInt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, 1) : SetInt(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
    if (rc != 0) return Errno("setting don't-fragment");
  }
  if (!o_.source.empty()) {
    auto src = ParseAddress(o_.source);
    if (!src.Ok()) return base::Wrap("invalid source address", src.Error());
    // ParseAddress has already turned an IPv4-mapped source into plain IPv4, so that form is
    // accepted for an IPv4 destination.
    if (src->v6 != v6) {
      return base::New(fmt::format("source address {} is not of the destination's family", o_.source));
    }
    SockAddr sa;
    socklen_t len = ToSockAddr(*src, &sa);
    if (::bind(fd, &sa.sa, len) != 0) return Errno(fmt::format("binding to source address {}", o_.source));
  }
  dst_len_ = ToSockAddr(dst_, &dst_addr_);

  // Run has made sure that size is at least kMinPayloadSize.
  request_.assign(kIcmpHeader + static_cast<size_t>(o_.size), 0);
  request_[0] = static_cast<uint8_t>(v6 ? int{ICMP6_ECHO_REQUEST} : int{ICMP_ECHO});
  PutU16(&request_[4], id_);
  std::memcpy(&request_[kIcmpHeader], tag_, kTagSize);
  // The filler is the low byte of the offset, so offset 300 holds 44. Send leaves these bytes
  // alone, which lets Handle compare a reply to any sequence number with the current request.
  for (size_t i = kIcmpHeader + kMinPayloadSize; i < request_.size(); ++i) request_[i] = static_cast<uint8_t>(i);
  // Room for an IPv4 header with options and one byte more than a matching
  // reply, so oversized messages show up as truncated.
  reply_.resize(request_.size() + 60 + 1);
  sent_at_.resize(static_cast<size_t>(o_.count));
  answered_.resize(static_cast<size_t>(o_.count));
  return {};
}

base::Error Session::Send(int seq) {
  auto now = Clock::now();
  // The same clock reading goes into the table and the payload, so Handle can check one against
  // the other.
  sent_at_[static_cast<size_t>(seq)] = now;
  uint64_t stamp = static_cast<uint64_t>(now.time_since_epoch().count());
  PutU16(&request_[6], static_cast<uint16_t>(seq));
  for (int i = 0; i < 8; ++i) request_[kIcmpHeader + kTagSize + i] = static_cast<uint8_t>(stamp >> (8 * i));
  // The kernel fills in the ICMPv6 checksum, and the ICMP one of datagram
  // sockets, itself.
  PutU16(&request_[2], 0);
  // Comes last because the sum covers the sequence number and send time, with its own field set to
  // zero.
  if (!dst_.v6) PutU16(&request_[2], Checksum(request_.data(), request_.size()));
  for (;;) {
    ssize_t n = ::sendto(sock_.Get(), request_.data(), request_.size(), 0, &dst_addr_.sa, dst_len_);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    return Errno("sending echo request");
  }
  // Counted only after a successful send, so a failed request never makes its sequence number
  // valid in Handle.
  ++stats_.packets_sent;
  return {};
}

void Session::Handle(const uint8_t* data, size_t len, int hop_limit, Clock::time_point now) {
  if (!dst_.v6 && o_.privileged) {
    // Raw IPv4: the IP header comes first.
    if (len < 20) return;
    // The low four bits give the header length in 4-byte units: 0x45 means 5 * 4 = 20 bytes.
    size_t ihl = static_cast<size_t>(data[0] & 0x0f) * 4;
    if (ihl < 20 || len < ihl) return;
    hop_limit = data[8];
    data += ihl;
    len -= ihl;
  }
  if (len < kIcmpHeader) return;
  if (data[0] != (dst_.v6 ? int{ICMP6_ECHO_REPLY} : int{ICMP_ECHOREPLY}) || data[1] != 0) return;
  // On datagram sockets the kernel puts in an identifier of its own, so id_ can be compared only
  // on raw ones.
  if (o_.privileged && GetU16(data + 4) != id_) return;
  int seq = GetU16(data + 6);
  // Also keeps the table look-ups below in range, since packets_sent never exceeds the count.
  if (seq >= stats_.packets_sent) return;
  // Tag, send time and filler must be those of the request with this
  // sequence number.
  if (len != request_.size() || std::memcmp(data + kIcmpHeader, tag_, kTagSize) != 0 ||
      std::memcmp(data + kIcmpHeader + kMinPayloadSize, request_.data() + kIcmpHeader + kMinPayloadSize,
                  len - kIcmpHeader - kMinPayloadSize) != 0) {
    return;
  }
  uint64_t stamp = static_cast<uint64_t>(sent_at_[static_cast<size_t>(seq)].time_since_epoch().count());
  for (int i = 0; i < 8; ++i) {
    if (data[kIcmpHeader + kTagSize + i] != static_cast<uint8_t>(stamp >> (8 * i))) {
      Debug(fmt::format("ignoring reply to sequence {}: send time differs", seq));
      return;
    }
  }
  Packet p;
  p.seq = seq;
  p.hop_limit = hop_limit;
  // ICMP header and payload without the IP header, so a payload of 56 bytes gives 64.
  p.bytes = static_cast<int>(len);
  p.rtt = now - sent_at_[static_cast<size_t>(seq)];
  // A repeated reply is counted and reported apart and stays out of the round-trip statistics.
  if (answered_[static_cast<size_t>(seq)]) {
    ++stats_.packets_recv_duplicates;
    if (o_.hooks.on_duplicate_recv) o_.hooks.on_duplicate_recv(p);
    return;
  }
  answered_[static_cast<size_t>(seq)] = true;
  ++stats_.packets_recv;
  rtt_.Add(p.rtt);
  if (o_.hooks.on_recv) o_.hooks.on_recv(p);
}

// Reads until the socket has nothing more queued, which counts as success.
base::Error Session::Drain() {
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int)) * 2];
  for (;;) {
    iovec iov{reply_.data(), reply_.size()};
    // Built anew for each message, because recvmsg overwrites the control length and the flags.
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock_.Get(), &msg, MSG_DONTWAIT);
    // Taken before any checking, so that work does not add to the round-trip time.
    auto now = Clock::now();
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return Errno("reading echo reply");
    }
    // A message larger than reply_ cannot match the request.
    if (msg.msg_flags & MSG_TRUNC) continue;
    // Stays -1 when the kernel reports no hop limit; for raw IPv4, Handle takes the TTL from the
    // IP header instead.
    int hop_limit = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
          (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
        std::memcpy(&hop_limit, CMSG_DATA(c), sizeof hop_limit);
      }
    }
    Handle(reply_.data(), static_cast<size_t>(n), hop_limit, now);
  }
}

// Ends when every request is answered, the time limit passes, the context ends or a socket call
// fails. Reaching the limit is not an error in itself, even with replies outstanding.
base::Error Session::Loop(const base::ContextPtr& ctx) {
  // The cancel callback may still be running when this returns: it shares
  // the descriptor rather than borrowing it.
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->Get() < 0) return Errno("creating wake-up descriptor");
  auto on_cancel = ctx->OnCancel([wake] {
    uint64_t one = 1;
    // Makes the descriptor readable, which ends ppoll; the next pass then asks ctx->Err().
    [[maybe_unused]] auto n = ::write(wake->Get(), &one, sizeof one);
  });
  const auto start = Clock::now();
  const auto end = start + o_.timeout;
  auto next_send = start;
  for (;;) {
    auto now = Clock::now();
    // The limit before the context: a run whose limit has passed is complete
    // even when its context ended while this thread waited to be scheduled.
    // Replies queued by then still count.
    if (now >= end) return Drain();
    if (auto e = ctx->Err()) return e;
    if (stats_.packets_sent < o_.count && now >= next_send) {
      int seq = stats_.packets_sent;
      if (auto e = Send(seq)) return e;
      if (o_.hooks.on_send) o_.hooks.on_send(seq);
      // A fixed schedule: a late wake-up does not push later requests back.
      next_send += o_.interval;
      // After a long stall only one request follows at once instead of a burst. With a 1 s
      // interval, a request due at 1 s but sent at 3.5 s moves next_send to 2 s, then up to 3.5 s,
      // and the one after that is due at 4.5 s.
      if (next_send < now) next_send = now;
      continue;
    }
    // Each sequence number raises packets_recv at most once, so duplicates cannot end the run
    // early.
    if (stats_.packets_recv >= o_.count) return {};
    auto until = end;
    if (stats_.packets_sent < o_.count) until = std::min(until, next_send);
    // Never negative: the checks above leave both end and a pending next_send later than now. A
    // wait of 1500000 microseconds becomes 1 s and 500000000 ns.
    auto wait_us = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
    timespec ts{static_cast<time_t>(wait_us / 1000000), static_cast<long>(wait_us % 1000000) * 1000};
    pollfd fds[2] = {{sock_.Get(), POLLIN, 0}, {wake->Get(), POLLIN, 0}};
    int n = ::ppoll(fds, 2, &ts, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("waiting for echo replies");
    }
    // POLLERR needs a read too: recvmsg collects the pending error, which would otherwise make
    // ppoll return at once again and again.
    if (fds[0].revents & (POLLIN | POLLERR)) {
      if (auto e = Drain()) return e;
    }
  }
}

}  // namespace

base::Result<Address> ParseAddress(std::string_view text) {
  std::string host(text);
  std::string zone;
  // A '%' with nothing after it leaves the zone empty, and the address is read as if it had none.
  if (auto pct = host.find('%'); pct != std::string::npos) {
    zone = host.substr(pct + 1);
    host.resize(pct);
  }
  Address a;
  if (zone.empty() && inet_pton(AF_INET, host.c_str(), a.bytes.data()) == 1) return a;
  in6_addr a6;
  if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) {
    return base::New(fmt::format("{} is not an IP address", base::Quote(text)));
  }
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4-mapped IPv6 address becomes plain IPv4, so the run uses an IPv4 socket. With a zone it
  // stays IPv6.
  if (zone.empty() && std::memcmp(&a6, kMapped, 12) == 0) {
    std::memcpy(a.bytes.data(), reinterpret_cast<const uint8_t*>(&a6) + 12, 4);
    return a;
  }
  a.v6 = true;
  std::memcpy(a.bytes.data(), &a6, 16);
  if (!zone.empty()) {
    // At most nine digits always fit in 32 bits, so stoul cannot throw. Such an index is taken as
    // given, while other zones must name an existing interface.
    if (std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; }) && zone.size() < 10) {
      a.scope_id = static_cast<uint32_t>(std::stoul(zone));
    } else {
      a.scope_id = if_nametoindex(zone.c_str());
      if (a.scope_id == 0) return base::New(fmt::format("{}: unknown zone {}", base::Quote(text), base::Quote(zone)));
    }
  }
  return a;
}

// on_setup and on_finish run only once Open has succeeded; on_finish then gets the statistics even
// when Loop returns an error.
base::Error Run(const base::ContextPtr& ctx, const Address& dst, const Options& options) {
  if (options.size < kMinPayloadSize) {
    return base::New(fmt::format("payload size {} is below the minimum of {} bytes", options.size, kMinPayloadSize));
  }
  // The upper bound keeps sequence numbers within 0..65535, so none is used twice in a run.
  if (options.count < 1 || options.count > kMaxCount) {
    return base::New(fmt::format("packet count {} is outside 1..{}", options.count, kMaxCount));
  }
  if (auto e = ctx->Err()) return e;
  Session s(dst, options);
  if (auto e = s.Open()) return e;
  if (options.hooks.on_setup) options.hooks.on_setup();
  base::Error err = s.Loop(ctx);
  if (options.hooks.on_finish) options.hooks.on_finish(s.Stats());
  return err;
}

}  // namespace ping
