/*
 * The tests run real clients against servers on loopback sockets and check what goes over the
 * wire, how failures are classified and when idle connections are closed. StoreServer gives
 * well-formed answers through httplib, RawServer and its subclasses misbehave at socket level, and
 * an nginx fixture serves TLS. MakeClient turns a server's base address into a client; servers are
 * declared before their clients, so the clients are destroyed first and let go of their
 * connections. Idle times and retry pauses run on substitute clocks instead of real waits, and
 * WithBackoff is tested with no network at all.
 */
#include "pusher/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "fixture_common.h"
#include "nginx_fixture.h"
#include "pusher/testutil.h"

namespace pusher {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server whose /push handler the test sets.
class StoreServer {
 public:
  // The route is what Base() becomes once ClientConfigFor has appended "/push". The port is bound
  // before the thread starts, so Base() is valid as soon as the constructor returns, and the wait
  // for is_running lets a test send at once.
  explicit StoreServer(httplib::Server::Handler h) {
    svr_.Post("/api/prom/push", h);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~StoreServer() {
    // stop makes listen_after_bind return; without it the join would wait for ever.
    svr_.stop();
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/prom"; }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback listener that hands each connection to serve, then closes it.
class RawServer {
 public:
  // One thread accepts and serves, so connections are handled strictly one after another: a serve
  // function that blocks holds up the next connection and also the join in the destructor.
  explicit RawServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = testfixtures::ListenLoopback(16, &port_);
    thread_ = std::thread([this] {
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        // stop_ is looked at after accept as well, because a connection may come in just as the
        // destructor runs; it is closed unserved.
        if (c < 0 || stop_) {
          if (c >= 0) close(c);
          return;
        }
        serve_(c);
        close(c);
      }
    });
  }
  ~RawServer() {
    // The flag is set before the socket is shut down, so the thread sees it whichever way accept
    // returns. On Linux shutdown wakes a thread blocked in accept, which close alone does not do.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/prom"; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Accepts connections and closes them without answering.
class DroppingServer : public RawServer {
 public:
  DroppingServer()
      : RawServer([](int c) {
          // One read waits until the client has begun to send, so the drop falls inside an
          // exchange and not before it.
          char buf[4096];
          (void)!read(c, buf, sizeof buf);
        }) {}
};

// Answers every request with a canned status line, headers and the start of
// a body, then leaves the connection open: a body without a length that
// never ends, or (with reset) a connection dropped after the answer.
class OpenEndedServer : public RawServer {
 public:
  OpenEndedServer(std::string answer, bool reset)
      : RawServer([answer = std::move(answer), reset](int c) {
          std::string req;
          char buf[4096];
          // A request head can arrive in several reads, so they are collected until the blank line
          // that ends it, or until the client closes.
          while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
          }
          // The body too (the client may send it after the head): a reset
          // before it is in would fail the client's send, not its answer.
          size_t head = req.find("\r\n\r\n");
          size_t length_at = req.find("Content-Length: ");
          // The header counts only if it stands before the blank line, so the same text inside a
          // body is not taken for a length. A request without it, such as a chunked one, is
          // answered as soon as its head is in.
          if (head != std::string::npos && length_at != std::string::npos && length_at < head) {
            // The 4 skips the blank line's "\r\n\r\n" and the 16 skips "Content-Length: "; stoul
            // stops at the line end. For the one-byte body "x" the request is complete at head + 5
            // bytes.
            size_t want = head + 4 + std::stoul(req.substr(length_at + 16));
            while (req.size() < want) {
              ssize_t n = read(c, buf, sizeof buf);
              if (n <= 0) break;
              req.append(buf, static_cast<size_t>(n));
            }
          }
          (void)!write(c, answer.data(), answer.size());
          if (reset) {
            // Lingering switched on with a time of zero makes the close in RawServer send a reset
            // instead of an orderly end of stream, so the client's next read can fail rather than
            // report the end.
            linger l{1, 0};
            setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            return;
          }
          // Blocks until the client closes its side, and takes in anything more it sends without
          // answering it. A connection therefore gets one answer at most.
          while (read(c, buf, sizeof buf) > 0) {
          }  // until the client gives up
        }) {}
};

// The retry callback is null here, so clients made this way are for single exchanges, not for
// counting retries. The timeout is set after ClientConfigFor because that function takes none and
// fills in 5 s.
std::shared_ptr<Client> MakeClient(const std::string& base, const std::string& user = "", const std::string& pass = "",
                                   base::Duration timeout = 5s) {
  auto cfg = ClientConfigFor(base, user, pass, "wm-test/1.0");
  EXPECT_TRUE(cfg.Ok()) << cfg.Error().Text();
  cfg->timeout = timeout;
  auto c = Client::New("store", *cfg, nullptr);
  EXPECT_TRUE(c.Ok());
  return *c;
}

TEST(ClientConfigTest, PushAddressAndHeaders) {
  auto cfg = ClientConfigFor("http://h:1/api/prom", "", "secret", "ua");
  ASSERT_TRUE(cfg.Ok());
  EXPECT_EQ(cfg->url, "http://h:1/api/prom/push");
  EXPECT_EQ(cfg->timeout, 5s);
  // The password "secret" was given, but the user name alone decides whether there is basic
  // authentication.
  EXPECT_FALSE(cfg->http_client_config.basic_auth.has_value());
  ASSERT_EQ(cfg->headers.size(), 1u);
  EXPECT_EQ(cfg->headers[0].first, "X-Prometheus-Remote-Write-Version");
  EXPECT_EQ(cfg->headers[0].second, "0.1.0");

  auto slash = ClientConfigFor("http://h:1/api/prom/", "u", "p", "ua");
  ASSERT_TRUE(slash.Ok());
  // "/push" is appended to the address as it stands: a base that ends in a slash yields a double
  // slash, and nothing is normalized.
  EXPECT_EQ(slash->url, "http://h:1/api/prom//push");
  ASSERT_TRUE(slash->http_client_config.basic_auth.has_value());
  EXPECT_EQ(slash->http_client_config.basic_auth->username, "u");

  // The control character makes the address unparsable. Only the start of the message is compared,
  // since the rest is the parser's own wording.
  auto bad = ClientConfigFor("http://h:1/a b\x01", "", "", "ua");
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Error().Text().rfind("parsing URL: ", 0), 0u) << bad.Error().Text();
}

TEST(ClientTest, SendsBodyHeadersAndBasicAuth) {
  httplib::Headers seen;
  std::string body;
  StoreServer srv([&](const httplib::Request& req, httplib::Response& res) {
    // The handler replaces the whole map on every request, so the later check for a missing
    // Authorization header cannot see the one left by the first client.
    seen = req.headers;
    body = req.body;
    res.status = 204;
  });
  // The spaces and the newline around the password are there to be trimmed, as happens when a
  // secret is read from a file with a line end.
  auto c = MakeClient(srv.Base(), "alice", "  s3cret \n");
  ASSERT_FALSE(c->StoreBytes(base::Background(), "abc"));
  EXPECT_EQ(body, "abc");
  auto h = [&](const char* k) {
    auto it = seen.find(k);
    return it == seen.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(h("Content-Encoding"), "snappy");
  EXPECT_EQ(h("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(h("User-Agent"), "wm-test/1.0");
  EXPECT_EQ(h("X-Prometheus-Remote-Write-Version"), "0.1.0");
  // alice:s3cret, the password trimmed.
  EXPECT_EQ(h("Authorization"), "Basic YWxpY2U6czNjcmV0");

  // Without a user name no credentials go out, whatever the password.
  auto anon = MakeClient(srv.Base(), "", "pw");
  ASSERT_FALSE(anon->StoreBytes(base::Background(), "x"));
  EXPECT_EQ(h("Authorization"), "<none>");
}

// A reader that hands out its data in small pieces and has no known size.
class PieceReader : public BodyReader {
 public:
  explicit PieceReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* out, size_t n) override {
    // At most 7 bytes per call, whatever room the caller offers. 100000 bytes take 14285 full
    // pieces and one of 5; the call after that copies nothing and returns 0, which marks the end.
    size_t k = std::min({n, size_t{7}, data_.size() - off_});
    std::memcpy(out, data_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t off_ = 0;
};

TEST(ClientTest, StreamsBodyOfUnknownLength) {
  std::string body;
  StoreServer srv([&](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    res.status = 200;
  });
  auto c = MakeClient(srv.Base());
  std::string data(100000, 'z');
  // One odd byte in the first piece makes a shifted or reordered body differ from the expected
  // one, which a run of equal bytes would hide.
  data[5] = 'a';
  PieceReader r(data);
  ASSERT_FALSE(c->StoreStream(base::Background(), r));
  EXPECT_EQ(body, data);
}

TEST(ClientTest, StatusClassification) {
  struct Case {
    int status;
    std::string body;
    std::string want_text;
    bool recoverable;
  };
  std::string long_body(300, 'x');
  // The error text takes only the first line of the answer, without its "\r", and no more than 256
  // characters of it: 300 come in, 256 stay. An empty body still leaves the ": " at the end. Only
  // the 5xx rows are recoverable; 429 is not, although it asks the sender to slow down.
  std::vector<Case> cases = {
      {503, "overloaded\nmore text", "server returned HTTP status 503 Service Unavailable: overloaded", true},
      {401, "bad creds\r\nx", "server returned HTTP status 401 Unauthorized: bad creds", false},
      {400, long_body, "server returned HTTP status 400 Bad Request: " + std::string(256, 'x'), false},
      {500, "", "server returned HTTP status 500 Internal Server Error: ", true},
      {429, "limit: 0 streams\n", "server returned HTTP status 429 Too Many Requests: limit: 0 streams", false},
  };
  for (const auto& tc : cases) {
    StoreServer srv([&](const httplib::Request&, httplib::Response& res) {
      res.status = tc.status;
      res.set_content(tc.body, "text/plain");
    });
    auto c = MakeClient(srv.Base());
    base::Error err = c->StoreBytes(base::Background(), "x");
    ASSERT_TRUE(err) << tc.status;
    EXPECT_EQ(err.Text(), tc.want_text);
    EXPECT_EQ(IsRecoverable(err), tc.recoverable) << tc.status;
    // The code is found for recoverable errors too, because GetHttpStatusCode looks through the
    // marker that stops base::As below.
    auto code = GetHttpStatusCode(err);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, tc.status);
    // The bare HttpError carries the status text; the recoverable marker hides it from As.
    if (!tc.recoverable) {
      auto* h = base::As<HttpError>(err);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->StatusCode(), tc.status);
    } else {
      EXPECT_EQ(base::As<HttpError>(err), nullptr);
    }
  }
}

TEST(ClientTest, NoResponseIsRecoverable) {
  {
    DroppingServer srv;
    auto c = MakeClient(srv.Base());
    base::Error err = c->StoreBytes(base::Background(), "x");
    ASSERT_TRUE(err);
    EXPECT_TRUE(IsRecoverable(err));
    // Without an answer there is no HttpError in the chain, so a caller can tell a transport
    // failure from a 5xx although both are recoverable.
    EXPECT_FALSE(GetHttpStatusCode(err).has_value());
  }
  {
    // Slower than the exchange limit.
    StoreServer srv([&](const httplib::Request&, httplib::Response& res) {
      // The handler sleeps well past the 200 ms limit. The bound of 600 ms below leaves slack for
      // a slow machine but still lies under 700 ms, so waiting for the answer would fail the test.
      std::this_thread::sleep_for(700ms);
      res.status = 200;
    });
    auto c = MakeClient(srv.Base(), "", "", 200ms);
    auto start = std::chrono::steady_clock::now();
    base::Error err = c->StoreBytes(base::Background(), "x");
    // Taken before the block ends, because the server's destructor may still wait for the sleeping
    // handler.
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_TRUE(IsRecoverable(err));
    EXPECT_NE(err.Text().find("context deadline exceeded"), std::string::npos) << err.Text();
    EXPECT_LT(took, 600ms);
  }
  {
    // The caller's context ends: the exchange stops at once.
    StoreServer srv([&](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(700ms);
      res.status = 200;
    });
    auto c = MakeClient(srv.Base());
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The cancel comes at 100 ms, before the answer at 700 ms and long before the default limit of
    // 5 s, so only the context can have ended the exchange.
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    base::Error err = c->StoreBytes(ctx, "x");
    t.join();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("context canceled"), std::string::npos) << err.Text();
  }
}

// Once the status line and headers are in, the store has answered: a body
// that does not end within the exchange limit, or a connection dropped while
// the body is drained, does not turn the answer into a transport failure.
TEST(ClientTest, AnswerCountsWhenItsBodyDoesNotEnd) {
  struct Case {
    std::string answer;
    bool reset;
    std::optional<int> status;  // none: success
    bool recoverable;
  };
  // A body with neither a length nor chunked encoding ends only when the connection closes, so the
  // rows without reset never see its end. The 204 row announces a chunk of 5 bytes, sends 3 and
  // resets. The status alone decides the outcome: 200 and 204 succeed, 400 is final, 503 may be
  // retried.
  std::vector<Case> cases = {
      {"HTTP/1.1 400 Bad Request\r\n\r\ntoo many labels\nmore", false, 400, false},
      {"HTTP/1.1 400 Bad Request\r\n\r\ntoo many labels\nmore", true, 400, false},
      {"HTTP/1.1 200 OK\r\n\r\nstill talking", false, std::nullopt, false},
      {"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true, std::nullopt, false},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\noverloaded\n", false, 503, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answer);
    OpenEndedServer srv(tc.answer, tc.reset);
    // The short limit keeps the rows whose body never ends from taking the default 5 s.
    auto c = MakeClient(srv.Base(), "", "", 300ms);
    base::Error err = c->StoreBytes(base::Background(), "x");
    if (!tc.status) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(GetHttpStatusCode(err), tc.status) << err.Text();
    EXPECT_EQ(IsRecoverable(err), tc.recoverable) << err.Text();
    EXPECT_NE(err.Text().find("server returned HTTP status"), std::string::npos) << err.Text();
  }
  // A client whose last body was cut short still works.
  OpenEndedServer hanging("HTTP/1.1 200 OK\r\n\r\n", false);
  auto c = MakeClient(hanging.Base(), "", "", 300ms);
  EXPECT_FALSE(c->StoreBytes(base::Background(), "x"));
  // The server gives one answer per connection and accepts the next only after the previous one is
  // closed. This send can therefore succeed only if the client dropped the unfinished connection
  // and opened a new one.
  EXPECT_FALSE(c->StoreBytes(base::Background(), "x"));
}

TEST(ClientTest, ErrorTextsHideAPasswordInTheAddress) {
  DroppingServer srv;
  std::string base = srv.Base();
  base.insert(7, "user:hunter2@");
  auto c = MakeClient(base);
  base::Error err = c->StoreBytes(base::Background(), "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("hunter2"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("user:xxxxx@127.0.0.1"), std::string::npos) << err.Text();
}

TEST(ClientTest, ReusesConnection) {
  std::set<std::string> peers;
  StoreServer srv([&](const httplib::Request& req, httplib::Response& res) {
    // The client's port differs from one open connection to the next, so a single entry after
    // three sends means they shared one connection.
    peers.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
    res.status = 200;
  });
  auto c = MakeClient(srv.Base());
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(c->StoreBytes(base::Background(), "x"));
  EXPECT_EQ(peers.size(), 1u);
}

// Handles kept for reuse hold open connections: the ones idle for five
// minutes are closed at the next exchange instead of being kept for ever.
TEST(ClientTest, ConnectionsIdleFiveMinutesAreClosed) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  StoreServer srv([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> l(mu);
    ++arrived;
    cv.notify_all();
    // Holding the first three requests until all have arrived forces the client to open three
    // connections; answered one by one they would share one. Later requests find arrived above 3
    // and pass at once. The 10 s bound keeps a failed run from hanging.
    cv.wait_for(l, 10s, [&] { return arrived >= 3; });  // three exchanges at once
    res.status = 200;
  });
  // The client keeps a reference to the clock, so the clock is declared first and outlives it.
  base::FakeClock clock;
  auto cfg = ClientConfigFor(srv.Base(), "", "", "wm-test/1.0");
  ASSERT_TRUE(cfg.Ok());
  auto c = Client::New("store", *cfg, nullptr, clock);
  ASSERT_TRUE(c.Ok());
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) senders.emplace_back([&] { EXPECT_FALSE((*c)->StoreBytes(base::Background(), "x")); });
  for (auto& t : senders) t.join();
  EXPECT_EQ((*c)->IdleHandles(), 3u);

  clock.Advance(4min);
  // This exchange takes one of the three handles and puts it back with a fresh idle time. At
  // minute 5 the other two have been idle for 5 minutes, which is already enough to expire, and
  // this one for 1.
  ASSERT_FALSE((*c)->StoreBytes(base::Background(), "x"));
  EXPECT_EQ((*c)->IdleHandles(), 3u);
  clock.Advance(1min);  // two handles now idle for five minutes, one for one
  ASSERT_FALSE((*c)->StoreBytes(base::Background(), "x"));
  EXPECT_EQ((*c)->IdleHandles(), 1u);
}

// A client that is no longer used closes its idle connections on its own.
TEST(ClientTest, IdleConnectionsAreClosedOnATimer) {
  StoreServer srv([&](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  base::FakeClock clock;
  auto cfg = ClientConfigFor(srv.Base(), "", "", "wm-test/1.0");
  ASSERT_TRUE(cfg.Ok());
  auto c = Client::New("store", *cfg, nullptr, clock);
  ASSERT_TRUE(c.Ok());
  ASSERT_FALSE((*c)->StoreBytes(base::Background(), "x"));
  EXPECT_EQ((*c)->IdleHandles(), 1u);
  // The sweep runs on the client's own thread. Time may move only once that thread sleeps on the
  // fake clock, otherwise its wake-up time could be reckoned from the later hour and the test
  // would wait in vain.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Moves to 4 min 30 s, one sweep period short of the limit: the sweeper wakes and has to leave
  // the connection alone. The next advance lands exactly on 5 minutes, where it has to close it.
  clock.Advance(kIdleConnTimeout - kIdleSweepPeriod);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ((*c)->IdleHandles(), 1u);
  clock.Advance(kIdleSweepPeriod);
  // Advancing the clock only wakes the sweeper; the closing happens a little later on its thread,
  // hence the polling.
  ASSERT_TRUE(pusher::testing::Eventually([&] { return (*c)->IdleHandles() == 0; }));
  // Still usable afterwards.
  ASSERT_FALSE((*c)->StoreBytes(base::Background(), "x"));
}

// Answers without a reason phrase (as over HTTP/2) get the standard one of
// any registered status.
TEST(ClientTest, StatusWithoutReasonPhraseGetsTheRegisteredOne) {
  struct Case {
    int code;
    // 599 is not a registered status, so only the number is shown, with no space after it.
    std::string text;
  } cases[] = {
      {422, "422 Unprocessable Entity"},
      {507, "507 Insufficient Storage"},
      {451, "451 Unavailable For Legal Reasons"},
      {503, "503 Service Unavailable"},
      {599, "599"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.code);
    // The status line ends right after the number. The length of 5 covers "nope\n", so the body is
    // complete although the server leaves the connection open.
    OpenEndedServer srv("HTTP/1.1 " + std::to_string(tc.code) + "\r\nContent-Length: 5\r\n\r\nnope\n", false);
    auto c = MakeClient(srv.Base(), "", "", 300ms);
    base::Error err = c->StoreBytes(base::Background(), "x");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("server returned HTTP status " + tc.text + ": nope"), std::string::npos) << err.Text();
  }
}

// A clock whose sleeps return at once and are recorded.
class RecordingClock : public base::Clock {
 public:
  base::TimePoint Now() const override { return now_; }
  // Both clocks read the same time line, so a deadline computed from Mono can be compared with
  // now_ in SleepUntil.
  base::MonoTime Mono() const override { return base::MonoTime(Now().time_since_epoch()); }
  bool SleepUntil(const base::ContextPtr&, base::MonoTime t) override {
    const base::TimePoint until(t.time_since_epoch());
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - now_));
    // Time jumps to the deadline, so the next recorded value is the length of that pause alone and
    // not the sum so far.
    now_ = until;
    return true;
  }
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  base::TimePoint now_{};
};

// Keeps every reported count, so the tests can check the number of reports as well as their
// values. The store methods are never reached, because WithBackoff calls the function it is given.
class CountingClient : public PrometheusClient {
 public:
  void CountRetries(double n) override { retries.push_back(n); }
  base::Error StoreBytes(const base::ContextPtr&, std::string_view) override { return {}; }
  base::Error StoreStream(const base::ContextPtr&, BodyReader&) override { return {}; }
  std::vector<double> retries;
};

TEST(WithBackoffTest, RetriesRecoverableFailures) {
  auto recoverable = base::Make<RecoverableError>(base::New("boom"));
  auto unauthorized = base::Make<HttpError>(401, "401 Unauthorized", base::New("no"));
  struct Case {
    std::string name;
    int failures;  // recoverable failures before success (or -1: always)
    base::Error final_err;
    std::vector<std::chrono::milliseconds> sleeps;
    double retries;
    int calls;
  };
  using Ms = std::chrono::milliseconds;
  // The pause doubles from 30 ms: 30, 60, 120, 240, and then 480 is capped at 250. Ten tries have
  // nine pauses between them, since none follows the last try, but all ten failures are counted.
  std::vector<Case> cases = {
      {"three then success", 3, {}, {Ms(30), Ms(60), Ms(120)}, 3, 4},
      {"always failing",
       -1,
       recoverable,
       {Ms(30), Ms(60), Ms(120), Ms(240), Ms(250), Ms(250), Ms(250), Ms(250), Ms(250)},
       10,
       10},
      {"not recoverable", 0, unauthorized, {}, 0, 1},
  };
  for (const auto& tc : cases) {
    RecordingClock clock;
    CountingClient client;
    int calls = 0;
    base::Error err = WithBackoff(
        base::Background(), client,
        [&](const base::ContextPtr&) -> base::Error {
          ++calls;
          // With failures = 3, calls 1 to 3 fail and call 4 returns final_err, which is empty and
          // so means success.
          if (tc.failures < 0 || calls <= tc.failures) return recoverable;
          return tc.final_err;
        },
        clock);
    EXPECT_EQ(calls, tc.calls) << tc.name;
    EXPECT_EQ(clock.sleeps, tc.sleeps) << tc.name;
    ASSERT_EQ(client.retries.size(), 1u) << tc.name;
    EXPECT_EQ(client.retries[0], tc.retries) << tc.name;
    // Comparing nodes checks identity, not text: the error that comes back is the very one the
    // store function returned, with nothing wrapped around it.
    EXPECT_EQ(err.Node(), tc.final_err.Node()) << tc.name;
  }
  std::chrono::milliseconds total{};
  for (auto s : cases[1].sleeps) total += s;
  EXPECT_EQ(total, std::chrono::milliseconds(1700));

  // An ended context: no try, its error, no retries.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  RecordingClock clock;
  CountingClient client;
  int calls = 0;
  base::Error err = WithBackoff(
      ctx, client,
      [&](const base::ContextPtr&) -> base::Error {
        ++calls;
        return {};
      },
      clock);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(base::Is(err, base::Canceled()));
  // The count is reported even when nothing was tried, as one call with 0.
  EXPECT_EQ(client.retries, std::vector<double>{0});
}

}  // namespace
}  // namespace pusher

namespace pusher {
namespace {

// One nginx serves the whole suite, held by a raw static pointer that SetUpTestSuite fills and
// TearDownTestSuite deletes.
class TLSClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    nginx_ = testfixtures::Nginx::Start(&err).release();
    ASSERT_NE(nginx_, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  // Skips ClientConfigFor, so the address is used as given, without "/push", and the other
  // settings keep their defaults.
  base::Result<std::shared_ptr<Client>> Make(const std::string& url, TLSConfig tls) {
    ClientConfig cfg;
    cfg.url = url;
    cfg.http_client_config.tls_config = std::move(tls);
    return Client::New("tls", cfg, nullptr);
  }
  static testfixtures::Nginx* nginx_;
};

testfixtures::Nginx* TLSClientTest::nginx_ = nullptr;

TEST_F(TLSClientTest, VerifiesAgainstConfiguredCA) {
  auto trusted = Make(nginx_->Https("/ok"), {.ca_file = nginx_->ca_file});
  ASSERT_TRUE(trusted.Ok()) << trusted.Error().Text();
  EXPECT_FALSE((*trusted)->StoreBytes(base::Background(), "x"));

  // An empty TLS configuration is accepted, but the fixture's CA is not among the system roots.
  // The failure shows only when connecting, and as no HTTP answer came it counts as recoverable.
  auto system_roots = Make(nginx_->Https("/ok"), {});
  ASSERT_TRUE(system_roots.Ok());
  base::Error err = (*system_roots)->StoreBytes(base::Background(), "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsRecoverable(err));

  auto insecure = Make(nginx_->Https("/ok"), {.insecure_skip_verify = true});
  ASSERT_TRUE(insecure.Ok());
  EXPECT_FALSE((*insecure)->StoreBytes(base::Background(), "x"));
}

TEST_F(TLSClientTest, ServerNameIsVerified) {
  // The address names an IP, so the outcome depends on server_name: with the same CA, the
  // certificate is accepted for example.test and refused for other.test.
  auto ip = "https://127.0.0.1:" + std::to_string(nginx_->https_port) + "/ok";
  auto good = Make(ip, {.ca_file = nginx_->ca_file, .server_name = "example.test"});
  ASSERT_TRUE(good.Ok());
  EXPECT_FALSE((*good)->StoreBytes(base::Background(), "x"));
  auto bad = Make(ip, {.ca_file = nginx_->ca_file, .server_name = "other.test"});
  ASSERT_TRUE(bad.Ok());
  EXPECT_TRUE((*bad)->StoreBytes(base::Background(), "x"));
}

TEST_F(TLSClientTest, ReplacedCAFileTakesEffect) {
  char tmpl[] = "/tmp/wm-ca-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/ca.pem";
  // Overwrites the same path, so the client's configuration stays as it was and only the file's
  // content changes.
  auto write = [&](const std::string& src) {
    std::ifstream in(src, std::ios::binary);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  };
  // First an unrelated CA.
  std::string other = std::string(tmpl) + "/other.pem";
  // Creates a self-signed certificate that did not sign the server's, so the file loads but
  // verification fails. The test needs the openssl command.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                         std::string(tmpl) + "/other.key -out " + other + " -subj /CN=other -days 1 >/dev/null 2>&1")
                            .c_str()),
            0);
  write(other);
  auto c = Make(nginx_->Https("/ok"), {.ca_file = path});
  ASSERT_TRUE(c.Ok()) << c.Error().Text();
  EXPECT_TRUE((*c)->StoreBytes(base::Background(), "x"));
  write(nginx_->ca_file);
  EXPECT_FALSE((*c)->StoreBytes(base::Background(), "x"));
  std::filesystem::remove(path);
  // The send before this one succeeded, yet the missing file still fails this one: the CA file is
  // needed again for a later exchange, not just when the client is made.
  base::Error gone = (*c)->StoreBytes(base::Background(), "x");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(IsRecoverable(gone));  // not sent at all
  std::filesystem::remove_all(tmpl);
}

TEST(TLSConfigTest, Errors) {
  char tmpl[] = "/tmp/wm-tls-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string empty = dir + "/empty.pem";
  std::ofstream(empty) << "not a certificate\n";
  // Gives the error text, or an empty string when the client could be made. The address is never
  // contacted, because New only prepares the settings.
  auto make = [](TLSConfig tls) {
    ClientConfig cfg;
    cfg.url = "https://127.0.0.1:1/push";
    cfg.http_client_config.tls_config = std::move(tls);
    auto c = Client::New("tls", cfg, nullptr);
    return c.Ok() ? std::string() : c.Error().Text();
  };
  EXPECT_EQ(
      make({.ca_file = dir + "/missing.pem"}).rfind("unable to load specified CA cert " + dir + "/missing.pem: ", 0),
      0u);
  EXPECT_EQ(make({.ca_file = empty}), "unable to use specified CA cert " + empty);
  // A certificate and its key have to be given together. Neither c.pem nor k.pem is created here,
  // and the message is about the missing partner rather than an unreadable file.
  EXPECT_EQ(make({.cert_file = "c.pem"}), "client cert file \"c.pem\" specified without client key file");
  EXPECT_EQ(make({.key_file = "k.pem"}), "client key file \"k.pem\" specified without client cert file");
  EXPECT_EQ(make({.cert_file = empty, .key_file = empty})
                .rfind("unable to use specified client cert (" + empty + ") & key (" + empty + "): ", 0),
            0u);
  EXPECT_EQ(make({}), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pusher
