// The gossip transport of the membership layer over cleartext HTTP/2:
// every packet is one POST to a peer's message endpoint, every stream one
// long POST whose request and response bodies are its two directions.
// Packets pass through bounded queues served by pump threads; each peer
// has its own sending lane, so a dead peer delays only its own packets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logfmt.h"
#include "dravel/h2c/client.h"
#include "dravel/h2c/server.h"
#include "dravel/queue/queue.h"
#include "metrics/collector.h"
#include "metrics/value.h"

namespace dravel::gossiphttp {

inline constexpr std::string_view kBaseRoute = "/api/v1/dravel/transport/";
inline constexpr std::string_view kMessageEndpoint = "/api/v1/dravel/transport/message";
inline constexpr std::string_view kStreamEndpoint = "/api/v1/dravel/transport/stream";
inline constexpr std::string_view kContentType = "application/x.dravel";
// The sender's own advertised gossip address "ip:port". Replies go there,
// never to the source port of the HTTP connection, which is ephemeral.
inline constexpr std::string_view kSenderHeader = "x-dravel-advertise-addr";
// The address of a sender that named no usable address.
inline constexpr std::string_view kUnknownAddr = "unknown";
inline constexpr int kPacketBufferSize = 1000;

struct Options {
  base::KvLogger* log = nullptr;  // may be null: nothing is logged
  std::shared_ptr<h2c::Client> client;
  std::chrono::milliseconds packet_timeout{std::chrono::seconds(5)};
  bool use_https = false;
  // The longest message a peer may send in one frame; a longer header is
  // refused before any memory is taken for it.
  uint64_t max_message_length = 16 << 20;
  // How long a message request may take to deliver its body.
  std::chrono::milliseconds message_read_timeout{std::chrono::seconds(10)};
};

struct Packet {
  std::string buf;
  std::string from;  // the sender's advertised address, or kUnknownAddr
  std::chrono::system_clock::time_point timestamp;
};

// A peer address as the membership layer records it.
struct Address {
  std::string addr;
  std::string name;
};

struct Metrics;

// A stream as a network connection.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  // A second close does nothing and succeeds.
  virtual base::Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // No deadline when absent. A deadline reached fails reads with "i/o timeout".
  virtual void SetReadDeadline(std::optional<h2c::SteadyTime> t) = 0;
  void SetDeadline(std::optional<h2c::SteadyTime> t) { SetReadDeadline(t); }
  // Writes have no deadline.
  void SetWriteDeadline(std::optional<h2c::SteadyTime>) {}
};

class Transport {
 public:
  struct Created;
  // "HTTP client must be provided" without a client. Starts the pumps.
  static base::Result<Created> New(Options opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The route and handler to serve on the gossip port. The server must
  // stop before the transport is destroyed.
  std::pair<std::string, h2c::Handler> Handler();

  // Validates this node's advertised address and keeps it for outgoing
  // requests: (ip text, port); IPv4 also when given IPv6-mapped.
  base::Result<std::pair<std::string, int>> FinalAdvertiseAddr(const std::string& ip, int port);
  // Queues the packet; never fails.
  std::chrono::system_clock::time_point WriteTo(std::string_view data, const std::string& addr);
  std::chrono::system_clock::time_point WriteToAddress(std::string_view data, const Address& addr) {
    return WriteTo(data, addr.addr);
  }
  base::Chan<Packet>& PacketCh() { return packet_ch_; }
  base::Chan<std::shared_ptr<Conn>>& StreamCh() { return stream_ch_; }
  // Opens a stream; timeout (when above 0) bounds its whole life.
  base::Result<std::shared_ptr<Conn>> DialTimeout(const std::string& addr, std::chrono::milliseconds timeout);
  base::Result<std::shared_ptr<Conn>> DialAddressTimeout(const Address& addr, std::chrono::milliseconds timeout) {
    return DialTimeout(addr.addr, timeout);
  }
  // Discards queued packets, stops the pumps and makes both endpoints
  // answer 503. Later calls return at once.
  base::Error Shutdown();

 private:
  struct OutPacket {
    std::string data;
    std::string addr;
  };
  class Lanes;

  explicit Transport(Options opts);
  void HandleMessage(h2c::Request& req, h2c::ResponseWriter& w);
  void HandleStream(h2c::Request& req, h2c::ResponseWriter& w);
  void WriteToSync(const OutPacket& p);
  void Log(const char* level, const char* msg, base::KeyValues kvs);
  std::string Scheme() const { return opts_.use_https ? "https" : "http"; }
  h2c::Headers RequestHeaders() const;
  std::string LocalAddr() const;

  Options opts_;
  std::shared_ptr<Metrics> metrics_;
  // Shared with the queue-length gauges, which may be gathered after the
  // transport is gone.
  std::shared_ptr<queue::Queue<Packet>> in_packet_queue_;
  std::shared_ptr<queue::Queue<OutPacket>> out_packet_queue_;
  base::Chan<Packet> packet_ch_;
  base::Chan<std::shared_ptr<Conn>> stream_ch_;
  std::shared_ptr<Lanes> lanes_;
  std::mutex closed_mut_;
  base::ContextPtr run_ctx_;
  std::function<void()> cancel_;
  std::thread receiver_;
  std::thread sender_;
  std::atomic<bool> has_exited_{false};
  mutable std::mutex local_mu_;
  std::string local_addr_;
};

struct Transport::Created {
  std::unique_ptr<Transport> transport;
  metrics::CollectorPtr collector;
};

}  // namespace dravel::gossiphttp
