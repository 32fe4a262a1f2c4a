/*
 * Resolves a target to one address and records how that went. ChooseProtocol registers the gauges,
 * asks LookupIP and picks an address by the preferred family. LookupIP answers literals through
 * ParseIP and otherwise runs getaddrinfo on a detached thread, which shares a LookupState with the
 * waiting caller. Addresses are held as 16 bytes with IPv4 in mapped form, so the family tests,
 * the text and the hash all depend on the 12-byte prefix.
 */
#include "engine/prober/utils.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace engine::prober {

namespace {

// The start of ::ffff:0:0/96; the four IPv4 bytes follow at offset 12.
const uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Shared by the lookup thread and the caller. mu guards the other fields, and done is set under
// the same lock as rc and addrs, so whoever sees done sees the whole result.
struct LookupState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<IPAddr> addrs;
};

// Collects the result in locals and takes the lock just to hand it over, so a slow resolver does
// not block a caller that was cancelled.
void RunLookup(const std::string& host, int family, LookupState* st) {
  addrinfo hints{};
  hints.ai_family = family;
  // Naming one socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  std::vector<IPAddr> addrs;
  if (rc == 0) {
    for (addrinfo* p = res; p; p = p->ai_next) {
      IPAddr ip;
      if (p->ai_family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(p->ai_addr);
        std::memcpy(ip.bytes.data(), kV4Prefix, 12);
        std::memcpy(ip.bytes.data() + 12, &sa->sin_addr, 4);
      } else if (p->ai_family == AF_INET6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
        std::memcpy(ip.bytes.data(), &sa->sin6_addr, 16);
        // A scoped address, such as a link-local one, needs its interface: by name if it has one,
        // else by number.
        if (sa->sin6_scope_id) {
          char name[IF_NAMESIZE] = {0};
          ip.zone = if_indextoname(sa->sin6_scope_id, name) ? name : std::to_string(sa->sin6_scope_id);
        }
      } else {
        continue;
      }
      addrs.push_back(std::move(ip));
    }
    freeaddrinfo(res);
  }
  std::lock_guard<std::mutex> lock(st->mu);
  st->rc = rc;
  st->addrs = std::move(addrs);
  st->done = true;
  st->cv.notify_all();
}

}  // namespace

bool ParseIP(const std::string& host, IPAddr* out) {
  std::string h = host;
  std::string zone;
  if (auto pct = h.find('%'); pct != std::string::npos) {
    zone = h.substr(pct + 1);
    h = h.substr(0, pct);
  }
  in_addr a4;
  if (zone.empty() && inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    std::memcpy(out->bytes.data(), kV4Prefix, 12);
    std::memcpy(out->bytes.data() + 12, &a4, 4);
    return true;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    std::memcpy(out->bytes.data(), &a6, 16);
    out->zone = zone;
    return true;
  }
  return false;
}

bool IPAddr::Is4() const { return std::memcmp(bytes.data(), kV4Prefix, 12) == 0; }

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (Is4()) {
    // Dotted decimal by hand: inet_ntop goes through printf.
    std::string s;
    s.reserve(15);
    for (int i = 12; i < 16; ++i) {
      if (i > 12) s += '.';
      unsigned v = bytes[i];
      // Leading zeros are left out but inner ones kept: 105 gives '1', then 105 / 10 % 10 = 0,
      // then '5', while 9 gives one digit.
      if (v >= 100) s += static_cast<char>('0' + v / 100);
      if (v >= 10) s += static_cast<char>('0' + v / 10 % 10);
      s += static_cast<char>('0' + v % 10);
    }
    return s;
  }
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  std::string s(buf);
  if (!zone.empty()) s += "%" + zone;
  return s;
}

base::Result<std::vector<IPAddr>> LookupIP(const base::ContextPtr& ctx, const std::string& host,
                                           const std::string& family) {
  IPAddr literal;
  // A literal needs no resolver and is answered before the context is looked at, so it succeeds
  // even on an ended context.
  if (ParseIP(host, &literal)) {
    if ((family == "ip4" && !literal.Is4()) || (family == "ip6" && literal.Is4())) {
      return base::Make<DNSError>("lookup " + host + ": no suitable address found", false, false);
    }
    return std::vector<IPAddr>{literal};
  }
  // Keeps the context's error as the cause, so base::Is still finds it. Just a passed deadline
  // counts as a time-out; a cancel does not.
  auto ended = [&host](const base::Error& e) {
    return base::Make<DNSError>("lookup " + host + ": " + e.Text(), base::Is(e, base::DeadlineExceeded()), false, e);
  };
  if (auto e = ctx->Err()) return ended(e);
  int af = family == "ip4" ? AF_INET : family == "ip6" ? AF_INET6 : AF_UNSPEC;
  // getaddrinfo cannot be interrupted: it runs on its own thread and a
  // cancelled caller stops waiting for it.
  auto st = std::make_shared<LookupState>();
  // The thread may outlive this call, so it owns a copy of host and a share of st.
  std::thread([host, af, st] { RunLookup(host, af, st.get()); }).detach();
  // Registered before the lock is taken: the callback takes it too, runs at
  // once on an ended context, and its handle's release waits for it.
  auto wake = ctx->OnCancel([st] {
    // Without the lock the notification could fall between the waiter's test and its sleep, and be
    // lost.
    std::lock_guard<std::mutex> l(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(st->mu);
  st->cv.wait(lock, [&] { return st->done || ctx->Done(); });
  // A result that is already in wins over a context that ended at the same moment.
  if (!st->done) return ended(ctx->Err());
  if (st->rc != 0) {
    return base::Make<DNSError>("lookup " + host + ": " + gai_strerror(st->rc), false, st->rc == EAI_AGAIN);
  }
  if (st->addrs.empty()) return base::Make<DNSError>("lookup " + host + ": no such host", false, false);
  std::vector<IPAddr> out = family == "ip4" ? std::vector<IPAddr>{} : std::vector<IPAddr>{};
  // Filters by the address itself, not by the family asked for: a mapped IPv4 address is dropped
  // for "ip6".
  for (auto& a : st->addrs) {
    if (family == "ip4" && !a.Is4()) continue;
    if (family == "ip6" && a.Is4()) continue;
    out.push_back(a);
  }
  if (out.empty()) return base::Make<DNSError>("lookup " + host + ": no suitable address found", false, false);
  return out;
}

// The multiplication wraps modulo 2^32 by design. A 32-bit value fits a double exactly, so the
// gauge loses no digits.
double IpHash(const IPAddr& ip) {
  uint32_t h = 2166136261u;
  const uint8_t* p = ip.Is4() ? ip.bytes.data() + 12 : ip.bytes.data();
  size_t n = ip.Is4() ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return static_cast<double>(h);
}

// With fallback both families are looked up, and the first address of the preferred one wins, else
// the last of the other. Without it just the preferred family is asked for. An ip_protocol other
// than "ip6" or "" means IPv4.
base::Error ChooseProtocol(const base::ContextPtr& ctx, const std::string& ip_protocol, bool fallback,
                           const std::string& target, MetricSet& metrics, const probelog::StructuredLogger& log,
                           IPAddr* out, double* lookup_seconds) {
  // Registered before the lookup, so a failed resolution leaves them in metrics too.
  metrics.Register("probe_ip_protocol", "Specifies whether probe ip protocol is IP4 or IP6");
  metrics.Register("probe_dns_lookup_time_seconds", "Returns the time taken for probe dns lookup in seconds");
  metrics.Register("probe_ip_addr_hash",
                   "Specifies the hash of IP address. It's useful to detect if the IP address changes.");
  std::string preferred = (ip_protocol == "ip6" || ip_protocol.empty()) ? "ip6" : "ip4";
  std::string other = preferred == "ip6" ? "ip4" : "ip6";
  log.Debug("Resolving target address", {{"target", target}, {"ip_protocol", preferred}});
  auto start = std::chrono::steady_clock::now();
  // Each way out calls this once, straight after the lookup, so failures report their duration as
  // well.
  auto finish = [&] {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *lookup_seconds = secs;
    metrics.Add("probe_dns_lookup_time_seconds", secs);
  };
  auto take = [&](const IPAddr& ip) {
    log.Debug("Resolved target address", {{"target", target}, {"ip", ip.String()}});
    metrics.Set("probe_ip_protocol", ip.Is4() ? 4 : 6);
    metrics.Set("probe_ip_addr_hash", IpHash(ip));
    *out = ip;
  };
  if (fallback) {
    auto addrs = LookupIP(ctx, target, "");
    if (!addrs.Ok()) {
      finish();
      log.Error("Resolution with IP protocol failed", {{"target", target}, {"err", addrs.Error()}});
      return addrs.Error();
    }
    const IPAddr* fb = nullptr;
    for (const auto& ip : *addrs) {
      bool is4 = ip.Is4();
      // True when both sides are IPv4 or neither is.
      if ((preferred == "ip4") == is4) {
        finish();
        take(ip);
        return {};
      }
      // Overwritten by each address that does not match, so the last one remains.
      fb = &ip;
    }
    if (!fb) {
      finish();
      return base::New("unable to find ip; no fallback");
    }
    finish();
    take(*fb);
    return {};
  }
  auto addrs = LookupIP(ctx, target, preferred);
  finish();
  if (!addrs.Ok()) {
    log.Error("Resolution with IP protocol failed",
              {{"target", target}, {"ip_protocol", preferred}, {"err", addrs.Error()}});
    return addrs.Error();
  }
  // front() is there: LookupIP turns an empty list into an error.
  take(addrs->front());
  (void)other;
  return {};
}

}  // namespace engine::prober
