/*
 * Exercises the HTTP server over real loopback sockets with an httplib client. The request tests
 * share a fixture that binds a free port, serves on its own thread, and on leaving scope shuts the
 * server down and joins that thread. The other tests call Listen and Run directly, covering a
 * shutdown that comes before serving and the texts of listen errors.
 */
#include "http/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "base/task_group.h"

namespace http {
namespace {

using namespace std::chrono_literals;

struct Running {
  explicit Running(Handler h) {
    auto l = Listen("127.0.0.1:0");
    EXPECT_TRUE(l.Ok()) << l.Error().Text();
    addr = (*l)->Addr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    Config cfg;
    cfg.listen_addr = addr;
    cfg.logger = base::Logger(&log, "test");
    cfg.read_timeout = 5s;
    cfg.write_timeout = 60s;
    cfg.idle_timeout = 15s;
    server = std::make_unique<Server>(base::Background(), std::move(h), cfg);
    listener = std::move(*l);
    // The thread uses this, server and listener, so it starts last and the fixture must stay at
    // one address. It also writes run_err, which may be read only after Join.
    thread = base::Thread("serve", [this] { run_err = server->Run(std::move(listener)); });
  }
  ~Running() {
    // Shutdown has to come before Join, because Run serves until it is told to stop. After a test
    // that has already done both, they run a second time here.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
    base::IgnoreError(server->Shutdown(ctx), "tests that care check Shutdown themselves");
    thread.Join();
  }
  std::ostringstream log;
  std::string addr;
  int port = 0;
  std::unique_ptr<Server> server;
  std::unique_ptr<Listener> listener;
  base::Thread thread;
  base::Error run_err;
};

TEST(Server, PassesRequestsAndAnswers) {
  // Declared before r so that they outlive the serving thread, which r's destructor joins.
  std::mutex mu;
  std::vector<std::string> seen;
  Running r([&](const Request& req, Response& res) {
    std::string body;
    EXPECT_FALSE(req.read_body([&](const char* d, size_t n) {
      body.append(d, n);
      return true;
    }));
    {
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(req.method + " " + req.target + " " + req.path + " [" + body + "] " + req.Header("x-test"));
    }
    if (req.path == "/err") {
      WriteError(res, 503);
      return;
    }
    res.body = "hi";
  });
  httplib::Client c("127.0.0.1", r.port);
  auto a = c.Get("/a?x=1", {{"X-Test", "v"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "hi");
  // The handler sets neither status nor content type, so both values seen here are the server's
  // defaults.
  EXPECT_EQ(a->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  auto b = c.Post("/b", "payload", "text/plain");
  ASSERT_TRUE(b);
  auto e = c.Get("/err");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 503);
  EXPECT_EQ(e->body, "Service Unavailable\n");
  EXPECT_EQ(e->get_header_value("X-Content-Type-Options"), "nosniff");
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /a?x=1 /a [] v", "POST /b /b [payload] ", "GET /err /err [] "}));
}

// The handler ignores 100000 body bytes. Left on the kept-alive connection, they would be parsed
// as the start of the next request.
TEST(Server, UnreadBodyDoesNotSpillIntoNextRequest) {
  Running r([](const Request& req, Response& res) { res.body = req.path; });
  httplib::Client c("127.0.0.1", r.port);
  c.set_keep_alive(true);
  auto p = c.Post("/first", std::string(100000, 'x'), "text/plain");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body, "/first");
  auto g = c.Get("/second");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body, "/second");
}

TEST(Server, ShutdownEndsRunWithoutErrorDespiteIdleKeepAlive) {
  auto r = std::make_unique<Running>([](const Request&, Response& res) { res.body = "ok"; });
  httplib::Client c("127.0.0.1", r->port);
  c.set_keep_alive(true);
  ASSERT_TRUE(c.Get("/"));
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
  EXPECT_FALSE(r->server->Shutdown(ctx));
  r->thread.Join();
  // Two seconds is below both the 5 s shutdown deadline and the 15 s idle timeout, so neither can
  // have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(r->run_err) << r->run_err.Text();
  EXPECT_NE(r->log.str().find("\"msg\":\"Starting HTTP server on " + r->addr + "...\""), std::string::npos)
      << r->log.str();
}

TEST(Server, ShutdownBeforeRunMakesRunReturnAtOnce) {
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l.Ok());
  Server s(
      base::Background(), [](const Request&, Response&) {}, Config{});
  EXPECT_FALSE(s.Shutdown(base::Background()));
  // Nothing stops the server after this point, so a Run that forgot the earlier Shutdown would
  // hang the test.
  EXPECT_FALSE(s.Run(std::move(*l)));
}

TEST(Listen, AddressInUseAndBadAddresses) {
  auto first = Listen("127.0.0.1:0");
  ASSERT_TRUE(first.Ok());
  auto again = Listen((*first)->Addr());
  ASSERT_FALSE(again.Ok());
  EXPECT_EQ(again.Error().Text(), "listen tcp " + (*first)->Addr() + ": bind: address already in use");
  EXPECT_EQ(Listen("localhost").Error().Text(), "listen tcp localhost: address localhost: missing port in address");
  auto v6 = Listen("[::1]:0");
  // A host without IPv6 fails to bind here, so the address is checked only on success.
  if (v6.Ok()) {
    EXPECT_EQ((*v6)->Addr().rfind("[::1]:", 0), 0u);
  }
  auto any = Listen(":0");
  ASSERT_TRUE(any.Ok()) << any.Error().Text();
}

}  // namespace
}  // namespace http
