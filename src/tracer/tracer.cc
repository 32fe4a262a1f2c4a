/*
 * Traces the route to a host by sending one echo probe at a time with a rising TTL and adding each
 * result to per-TTL statistics. NewTracer turns the destination into an address and fills in unset
 * hooks; RunWithContext then runs Discover on the calling thread and closes the channel. For each
 * probe Discover pauses, probes, stores the result under mutex_ and only then notifies, so a
 * receiver that is woken finds the result in place. A name lookup runs on a detached thread so
 * that it can be abandoned.
 */
#include "tracer/tracer.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace tracer {

const base::Error& ErrTimeout() {
  static const base::Error kE = base::New("timed out before trace could complete");
  return kE;
}

const base::Error& ErrMaxUnknownHops() {
  static const base::Error kE = base::New("max unknown hops exceeded");
  return kE;
}

namespace {

int DrawUint16() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 65534)(rng);
}

icmp::ProbeResult SendProbe(const ProbeArgs& a) {
  return a.v6 ? icmp::SendDiscoverICMPv6(a.src, a.dst, a.ttl, a.id, a.timeout, a.seq)
              : icmp::SendDiscoverICMP(a.src, a.dst, a.ttl, a.id, a.timeout, a.seq);
}

// Waits d; false when ctx ended first (or had already). A pause that has
// passed by the time the context is checked (the default 1 ns) does not
// sleep: a timed futex wait would take the timer slack, some 50 us, instead.
bool Pause(const base::ContextPtr& ctx, base::Duration d) {
  const auto until = std::chrono::steady_clock::now() + d;
  if (ctx->Done()) return false;
  const auto left = until - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return true;
  return !ctx->WaitFor(left);
}

// Shared by the resolver thread and the waiting caller; mu guards the other fields. Both sides
// hold it by shared_ptr, so it outlives whichever leaves first.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::string addr;
};

}  // namespace

base::Result<std::string> LookupHost(const base::ContextPtr& ctx, const std::string& host) {
  if (auto err = ctx->Err()) return base::Wrap("lookup " + host, err);
  // getaddrinfo cannot be interrupted: it runs on a thread of its own and a
  // caller whose context ends stops waiting for it.
  auto st = std::make_shared<Lookup>();
  // host is copied in, because the caller's string may be gone before getaddrinfo returns.
  std::thread([host, st] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_RAW;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::string addr;
    if (rc == 0) {
      for (addrinfo* p = res; p && addr.empty(); p = p->ai_next) {
        icmp::IP ip;
        if (p->ai_family == AF_INET) {
          ip.v4 = true;
          ip.a4 = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
        } else if (p->ai_family == AF_INET6) {
          ip.a6 = reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr;
          if (IN6_IS_ADDR_V4MAPPED(&ip.a6)) {
            ip.v4 = true;
            std::memcpy(&ip.a4, ip.a6.s6_addr + 12, 4);
          }
        } else {
          continue;
        }
        addr = icmp::IPText(ip);
      }
      freeaddrinfo(res);
    }
    std::lock_guard<std::mutex> l(st->mu);
    st->rc = rc;
    st->addr = std::move(addr);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  // Registered before the lock is taken: the callback takes it too, runs at
  // once on an ended context, and its handle's release waits for it.
  auto wake = ctx->OnCancel([st] {
    // Without the lock, the notification could fall between the waiter's check of ctx->Done() and
    // its sleep, and be lost.
    std::lock_guard<std::mutex> l(st->mu);
    st->cv.notify_all();
  });
  // Declared after wake and so destroyed before it: the mutex is free by the time wake's release
  // waits for a running callback. The other order could deadlock.
  std::unique_lock<std::mutex> lock(st->mu);
  st->cv.wait(lock, [&] { return st->done || ctx->Done(); });
  if (!st->done) return base::Wrap("lookup " + host, ctx->Err());
  if (st->rc != 0) return base::New("lookup " + host + ": " + gai_strerror(st->rc));
  if (st->addr.empty()) return base::New("lookup " + host + ": no such host");
  return st->addr;
}

base::Result<NewTracerResult> NewTracer(const base::ContextPtr& ctx, const std::string& destination,
                                        const std::string& src_address, base::Duration timeout, base::Duration interval,
                                        base::Duration hop_sleep, int64_t max_hops, int64_t max_unknown_hops,
                                        Hooks hooks) {
  std::unique_ptr<Tracer> t(new Tracer());
  // One text form for the destination and every answer, so that "2001:DB8::1"
  // or "::ffff:192.0.2.1" still recognise their replies.
  if (auto ip = icmp::ParseIP(destination)) {
    t->address_ = icmp::IPText(*ip);
    t->v6_ = !ip->v4;
  } else {
    auto addr = LookupHost(ctx, destination);
    if (!addr.Ok()) return base::WrapText("invalid host or ip provided: " + addr.Error().Text(), addr.Error());
    t->address_ = *addr;
    t->v6_ = !icmp::ParseIP(*addr)->v4;
  }
  t->src_address_ = !src_address.empty() ? src_address : t->v6_ ? "::" : "0.0.0.0";
  t->timeout_ = timeout;
  t->interval_ = interval;
  t->hopsleep_ = hop_sleep;
  t->max_hops_ = max_hops;
  t->max_unknown_hops_ = max_unknown_hops;
  t->channel_ = std::make_shared<NotificationChan>(0);
  t->hooks_ = std::move(hooks);
  if (!t->hooks_.probe) t->hooks_.probe = SendProbe;
  if (!t->hooks_.draw) t->hooks_.draw = DrawUint16;
  auto channel = t->channel_;
  return NewTracerResult{std::move(t), std::move(channel)};
}

base::Error Tracer::RunWithContext(const base::ContextPtr& ctx, int64_t count) {
  base::Error err = Discover(ctx, count);
  channel_->Close();
  return err;
}

base::Error Tracer::Discover(const base::ContextPtr& ctx, int64_t count) {
  // Raised before each use, so a draw of 100 makes 101 the first number sent.
  int seq = hooks_.draw();
  const int id = hooks_.draw();
  const auto deadline = ctx->Deadline();
  for (int64_t pass = 0; pass < count; ++pass) {
    if (!Pause(ctx, interval_)) return ErrTimeout();
    int64_t unknown = 0;
    for (int64_t ttl = 1; ttl < max_hops_; ++ttl) {
      if (!Pause(ctx, hopsleep_)) return ErrTimeout();
      seq = (seq + 1) % 65536;
      // A probe never outlives the run's deadline.
      base::Duration timeout = timeout_;
      if (deadline) {
        auto left = std::chrono::duration_cast<base::Duration>(*deadline - std::chrono::steady_clock::now());
        if (left <= base::Duration::zero()) return ErrTimeout();
        timeout = std::min(timeout, left);
      }
      ProbeArgs args{v6_, src_address_, address_, static_cast<int>(std::min<int64_t>(ttl, INT32_MAX)),
                     id,  timeout,      seq};
      icmp::ProbeResult r = hooks_.probe(args);
      {
        // Held for the update alone. Held across the probe it would keep readers out for a whole
        // timeout; held across Send it would deadlock with a receiver that takes StatisticLock()
        // before its next Recv.
        std::unique_lock<std::shared_mutex> lock(mutex_);
        RegisterStatistic(ttl, r.ret);
      }
      channel_->Send(ctx, Notification{});
      // Tested before the count of unknown hops, so the probe that reaches the destination cannot
      // trip that limit.
      if (r.ret.addr == address_) break;
      // Only failures in a row count. With a limit of 3, the third in a row ends the whole run,
      // remaining passes included; a limit of 0 or 1 ends it at the first.
      if (!r.err && r.ret.success) {
        unknown = 0;
      } else if (++unknown >= max_unknown_hops_) {
        return ErrMaxUnknownHops();
      }
    }
  }
  return {};
}

// Needs mutex_ held exclusively. The entry is made on the first probe to a TTL, answered or not,
// so lost probes are counted too.
hop::HopStatistic& Tracer::RegisterStatistic(int64_t ttl, const icmp::ICMPReturn& ret) {
  auto [it, added] = statistic_.try_emplace(ttl);
  if (added) it->second.ttl = static_cast<int>(ttl);
  it->second.Register(ret.addr, ret.success, ret.elapsed);
  return it->second;
}

}  // namespace tracer
