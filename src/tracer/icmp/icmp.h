// One traceroute probe: an ICMP echo request with a chosen TTL (hop limit)
// sent over a raw socket, and the wait for the time-exceeded error or echo
// reply that answers it. Every probe has its own socket, closed when it ends.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tracer::icmp {

// The outcome of one probe. On an error success is false and addr empty.
struct ICMPReturn {
  bool success = false;
  std::string addr;  // who answered, in IPText form
  base::Duration elapsed{0};
};

struct ProbeResult {
  ICMPReturn ret;
  base::Error err;
};

// An IP address; IPv4-mapped IPv6 addresses are held as IPv4.
struct IP {
  bool v4 = false;
  in_addr a4{};
  in6_addr a6{};
  uint32_t scope_id = 0;  // IPv6 zone as an interface index
  std::string zone;       // the zone as written
};

// Dotted IPv4, or IPv6 with an optional %zone. nullopt when it is neither.
std::optional<IP> ParseIP(std::string_view text);

// The one text form addresses are compared in: dotted decimal for IPv4
// (mapped forms included), lower-case compressed IPv6, "%zone" appended.
std::string IPText(const IP& ip);

// The socket address of ip (port 0); its length.
socklen_t ToSockaddr(const IP& ip, sockaddr_storage* out);

// ParseIP then IPText; nullopt when text is no address.
std::optional<std::string> CanonicalIP(std::string_view text);

// The five data bytes: seq as a little-endian 32-bit number, then 'x'.
std::array<uint8_t, 5> EchoData(int seq);

// The echo request: type 8 with its checksum (IPv4) or type 128 with the
// checksum left to the kernel (IPv6).
std::vector<uint8_t> EchoRequest(bool v6, int id, int seq);

// Whether an ICMP message (IP header already removed) answers the request
// of id and seq: an echo reply carrying its data, or a time-exceeded error
// quoting it.
bool Answers4(std::span<const uint8_t> msg, std::span<const uint8_t> request, int id, int seq);
bool Answers6(std::span<const uint8_t> msg, std::span<const uint8_t> request, int id, int seq);

// One probe from local_addr to dst_addr. expected_addr, when not empty,
// ignores answers from any other address. timeout bounds the whole probe.
ProbeResult SendICMP(const std::string& local_addr, const std::string& dst_addr, const std::string& expected_addr,
                     int ttl, int id, base::Duration timeout, int seq);
ProbeResult SendICMPv6(const std::string& local_addr, const std::string& dst_addr, const std::string& expected_addr,
                       int ttl, int id, base::Duration timeout, int seq);

// Discovery accepts answers from anywhere.
inline ProbeResult SendDiscoverICMP(const std::string& local_addr, const std::string& dst_addr, int ttl, int id,
                                    base::Duration timeout, int seq) {
  return SendICMP(local_addr, dst_addr, "", ttl, id, timeout, seq);
}
inline ProbeResult SendDiscoverICMPv6(const std::string& local_addr, const std::string& dst_addr, int ttl, int id,
                                      base::Duration timeout, int seq) {
  return SendICMPv6(local_addr, dst_addr, "", ttl, id, timeout, seq);
}

}  // namespace tracer::icmp
