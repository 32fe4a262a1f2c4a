/*
 * Turns configured peer entries into host:port strings in two phases. NewDiscoverer checks the
 * ports once and returns a closure; each call of it takes the entries in turn through
 * ResolveEntry, which splits off the port, lets ResolveHost choose a lookup by prefix, and joins
 * the port back on. Lookups go through the Resolver interface, whose system form uses getaddrinfo
 * and libresolv and has SRV answers decoded by ParseSRVAnswer. The closure keeps no results
 * between calls.
 */
#include "discovery/discovery.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "base/format.h"
#include "base/strings.h"
#include "http/hostport.h"

namespace discovery {
namespace {

constexpr std::string_view kDNSPrefix = "dns+";
constexpr std::string_view kSRVPrefix = "dnssrv+";
constexpr std::string_view kSRVNoAPrefix = "dnssrvnoa+";

bool IsIPLiteral(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool IsValidPort(const std::string& port) {
  // At most five digits keep v at 99999 or below, so it cannot overflow before the range check.
  // "65536" passes the loop and fails at the end; "+80" fails in the loop.
  if (port.empty() || port.size() > 5) return false;
  int v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

base::Error LookupError(const std::string& name, const std::string& why) {
  return base::New("lookup " + name + ": " + why);
}

// SRV records of name; with resolve_targets each target is replaced by its
// addresses, otherwise by its name.
base::Result<std::vector<std::string>> ResolveSRV(Resolver& resolver, const std::string& name, bool resolve_targets) {
  auto records = resolver.LookupSRV(name);
  if (!records.Ok()) return records.Error();
  std::vector<std::string> out;
  std::vector<base::Error> errs;
  // The port in each record goes unused: ResolveEntry later adds the entry's own port or the
  // default.
  for (const auto& rec : *records) {
    std::string target = rec.target;
    if (!target.empty() && target.back() == '.') target.pop_back();
    if (!resolve_targets) {
      out.push_back(std::move(target));
      continue;
    }
    auto addrs = resolver.LookupHost(target);
    if (!addrs.Ok()) {
      errs.push_back(addrs.Error());
      continue;
    }
    out.insert(out.end(), addrs->begin(), addrs->end());
  }
  // One resolved target is enough for success, and the errors of the others are then dropped. No
  // records at all means no errors either, so the result is an empty list and not a failure.
  if (!out.empty() || errs.empty()) return out;
  return base::Join(std::move(errs));
}

base::Result<std::vector<std::string>> ResolveHost(Resolver& resolver, const std::string& host) {
  // The plus sign ends each prefix at a different place, so none is the start of another and the
  // order of these checks does not matter.
  if (host.starts_with(kSRVNoAPrefix)) return ResolveSRV(resolver, host.substr(kSRVNoAPrefix.size()), false);
  if (host.starts_with(kSRVPrefix)) return ResolveSRV(resolver, host.substr(kSRVPrefix.size()), true);
  if (host.starts_with(kDNSPrefix)) return resolver.LookupHost(host.substr(kDNSPrefix.size()));
  if (IsIPLiteral(host)) return std::vector<std::string>{host};
  auto addrs = resolver.LookupHost(host);
  if (addrs.Ok()) return addrs;
  // Reached for a plain name after any host lookup error, not just a missing name.
  auto srv = ResolveSRV(resolver, host, true);
  if (srv.Ok()) return srv;
  return base::Join({addrs.Error(), srv.Error()});
}

base::Result<std::vector<std::string>> ResolveEntry(Resolver& resolver, const std::string& entry,
                                                    const std::string& default_port) {
  const std::string trimmed(base::TrimAsciiSpace(entry));
  std::string host, port;
  if (auto split = http::SplitHostPort(trimmed); split.Ok()) {
    host = split->first;
    port = split->second;
  } else {
    // An entry without a port may still be a bracketed IPv6 address: for "[::1]" b is 1 and e is
    // 3, which gives "::1". JoinHostPort puts the brackets back. If nothing but brackets is there,
    // b is npos and the host is empty.
    size_t b = trimmed.find_first_not_of("[]");
    size_t e = trimmed.find_last_not_of("[]");
    host = b == std::string::npos ? std::string() : trimmed.substr(b, e - b + 1);
    port = default_port;
  }
  auto hosts = ResolveHost(resolver, host);
  if (!hosts.Ok()) {
    return base::WrapText("discovery: resolving " + base::Quote(trimmed) + ": " + hosts.Error().Text(), hosts.Error());
  }
  std::vector<std::string> out;
  out.reserve(hosts->size());
  for (const auto& h : *hosts) out.push_back(http::JoinHostPort(h, port));
  return out;
}

// The text of an address from getaddrinfo, with its zone when it has one.
std::string AddressText(const addrinfo* ai) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ai->ai_family == AF_INET) {
    auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    return buf;
  }
  // Any family but AF_INET is read as IPv6 here, so the caller must filter out others first, as
  // System::LookupHost does.
  auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
  inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
  std::string text = buf;
  if (sa->sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {0};
    text += "%";
    text += if_indextoname(sa->sin6_scope_id, name) ? std::string(name) : std::to_string(sa->sin6_scope_id);
  }
  return text;
}

// Owns one resolver state for the length of a lookup, so that threads do not share one. Copying is
// off because two copies would both close the same sockets.
class ResState {
 public:
  ResState() {
    // res_ninit expects a zeroed structure.
    std::memset(&st_, 0, sizeof st_);
    ok_ = res_ninit(&st_) == 0;
  }
  ~ResState() { res_nclose(&st_); }
  ResState(const ResState&) = delete;
  ResState& operator=(const ResState&) = delete;
  bool Ok() const { return ok_; }
  res_state get() { return &st_; }

 private:
  struct __res_state st_;
  bool ok_ = false;
};

class System : public Resolver {
 public:
  base::Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo can list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      if (rc == EAI_NONAME || rc == EAI_NODATA) return LookupError(host, "no such host");
      if (rc == EAI_SYSTEM) return LookupError(host, std::strerror(errno));
      return LookupError(host, gai_strerror(rc));
    }
    std::vector<std::string> out;
    for (const addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
      std::string text = AddressText(p);
      // Searching the list itself drops repeats and keeps the order getaddrinfo chose.
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    freeaddrinfo(res);
    if (out.empty()) return LookupError(host, "no such host");
    return out;
  }

  base::Result<std::vector<SRV>> LookupSRV(const std::string& name) override {
    ResState st;
    if (!st.Ok()) return LookupError(name, "cannot read the resolver configuration");
    std::vector<unsigned char> buf(65535);
    int n = res_nsearch(st.get(), name.c_str(), ns_c_in, ns_t_srv, buf.data(), static_cast<int>(buf.size()));
    if (n < 0) {
      switch (st.get()->res_h_errno) {
        case HOST_NOT_FOUND:
        case NO_DATA:
          return LookupError(name, "no such host");
        case TRY_AGAIN:
          return LookupError(name, "server misbehaving");
        default:
          return LookupError(name, "server misbehaving");
      }
    }
    // res_nsearch can report the full length of an answer that was cut to fit, so the cap keeps
    // the parser inside buf.
    auto records = internal::ParseSRVAnswer(buf.data(), std::min(n, static_cast<int>(buf.size())));
    if (!records.Ok()) return LookupError(name, records.Error().Text());
    std::stable_sort(records->begin(), records->end(),
                     [](const SRV& a, const SRV& b) { return a.priority < b.priority; });
    return records;
  }
};

}  // namespace

std::shared_ptr<Resolver> SystemResolver() {
  // Built once on first use, even when several threads call; System has no data members, so
  // sharing it needs no lock.
  static auto system = std::make_shared<System>();
  return system;
}

namespace internal {

base::Result<std::vector<SRV>> ParseSRVAnswer(const unsigned char* msg, int len) {
  ns_msg handle;
  if (ns_initparse(msg, len, &handle) != 0) return base::New("cannot unmarshal DNS message");
  std::vector<SRV> out;
  int count = ns_msg_count(handle, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&handle, ns_s_an, i, &rr) != 0) return base::New("cannot unmarshal DNS message");
    // An answer can carry other records beside SRV, such as a CNAME; they are passed over.
    if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in) continue;
    const unsigned char* rdata = ns_rr_rdata(rr);
    // Six bytes of numbers and at least one byte of target name must be there before the reads
    // below.
    if (ns_rr_rdlen(rr) < 7) return base::New("cannot unmarshal DNS message");
    SRV rec;
    rec.priority = ns_get16(rdata);
    rec.weight = ns_get16(rdata + 2);
    rec.port = ns_get16(rdata + 4);
    char target[NS_MAXDNAME];
    // Compressed names point back by offset from the start of the message, so dn_expand needs the
    // bounds of the whole message, not just this record.
    if (dn_expand(ns_msg_base(handle), ns_msg_end(handle), rdata + 6, target, sizeof target) < 0) {
      return base::New("cannot unmarshal DNS message");
    }
    // dn_expand leaves out the root's dot; written back, the target reads
    // as the fully qualified name it is ("." for the root itself, which
    // dn_expand writes as "").
    rec.target = std::string(target) + ".";
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace internal

base::Result<DiscoverFn> NewDiscoverer(std::vector<std::string> entries, int default_port, base::Logger logger,
                                       std::shared_ptr<Resolver> resolver) {
  std::string port_text = std::to_string(default_port);
  for (const auto& entry : entries) {
    // Trimmed as in ResolveEntry, so both see the same split. An entry that does not split has no
    // port to check.
    auto split = http::SplitHostPort(base::TrimAsciiSpace(entry));
    if (split.Ok() && !IsValidPort(split->second)) {
      return base::New("discovery: invalid port in address " + base::Quote(entry));
    }
  }
  if (!resolver) resolver = SystemResolver();
  return DiscoverFn([entries = std::move(entries), port_text = std::move(port_text), logger = std::move(logger),
                     resolver = std::move(resolver)]() -> base::Result<std::vector<std::string>> {
    std::vector<std::string> addrs;
    std::unordered_set<std::string> seen;
    std::vector<base::Error> errs;
    for (const auto& entry : entries) {
      auto resolved = ResolveEntry(*resolver, entry, port_text);
      // An empty list without an error is warned about too, but adds nothing to errs and so cannot
      // make the call fail.
      if (!resolved.Ok() || resolved->empty()) {
        std::vector<base::LogField> fields;
        if (!resolved.Ok()) fields.emplace_back("error", resolved.Error());
        fields.emplace_back("address", entry);
        logger.Log(base::Level::kWarn, "address did not resolve", fields);
      }
      if (!resolved.Ok()) {
        errs.push_back(resolved.Error());
        continue;
      }
      for (auto& a : *resolved) {
        // insert copies the text into seen before the move takes it. The port is part of that
        // text, so one host on two ports gives two addresses.
        if (seen.insert(a).second) addrs.push_back(std::move(a));
      }
    }
    if (!addrs.empty() || errs.empty()) return addrs;
    return base::Join(std::move(errs));
  });
}

}  // namespace discovery
