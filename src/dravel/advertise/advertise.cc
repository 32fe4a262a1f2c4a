/*
 * Picks the one address a node should advertise. FirstAddress asks an Interfaces object for the
 * addresses of each named interface, parses them, lets FilterBest choose one per interface, and
 * compares these winners by Rank. A good IPv4 address ends the search at once; errors are gathered
 * on the way and reported only if no address is found. SystemInterfaces supplies the real lists
 * through getifaddrs.
 */
#include "dravel/advertise/advertise.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/format.h"

namespace dravel::advertise {
namespace {

// An address in network byte order; IPv4 uses the first four bytes of b and leaves the rest zero.
struct Ip {
  bool v4 = false;
  unsigned char b[16] = {};
  std::string text;

  bool Loopback() const {
    return v4 ? b[0] == 127 : (std::all_of(b, b + 15, [](unsigned char c) { return c == 0; }) && b[15] == 1);
  }
  bool LinkLocal() const { return v4 ? (b[0] == 169 && b[1] == 254) : (b[0] == 0xFE && (b[1] & 0xC0) == 0x80); }
};

// "ip/prefix" or a bare ip.
std::optional<Ip> ParsePrefix(const std::string& s) {
  std::string ip = s.substr(0, s.find('/'));
  if (s.find('/') != std::string::npos) {
    std::string bits = s.substr(s.find('/') + 1);
    // The prefix length is checked for form and then dropped: "/24" passes, "/33x" fails.
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
  }
  Ip out;
  if (inet_pton(AF_INET, ip.c_str(), out.b) == 1) {
    out.v4 = true;
  } else if (inet_pton(AF_INET6, ip.c_str(), out.b) != 1) {
    return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN];
  // Written anew from the bytes, so the result has one standard spelling whatever the input looked
  // like.
  inet_ntop(out.v4 ? AF_INET : AF_INET6, out.b, text, sizeof text);
  out.text = text;
  return out;
}

// Lower is better.
int Rank(const Ip& ip) {
  if (ip.v4 && !ip.LinkLocal()) return 0;
  if (!ip.v4 && !ip.LinkLocal()) return 1;
  return ip.v4 ? 2 : 3;
}

std::optional<Ip> FilterBest(const std::vector<Ip>& ips) {
  std::optional<Ip> v4, v6;
  for (const auto& ip : ips) {
    if (ip.Loopback()) continue;
    auto& cand = ip.v4 ? v4 : v6;
    // The first address of each family stays, unless it is link-local and a later one is not.
    if (!cand || (cand->LinkLocal() && !ip.LinkLocal())) cand = ip;
  }
  if (v4 && !(v4->LinkLocal() && v6 && !v6->LinkLocal())) return v4;
  return v6;
}

std::string List(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
  return out + "]";
}

}  // namespace

Interfaces SystemInterfaces() {
  Interfaces ifs;
  // The list is freed before walk returns, so fn must copy whatever it wants to keep.
  auto walk = [](const std::function<void(ifaddrs*)>& fn) -> base::Error {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return base::New(std::strerror(errno));
    for (ifaddrs* a = all; a; a = a->ifa_next) fn(a);
    freeifaddrs(all);
    return {};
  };
  ifs.names = [walk]() -> base::Result<std::vector<std::string>> {
    std::vector<std::string> names;
    auto err = walk([&](ifaddrs* a) {
      // getifaddrs gives an entry per address, so one interface can appear several times.
      if (std::find(names.begin(), names.end(), a->ifa_name) == names.end()) names.emplace_back(a->ifa_name);
    });
    if (err) return err;
    return names;
  };
  ifs.addresses = [walk](const std::string& name) -> base::Result<std::vector<std::string>> {
    // Tells an unknown interface, which is an error, from one without addresses, which gives an
    // empty list.
    if (if_nametoindex(name.c_str()) == 0) return base::New("route ip+net: no such network interface");
    std::vector<std::string> out;
    auto err = walk([&](ifaddrs* a) {
      if (name != a->ifa_name || a->ifa_addr == nullptr) return;
      char text[INET6_ADDRSTRLEN];
      if (a->ifa_addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        out.push_back(std::string(text) + "/32");
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
        out.push_back(std::string(text) + "/128");
      }
    });
    if (err) return err;
    return out;
  };
  return ifs;
}

base::Result<std::string> FirstAddress(const std::vector<std::string>& names_in, const Interfaces& ifs) {
  std::vector<std::string> names = names_in;
  if (names.empty()) {
    auto all = ifs.names();
    if (!all.Ok()) return base::Wrap("failed to get interface list", all.Error());
    names = *all;
  }
  std::optional<Ip> best;
  std::string errs;
  for (const auto& name : names) {
    auto addrs = ifs.addresses(name);
    base::Error err;
    std::vector<Ip> ips;
    if (!addrs.Ok()) {
      err = addrs.Error();
    } else {
      for (const auto& a : *addrs) {
        auto ip = ParsePrefix(a);
        if (!ip) {
          err = base::New("failed to parse netip.Prefix " + base::Quote(a));
          // One unreadable address discards the whole interface, including addresses already
          // parsed.
          break;
        }
        ips.push_back(*ip);
      }
    }
    if (err) {
      if (!errs.empty()) errs += "\n";
      errs += "interface " + base::Quote(name) + ": " + err.Text();
      continue;
    }
    auto ip = FilterBest(ips);
    if (!ip) continue;
    if (ip->v4 && !ip->LinkLocal()) return ip->text;
    // The <= lets a later interface replace an earlier one of equal rank.
    if (!best || Rank(*ip) <= Rank(*best)) best = ip;
  }
  if (best) return best->text;
  if (!errs.empty()) return base::New("no useable address found for interfaces " + List(names) + ": " + errs);
  return base::New("no useable address found for interfaces " + List(names));
}

}  // namespace dravel::advertise
