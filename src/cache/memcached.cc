/*
 * Implements the cache over memcached's text protocol, with server names resolved to IP addresses
 * again at each refresh interval. An operation checks its key, hashes it to one address, borrows
 * or dials a connection there, and runs one request and reply under a single deadline. ServerPool
 * holds the address list and the idle connections; the background refresh loop replaces the list
 * while operations read it. Replies become errors of three sorts, not found, protocol error and
 * everything else, and that sort decides whether a connection can be reused and what the caller
 * sees.
 */
#include "cache/memcached.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/format.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "http/hostport.h"

namespace cache {

using base::FormatDuration;

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The protocol's own ceiling for relative expiration times.
constexpr int64_t kMaxRelativeExpiration = 60 * 60 * 24 * 30;

// inet_pton returns 1 only for a well-formed literal, so a host name yields false without any
// lookup.
bool IsIP(const std::string& host) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Characters the text protocol cannot carry in a key.
bool LegalKey(const std::string& key) {
  // Spaces and control characters would end the key or the command line early and make the server
  // read the rest as something else. Bytes from 0x80 up pass. An empty key passes too; ValidateKey
  // refuses it before an operation gets here.
  for (unsigned char c : key) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

const base::Error& ErrMalformedKey() {
  static const base::Error kE = base::New("malformed: key is too long or includes invalid characters");
  return kE;
}
// One shared instance that base::Is can recognise. GetOp and DeleteOp return it for an absent key,
// and the client turns it into kErrCacheMiss or into a successful delete.
const base::Error& ErrNotFound() {
  static const base::Error kE = base::New("memcache: cache miss");
  return kE;
}

class SystemResolverImpl : public Resolver {
 public:
  // The network argument is ignored: the hints ask for either family, and both IPv4 and IPv6
  // addresses come back. The call returns when the lookup ends or the context is cancelled,
  // whichever is first; after a cancellation the detached thread runs on and its result is
  // discarded.
  base::Result<std::vector<std::string>> LookupIP(const base::ContextPtr& ctx, const std::string&,
                                                  const std::string& host) override {
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      base::Result<std::vector<std::string>> result{std::vector<std::string>{}};
    };
    auto st = std::make_shared<State>();
    // getaddrinfo cannot be interrupted: the lookup runs on its own thread,
    // which owns a share of the state and ends when the lookup does.
    std::thread([st, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
      base::Result<std::vector<std::string>> out{std::vector<std::string>{}};
      if (rc != 0) {
        out = base::New(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
      } else {
        std::vector<std::string> ips;
        for (auto* ai = res; ai; ai = ai->ai_next) {
          char buf[INET6_ADDRSTRLEN] = {};
          if (ai->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
          } else if (ai->ai_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
          } else {
            continue;
          }
          std::string ip(buf);
          bool seen = false;
          // Repeated addresses are dropped while the resolver's order is kept, so one host does
          // not take two slots in the list that keys are hashed over.
          for (const auto& x : ips) seen = seen || x == ip;
          if (!seen) ips.push_back(ip);
        }
        freeaddrinfo(res);
        out = std::move(ips);
      }
      std::lock_guard<std::mutex> l(st->mu);
      st->result = std::move(out);
      st->done = true;
      st->cv.notify_all();
    }).detach();
    auto wake = ctx->OnCancel([st] {
      // Taking the mutex before notifying keeps the wake-up from falling between the waiter's
      // check of its condition and its going to sleep.
      std::lock_guard<std::mutex> l(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(st->mu);
    st->cv.wait(l, [&] { return st->done || ctx->Done(); });
    // A finished lookup wins over a cancellation that arrives at the same time.
    if (!st->done) return base::Wrap(fmt::format("lookup {}", host), ctx->Err());
    return st->result;
  }
};

// One connection to a server, with its read buffer. Sockets are
// non-blocking; every wait is bounded by the operation's deadline.
class Conn {
 public:
  Conn(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The descriptor has a single owner; a copy would close it twice.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const std::string& Addr() const { return addr_; }

  static base::Result<std::unique_ptr<Conn>> Dial(const std::string& addr, SteadyTime deadline) {
    auto hp = http::SplitHostPort(addr);
    if (!hp) return hp.Error();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With numeric host and port flags getaddrinfo only parses and cannot block on DNS, which the
    // deadline could not interrupt. A name in addr is an error here.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res); rc != 0 || !res) {
      return base::New(fmt::format("dial tcp {}: {}", addr, gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::New(fmt::format("dial tcp {}: socket: {}", addr, std::strerror(errno)));
    // Conn takes the descriptor at once, so the early returns below close it.
    auto c = std::make_unique<Conn>(fd, addr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
      // EINPROGRESS is the normal answer of a non-blocking connect. The socket then becomes
      // writable on success and on failure alike, so SO_ERROR has to be read to tell them apart.
      if (errno != EINPROGRESS) return base::New(fmt::format("dial tcp {}: connect: {}", addr, std::strerror(errno)));
      if (!c->Wait(POLLOUT, deadline)) return base::New(fmt::format("memcache: connect timeout to {}", addr));
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) return base::New(fmt::format("dial tcp {}: connect: {}", addr, std::strerror(soerr)));
    }
    return c;
  }

  base::Error WriteAll(std::string_view data, SteadyTime deadline) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // would end the process. A send may take only part of the data; the loop continues with the
      // rest.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!Wait(POLLOUT, deadline)) return base::New(fmt::format("write tcp {}: i/o timeout", addr_));
        continue;
      }
      return base::New(fmt::format("write tcp {}: {}", addr_, std::strerror(errno)));
    }
    return {};
  }

  // One line without its "\r\n".
  base::Error ReadLine(std::string* line, SteadyTime deadline) {
    for (;;) {
      // Bytes after the line stay in buf_ for the next read. With "VALUE k 0 3\r\nabc\r\nEND\r\n"
      // buffered, ReadLine returns the VALUE line, ReadN(5) returns "abc\r\n", the next ReadLine
      // returns "END", and buf_ is empty.
      if (auto pos = buf_.find("\r\n"); pos != std::string::npos) {
        line->assign(buf_, 0, pos);
        buf_.erase(0, pos + 2);
        return {};
      }
      if (auto err = Fill(deadline)) return err;
    }
  }

  // Takes exactly n bytes whatever they contain, so a value may hold "\r\n" itself.
  base::Error ReadN(size_t n, std::string* out, SteadyTime deadline) {
    while (buf_.size() < n) {
      if (auto err = Fill(deadline)) return err;
    }
    out->assign(buf_, 0, n);
    buf_.erase(0, n);
    return {};
  }

  // Whether the connection may go back to the pool: nothing unread.
  bool Clean() const { return buf_.empty(); }

 private:
  bool Wait(short events, SteadyTime deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The remaining time is cut to whole milliseconds, so less than 1 ms left counts as expired.
      // A poll that times out comes back here and returns false once the time is used up.
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      // Capped so that a far deadline still fits poll's int argument; the loop simply waits again.
      int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return true;  // the next call reports the error
    }
  }

  // Appends whatever one recv delivers, at least one byte, and leaves it to the callers to loop
  // until they have enough. It waits only when the socket has nothing to read. A close by the peer
  // is reported as the error "EOF".
  base::Error Fill(SteadyTime deadline) {
    char tmp[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        return {};
      }
      if (n == 0) return base::New("EOF");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!Wait(POLLIN, deadline)) return base::New(fmt::format("read tcp {}: i/o timeout", addr_));
        continue;
      }
      return base::New(fmt::format("read tcp {}: {}", addr_, std::strerror(errno)));
    }
  }

  int fd_;
  std::string addr_;
  std::string buf_;
};

}  // namespace

namespace internal {

// The current address list and the idle connections of each address.
class ServerPool {
 public:
  // The list and the idle connections have separate mutexes that are never held together, and
  // neither is held during network traffic.
  ServerPool(base::Duration timeout, int max_idle) : timeout_(timeout), max_idle_(max_idle) {}

  // Checks every address before replacing the list.
  base::Error SetServers(const std::vector<std::string>& addrs) {
    for (const auto& a : addrs) {
      auto hp = http::SplitHostPort(a);
      if (!hp) return hp.Error();
      if (!IsIP(hp->first)) return base::New(fmt::format("address {}: not an IP address", base::Quote(a)));
    }
    // Validation is done before the lock is taken, so readers are blocked only for the assignment
    // and a bad address leaves the old list in place.
    std::unique_lock<std::shared_mutex> l(list_mu_);
    addrs_ = addrs;
    return {};
  }

  // Returns a copy, so a caller can loop over it while a refresh replaces the list.
  std::vector<std::string> Servers() const {
    std::shared_lock<std::shared_mutex> l(list_mu_);
    return addrs_;
  }

  base::Result<std::string> PickServer(const std::string& key) const {
    std::shared_lock<std::shared_mutex> l(list_mu_);
    if (addrs_.empty()) return base::New("memcache: no servers configured or available");
    if (addrs_.size() == 1) return addrs_[0];
    auto sum = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(key.data()), key.size()));
    // The remainder picks the slot: a checksum of 10 with 3 servers gives index 1. The choice
    // depends on both the length and the order of the list, so a change in either sends keys to
    // other servers, where their entries are not found.
    return addrs_[sum % addrs_.size()];
  }

  // Runs fn on a connection to addr; the connection returns to the pool
  // only after a complete exchange.
  base::Error WithConn(const std::string& addr, const std::function<base::Error(Conn&, SteadyTime)>& fn) {
    // One deadline covers the dial and the whole exchange, so a slow connect leaves less time for
    // the reply.
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::unique_ptr<Conn> c = TakeIdle(addr);
    if (!c) {
      auto d = Conn::Dial(addr, deadline);
      if (!d) return d.Error();
      c = std::move(*d);
    }
    auto err = fn(*c, deadline);
    // Unread bytes would be taken for the answer to the next request, hence the Clean check. A
    // connection that is not put back is closed when c goes out of scope.
    if (c->Clean() && (!err || !IsNetworkError(err))) PutIdle(std::move(c));
    return err;
  }

  // Errors that leave the connection in an unknown state.
  static bool IsNetworkError(const base::Error& err) { return !base::Is(err, ErrNotFound()) && !IsProtocolError(err); }

  static bool IsProtocolError(const base::Error& err) { return base::As<ProtocolError>(err) != nullptr; }

  // A complete reply that reports a failure; the connection stays usable.
  class ProtocolError : public base::ErrorNode {
   public:
    explicit ProtocolError(std::string text) : text_(std::move(text)) {}
    std::string Text() const override { return text_; }

   private:
    std::string text_;
  };

 private:
  std::unique_ptr<Conn> TakeIdle(const std::string& addr) {
    std::lock_guard<std::mutex> l(idle_mu_);
    auto it = idle_.find(addr);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    // Takes the connection returned last, which has been idle for the shortest time.
    auto c = std::move(it->second.back());
    it->second.pop_back();
    return c;
  }

  void PutIdle(std::unique_ptr<Conn> c) {
    std::lock_guard<std::mutex> l(idle_mu_);
    auto& v = idle_[c->Addr()];
    // Above the limit the connection is not stored and closes when the parameter is destroyed. A
    // negative max_idle_ therefore keeps none; New replaces 0 by the default.
    if (static_cast<int>(v.size()) < max_idle_) v.push_back(std::move(c));
  }

  base::Duration timeout_;
  int max_idle_;
  mutable std::shared_mutex list_mu_;
  std::vector<std::string> addrs_;
  std::mutex idle_mu_;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
};

namespace {

// memcached's own ceiling for one item (its -I limit).
constexpr size_t kMaxItemSize = size_t{1} << 30;

base::Error ProtoErr(std::string text) { return base::Make<ServerPool::ProtocolError>(std::move(text)); }

// A reply line that is not the expected one.
base::Error ReplyError(const std::string& line) {
  // rfind with position 0 is a prefix test. Only these two replies count as protocol errors; any
  // other unexpected line, a bare "ERROR" included, gives a plain error, after which WithConn
  // drops the connection.
  if (line.rfind("SERVER_ERROR ", 0) == 0 || line.rfind("CLIENT_ERROR ", 0) == 0) {
    return ProtoErr("memcache: server error: " + line);
  }
  return base::New(fmt::format("memcache: unexpected response line: {}", base::Quote(line)));
}

// Reads VALUE blocks until "END", so a miss is an "END" with no block before it. The not-found
// error is returned only after the reply has been consumed, which leaves the connection fit for
// reuse.
base::Result<std::string> GetOp(ServerPool& pool, const std::string& key) {
  if (key.size() > kMaxKeyLength || !LegalKey(key)) return ErrMalformedKey();
  auto addr = pool.PickServer(key);
  if (!addr) return addr.Error();
  std::string value;
  auto err = pool.WithConn(*addr, [&](Conn& c, SteadyTime deadline) -> base::Error {
    if (auto err = c.WriteAll("get " + key + "\r\n", deadline)) return err;
    bool found = false;
    for (;;) {
      std::string line;
      if (auto err = c.ReadLine(&line, deadline)) return err;
      if (line == "END") break;
      unsigned flags = 0;
      size_t size = 0;
      char k[kMaxKeyLength + 1];
      // The width 250 in the format must stay in step with kMaxKeyLength: sscanf writes up to that
      // many characters and a NUL into k.
      if (std::sscanf(line.c_str(), "VALUE %250s %u %zu", k, &flags, &size) != 3) return ReplyError(line);
      // The size comes off the wire: one no server can hold would wrap the
      // read length below or buffer without bound.
      if (size > kMaxItemSize) return ProtoErr(fmt::format("memcache: value size {} exceeds maximum", size));
      std::string data;
      // The two extra bytes are the "\r\n" that follows the data. If they are anything else, the
      // announced size and the stream disagree.
      if (auto err = c.ReadN(size + 2, &data, deadline)) return err;
      if (data.substr(size) != "\r\n") return base::New("memcache: corrupt get result read");
      data.resize(size);
      // A block for another key is read through but not kept.
      if (k == key) {
        value = std::move(data);
        found = true;
      }
    }
    return found ? base::Error() : ErrNotFound();
  });
  if (err) return err;
  return value;
}

base::Error StoreOp(ServerPool& pool, const std::string& key, const std::string& value, int64_t exptime) {
  if (key.size() > kMaxKeyLength || !LegalKey(key)) return ErrMalformedKey();
  auto addr = pool.PickServer(key);
  if (!addr) return addr.Error();
  return pool.WithConn(*addr, [&](Conn& c, SteadyTime deadline) -> base::Error {
    // The header carries flags 0, the expiration and the length of the value without its closing
    // "\r\n". Key "a", expiration 60 and a 3-byte value give "set a 0 60 3\r\n". The length prefix
    // lets the value hold arbitrary bytes.
    std::string req = fmt::format("set {} 0 {} {}\r\n", key, exptime, value.size());
    req += value;
    req += "\r\n";
    if (auto err = c.WriteAll(req, deadline)) return err;
    std::string line;
    if (auto err = c.ReadLine(&line, deadline)) return err;
    if (line == "STORED") return {};
    if (line == "NOT_STORED") return ProtoErr("memcache: item not stored");
    return ReplyError(line);
  });
}

base::Error DeleteOp(ServerPool& pool, const std::string& key) {
  if (key.size() > kMaxKeyLength || !LegalKey(key)) return ErrMalformedKey();
  auto addr = pool.PickServer(key);
  if (!addr) return addr.Error();
  return pool.WithConn(*addr, [&](Conn& c, SteadyTime deadline) -> base::Error {
    if (auto err = c.WriteAll("delete " + key + "\r\n", deadline)) return err;
    std::string line;
    if (auto err = c.ReadLine(&line, deadline)) return err;
    if (line == "DELETED") return {};
    if (line == "NOT_FOUND") return ErrNotFound();
    return ReplyError(line);
  });
}

// Takes an address instead of a key, because a flush has to be sent to each server in turn.
base::Error FlushOp(ServerPool& pool, const std::string& addr) {
  return pool.WithConn(addr, [&](Conn& c, SteadyTime deadline) -> base::Error {
    if (auto err = c.WriteAll("flush_all\r\n", deadline)) return err;
    std::string line;
    if (auto err = c.ReadLine(&line, deadline)) return err;
    if (line == "OK") return {};
    return ReplyError(line);
  });
}

}  // namespace
}  // namespace internal

// The function-local static is built once, even with concurrent first calls, and shared by all
// clients that bring no resolver of their own.
std::shared_ptr<Resolver> SystemResolver() {
  static auto r = std::make_shared<SystemResolverImpl>();
  return r;
}

// Turns the configured entries into "ip:port" strings in their original order, one for each
// address of a host. Bad entries are logged and skipped, so one dead name does not disable the
// others; the result is empty only if nothing was usable, and callers treat that as the failure.
std::vector<std::string> ResolveServers(const base::ContextPtr& ctx, const std::vector<std::string>& entries,
                                        Resolver& resolver, const base::Logger& logger) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    auto hp = http::SplitHostPort(entry);
    if (!hp) {
      logger.Warn("failed to parse server address, skipping", {{"error", hp.Error()}, {"server", entry}});
      continue;
    }
    const auto& [host, port] = *hp;
    if (IsIP(host)) {
      logger.Debug("using IP address directly", {{"server", entry}});
      out.push_back(entry);
      continue;
    }
    auto ips = resolver.LookupIP(ctx, "ip", host);
    if (!ips) {
      logger.Warn("failed to resolve hostname, skipping server", {{"error", ips.Error()}, {"host", host}});
      continue;
    }
    if (ips->empty()) {
      logger.Warn("no IPs resolved for hostname, skipping server", {{"host", host}});
      continue;
    }
    std::vector<std::string> resolved;
    for (const auto& ip : *ips) resolved.push_back(http::JoinHostPort(ip, port));
    logger.Debug("resolved server addresses", {{"host", host}, {"ip_count", ips->size()}, {"resolved", resolved}});
    out.insert(out.end(), resolved.begin(), resolved.end());
  }
  return out;
}

// Checks length only; characters that the protocol cannot carry are refused later, by LegalKey
// within each operation.
base::Error ValidateKey(const std::string& key) {
  if (key.empty()) return base::New("key cannot be empty");
  if (key.size() > kMaxKeyLength) {
    return base::New(fmt::format("key length {} exceeds maximum {}", key.size(), kMaxKeyLength));
  }
  return {};
}

// memcached reads 0 as no expiry, values up to 30 days (2,592,000 s) as relative, and larger ones
// as a Unix time. 31 days is 2,678,400 s, so at now = 1,700,000,000 the field becomes
// 1,702,678,400; sent as it is, it would name a moment in 1970 and the item would expire at once.
int64_t ExpirationField(base::Duration ttl, base::TimePoint now) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  if (secs <= 0) return 0;
  if (secs <= kMaxRelativeExpiration) return secs;
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + secs;
}

// Every entry must parse, or construction fails; a name that merely does not resolve is tolerated
// as long as another one does. This differs from the refresh, where an empty result leaves the
// current list in use.
base::Result<std::shared_ptr<MemcachedClient>> MemcachedClient::New(const base::ContextPtr& ctx, MemcachedConfig cfg) {
  if (cfg.servers.empty()) return base::New("at least one memcached server must be provided");
  std::vector<std::string> servers;
  for (size_t i = 0; i < cfg.servers.size(); ++i) {
    std::string s(base::TrimAsciiSpace(cfg.servers[i]));
    if (s.empty()) return base::New(fmt::format("server address at index {} is empty", i));
    if (auto hp = http::SplitHostPort(s); !hp) {
      return base::WrapText(fmt::format("invalid server address {}: {}", base::Quote(s), hp.Error().Text()),
                            hp.Error());
    }
    servers.push_back(std::move(s));
  }
  // Only an exact 0 selects a default; negative settings pass through unchanged.
  if (cfg.timeout == base::Duration::zero()) cfg.timeout = kDefaultTimeout;
  if (cfg.max_idle_conns == 0) cfg.max_idle_conns = kDefaultMaxIdleConns;
  if (cfg.refresh_interval == base::Duration::zero()) cfg.refresh_interval = kDefaultRefreshInterval;
  if (!cfg.resolver) cfg.resolver = SystemResolver();

  auto c = std::shared_ptr<MemcachedClient>(new MemcachedClient());
  c->logger_ = cfg.logger.With({{"component", "cache"}});
  // The unresolved names are kept, because each refresh has to look them up again.
  c->original_servers_ = servers;
  c->resolver_ = cfg.resolver;
  // Only the pointer is kept, so a clock passed in must outlive the client.
  c->clock_ = cfg.clock ? cfg.clock : &base::RealClock();
  c->refresh_interval_ = cfg.refresh_interval;

  auto resolved = ResolveServers(ctx, servers, *c->resolver_, c->logger_);
  if (resolved.empty()) {
    return base::New(fmt::format("no servers could be resolved from the provided list: {}", base::FormatList(servers)));
  }
  c->mc_ = std::make_unique<internal::ServerPool>(cfg.timeout, cfg.max_idle_conns);
  if (auto err = c->mc_->SetServers(resolved)) return base::Wrap("failed to set initial servers", err);

  auto [rctx, cancel] = base::WithCancel(ctx);
  c->cancel_ = cancel;
  // Started last, when the pool and all the fields the loop reads are set. The thread gets a raw
  // pointer: a shared one would keep the client alive and its destructor, which stops the thread,
  // would never run.
  c->refresher_ = base::Thread("memcached-dns", [raw = c.get(), rctx = rctx] { raw->RefreshLoop(rctx); });

  c->logger_.Info("cache client initialized with dynamic address resolution",
                  {{"servers", servers},
                   {"resolved_count", resolved.size()},
                   {"timeout", FormatDuration(cfg.timeout)},
                   {"max_idle_conns", cfg.max_idle_conns},
                   {"refresh_interval", FormatDuration(cfg.refresh_interval)}});
  return c;
}

MemcachedClient::~MemcachedClient() {
  // Cancel must come before Join, since the loop ends only on cancellation. cancel_ is still empty
  // if New failed before starting the thread.
  if (cancel_) cancel_();
  refresher_.Join();
}

void MemcachedClient::Close() {
  if (cancel_) cancel_();
  refresher_.Join();
  logger_.Debug("cache client closed");
}

std::vector<std::string> MemcachedClient::Servers() const { return mc_->Servers(); }

void MemcachedClient::RefreshLoop(base::ContextPtr ctx) {
  auto next = clock_->Mono() + std::chrono::duration_cast<base::MonoTime::duration>(refresh_interval_);
  while (clock_->SleepUntil(ctx, next)) {
    // Advancing from the planned time rather than from now keeps the schedule from drifting by the
    // length of each lookup.
    next += std::chrono::duration_cast<base::MonoTime::duration>(refresh_interval_);
    // The time limit is shared by all names of this round. It derives from the loop's context, so
    // closing the client also ends a lookup that is under way.
    auto [lctx, cancel] = base::WithTimeout(ctx, kDnsResolveTimeout);
    base::ScopedCancel done(cancel);
    auto resolved = ResolveServers(lctx, original_servers_, *resolver_, logger_);
    // An empty result keeps the previous list, so a DNS outage does not take away servers that
    // still answer.
    if (resolved.empty()) {
      logger_.Error("failed to refresh server addresses", {{"servers", original_servers_}});
      continue;
    }
    if (auto err = mc_->SetServers(resolved)) {
      logger_.Error("failed to update server addresses", {{"error", err}, {"servers", resolved}});
      continue;
    }
    logger_.Debug("refreshed server addresses", {{"server_count", resolved.size()}, {"servers", resolved}});
  }
  logger_.Debug("stopping server address refresh");
}

// The context is not used; the pool's timeout bounds the exchange. An absent key is logged at
// debug level and returned as the bare kErrCacheMiss, while network, protocol and decode failures
// are logged as errors and wrapped.
base::Error MemcachedClient::Get(const base::ContextPtr&, const std::string& key, Value* dst) {
  if (auto err = ValidateKey(key)) return err;
  auto bytes = internal::GetOp(*mc_, key);
  if (!bytes) {
    if (base::Is(bytes.Error(), ErrNotFound())) {
      logger_.Debug("cache miss", {{"key", key}});
      return kErrCacheMiss;
    }
    logger_.Error("cache get failed", {{"key", key}, {"error", bytes.Error()}});
    return base::Wrap("cache get", bytes.Error());
  }
  if (auto err = Decode(*bytes, dst)) {
    logger_.Error("failed to decode value", {{"key", key}, {"error", err}});
    return base::Wrap("cache get", err);
  }
  logger_.Debug("cache hit", {{"key", key}, {"size", bytes->size()}});
  return {};
}

base::Error MemcachedClient::Set(const base::ContextPtr&, const std::string& key, const Value& v, base::Duration ttl) {
  if (auto err = ValidateKey(key)) return err;
  auto bytes = Encode(v);
  if (!bytes) {
    logger_.Error("failed to encode value", {{"key", key}, {"error", bytes.Error()}});
    return base::Wrap("cache set", bytes.Error());
  }
  // Uses the system clock, not clock_, because a long ttl is sent as a Unix time that the server
  // compares with its own clock.
  int64_t expiration = ExpirationField(ttl, std::chrono::system_clock::now());
  if (auto err = internal::StoreOp(*mc_, key, *bytes, expiration)) {
    logger_.Error("cache set failed", {{"key", key}, {"error", err}});
    return base::Wrap("cache set", err);
  }
  logger_.Debug("cache set", {{"key", key}, {"size", bytes->size()}, {"expiration", expiration}});
  return {};
}

base::Error MemcachedClient::Delete(const base::ContextPtr&, const std::string& key) {
  if (auto err = ValidateKey(key)) return err;
  auto err = internal::DeleteOp(*mc_, key);
  // Tested before the general error branch: an absent key is the state the caller wanted, so it is
  // reported as success.
  if (base::Is(err, ErrNotFound())) {
    logger_.Debug("cache delete - key not found", {{"key", key}});
    return {};
  }
  if (err) {
    logger_.Error("cache delete failed", {{"key", key}, {"error", err}});
    return base::Wrap("cache delete", err);
  }
  logger_.Debug("cache delete", {{"key", key}});
  return {};
}

base::Error MemcachedClient::Flush(const base::ContextPtr&) {
  // Stops at the first server that fails, so those before it are flushed and those after it are
  // not.
  for (const auto& addr : mc_->Servers()) {
    if (auto err = internal::FlushOp(*mc_, addr)) {
      logger_.Error("cache flush failed", {{"error", err}});
      return base::Wrap("cache flush", err);
    }
  }
  logger_.Info("cache flushed");
  return {};
}

}  // namespace cache
