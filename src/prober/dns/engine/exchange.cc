/*
 * Sends one DNS query over a non-blocking socket and waits for the matching reply, with one end
 * time covering connect, write and read. Exchange builds an Attempt, which fixes that end time and
 * words the errors, then opens the socket, ties it to the context through CancelHook and passes it
 * to SendAll and to ReadUDP or ReadTCP. These try the system call first and turn to Attempt::Wait
 * only when it would block. Both readers give each message to ParseReply and loop until it yields
 * a packet or an error.
 */
#include "prober/dns/engine/exchange.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/hostport.h"

namespace prober::dns::engine {

namespace {

using Clock = std::chrono::steady_clock;

// The largest value a two-byte length prefix can hold, so ReadTCP can read a message of any
// announced length into the scratch buffer without a bounds check.
constexpr size_t kMaxMessage = 65535;

struct SockAddr {
  // Zeroed, so fields ParseAddr does not set, such as the IPv6 flow label or the scope without a
  // zone, are 0 for bind and connect.
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// An IP literal (IPv6 with an optional zone) with port; an IPv4 address on
// an IPv6 network is used in its mapped form.
bool ParseAddr(std::string_view host, uint16_t port, bool want6, SockAddr* out) {
  std::string h(host);
  std::string zone;
  if (auto pct = h.find('%'); pct != std::string::npos) {
    zone = h.substr(pct + 1);
    h.resize(pct);
  }
  in_addr a4;
  in6_addr a6;
  bool is4 = zone.empty() && inet_pton(AF_INET, h.c_str(), &a4) == 1;
  if (!is4 && inet_pton(AF_INET6, h.c_str(), &a6) != 1) return false;
  if (is4 && !want6) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out->ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    sa->sin_addr = a4;
    out->len = sizeof(sockaddr_in);
    return true;
  }
  if (is4) {
    std::memset(&a6, 0, sizeof a6);
    a6.s6_addr[10] = a6.s6_addr[11] = 0xff;
    std::memcpy(&a6.s6_addr[12], &a4, 4);
  } else if (!want6) {
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return false;
    auto* sa = reinterpret_cast<sockaddr_in*>(&out->ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, &a6.s6_addr[12], 4);
    out->len = sizeof(sockaddr_in);
    return true;
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&out->ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  sa->sin6_addr = a6;
  if (!zone.empty()) {
    // A zone is tried as an interface name first and then as a decimal index. The number must fill
    // the whole zone, so "3" can pass but "3x" fails.
    unsigned idx = if_nametoindex(zone.c_str());
    if (idx == 0) {
      auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), idx);
      if (ec != std::errc() || p != zone.data() + zone.size()) return false;
    }
    sa->sin6_scope_id = idx;
  }
  out->len = sizeof(sockaddr_in6);
  return true;
}

// Owns one descriptor and closes it on every return path of Exchange; -1 means there is none.
class Socket {
 public:
  Socket() = default;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Takes ownership of fd without closing one held before, so it is meant for an empty Socket.
  void Reset(int fd) { fd_ = fd; }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Shuts the socket down when the context ends, which wakes a waiting poll.
// The descriptor is forgotten under the lock before it is closed, so a late
// callback never touches a reused descriptor.
class CancelHook {
 public:
  CancelHook(const base::ContextPtr& ctx, int fd) : state_(std::make_shared<State>()) {
    // Set before the callback is registered, so the callback finds the descriptor however early it
    // runs. The callback holds its own reference to the state and can outlive the hook.
    state_->fd = fd;
    handle_ = ctx->OnCancel([state = state_] {
      std::lock_guard<std::mutex> l(state->mu);
      if (state->fd >= 0) ::shutdown(state->fd, SHUT_RDWR);
    });
  }
  ~CancelHook() {
    {
      // The lock covers only this assignment. It is free again before Release, so a callback
      // waiting for the mutex can still finish.
      std::lock_guard<std::mutex> l(state_->mu);
      state_->fd = -1;
    }
    handle_.Release();
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  struct State {
    std::mutex mu;
    int fd = -1;
  };
  std::shared_ptr<State> state_;
  base::CallbackHandle handle_;
};

// The state of one exchange: where errors say they happened and when the
// attempt must end.
class Attempt {
 public:
  Attempt(const base::ContextPtr& ctx, const ExchangeOptions& o) : ctx_(ctx), o_(o) {
    auto now = Clock::now();
    limit_ = now + o.timeout;
    if (auto d = ctx->Deadline()) {
      auto ctx_limit = *d;
      // The earlier limit wins and a tie goes to the context. With a time-out of 10 s and a
      // context deadline in 150 ms, the limit is the deadline and running out is reported as the
      // context's error.
      if (ctx_limit <= limit_) {
        limit_ = ctx_limit;
        limit_is_ctx_ = true;
      }
    }
  }

  base::Error Fail(std::string_view op, std::string_view why, bool timeout = false) const {
    return base::Make<NetError>(Prefix(op) + std::string(why), timeout);
  }
  base::Error FailErrno(std::string_view op, int err) const { return Fail(op, std::strerror(err)); }
  base::Error FailCtx(std::string_view op, base::Error cause) const {
    std::string p = Prefix(op);
    p.resize(p.size() - 2);
    return base::Wrap(p, std::move(cause));
  }

  // The context's deadline has passed, whether or not its timer has
  // cancelled it yet.
  bool PastDeadline() const { return limit_is_ctx_ && limit_ <= Clock::now(); }

  // Waits until fd is ready for events, the time-out runs out or the
  // context ends.
  base::Error Wait(int fd, short events, std::string_view op) const {
    for (;;) {
      if (auto e = ctx_->Err()) return FailCtx(op, e);
      auto left = limit_ - Clock::now();
      if (left <= Clock::duration::zero()) {
        // The context's own timer may not have fired yet, so its deadline error is made here
        // instead of being taken from Err().
        if (limit_is_ctx_) return FailCtx(op, base::DeadlineExceeded());
        return Fail(op, "timed out", true);
      }
      // Splits the time left for ppoll: 1.5 s becomes 1 second and 500000000 nanoseconds.
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      pollfd p{fd, events, 0};
      int n = ::ppoll(&p, 1, &ts, nullptr);
      // An interrupted or expired poll goes round again. The time left is worked out anew from the
      // fixed limit, so signals cannot stretch the wait.
      if (n < 0 && errno != EINTR) return FailErrno(op, errno);
      if (n > 0) {
        // Cancelling shuts the socket down, which also makes it ready. Without this second look
        // the caller would take that for network activity.
        if (auto e = ctx_->Err()) return FailCtx(op, e);
        return {};
      }
    }
  }

 private:
  std::string Prefix(std::string_view op) const {
    std::string s;
    // The 4 covers the two spaces and the closing ": ".
    s.reserve(op.size() + o_.network.size() + o_.address.size() + 4);
    s.append(op).append(" ").append(o_.network).append(" ").append(o_.address).append(": ");
    return s;
  }

  // Both are references, so the context pointer and the options must outlive the Attempt.
  const base::ContextPtr& ctx_;
  const ExchangeOptions& o_;
  Clock::time_point limit_;
  bool limit_is_ctx_ = false;
};

// Matching identifier, and the same question unless the reply has none.
bool IsReplyTo(const ldns_pkt* reply, const Query& query) {
  if (ldns_pkt_id(reply) != query.Id()) return false;
  const ldns_rr_list* rq = ldns_pkt_question(reply);
  // A reply without a question, such as a bare error header, is accepted on its identifier alone.
  // Otherwise only the first question is compared, its name without regard to case.
  if (!rq || ldns_rr_list_rr_count(rq) == 0) return true;
  const ldns_rr* a = ldns_rr_list_rr(rq, 0);
  return ldns_rr_get_type(a) == query.Type() && ldns_rr_get_class(a) == query.Klass() &&
         ldns_dname_compare(ldns_rr_owner(a), query.Name()) == 0;
}

// The reply to query in data, nullptr for a message to be ignored, or an
// error for one that cannot be read.
base::Error ParseReply(const Attempt& at, const Query& query, const uint8_t* data, size_t n, PktPtr* out) {
  // A foreign identifier is ignored without parsing.
  if (n >= 2 && ((data[0] << 8) | data[1]) != query.Id()) return {};
  // Reached with the query's identifier or with fewer than two bytes; the latter cannot hold a
  // header and ends as a malformed reply.
  ldns_pkt* pkt = nullptr;
  ldns_status st = ldns_wire2pkt(&pkt, data, n);
  if (st != LDNS_STATUS_OK) {
    return at.Fail("read", std::string("malformed reply: ") + ldns_get_errorstr_by_id(st));
  }
  PktPtr p(pkt);
  // On a mismatch the packet is freed with p and *out stays null, which tells the readers to go
  // on.
  if (IsReplyTo(pkt, query)) *out = std::move(p);
  return {};
}

// One buffer per thread, reused by later exchanges on it. The parsed packet holds its own copies,
// so overwriting the buffer does not disturb an earlier reply.
std::vector<uint8_t>& ScratchBuffer() {
  thread_local std::vector<uint8_t> buf(kMaxMessage);
  return buf;
}

base::Error SendAll(const Attempt& at, int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; the default SIGPIPE would end
    // the process.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return at.FailErrno("write", errno);
      if (auto e = at.Wait(fd, POLLOUT, "write")) return e;
      continue;
    }
    // A stream may take only part of the data, so the loop goes on with the rest.
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Reads exactly n bytes, however the stream splits them; n of 0 succeeds without touching the
// socket.
base::Error ReadFull(const Attempt& at, int fd, uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, data, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return at.FailErrno("read", errno);
      if (auto e = at.Wait(fd, POLLIN, "read")) return e;
      continue;
    }
    if (r == 0) return at.Fail("read", "connection closed before the reply was complete");
    data += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

base::Error ReadUDP(const Attempt& at, int fd, const Query& query, PktPtr* out, size_t* size) {
  auto& buf = ScratchBuffer();
  for (;;) {
    // Each call takes one whole datagram. The socket is connected, so the kernel delivers only the
    // server's datagrams and reports a refused port as an error here.
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return at.FailErrno("read", errno);
      if (auto e = at.Wait(fd, POLLIN, "read")) return e;
      continue;
    }
    if (auto e = ParseReply(at, query, buf.data(), static_cast<size_t>(r), out)) return e;
    if (*out) {
      *size = static_cast<size_t>(r);
      return {};
    }
  }
}

base::Error ReadTCP(const Attempt& at, int fd, const Query& query, PktPtr* out, size_t* size) {
  auto& buf = ScratchBuffer();
  for (;;) {
    uint8_t len[2];
    if (auto e = ReadFull(at, fd, len, 2)) return e;
    // Big-endian length: bytes 0x01 0x2c announce 300 bytes. A skipped message has been read in
    // full, so the next round starts at a length prefix again.
    size_t n = (static_cast<size_t>(len[0]) << 8) | len[1];
    if (auto e = ReadFull(at, fd, buf.data(), n)) return e;
    if (auto e = ParseReply(at, query, buf.data(), n, out)) return e;
    if (*out) {
      *size = n;
      return {};
    }
  }
}

}  // namespace

bool IsNetTimeout(const base::Error& err) {
  // The context's errors are wrapped by FailCtx without a NetError, so they do not count as
  // network time-outs.
  const auto* n = base::As<NetError>(err);
  return n && n->Timeout();
}

base::Result<Query> Query::New(const std::string& name, uint16_t type, uint16_t klass, bool recursion) {
  Query q;
  q.name_.reset(ldns_dname_new_frm_str(name.empty() ? "." : name.c_str()));
  if (!q.name_) return base::New("invalid query name " + name);
  q.type_ = type;
  q.klass_ = klass;
  // Header: identifier 0 for now, RD as asked, one question.
  q.wire_ = {0, 0, static_cast<uint8_t>(recursion ? 0x01 : 0x00), 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const uint8_t* n = ldns_rdf_data(q.name_.get());
  q.wire_.insert(q.wire_.end(), n, n + ldns_rdf_size(q.name_.get()));
  q.wire_.insert(q.wire_.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                                 static_cast<uint8_t>(klass >> 8), static_cast<uint8_t>(klass)});
  return q;
}

base::Error Exchange(const base::ContextPtr& ctx, const Query& query, const ExchangeOptions& o, Exchanged* out) {
  // Cleared first, so an early failure leaves no reply or time from a previous use of *out.
  out->reply.reset();
  out->rtt = std::chrono::nanoseconds(0);
  Attempt at(ctx, o);
  if (auto e = ctx->Err()) return at.FailCtx("dial", e);
  if (at.PastDeadline()) return at.FailCtx("dial", base::DeadlineExceeded());

  bool tcp = o.network == "tcp4" || o.network == "tcp6";
  bool udp = o.network == "udp4" || o.network == "udp6";
  if (!tcp && !udp) return at.Fail("dial", "unknown network");
  bool want6 = o.network.back() == '6';
  auto hp = base::SplitHostPort(o.address);
  if (!hp.Ok()) return at.Fail("dial", hp.Error().Text());
  const auto& [host, port_text] = *hp;
  unsigned port = 0;
  // The number must fill the whole text, so "53x" and an empty port fail. The range is checked
  // before the cast to 16 bits, which would turn 65589 into 53.
  auto [pend, pec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (pec != std::errc() || pend != port_text.data() + port_text.size() || port > 65535) {
    return at.Fail("dial", "invalid port " + port_text);
  }
  SockAddr server;
  if (!ParseAddr(host, static_cast<uint16_t>(port), want6, &server)) {
    return at.Fail("dial", "not an IP address of the network: " + host);
  }

  const uint8_t* wire = query.Wire().data();
  const size_t wire_len = query.Wire().size();

  Socket sock;
  int family = server.ss.ss_family;
  // Non-blocking, so that connect, send and recv return at once and all waiting happens in Wait,
  // under the limit.
  int fd = ::socket(family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return at.FailErrno("dial", errno);
  sock.Reset(fd);
  if (!o.local.empty()) {
    SockAddr local;
    // Port 0 lets the kernel choose the source port.
    if (!ParseAddr(o.local, 0, family == AF_INET6, &local)) {
      return at.Fail("dial", "local address " + std::string(o.local) + " does not fit the network");
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local.ss), local.len) != 0) return at.FailErrno("dial", errno);
  }
  // Declared after sock and so destroyed before it: the hook forgets the descriptor before the
  // descriptor is closed.
  CancelHook hook(ctx, fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server.ss), server.len) != 0) {
    if (errno != EINPROGRESS) return at.FailErrno("dial", errno);
    if (auto e = at.Wait(fd, POLLOUT, "dial")) return e;
    // Writable only means that the connection attempt is over; SO_ERROR tells whether it
    // succeeded.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr != 0) return at.FailErrno("dial", soerr);
  }

  // Taken after connecting, so the round trip leaves out the TCP handshake.
  auto sent_at = Clock::now();
  base::Error err;
  size_t size = 0;
  if (tcp) {
    // Prefix and message share one buffer and go out together; a 34-byte query is preceded by 0x00
    // 0x22.
    std::vector<uint8_t> framed(wire_len + 2);
    framed[0] = static_cast<uint8_t>(wire_len >> 8);
    framed[1] = static_cast<uint8_t>(wire_len);
    std::memcpy(framed.data() + 2, wire, wire_len);
    err = SendAll(at, fd, framed.data(), framed.size());
    if (!err) err = ReadTCP(at, fd, query, &out->reply, &size);
  } else {
    err = SendAll(at, fd, wire, wire_len);
    if (!err) err = ReadUDP(at, fd, query, &out->reply, &size);
  }
  // Set before the error check, so a failed exchange also reports how long it lasted.
  out->rtt = Clock::now() - sent_at;
  if (err) {
    out->reply.reset();
    return err;
  }
  // The reply's text form shows its size.
  ldns_pkt_set_size(out->reply.get(), size);
  return {};
}

}  // namespace prober::dns::engine
