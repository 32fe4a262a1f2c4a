/*
 * Drives the gossip transport end to end over loopback, with nodes made of a transport behind an
 * h2c server. Packets go in through WriteTo, hand-made client requests or the curl program, and
 * come out of the packet channel; streams are dialled on one node and taken from the stream
 * channel of another. Metrics are read by gathering a node's collector, and are polled where they
 * may lag behind the traffic. Lower bounds on elapsed time sit a little below the configured
 * limit.
 */
#include "dravel/gossiphttp/transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <thread>

#include "dravel/gossiphttp/frame.h"
#include "dravel/io/io.h"
#include "dravel/testutil/testutil.h"
#include "http/server.h"
#include "metrics/registry.h"

namespace dravel::gossiphttp {
namespace {

using namespace std::chrono_literals;

// Gathers into a registry made for this call, so one collector can be read many times without a
// duplicate registration. The family's first metric is taken, as a counter if it has one, else as
// a gauge. A missing value or name gives -1, and a missing name also fails the test.
double Value(const metrics::CollectorPtr& collector, const std::string& name) {
  metrics::Registry reg;
  EXPECT_FALSE(reg.Register(collector));
  std::vector<metrics::model::MetricFamily> families;
  EXPECT_FALSE(reg.Gather(&families));
  for (const auto& f : families) {
    if (f.name != name) continue;
    const auto& m = f.metrics.at(0);
    return m.counter ? *m.counter : m.gauge.value_or(-1);
  }
  ADD_FAILURE() << "no metric " << name;
  return -1;
}

template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Frames the messages in order into one request body. In the short form used below a frame is
// 0xCC, a two-byte length and the payload, so "one" takes 6 bytes.
std::string Frames(std::initializer_list<std::string> msgs) {
  std::string out;
  for (const auto& m : msgs) EXPECT_FALSE(AppendMessage(&out, m));
  return out;
}

// A message request whose body the test writes as it goes.
h2c::ClientRequest MessageRequest(const std::string& addr, std::shared_ptr<h2c::Pipe> body) {
  h2c::ClientRequest req;
  req.authority = addr;
  req.path = std::string(kMessageEndpoint);
  req.headers = {{"content-type", std::string(kContentType)}};
  req.body_pipe = std::move(body);
  return req;
}

// One gossip node: a transport served by an h2c server on loopback.
struct Node {
  // The order matters: the server needs the transport's handler, and the advertised port is known
  // only once the listener has picked one for port 0.
  explicit Node(Options opts = {}) {
    if (!opts.client) opts.client = std::make_shared<h2c::Client>();
    auto created = Transport::New(opts);
    EXPECT_TRUE(created.Ok());
    transport = std::move(created->transport);
    collector = created->collector;
    auto l = http::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.Ok());
    addr = (*l)->Addr();
    h2c::ServerOptions so;
    so.session.read_timeout = 2s;
    server = std::make_unique<h2c::Server>(transport->Handler().second, so);
    server->Start((*l)->Release());
    auto adv = transport->FinalAdvertiseAddr("127.0.0.1", std::stoi(addr.substr(addr.rfind(':') + 1)));
    EXPECT_TRUE(adv.Ok());
  }
  // The server stops first, because its handler calls into the transport.
  ~Node() {
    server->Shutdown();
    base::IgnoreError(transport->Shutdown(), "teardown");
  }
  std::optional<Packet> Next(std::chrono::milliseconds wait = 5s) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), wait);
    return transport->PacketCh().Recv(ctx);
  }

  std::unique_ptr<Transport> transport;
  metrics::CollectorPtr collector;
  std::unique_ptr<h2c::Server> server;
  std::string addr;
};

class Curl {
 public:
  explicit Curl(const std::string& addr) : addr_(addr) {}
  ~Curl() { unlink(file_.c_str()); }
  // The status of a request with the given body, content type and path.
  std::string Status(const std::string& body, const std::string& type,
                     const std::string& path = std::string(kMessageEndpoint),
                     const std::string& extra = "--http2-prior-knowledge") {
    // The temporary stream closes at the end of this statement, so the whole body is on disk
    // before curl starts. A file also carries NUL bytes, which a command line cannot.
    std::ofstream(file_, std::ios::binary) << body;
    std::string cmd = "curl -s " + extra + " -o /dev/null -w '%{http_code}' --data-binary @" + file_;
    if (!type.empty()) cmd += " -H 'Content-Type: " + type + "'";
    cmd += " http://" + addr_ + path;
    // A server may answer before it has read the body and then reset the
    // rest of the upload with NO_ERROR. curl 7.88 drops such an answer when
    // the reset overtakes its own body ("Stream error in the HTTP/2 framing
    // layer", exit code 92) — more often the busier the machine. The request
    // is sent again then; any other failure, or the same one every time,
    // still shows as "000".
    std::string status;
    for (int attempt = 0; attempt < 10; ++attempt) {
      int exit_code = 0;
      status = testutil::Output(cmd, &exit_code);
      if (exit_code != kCurlHttp2StreamError) break;
    }
    return status;
  }

 private:
  static constexpr int kCurlHttp2StreamError = 92;
  std::string addr_;
  std::string file_ = "/tmp/wm-dravel-curl-" + std::to_string(getpid()) + ".bin";
};

TEST(TransportTest, NeedsAClientAndValidatesTheAdvertiseAddress) {
  auto t = Transport::New(Options{});
  ASSERT_FALSE(t.Ok());
  EXPECT_EQ(t.Error().Text(), "HTTP client must be provided");

  Node n;
  struct Case {
    std::string ip;
    int port;
    std::string want;
  };
  for (const Case& c : {Case{"", 1, "no configured advertise address"}, Case{"10.0.0.1", 0, "missing real listen port"},
                        Case{"10.0.0.x", 1, "failed to parse advertise ip \"10.0.0.x\""}}) {
    auto r = n.transport->FinalAdvertiseAddr(c.ip, c.port);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Error().Text(), c.want);
  }
  EXPECT_EQ(n.transport->FinalAdvertiseAddr("::ffff:10.1.2.3", 7946)->first, "10.1.2.3");
  EXPECT_EQ(n.transport->FinalAdvertiseAddr("::1", 7946)->first, "::1");
}

TEST(TransportTest, MetricsOutliveTheTransport) {
  metrics::CollectorPtr collector;
  {
    // The node ends with this block while its collector lives on, so the gauges read queues they
    // share with the former transport. Shutdown discards what was queued, hence lengths of 0.
    Node n;
    n.transport->WriteTo("x", "127.1.0.1:9");
    collector = n.collector;
  }
  EXPECT_EQ(Value(collector, "cluster_transport_tx_packet_queue_length"), 0);
  EXPECT_EQ(Value(collector, "cluster_transport_rx_packet_queue_length"), 0);
}

TEST(TransportTest, MessageEndpointOverCurlAnswersInThePartsOrder) {
  Node n;
  Curl curl(n.addr);
  std::string good = Frames({"one", "two", "three"});
  EXPECT_EQ(curl.Status(good, "application/x.dravel"), "200");
  std::optional<Packet> p[3] = {n.Next(), n.Next(), n.Next()};
  ASSERT_TRUE(p[0] && p[1] && p[2]);
  EXPECT_EQ(p[0]->buf, "one");
  EXPECT_EQ(p[2]->buf, "three");
  EXPECT_EQ(p[0]->timestamp, p[2]->timestamp);
  // curl names no advertised address: nobody replies to its source port.
  EXPECT_EQ(p[0]->from, "unknown");
  EXPECT_EQ(Value(n.collector, "cluster_transport_rx_packets_total"), 3);
  // Payload bytes alone are counted: 3 + 3 + 5 = 11, without the framing.
  EXPECT_EQ(Value(n.collector, "cluster_transport_rx_bytes_total"), 11);

  EXPECT_EQ(curl.Status("", "application/x.dravel"), "200");                              // empty body
  // The explicit length keeps the NUL byte, which would end a plain C string after 0xCC. A body
  // cut off right after a header is accepted, unlike one cut inside a payload.
  EXPECT_EQ(curl.Status(std::string("\xCC\x00\x05", 3), "application/x.dravel"), "200");  // header only
  EXPECT_EQ(curl.Status(good, "application/json"), "400");                                // wrong type
  EXPECT_EQ(curl.Status(good, "application/x.dravel; charset=utf-8"), "400");             // parameter
  EXPECT_EQ(curl.Status(good, ""), "400");                                                // no type
  // Messages ahead of a bad frame are delivered before the refusal, so "kept" is received below
  // although the request gets 400.
  EXPECT_EQ(curl.Status(Frames({"kept"}) + std::string("\xAB\x00\x01", 3), "application/x.dravel"),
            "400");  // bad magic
  // The header promises 9 bytes and 3 follow. The literal is split because a, b and c are hex
  // digits and would otherwise be taken into the \x09 escape.
  EXPECT_EQ(curl.Status(Frames({"kept2"}) + std::string("\xCC\x00\x09"
                                                        "abc",
                                                        6),
                        "application/x.dravel"),
            "400");  // truncated
  // That "kept" comes next also shows that the empty, header-only and wrongly typed requests above
  // delivered no packet.
  EXPECT_EQ(n.Next()->buf, "kept");
  EXPECT_EQ(n.Next()->buf, "kept2");
  EXPECT_EQ(curl.Status(good, "application/x.dravel", "/api/v1/dravel/transport/other"), "404");
  EXPECT_EQ(curl.Status("", "application/x.dravel", std::string(kMessageEndpoint), "--http2-prior-knowledge -X GET"),
            "200");
  EXPECT_EQ(curl.Status(good, "application/x.dravel", std::string(kMessageEndpoint), "--http1.1"), "505");

  // The server keeps running after the transport is shut down, so the order of the checks shows:
  // an unknown path still gives 404, then comes 503, and the content type matters last.
  EXPECT_FALSE(n.transport->Shutdown());
  EXPECT_EQ(curl.Status(good, "application/x.dravel"), "503");
  EXPECT_EQ(curl.Status(good, "application/json"), "503");  // shut down comes before the content type
  EXPECT_EQ(curl.Status(good, "application/json", std::string(kStreamEndpoint)), "503");
  EXPECT_EQ(curl.Status(good, "application/x.dravel", "/api/v1/dravel/transport/x"), "404");
}

TEST(TransportTest, PacketsCarryTheSendersAdvertisedAddress) {
  Node a, b;
  b.transport->WriteToAddress("hello", Address{a.addr, "a"});
  b.transport->WriteTo("again", a.addr);
  auto p1 = a.Next(), p2 = a.Next();
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->buf, "hello");
  EXPECT_EQ(p2->buf, "again");
  // The address b advertises (its server's), not the client's source port.
  EXPECT_EQ(p1->from, b.addr);
  // The receiver may have both packets before the sender has counted them, so the total is
  // awaited.
  EXPECT_TRUE(Eventually([&] { return Value(b.collector, "cluster_transport_tx_packets_total") == 2; }));
  EXPECT_EQ(Value(b.collector, "cluster_transport_tx_bytes_total"), 10);
  EXPECT_EQ(Value(b.collector, "cluster_transport_tx_packets_failed_total"), 0);
}

// The 0xCD header carries a four-byte length, here 4294967295, far above the default
// max_message_length of 16777216. The refusal has to come from the header alone.
TEST(TransportTest, AFourGiBFrameHeaderIsRefusedAtOnce) {
  Node n;
  h2c::Client client;
  auto body = std::make_shared<h2c::Pipe>();
  h2c::ClientRequest req = MessageRequest(n.addr, body);
  // The header alone, with the body left open: the answer cannot wait for
  // the 4 GiB that never come.
  ASSERT_FALSE(body->Write("\xCD\xFF\xFF\xFF\xFF"));
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
  auto resp = client.Do(ctx, std::move(req));
  ASSERT_TRUE(resp.Ok()) << resp.Error().Text();
  EXPECT_EQ((*resp)->Status(), 400);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The first message is whole and the body then stays open, so the request ends when
// message_read_timeout runs out. It gets 400, yet the message already read is delivered.
TEST(TransportTest, AStalledMessageBodyIsAnsweredAfterTheReadTimeout) {
  Options opts;
  opts.message_read_timeout = 300ms;
  Node n(opts);
  h2c::Client client;
  auto body = std::make_shared<h2c::Pipe>();
  h2c::ClientRequest req = MessageRequest(n.addr, body);
  ASSERT_FALSE(body->Write(Frames({"first"}) + "\xCC\x00\x10"));
  auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(base::Background(), std::move(req));
  ASSERT_TRUE(resp.Ok());
  EXPECT_EQ((*resp)->Status(), 400);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(n.Next()->buf, "first");
}

TEST(TransportTest, LivePeerFlowsWhileAnotherBlackholes) {
  // A listener that never accepts: connections complete in the kernel and
  // then nothing ever answers.
  auto hole = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(hole.Ok());
  // Packets stuck behind the dead peer would wait at least this long.
  Options opts;
  opts.packet_timeout = 4s;
  Node live, sender(opts);
  // 1100 is more than kPacketBufferSize lets wait, so the backlog for the dead peer reaches its
  // limit.
  for (int i = 0; i < 1100; ++i) sender.transport->WriteTo("lost " + std::to_string(i), (*hole)->Addr());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) sender.transport->WriteTo("live " + std::to_string(i), live.addr);
  for (int i = 0; i < 50; ++i) {
    // The wait of 3 s is below the 4 s packet timeout, so a live packet that had to wait for a
    // dead one to give up would miss it.
    auto p = live.Next(3s);
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(p->buf, "live " + std::to_string(i));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // What waits for the dead peer stays bounded by the queue limit.
  double waiting = Value(sender.collector, "cluster_transport_tx_packet_queue_length");
  EXPECT_LE(waiting, 1000);
  // The lower bound shows that packets really pile up behind the hung request and are not simply
  // thrown away.
  EXPECT_GE(waiting, 900);
  EXPECT_TRUE(
      Eventually([&] { return Value(sender.collector, "cluster_transport_tx_packets_failed_total") >= 1; }, 15s));
}

TEST(TransportTest, APeerAnswering404CountsAsFailed) {
  auto l = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.Ok());
  std::string addr = (*l)->Addr();
  h2c::Server server([](h2c::Request&, h2c::ResponseWriter& w) { w.WriteHeader(404); });
  server.Start((*l)->Release());
  Node n;
  n.transport->WriteTo("x", addr);
  // An HTTP answer alone is not success: the 404 counts as a failure, and the packet is in the
  // total as well.
  EXPECT_TRUE(Eventually([&] { return Value(n.collector, "cluster_transport_tx_packets_failed_total") == 1; }));
  EXPECT_EQ(Value(n.collector, "cluster_transport_tx_packets_total"), 1);
}

TEST(TransportTest, ManyPeersComeAndGo) {
  // More peers than idle lanes are kept: every packet is still accounted for.
  Node n;
  for (int i = 0; i < 300; ++i)
    n.transport->WriteTo("x", "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + ":9");
  EXPECT_TRUE(Eventually([&] { return Value(n.collector, "cluster_transport_tx_packets_failed_total") == 300; }));
  Node live;
  n.transport->WriteTo("after", live.addr);
  auto p = live.Next();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->buf, "after");
}

// Reads exactly n bytes from a connection.
base::Result<std::string> ReadN(Conn& c, size_t n) {
  std::string out;
  char buf[8192];
  // One Read may return less than asked for, hence the loop. The request is capped at what is
  // missing, so later bytes stay in the connection. On an error the bytes gathered so far are
  // dropped.
  while (out.size() < n) {
    auto r = c.Read(buf, std::min(sizeof buf, n - out.size()));
    if (!r.Ok()) return r.Error();
    out.append(buf, *r);
  }
  return out;
}

std::shared_ptr<Conn> Accept(Node& n) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
  auto c = n.transport->StreamCh().Recv(ctx);
  return c ? *c : nullptr;
}

// A stream dialled from a to b, and b's side of it.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Open(Node& a, Node& b, std::chrono::milliseconds timeout) {
  // The dial returns without waiting for the peer to take the stream, so one thread can do both in
  // turn. A failed dial gives two nulls, which the callers assert on.
  auto client = a.transport->DialTimeout(b.addr, timeout);
  EXPECT_TRUE(client.Ok()) << client.Error().Text();
  if (!client.Ok()) return {};
  return {*client, Accept(b)};
}

TEST(TransportTest, AMebibyteStreamEchoesBothWays) {
  Node a, b;
  std::shared_ptr<Conn> client, server;
  std::tie(client, server) = Open(a, b, 0ms);
  ASSERT_TRUE(client && server);
  EXPECT_EQ(server->RemoteAddr(), a.addr);
  EXPECT_EQ(server->LocalAddr(), b.addr);
  EXPECT_EQ(client->RemoteAddr(), b.addr);
  EXPECT_EQ(Value(a.collector, "cluster_transport_streams"), 1);
  EXPECT_EQ(Value(b.collector, "cluster_transport_streams"), 1);

  std::string data;
  // The low byte of i * 131 repeats every 256 bytes; i >> 9 changes the pattern every 512, so that
  // lost or swapped blocks are likely to show.
  for (int i = 0; i < (1 << 20); ++i) data.push_back(static_cast<char>((i * 131) ^ (i >> 9)));
  std::thread echo([&] {
    auto got = ReadN(*server, data.size());
    ASSERT_TRUE(got.Ok()) << got.Error().Text();
    ASSERT_TRUE(server->Write(*got).Ok());
  });
  auto w = client->Write(data);
  ASSERT_TRUE(w.Ok());
  EXPECT_EQ(*w, data.size());
  auto back = ReadN(*client, data.size());
  echo.join();
  ASSERT_TRUE(back.Ok()) << back.Error().Text();
  EXPECT_TRUE(*back == data);
  EXPECT_EQ(Value(a.collector, "cluster_transport_stream_tx_bytes_total"), 1 << 20);
  EXPECT_EQ(Value(b.collector, "cluster_transport_stream_rx_bytes_total"), 1 << 20);

  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(client->Close());
  // The closing side's gauge has dropped by the time Close returns, and by one despite two closes.
  // The peer's falls later, when its handler ends, and is therefore polled.
  EXPECT_EQ(Value(a.collector, "cluster_transport_streams"), 0);
  // The peer sees the end of the stream and its handler finishes.
  char c;
  auto r = server->Read(&c, 1);
  ASSERT_FALSE(r.Ok());
  EXPECT_FALSE(server->Close());
  EXPECT_TRUE(Eventually([&] { return Value(b.collector, "cluster_transport_streams") == 0; }));
}

TEST(TransportTest, CloseEndsAWriteBlockedOnAPeerThatDoesNotRead) {
  Node a, b;
  std::shared_ptr<Conn> client, server;
  std::tie(client, server) = Open(a, b, 0ms);
  ASSERT_TRUE(client && server);
  // Far more than the windows and pipes hold; the peer never reads.
  std::string big(8 << 20, 'b');
  std::atomic<bool> returned{false};
  base::Result<size_t> w = size_t{0};
  std::thread writer([&] {
    w = client->Write(big);
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned);
  auto start = std::chrono::steady_clock::now();
  // Close has to wake the blocked Write with an error, which is counted as one failed write.
  EXPECT_FALSE(client->Close());
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(w.Ok());
  EXPECT_EQ(Value(a.collector, "cluster_transport_stream_tx_packets_failed_total"), 1);
}

TEST(TransportTest, ADialTimeoutBoundsTheWholeStream) {
  Node a, b;
  auto start = std::chrono::steady_clock::now();
  std::shared_ptr<Conn> client, server;
  // The 500 ms are not extended by traffic: the 12 bytes of "still in use" get through, and the
  // next read fails when the time is up.
  std::tie(client, server) = Open(a, b, 500ms);
  ASSERT_TRUE(client && server);
  ASSERT_TRUE(server->Write("still in use").Ok());
  auto got = ReadN(*client, 12);
  ASSERT_TRUE(got.Ok());
  char c;
  auto r = client->Read(&c, 1);
  ASSERT_FALSE(r.Ok());
  // The error is the context's, which tells the end of the stream's life from a read deadline,
  // whose text is "i/o timeout".
  EXPECT_TRUE(base::Is(r.Error(), base::DeadlineExceeded())) << r.Error().Text();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(client->Write("late").Ok());
}

TEST(TransportTest, ReadDeadlines) {
  Node a, b;
  std::shared_ptr<Conn> client, server;
  std::tie(client, server) = Open(a, b, 0ms);
  ASSERT_TRUE(client && server);
  char c;
  // A deadline already past fails the read, but the connection stays usable: once the deadline is
  // moved or removed, reads wait again.
  client->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  auto r = client->Read(&c, 1);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Error().Text(), "i/o timeout");

  client->SetDeadline(std::chrono::steady_clock::now() + 200ms);
  auto start = std::chrono::steady_clock::now();
  r = client->Read(&c, 1);
  EXPECT_EQ(r.Error().Text(), "i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  // No deadline: the read blocks until data arrives.
  client->SetReadDeadline(std::nullopt);
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    base::IgnoreError(server->Write("z"), "the reader's side is what is checked");
  });
  r = client->Read(&c, 1);
  later.join();
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(c, 'z');
  // Failed reads count in the total too: two timeouts and one successful read make 3.
  EXPECT_EQ(Value(a.collector, "cluster_transport_stream_rx_packets_total"), 3);
  EXPECT_EQ(Value(a.collector, "cluster_transport_stream_rx_packets_failed_total"), 2);
}

TEST(TransportTest, ARefusedStreamReadsAsEndOfStream) {
  Node a, b;
  // The server of b still accepts connections and answers 503. The dial does not wait for that
  // answer, so it succeeds and the refusal shows at the first read.
  EXPECT_FALSE(b.transport->Shutdown());
  auto client = a.transport->DialTimeout(b.addr, 0ms);
  ASSERT_TRUE(client.Ok());
  char c;
  auto r = (*client)->Read(&c, 1);
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(base::Is(r.Error(), io::Eof())) << r.Error().Text();
}

}  // namespace
}  // namespace dravel::gossiphttp
