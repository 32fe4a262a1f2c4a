/*
 * Runs a real Server on a loopback port and checks streaming, timeouts, limits and cancellation
 * through curl, the Client or a bare socket. Serve starts the fixture's server and leaves its
 * address in addr_; a test then sends requests built by Req and drains replies with ReadAll. The
 * last two tests skip Serve and use a plain listener that never answers. Time checks have wide
 * margins, since they run against the real clock.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <thread>

#include "dravel/h2c/client.h"
#include "dravel/h2c/server.h"
#include "dravel/io/io.h"
#include "dravel/testutil/testutil.h"
#include "http/server.h"

namespace dravel::h2c {
namespace {

using namespace std::chrono_literals;

// Echoes the request body back, after a header naming the method and path.
void Echo(Request& req, ResponseWriter& w) {
  // The header goes out before the body is read, so Do can return while the request body is still
  // empty. LargeBodiesStreamBothWaysAtOnce needs this: it starts writing after Do has returned.
  w.WriteHeader(200, {{"x-seen", req.method + " " + req.path}});
  char buf[32 * 1024];
  for (;;) {
    auto n = req.body->Read(buf, sizeof buf);
    if (!n.Ok()) break;
    if (w.Write(std::string_view(buf, *n))) break;
  }
}

class H2cTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port. A failed ASSERT leaves this helper but not the
  // calling test.
  void Serve(Handler h, ServerOptions opts = {}) {
    auto l = http::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.Ok());
    addr_ = (*l)->Addr();
    server_ = std::make_unique<Server>(std::move(h), opts);
    server_->Start((*l)->Release());
  }

  std::string addr_;
  std::unique_ptr<Server> server_;
};

ClientRequest Req(const std::string& authority, const std::string& path, std::string body,
                  std::shared_ptr<Pipe> pipe = nullptr) {
  ClientRequest r;
  r.authority = authority;
  r.path = path;
  r.body = std::move(body);
  r.body_pipe = std::move(pipe);
  return r;
}

// Returns what arrived before the pipe ended; an end other than io::Eof() is recorded as a test
// failure. EXPECT is used because ASSERT can't return from a non-void function.
std::string ReadAll(Pipe& p) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = p.Read(buf, sizeof buf);
    if (!n.Ok()) {
      EXPECT_TRUE(base::Is(n.Error(), io::Eof())) << n.Error().Text();
      return out;
    }
    out.append(buf, *n);
  }
}

TEST_F(H2cTest, CurlWithPriorKnowledgeIsServedAndHttp1IsRefused) {
  Serve(Echo);
  std::string out = testutil::Output(
      "curl -s --http2-prior-knowledge -o - -w ' %{http_code} %{http_version}' --data-binary hello http://" + addr_ +
      "/x/y");
  EXPECT_EQ(out, "hello 200 2");
  out = testutil::Output("curl -s --http1.1 -o /dev/null -w '%{http_code}' http://" + addr_ + "/");
  EXPECT_EQ(out, "505");
}

TEST_F(H2cTest, LargeBodiesStreamBothWaysAtOnce) {
  Serve(Echo);
  Client client;
  auto body = std::make_shared<Pipe>();
  auto resp = client.Do(base::Background(), Req(addr_, "/echo", "", body));
  ASSERT_TRUE(resp.Ok()) << resp.Error().Text();
  EXPECT_EQ((*resp)->Status(), 200);
  std::string sent;
  // Each block of 256 bytes is shifted by one against the block before it (byte 0 is 0, byte 256
  // is 1793 mod 256 = 1), so a lost or swapped block shows up.
  for (int i = 0; i < (1 << 20); ++i) sent.push_back(static_cast<char>(i * 7 + i / 256));
  // 1 MiB is four times the pipe's default capacity, so Write blocks until the echo drains it;
  // writing it all on this thread before reading could hang both directions.
  std::thread writer([&] {
    EXPECT_FALSE(body->Write(sent));
    body->CloseWrite();
  });
  std::string got = ReadAll((*resp)->Body());
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);

  // The connection is reused for the next request.
  auto again = client.Do(base::Background(), Req(addr_, "/p", "abc"));
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ(ReadAll((*again)->Body()), "abc");
}

TEST_F(H2cTest, SilentConnectionIsClosedAfterTheReadTimeout) {
  ServerOptions opts;
  opts.session.read_timeout = 300ms;
  opts.session.idle_timeout = 300ms;
  Serve(Echo, opts);
  auto fd = Dial(base::Background(), addr_, 1s);
  ASSERT_TRUE(fd.Ok());
  auto start = std::chrono::steady_clock::now();
  // The server sends its SETTINGS first; read until it closes.
  char buf[256];
  for (;;) {
    pollfd p{*fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    if (recv(*fd, buf, sizeof buf, 0) <= 0) break;
  }
  auto closed_after = std::chrono::steady_clock::now() - start;
  // The session's clock may start slightly before `start` is taken, so the lower bound sits 50 ms
  // under the 300 ms limit.
  EXPECT_GE(closed_after, 250ms);
  EXPECT_LT(closed_after, 3s);
  close(*fd);
}

TEST_F(H2cTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  ServerOptions opts;
  opts.max_connections = 1;
  Serve(Echo, opts);
  auto first = Dial(base::Background(), addr_, 1s);
  ASSERT_TRUE(first.Ok());
  // Gives the accept thread time to count the first connection. The second connect succeeds in the
  // kernel either way, and the refusal shows as a recv of 0.
  std::this_thread::sleep_for(100ms);
  auto second = Dial(base::Background(), addr_, 1s);
  ASSERT_TRUE(second.Ok());
  auto start = std::chrono::steady_clock::now();
  pollfd p{*second, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char c;
  EXPECT_EQ(recv(*second, &c, 1, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  close(*first);
  close(*second);
}

TEST_F(H2cTest, RequestsBeyondTheHandlerLimitAreRefused) {
  ServerOptions opts;
  opts.max_handlers = 1;
  Serve(Echo, opts);
  Client client;
  auto body = std::make_shared<Pipe>();
  auto first = client.Do(base::Background(), Req(addr_, "/held", "", body));
  ASSERT_TRUE(first.Ok());
  // The first handler is still waiting for its body, so handlers_ is 1; this request's fetch_add
  // returns 1, 1 >= 1 holds, and its stream is reset.
  auto second = client.Do(base::Background(), Req(addr_, "/refused", "x"));
  ASSERT_FALSE(second.Ok());
  EXPECT_TRUE(base::Is(second.Error(), StreamReset())) << second.Error().Text();
  body->CloseWrite();
  EXPECT_EQ(ReadAll((*first)->Body()), "");
  // The slot is free again once the first handler has returned.
  bool served = false;
  // The client may see the response end before the worker lowers handlers_, so refusals are
  // tolerated for up to 100 tries, 10 ms apart.
  for (int i = 0; i < 100 && !served; ++i) {
    auto third = client.Do(base::Background(), Req(addr_, "/again", "y"));
    served = third.Ok() && ReadAll((*third)->Body()) == "y";
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(H2cTest, AHungPeersConnectionIsReplacedAfterATimeout) {
  // Accepts connections and never reads from them, as a hung host would.
  auto l = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.Ok());
  std::string addr = (*l)->Addr();
  int lfd = (*l)->Release();
  std::atomic<int> accepted{0};
  std::vector<int> held;
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      pollfd p{lfd, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        held.push_back(accept(lfd, nullptr, nullptr));
        ++accepted;
      }
    }
  });
  Client client;
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
    auto resp = client.Do(ctx, Req(addr, "/", "x"));
    EXPECT_FALSE(resp.Ok());
  }
  stop = true;
  acceptor.join();
  // Two accepts mean the second Do dialed anew instead of waiting on the connection that had just
  // timed out. held needs no lock below because the acceptor has been joined.
  EXPECT_EQ(accepted.load(), 2);
  for (int fd : held) close(fd);
  close(lfd);
}

TEST_F(H2cTest, ContextEndsAStreamWhoseServerNeverAnswers) {
  // A listener that never accepts: the kernel completes the handshake, then
  // nothing answers.
  auto l = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.Ok());
  Client client;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(ctx, Req((*l)->Addr(), "/", "x"));
  ASSERT_FALSE(resp.Ok());
  EXPECT_TRUE(base::Is(resp.Error(), base::DeadlineExceeded())) << resp.Error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace dravel::h2c
