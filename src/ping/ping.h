// ICMP echo to one destination over IPv4 or IPv6, through privileged raw
// sockets or the kernel's unprivileged datagram ("ping") sockets.
//
// One run sends Count requests Interval apart (sequence numbers from 0) and
// ends when a reply to every request has arrived or Timeout has passed since
// the first request went out; an end of the context before then stops it
// with the context's error. Replies are matched by sequence number and payload, not by
// identifier: the kernel rewrites the identifier of datagram sockets. The
// run is single-threaded: hooks are called on the caller's thread, in order.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ping {

// The smallest payload: a 16-byte run tag and the 8-byte send time.
inline constexpr int kMinPayloadSize = 24;

// Diagnostics of a run; every text is already formatted.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Fatalf(std::string_view text) = 0;
  virtual void Errorf(std::string_view text) = 0;
  virtual void Warnf(std::string_view text) = 0;
  virtual void Infof(std::string_view text) = 0;
  virtual void Debugf(std::string_view text) = 0;
};

// An IPv4 or IPv6 address; an IPv6 one may carry a zone (scope) index.
struct Address {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four bytes
  uint32_t scope_id = 0;
};

// Parses an IPv4 or IPv6 literal ("fe80::1%eth0" or "%2" for the zone).
base::Result<Address> ParseAddress(std::string_view text);

// One matching reply.
struct Packet {
  int seq = 0;
  int hop_limit = -1;  // TTL (IPv4) or hop limit (IPv6); -1 when unknown
  int bytes = 0;       // ICMP message length
  std::chrono::nanoseconds rtt{0};
};

struct Statistics {
  int packets_sent = 0;
  int packets_recv = 0;  // duplicates not counted
  int packets_recv_duplicates = 0;
  // Round-trip times of the replies counted in packets_recv; all 0 without
  // replies. The standard deviation is the population one.
  std::chrono::nanoseconds min_rtt{0};
  std::chrono::nanoseconds max_rtt{0};
  std::chrono::nanoseconds avg_rtt{0};
  std::chrono::nanoseconds std_dev_rtt{0};
};

struct Hooks {
  std::function<void()> on_setup;  // socket ready, before the first request
  std::function<void(int seq)> on_send;
  std::function<void(const Packet&)> on_recv;
  std::function<void(const Packet&)> on_duplicate_recv;
  // Once at the end of every run that got past on_setup, errors included.
  std::function<void(const Statistics&)> on_finish;
};

struct Options {
  bool privileged = false;  // raw sockets; datagram sockets otherwise
  int count = 1;            // 1..65536
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  std::chrono::nanoseconds timeout = std::chrono::seconds(1);
  int size = kMinPayloadSize;  // payload bytes after the ICMP header
  bool dont_fragment = false;
  std::string source;  // local address to send from; empty: the system's choice
  Logger* logger = nullptr;
  Hooks hooks;
};

// Runs one echo series to dst. Errors: a payload below kMinPayloadSize, a
// count out of range, an unusable source address, a socket that cannot be
// opened or configured, a request that cannot be sent, and the end of ctx.
base::Error Run(const base::ContextPtr& ctx, const Address& dst, const Options& options);

}  // namespace ping
