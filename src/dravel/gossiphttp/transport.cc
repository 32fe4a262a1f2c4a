/*
 * Carries gossip packets and streams over HTTP/2. An outgoing packet goes from WriteTo through a
 * queue and the sender thread to its peer's lane, whose thread posts it in WriteToSync. An
 * incoming one goes from HandleMessage through another queue and the receiver thread to
 * packet_ch_. DialTimeout and HandleStream each wrap two pipes in a StreamConn, the latter
 * offering it on stream_ch_. All of this hangs on run_ctx_, which Shutdown cancels before it joins
 * the threads.
 */
#include "dravel/gossiphttp/transport.h"

#include <arpa/inet.h>

#include <cstring>
#include <list>

#include "base/format.h"
#include "base/hostport.h"
#include "dravel/gossiphttp/frame.h"
#include "dravel/io/io.h"
#include "dravel/metricsutil/metricsutil.h"

namespace dravel::gossiphttp {

// Shared with each StreamConn, so a connection that outlives the Transport can still count.
struct Metrics {
  std::shared_ptr<metrics::Counter> rx_packets, rx_bytes, tx_packets, tx_bytes;
  std::shared_ptr<metrics::Gauge> tx_packets_failed, streams, stream_rx_packets, stream_rx_bytes,
      stream_rx_packets_failed, stream_tx_packets, stream_tx_bytes, stream_tx_packets_failed;
  std::shared_ptr<metricsutil::Container> container = std::make_shared<metricsutil::Container>();
};

namespace {

std::shared_ptr<metrics::Counter> Counter(const char* name, const char* help) {
  return metrics::NewCounter({.name = name, .help = help});
}
std::shared_ptr<metrics::Gauge> Gauge(const char* name, const char* help) {
  return metrics::NewGauge({.name = name, .help = help});
}

// An advertised "ip:port" as a sender gave it, or kUnknownAddr.
std::string SenderAddr(const std::string& value) {
  // The value comes from the peer, so only a literal IP address with a decimal port from 1 to
  // 65535 is accepted; a host name gives kUnknownAddr.
  auto split = base::SplitHostPort(value);
  if (!split.Ok()) return std::string(kUnknownAddr);
  const auto& [host, port] = *split;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) != 1 && inet_pton(AF_INET6, host.c_str(), buf) != 1) {
    return std::string(kUnknownAddr);
  }
  // Without this check std::stoi could throw on an empty, non-numeric or very long port. Five
  // digits always fit an int: 99999 converts and then fails the range check below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return std::string(kUnknownAddr);
  }
  int p = std::stoi(port);
  if (p < 1 || p > 65535) return std::string(kUnknownAddr);
  return base::JoinHostPort(host, port);
}

const base::Error& ErrClosedConn() {
  static const base::Error kErr = base::New("use of closed network connection");
  return kErr;
}

// A stream as a connection: frames written one per Write, read back as a
// plain byte stream by a reader thread started on the first Read.
class StreamConn : public Conn {
 public:
  // write_ctx bounds every Write. on_close may be null; otherwise it runs once, in the first
  // Close.
  StreamConn(std::shared_ptr<h2c::Pipe> readable, std::shared_ptr<h2c::Pipe> writable, base::ContextPtr write_ctx,
             std::function<void()> on_close, std::shared_ptr<Metrics> metrics, std::string local, std::string remote,
             uint64_t max_message)
      : readable_(std::move(readable)),
        writable_(std::move(writable)),
        write_ctx_(std::move(write_ctx)),
        on_close_(std::move(on_close)),
        metrics_(std::move(metrics)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        max_message_(max_message) {}

  ~StreamConn() override {
    // Close has to come before the join: it sets closed_ and ends the readable side, which lets
    // ReaderLoop leave its waits. The join then keeps that thread from using members that are
    // being destroyed.
    base::IgnoreError(Close(), "nobody is left to tell");
    if (reader_.joinable()) reader_.join();
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    // Counts calls to Read, not frames: one message read in three pieces adds three, and failed
    // calls are included.
    metrics_->stream_rx_packets->Inc();
    auto r = ReadLocked(buf, n);
    if (r.Ok()) {
      metrics_->stream_rx_bytes->Add(static_cast<double>(*r));
    } else {
      metrics_->stream_rx_packets_failed->Inc();
    }
    return r;
  }

  base::Result<size_t> Write(std::string_view data) override {
    // Held for the whole frame, so the header and bytes of two writers cannot mix. Closed() takes
    // mu_ while this lock is held, which fixes the lock order as write_mu_ before mu_.
    std::lock_guard<std::mutex> l(write_mu_);
    metrics_->stream_tx_packets->Inc();
    base::Error err = Closed()
                          ? ErrClosedConn()
                          : WriteMessage([&](std::string_view b) { return writable_->Write(b, write_ctx_); }, data);
    if (err) {
      metrics_->stream_tx_packets_failed->Inc();
      return err;
    }
    // Only the payload counts: a 10-byte write adds 10, though 13 bytes go out with the header.
    metrics_->stream_tx_bytes->Add(static_cast<double>(data.size()));
    return data.size();
  }

  base::Error Close() override {
    {
      // Released before write_mu_ is taken below, since Write locks the two in the opposite order.
      // The first caller does the closing; a later one returns at once, even if the first is still
      // waiting for a Write.
      std::lock_guard<std::mutex> rl(mu_);
      if (closed_) return {};
      closed_ = true;
      cv_.notify_all();
    }
    // Ending the writable side first fails a Write that waits on a peer
    // that no longer reads; then the close waits for that Write to return.
    writable_->CloseWrite();
    std::lock_guard<std::mutex> l(write_mu_);
    if (on_close_) on_close_();
    readable_->CloseRead();
    return {};
  }

  // Blocks until Close or until ctx ends.
  void WaitClosed(const base::ContextPtr& ctx) {
    // Registered before mu_ is taken because the callback locks mu_ itself. That lock also keeps a
    // cancellation from slipping in between the predicate's check and the wait, where its wakeup
    // would be lost.
    base::CallbackHandle wake = ctx->OnCancel([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return closed_ || ctx->Done(); });
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  bool Closed() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

  void SetReadDeadline(std::optional<h2c::SteadyTime> t) override {
    std::lock_guard<std::mutex> l(mu_);
    // Waking the waiters makes a blocked Read look at the new deadline: one already past fails it
    // at once, and an empty one lets it wait without limit.
    deadline_ = t;
    cv_.notify_all();
  }

 private:
  // Takes mu_ itself and serves bytes from buffer_, refilled from the one message ReaderLoop
  // leaves in result_. With n = 4, a 10-byte message comes back as 4, 4 and 2 bytes.
  base::Result<size_t> ReadLocked(char* buf, size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    // A connection that is never read has no reader thread, and none starts after Close.
    if (!reader_started_ && !closed_) {
      reader_started_ = true;
      reader_ = std::thread([this] { ReaderLoop(); });
    }
    for (;;) {
      // Checked first on every round, so a passed deadline fails the call even when bytes are
      // waiting.
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return h2c::DeadlineReached();
      if (off_ < buffer_.size()) {
        size_t k = std::min(n, buffer_.size() - off_);
        std::memcpy(buf, buffer_.data() + off_, k);
        off_ += k;
        return k;
      }
      if (result_) {
        auto r = std::move(*result_);
        // Emptying the slot and notifying lets ReaderLoop store its next message.
        result_.reset();
        cv_.notify_all();
        if (!r.Ok()) return r.Error();
        buffer_ = std::move(*r);
        off_ = 0;
        // Going round again instead of returning means that an empty message is skipped and never
        // shows up as a read of zero bytes.
        continue;
      }
      // Comes after the buffer and the slot, so bytes that had already arrived are still delivered
      // after Close.
      if (closed_) return ErrClosedConn();
      // The reader's final error is handed out once, through result_; later calls on an open
      // connection end here with an end of input.
      if (reader_done_) return io::Eof();
      if (deadline_) {
        cv_.wait_until(l, *deadline_);
      } else {
        cv_.wait(l);
      }
    }
  }

  void ReaderLoop() {
    auto read = [this](char* b, size_t k) { return readable_->Read(b, k); };
    for (;;) {
      // Runs without mu_, so a slow peer does not hold up Close, SetReadDeadline or a Read that
      // still has buffered bytes.
      auto r = ReadMessage(read, max_message_);
      bool failed = !r.Ok();
      std::unique_lock<std::mutex> l(mu_);
      // Waiting for a free slot limits what piles up: at most one message in buffer_, one in
      // result_ and one held here. Beyond that nothing more is taken from the pipe.
      cv_.wait(l, [&] { return !result_ || closed_; });
      if (closed_) break;
      result_ = std::move(r);
      cv_.notify_all();
      if (failed) break;
    }
    // The loop's own lock ends with its scope on break, so mu_ can be taken again here.
    std::lock_guard<std::mutex> l(mu_);
    reader_done_ = true;
    cv_.notify_all();
  }

  std::shared_ptr<h2c::Pipe> readable_;
  std::shared_ptr<h2c::Pipe> writable_;
  base::ContextPtr write_ctx_;
  std::function<void()> on_close_;
  std::shared_ptr<Metrics> metrics_;
  std::string local_, remote_;
  uint64_t max_message_;

  std::mutex write_mu_;  // serialises Write and Close
  std::mutex mu_;        // guards what follows
  std::condition_variable cv_;
  bool closed_ = false;
  bool reader_started_ = false;
  bool reader_done_ = false;
  // A message or the reader's final error, waiting for a Read to take it.
  std::optional<base::Result<std::string>> result_;
  std::string buffer_;
  // Position of the next unread byte in buffer_; equal to its size once all is delivered.
  size_t off_ = 0;
  std::optional<h2c::SteadyTime> deadline_;
  std::thread reader_;
};

}  // namespace

// One sending thread per peer while it has packets: packets to one peer go
// out in order, and a peer that hangs holds up only its own lane, which
// drops its oldest packets beyond the queue limit.
class Transport::Lanes {
 public:
  // send runs on the lane's thread with mu_ released, so it may block.
  explicit Lanes(std::function<void(const OutPacket&)> send) : send_(std::move(send)) {}
  ~Lanes() { Stop(); }

  void Push(OutPacket p) {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    // This is a threshold, not a cap: only idle lanes are removed, so 300 busy peers keep 300
    // lanes.
    if (lanes_.size() >= kMaxIdleLanes) PruneLocked();
    Lane& lane = lanes_[p.addr];
    // Copied before p is moved away; the thread keeps its own copy for as long as it runs.
    std::string addr = p.addr;
    lane.q.push_back(std::move(p));
    if (lane.q.size() > static_cast<size_t>(kPacketBufferSize)) lane.q.pop_front();
    if (!lane.running) {
      // A finished worker cleared running as its last act under this lock.
      if (lane.thread.joinable()) lane.thread.join();
      // Set before the thread starts and under the lock, so the next Push to this peer only queues
      // and no second worker can reorder its packets.
      lane.running = true;
      lane.thread = std::thread([this, addr] { Work(addr); });
    }
  }

  size_t Queued() const {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const auto& [addr, lane] : lanes_) n += lane.q.size();
    return n;
  }

  void Stop() {
    std::list<std::thread> threads;
    {
      std::lock_guard<std::mutex> l(mu_);
      stopped_ = true;
      for (auto& [addr, lane] : lanes_) {
        lane.q.clear();
        // Threads are moved out here and joined after the lock is released, because a worker needs
        // mu_ to see stopped_ and leave. A second Stop finds nothing to join.
        if (lane.thread.joinable()) threads.push_back(std::move(lane.thread));
      }
    }
    for (auto& t : threads) t.join();
  }

 private:
  struct Lane {
    std::deque<OutPacket> q;
    bool running = false;
    std::thread thread;
  };

  // Lanes of peers that have nothing waiting; their threads have finished.
  static constexpr size_t kMaxIdleLanes = 256;
  void PruneLocked() {
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      if (!it->second.running && it->second.q.empty()) {
        // Joining under mu_ cannot deadlock: a worker that has cleared running does not take the
        // lock again.
        if (it->second.thread.joinable()) it->second.thread.join();
        it = lanes_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Work(const std::string& addr) {
    for (;;) {
      OutPacket p;
      {
        std::lock_guard<std::mutex> l(mu_);
        // The lane is still there, since PruneLocked keeps those that are running.
        Lane& lane = lanes_[addr];
        if (stopped_ || lane.q.empty()) {
          // Cleared under the same lock that found the queue empty. A Push therefore comes either
          // before the check, and its packet is sent, or after it, and starts a new thread.
          lane.running = false;
          return;
        }
        p = std::move(lane.q.front());
        lane.q.pop_front();
      }
      send_(p);
    }
  }

  std::function<void(const OutPacket&)> send_;
  mutable std::mutex mu_;
  std::map<std::string, Lane> lanes_;
  bool stopped_ = false;
};

base::Result<Transport::Created> Transport::New(Options opts) {
  if (!opts.client) return base::New("HTTP client must be provided");
  std::unique_ptr<Transport> t(new Transport(std::move(opts)));
  // Taken before t is moved into the result.
  metrics::CollectorPtr collector = t->metrics_->container;
  return Created{std::move(t), std::move(collector)};
}

Transport::Transport(Options opts) : opts_(std::move(opts)), metrics_(std::make_shared<Metrics>()) {
  auto& m = *metrics_;
  m.rx_packets = Counter("cluster_transport_rx_packets_total", "Total number of HTTP/2 gossip transport packets read");
  m.rx_bytes = Counter("cluster_transport_rx_bytes_total", "Total number of HTTP/2 gossip transport bytes read");
  m.tx_packets = Counter("cluster_transport_tx_packets_total",
                         "Total number of HTTP/2 gossip transport packets written (failed or otherwise)");
  m.tx_bytes = Counter("cluster_transport_tx_bytes_total",
                       "Total number of HTTP/2 gossip transport bytes written (failed or otherwise)");
  m.tx_packets_failed =
      Gauge("cluster_transport_tx_packets_failed_total", "Total number of failed HTTP/2 gossip transport packets");
  m.streams = Gauge("cluster_transport_streams", "Current number of HTTP/2 transport data streams");
  m.stream_rx_packets =
      Gauge("cluster_transport_stream_rx_packets_total", "Total number of HTTP/2 gossip transport stream packets read");
  m.stream_rx_bytes =
      Gauge("cluster_transport_stream_rx_bytes_total", "Total number of HTTP/2 gossip transport stream bytes read");
  m.stream_rx_packets_failed = Gauge("cluster_transport_stream_rx_packets_failed_total",
                                     "Total number of HTTP/2 gossip transport stream packets failed to read");
  m.stream_tx_packets = Gauge("cluster_transport_stream_tx_packets_total",
                              "Total number of HTTP/2 gossip transport stream packets written");
  m.stream_tx_bytes =
      Gauge("cluster_transport_stream_tx_bytes_total", "Total number of HTTP/2 gossip transport stream bytes written");
  m.stream_tx_packets_failed = Gauge("cluster_transport_stream_tx_packets_failed_total",
                                     "Total number of failed HTTP/2 gossip transport stream packets");
  in_packet_queue_ = std::make_shared<queue::Queue<Packet>>(kPacketBufferSize);
  out_packet_queue_ = std::make_shared<queue::Queue<OutPacket>>(kPacketBufferSize);
  // The lanes call back into this object, so they have to stop before its members go; Shutdown
  // sees to that.
  lanes_ = std::make_shared<Lanes>([this](const OutPacket& p) { WriteToSync(p); });
  // The length gauges hold the queues and lanes themselves instead of this, so a collector kept
  // beyond the Transport still reads live objects.
  auto rx_len = metrics::NewGaugeFunc(
      {.name = "cluster_transport_rx_packet_queue_length", .help = "Current number of unprocessed incoming packets"},
      [q = in_packet_queue_] { return static_cast<double>(q->Size()); });
  auto tx_len = metrics::NewGaugeFunc(
      {.name = "cluster_transport_tx_packet_queue_length", .help = "Current number of unprocessed outgoing packets"},
      [q = out_packet_queue_, lanes = lanes_] { return static_cast<double>(q->Size() + lanes->Queued()); });
  m.container->Add({m.rx_packets, m.rx_bytes, m.tx_packets, m.tx_bytes, m.tx_packets_failed, m.streams,
                    m.stream_rx_packets, m.stream_rx_bytes, m.stream_rx_packets_failed, m.stream_tx_packets,
                    m.stream_tx_bytes, m.stream_tx_packets_failed, rx_len, tx_len});

  // Has to be set before the threads below start, as both use it at once.
  std::tie(run_ctx_, cancel_) = base::WithCancel(base::Background());
  receiver_ = std::thread([this] {
    for (;;) {
      auto p = in_packet_queue_->Dequeue(run_ctx_);
      if (!p.Ok() || !packet_ch_.Send(run_ctx_, std::move(*p))) return;
    }
  });
  sender_ = std::thread([this] {
    for (;;) {
      auto p = out_packet_queue_->Dequeue(run_ctx_);
      if (!p.Ok()) return;
      // Counted before the lane gets the packet, so one that the lane drops or fails to send is
      // included.
      metrics_->tx_packets->Inc();
      metrics_->tx_bytes->Add(static_cast<double>(p->data.size()));
      lanes_->Push(std::move(*p));
    }
  });
}

Transport::~Transport() { base::IgnoreError(Shutdown(), "it never fails"); }

base::Error Transport::Shutdown() {
  // Held to the end, so a second caller returns only after the first has finished stopping
  // everything.
  std::lock_guard<std::mutex> l(closed_mut_);
  if (has_exited_) return {};
  has_exited_ = true;
  // Sends in progress use contexts derived from run_ctx_, so cancelling first keeps the joins
  // below from waiting for their full timeouts.
  cancel_();
  base::IgnoreError(out_packet_queue_->Close(), "closing a queue never fails");
  base::IgnoreError(in_packet_queue_->Close(), "closing a queue never fails");
  if (receiver_.joinable()) receiver_.join();
  if (sender_.joinable()) sender_.join();
  // The sender has been joined, so nothing pushes any more. Packets still waiting in a lane are
  // discarded.
  lanes_->Stop();
  return {};
}

void Transport::Log(const char* level, const char* msg, base::KeyValues kvs) {
  if (opts_.log == nullptr) return;
  base::KeyValues rec{{"level", level}, {"msg", msg}};
  rec.insert(rec.end(), kvs.begin(), kvs.end());
  base::IgnoreError(opts_.log->Log(rec), "a log line that cannot be written has nowhere else to go");
}

std::string Transport::LocalAddr() const {
  std::lock_guard<std::mutex> l(local_mu_);
  return local_addr_;
}

h2c::Headers Transport::RequestHeaders() const {
  h2c::Headers h{{"content-type", std::string(kContentType)}};
  // Left out until FinalAdvertiseAddr has set an address.
  if (std::string local = LocalAddr(); !local.empty()) h.emplace_back(std::string(kSenderHeader), local);
  return h;
}

std::pair<std::string, h2c::Handler> Transport::Handler() {
  // The handler keeps a plain pointer to this transport, so it must not be called after the
  // transport is destroyed.
  return {std::string(kBaseRoute), [this](h2c::Request& req, h2c::ResponseWriter& w) {
            std::string_view path = req.path;
            // Without a question mark find gives npos and the whole path stays; with one, the
            // query is cut off before the comparison.
            path = path.substr(0, path.find('?'));
            if (path == kMessageEndpoint) {
              HandleMessage(req, w);
            } else if (path == kStreamEndpoint) {
              HandleStream(req, w);
            } else {
              w.WriteHeader(404, {{"content-type", "text/plain; charset=utf-8"}});
              base::IgnoreError(w.Write("404 page not found\n"), "a peer that has gone cannot be told");
            }
          }};
}

void Transport::HandleMessage(h2c::Request& req, h2c::ResponseWriter& w) {
  if (has_exited_) return w.WriteHeader(503);
  if (req.proto_major != 2) return w.WriteHeader(505);
  if (!req.HasHeader("content-type") || req.Header("content-type") != kContentType) return w.WriteHeader(400);

  auto now = std::chrono::system_clock::now();
  std::string from = SenderAddr(req.Header(kSenderHeader));
  // One fixed point in time for the whole request: ten frames must all arrive within a single
  // message_read_timeout, and a slow trickle of bytes does not extend it.
  auto deadline = std::chrono::steady_clock::now() + opts_.message_read_timeout;
  auto read = [&](char* b, size_t n) { return req.body->Read(b, n, deadline, req.ctx); };
  for (;;) {
    auto msg = ReadMessage(read, opts_.max_message_length);
    if (!msg.Ok()) {
      if (base::Is(msg.Error(), io::Eof())) return w.WriteHeader(200);
      Log("warn", "error reading packet from peer", {{"err", msg.Error().Text()}});
      // Messages read before the failure are already queued and stay there; the status covers only
      // the rest of the body.
      return w.WriteHeader(400);
    }
    metrics_->rx_packets->Inc();
    metrics_->rx_bytes->Add(static_cast<double>(msg->size()));
    in_packet_queue_->Enqueue(Packet{std::move(*msg), from, now});
  }
}

void Transport::HandleStream(h2c::Request& req, h2c::ResponseWriter& w) {
  if (has_exited_) return w.WriteHeader(503);
  if (req.proto_major != 2) return w.WriteHeader(505);
  if (!req.HasHeader("content-type") || req.Header("content-type") != kContentType) return w.WriteHeader(400);
  // The dialing side gets its connection only from this response, so it comes before Send, which
  // can wait for someone to accept.
  w.WriteHeader(200);

  metrics_->streams->Inc();
  // The stream lives until the connection is closed, the peer goes away or
  // this transport shuts down, whichever comes first.
  auto [ctx, cancel] = base::WithCancel(req.ctx);
  base::ScopedCancel end(cancel);
  base::CallbackHandle on_shutdown = run_ctx_->OnCancel(cancel);
  // No close callback is passed because this function lowers the stream gauge itself, on both
  // outcomes of Send.
  auto conn = std::make_shared<StreamConn>(req.body, w.Body(), w.Ctx(), nullptr, metrics_, LocalAddr(),
                                           SenderAddr(req.Header(kSenderHeader)), opts_.max_message_length);
  // The handler stays here while the connection is in use. If nobody takes it before ctx ends, the
  // last reference goes on return and the destructor closes it.
  if (stream_ch_.Send(ctx, conn)) conn->WaitClosed(ctx);
  metrics_->streams->Dec();
}

std::chrono::system_clock::time_point Transport::WriteTo(std::string_view data, const std::string& addr) {
  out_packet_queue_->Enqueue(OutPacket{std::string(data), addr});
  // The time of queueing, not of sending; a later failure shows only in the log and the metrics.
  return std::chrono::system_clock::now();
}

void Transport::WriteToSync(const OutPacket& p) {
  base::ContextPtr ctx = run_ctx_;
  // Does nothing, but gives ScopedCancel something to call when there is no timeout. The request
  // then ends only with run_ctx_.
  std::function<void()> cancel = [] {};
  if (opts_.packet_timeout.count() > 0) std::tie(ctx, cancel) = base::WithTimeout(run_ctx_, opts_.packet_timeout);
  base::ScopedCancel end(cancel);

  h2c::ClientRequest req;
  req.scheme = Scheme();
  req.authority = p.addr;
  req.path = std::string(kMessageEndpoint);
  req.headers = RequestHeaders();
  // Each request carries one packet as a single frame.
  if (base::Error err = AppendMessage(&req.body, p.data)) {
    Log("debug", "failed to encode message", {{"err", err.Text()}});
    metrics_->tx_packets_failed->Inc();
    return;
  }
  auto resp = opts_.client->Do(ctx, std::move(req));
  if (!resp.Ok()) {
    Log("debug", "failed to send message", {{"err", resp.Error().Text()}, {"status_code", "<no response>"}});
    metrics_->tx_packets_failed->Inc();
    return;
  }
  // Any status but 200 counts as a failure, and the packet is not sent again.
  if ((*resp)->Status() != 200) {
    Log("debug", "failed to send message",
        {{"err", "unexpected status " + std::to_string((*resp)->Status())},
         {"status_code", std::to_string((*resp)->Status())}});
    metrics_->tx_packets_failed->Inc();
  }
}

base::Result<std::shared_ptr<Conn>> Transport::DialTimeout(const std::string& addr, std::chrono::milliseconds timeout) {
  base::ContextPtr ctx;
  std::function<void()> cancel;
  if (timeout.count() > 0) {
    std::tie(ctx, cancel) = base::WithTimeout(run_ctx_, timeout);
  } else {
    std::tie(ctx, cancel) = base::WithCancel(run_ctx_);
  }
  // The request body stays open as the connection's writable side, while the response body becomes
  // its readable side.
  auto body = std::make_shared<h2c::Pipe>();
  h2c::ClientRequest req;
  req.scheme = Scheme();
  req.authority = addr;
  req.path = std::string(kStreamEndpoint);
  req.headers = RequestHeaders();
  req.body_pipe = body;
  auto resp = opts_.client->Do(ctx, std::move(req));
  if (!resp.Ok()) {
    // Only a failed dial cancels here; on success the duty passes to on_close.
    cancel();
    return resp.Error();
  }
  metrics_->streams->Inc();
  std::shared_ptr<h2c::Response> response = std::move(*resp);
  // Points at the body but shares ownership of the response, so the body stays valid as long as
  // the pipe is held.
  auto readable = std::shared_ptr<h2c::Pipe>(response, &response->Body());
  auto metrics = metrics_;
  // Captures the metrics and the response instead of this, so the connection can be closed after
  // the Transport is gone.
  auto on_close = [metrics, cancel, response]() mutable {
    metrics->streams->Dec();
    cancel();
  };
  return std::shared_ptr<Conn>(std::make_shared<StreamConn>(readable, body, ctx, std::move(on_close), metrics_,
                                                            LocalAddr(), addr, opts_.max_message_length));
}

base::Result<std::pair<std::string, int>> Transport::FinalAdvertiseAddr(const std::string& ip, int port) {
  if (ip.empty()) return base::New("no configured advertise address");
  if (port == 0) return base::New("missing real listen port");
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
    inet_ntop(AF_INET, buf, text, sizeof text);
  } else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // An IPv4 address in its IPv6-mapped form is written in dotted form from its last four bytes,
    // so one host is not advertised under two spellings.
    if (std::memcmp(buf, kMapped, 12) == 0) {
      inet_ntop(AF_INET, buf + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, buf, text, sizeof text);
    }
  } else {
    return base::New("failed to parse advertise ip " + base::Quote(ip));
  }
  std::lock_guard<std::mutex> l(local_mu_);
  // Reached only after every check has passed, so a failed call leaves the earlier address in
  // place.
  local_addr_ = base::JoinHostPort(text, std::to_string(port));
  return std::make_pair(std::string(text), port);
}

}  // namespace dravel::gossiphttp
