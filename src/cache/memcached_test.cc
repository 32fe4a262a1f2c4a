/*
 * Checks the memcached client against three kinds of peer: a real server process, hand-made
 * sockets that stay silent or send fixed bytes, and a fake resolver that needs no network. Tests
 * with a real server are skipped when its binary is absent. Errors convert to true on failure, so
 * ASSERT_FALSE around a client call means it succeeded. The refresh test moves a fake clock in
 * lockstep with the client's background task, so it never waits for a real interval.
 */
#include "cache/memcached.h"

#include <zlib.h>

#include <map>

#include <gtest/gtest.h>

#include "cache/memcached_server.h"
#include "cache/testvalue.h"

namespace cache {
namespace {

using namespace std::chrono_literals;
using testing::MemcachedServer;
using testing::TestValue;

// The lock is needed because the client's refresh task calls LookupIP while the test thread calls
// Answer and Calls.
class FakeResolver : public Resolver {
 public:
  base::Result<std::vector<std::string>> LookupIP(const base::ContextPtr&, const std::string& network,
                                                  const std::string& host) override {
    std::lock_guard<std::mutex> l(mu_);
    // Counted before the lookup, so failed lookups count too.
    ++calls_;
    EXPECT_EQ(network, "ip");
    auto it = answers_.find(host);
    // A host that was never given an answer fails, while one given an empty list succeeds with no
    // addresses; the client has to cope with both.
    if (it == answers_.end()) return base::New("lookup " + host + ": no such host");
    return it->second;
  }
  void Answer(const std::string& host, std::vector<std::string> ips) {
    std::lock_guard<std::mutex> l(mu_);
    answers_[host] = std::move(ips);
  }
  int Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> answers_;
  int calls_ = 0;
};

TestValue Val(int64_t n) {
  TestValue v;
  v.name = "value";
  v.n = n;
  return v;
}

// Gtest's ASSERT macros need a void function, so a failure is recorded with EXPECT and null is
// returned.
std::shared_ptr<MemcachedClient> Client(std::vector<std::string> servers, base::Logger logger = {}) {
  MemcachedConfig cfg;
  cfg.servers = std::move(servers);
  cfg.logger = logger;
  auto c = MemcachedClient::New(base::Background(), cfg);
  EXPECT_TRUE(c.Ok()) << c.Error().Text();
  return c.Ok() ? *c : nullptr;
}

class MemcachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (!MemcachedServer::Available()) GTEST_SKIP() << "no memcached binary";
    ASSERT_TRUE(server_.Start());
  }
  // Gtest builds a new fixture for each test, so each one gets its own server and starts with an
  // empty cache.
  MemcachedServer server_;
  base::ContextPtr ctx_ = base::Background();
};

TEST_F(MemcachedTest, SetGetDeleteFlush) {
  auto c = Client({server_.Address()});
  TestValue got;
  EXPECT_TRUE(base::Is(c->Get(ctx_, "tenant:1", &got), kErrCacheMiss));
  ASSERT_FALSE(c->Set(ctx_, "tenant:1", Val(1), 0s));
  ASSERT_FALSE(c->Get(ctx_, "tenant:1", &got));
  EXPECT_EQ(got.n, 1);
  ASSERT_FALSE(c->Set(ctx_, "tenant:1", Val(2), 0s));
  ASSERT_FALSE(c->Get(ctx_, "tenant:1", &got));
  EXPECT_EQ(got.n, 2);
  EXPECT_FALSE(c->Delete(ctx_, "tenant:1"));
  EXPECT_FALSE(c->Delete(ctx_, "tenant:1"));  // absent: still no failure
  EXPECT_TRUE(base::Is(c->Get(ctx_, "tenant:1", &got), kErrCacheMiss));
  ASSERT_FALSE(c->Set(ctx_, "tenant:2", Val(3), 0s));
  EXPECT_FALSE(c->Flush(ctx_));
  EXPECT_TRUE(base::Is(c->Get(ctx_, "tenant:2", &got), kErrCacheMiss));
}

TEST_F(MemcachedTest, KeysAreCheckedBeforeAnyTraffic) {
  auto c = Client({server_.Address()});
  TestValue v = Val(1);
  struct Case {
    std::string key;
    std::string err;
  };
  // 251 bytes is one past the limit; the 250-byte key below must still be accepted.
  for (const auto& tc :
       std::vector<Case>{{"", "key cannot be empty"}, {std::string(251, 'k'), "key length 251 exceeds maximum 250"}}) {
    EXPECT_EQ(c->Get(ctx_, tc.key, &v).Text(), tc.err);
    EXPECT_EQ(c->Set(ctx_, tc.key, v, 0s).Text(), tc.err);
    EXPECT_EQ(c->Delete(ctx_, tc.key).Text(), tc.err);
  }
  EXPECT_FALSE(c->Set(ctx_, std::string(250, 'k'), v, 0s));
  // A key the text protocol cannot carry never reaches the server.
  EXPECT_EQ(c->Set(ctx_, "a b", v, 0s).Text(), "cache set: malformed: key is too long or includes invalid characters");
  // Sent as is, the line break would end the get command and turn the rest of the key into a
  // flush_all command.
  EXPECT_EQ(c->Get(ctx_, "a\r\nflush_all", &v).Text(),
            "cache get: malformed: key is too long or includes invalid characters");
}

TEST_F(MemcachedTest, TtlIsStoredInWholeSeconds) {
  auto sink = std::make_shared<base::CaptureSink>();
  auto c = Client({server_.Address()}, base::Logger(sink, "t"));
  // 90.9 seconds is cut to 90, not rounded to 91.
  ASSERT_FALSE(c->Set(ctx_, "k", Val(1), std::chrono::milliseconds(90900)));
  ASSERT_FALSE(c->Set(ctx_, "z", Val(1), 0s));
  auto text = sink->Text();
  EXPECT_NE(text.find(R"("key":"k","size":)"), std::string::npos) << text;
  // The stored expiration is read from the client's log. The comma ends the number, so 90 cannot
  // match 900.
  EXPECT_NE(text.find(R"("expiration":90,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("expiration":0,)"), std::string::npos) << text;

  auto now = base::TimePoint(std::chrono::seconds(1700000000));
  EXPECT_EQ(ExpirationField(0s, now), 0);
  // Anything under one second is cut to 0, the same field as a ttl of zero.
  EXPECT_EQ(ExpirationField(999ms, now), 0);
  EXPECT_EQ(ExpirationField(std::chrono::milliseconds(90900), now), 90);
  // Exactly 30 days, 30 * 86400 = 2592000, is still sent as a relative time.
  EXPECT_EQ(ExpirationField(24h * 30, now), 2592000);
  // Past memcached's 30-day limit a relative time would be read as a date
  // in 1970 and expire at once: send the absolute time instead.
  EXPECT_EQ(ExpirationField(24h * 31, now), 1700000000 + 31 * 86400);
}

TEST_F(MemcachedTest, ServerThatGoesAwayGivesErrorsNotMisses) {
  auto c = Client({server_.Address()});
  ASSERT_FALSE(c->Set(ctx_, "k", Val(1), 0s));  // leaves an idle connection
  // Stop waits for the killed process to be reaped, so its end of the idle connection is closed
  // before the first Get.
  server_.Stop();
  TestValue got;
  for (int i = 0; i < 2; ++i) {  // the pooled connection, then a fresh dial
    auto start = std::chrono::steady_clock::now();
    auto err = c->Get(ctx_, "k", &got);
    EXPECT_TRUE(err);
    // A caller must be able to tell an unreachable server from an absent key.
    EXPECT_FALSE(base::Is(err, kErrCacheMiss));
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // system's error text open.
    EXPECT_EQ(err.Text().rfind("cache get: ", 0), 0u) << err.Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  EXPECT_EQ(c->Set(ctx_, "k", Val(1), 0s).Text().rfind("cache set: ", 0), 0u);
  EXPECT_EQ(c->Delete(ctx_, "k").Text().rfind("cache delete: ", 0), 0u);
  EXPECT_EQ(c->Flush(ctx_).Text().rfind("cache flush: ", 0), 0u);
}

TEST(MemcachedTimeoutTest, SilentServerIsBoundedByTimeout) {
  // Accepts connections (through the backlog) but never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes the handshake for queued connections, so dialing succeeds and the time
  // runs out while waiting for the reply.
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  MemcachedConfig cfg;
  cfg.servers = {"127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
  cfg.timeout = 200ms;
  auto c = MemcachedClient::New(base::Background(), cfg);
  ASSERT_TRUE(c.Ok());
  TestValue got;
  auto start = std::chrono::steady_clock::now();
  auto err = (*c)->Get(base::Background(), "k", &got);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(err.Text().find("i/o timeout"), std::string::npos) << err.Text();
  // The lower bound shows that the call really waited rather than failing at once; it sits under
  // the 200 ms timeout to leave slack. The upper bound is loose for slow machines.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
  ::close(fd);
}

// A server whose reply to every request is the given bytes.
class ScriptedServer {
 public:
  // Serves a single connection: one read, one reply, then close. The socket is listening before
  // the thread starts, so a client may connect before accept runs.
  explicit ScriptedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[512];
      if (::read(conn, buf, sizeof buf) > 0) {
        [[maybe_unused]] auto n = ::write(conn, reply_.data(), reply_.size());
      }
      ::shutdown(conn, SHUT_RDWR);
      ::close(conn);
    });
  }
  // Shutting down the listening socket wakes an accept that is still blocked, without which join
  // would hang if no client ever connected. The descriptor is closed only after the join, so the
  // thread never uses a closed or reused number.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(MemcachedProtocolTest, ValueSizeBeyondAnyItemIsAnError) {
  // "-1" reads as the largest size; adding the line end to it wraps around.
  for (const char* size : {"18446744073709551615", "-1"}) {
    // 18446744073709551615 is 2^64 - 1, so adding the 2 bytes of the line end gives 1 in 64 bits,
    // a size that would look harmless. The body really holds one byte.
    ScriptedServer server(std::string("VALUE k 0 ") + size + "\r\nX\r\nEND\r\n");
    MemcachedConfig cfg;
    cfg.servers = {server.Address()};
    cfg.timeout = 500ms;
    auto c = MemcachedClient::New(base::Background(), cfg);
    ASSERT_TRUE(c.Ok());
    TestValue got;
    auto err = (*c)->Get(base::Background(), "k", &got);
    // The error must name the size; a timeout or a cut connection would not prove that the number
    // was checked.
    EXPECT_NE(err.Text().find("value size"), std::string::npos) << size << ": " << err.Text();
  }
}

TEST(MemcachedSpreadTest, KeyGoesToServerAtCrc32ModuloCount) {
  if (!MemcachedServer::Available()) GTEST_SKIP() << "no memcached binary";
  MemcachedServer s0, s1;
  ASSERT_TRUE(s0.Start());
  ASSERT_TRUE(s1.Start());
  auto both = Client({s0.Address(), s1.Address()});
  // A client with one address sends all its keys there, since any sum modulo 1 is 0. These two
  // therefore show which server holds a key.
  auto only0 = Client({s0.Address()});
  auto only1 = Client({s1.Address()});
  auto ctx = base::Background();
  int on0 = 0;
  for (int i = 0; i < 20; ++i) {
    std::string key = "tenant:" + std::to_string(i);
    ASSERT_FALSE(both->Set(ctx, key, Val(i), 0s));
    uint32_t sum = crc32(0L, reinterpret_cast<const Bytef*>(key.data()), key.size());
    // An even sum selects index 0, which is s0 because it comes first in the list given to both.
    bool want0 = sum % 2 == 0;
    on0 += want0;
    TestValue got;
    // Negating the error gives true for a hit, so the key must be on the expected server and
    // missing from the other.
    EXPECT_EQ(!only0->Get(ctx, key, &got), want0) << key;
    EXPECT_EQ(!only1->Get(ctx, key, &got), !want0) << key;
  }
  // Both servers must receive some of the 20 keys, or the loop would not have tested the spread.
  EXPECT_GT(on0, 0);
  EXPECT_LT(on0, 20);
}

TEST(MemcachedNewTest, BadServerListsAreRefused) {
  auto resolver = std::make_shared<FakeResolver>();
  struct Case {
    std::vector<std::string> servers;
    std::string err;
  };
  // The resolver has no answers, so the last case fails for both of its hosts. Blank entries are
  // refused by their zero-based index, even beside a usable one.
  std::vector<Case> cases = {
      {{}, "at least one memcached server must be provided"},
      {{"127.0.0.1:1", ""}, "server address at index 1 is empty"},
      {{"127.0.0.1:1", " \t"}, "server address at index 1 is empty"},
      {{"nohostport"}, "invalid server address \"nohostport\": address nohostport: missing port in address"},
      {{"unknown.test:11211", "other.test:1"},
       "no servers could be resolved from the provided list: [unknown.test:11211 other.test:1]"},
  };
  for (const auto& tc : cases) {
    MemcachedConfig cfg;
    cfg.servers = tc.servers;
    cfg.resolver = resolver;
    auto c = MemcachedClient::New(base::Background(), cfg);
    ASSERT_FALSE(c.Ok());
    EXPECT_EQ(c.Error().Text(), tc.err);
  }
}

TEST(MemcachedNewTest, EntriesAreTrimmedAndResolved) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->Answer("cache.test", {"127.0.0.7", "::1"});
  // This lookup succeeds with no addresses, while gone.test fails outright; neither stops the
  // client from being made.
  resolver->Answer("empty.test", {});
  MemcachedConfig cfg;
  cfg.servers = {" 127.0.0.2:11211 ", "cache.test:11212", "gone.test:1", "empty.test:2"};
  cfg.resolver = resolver;
  auto c = MemcachedClient::New(base::Background(), cfg);
  ASSERT_TRUE(c.Ok()) << c.Error().Text();
  // One host can yield several addresses, each with the entry's port. IPv6 addresses get brackets
  // to keep their colons apart from the port.
  EXPECT_EQ((*c)->Servers(), (std::vector<std::string>{"127.0.0.2:11211", "127.0.0.7:11212", "[::1]:11212"}));
}

TEST(MemcachedRefreshTest, FollowsNewAddressesAndKeepsLastGoodList) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->Answer("cache.test", {"127.0.0.2"});
  // Declared before the client, which holds only a pointer to it, so the clock is destroyed after
  // the client.
  base::FakeClock clock;
  MemcachedConfig cfg;
  cfg.servers = {"cache.test:11211"};
  cfg.resolver = resolver;
  cfg.clock = &clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto c = MemcachedClient::New(ctx, cfg);
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ((*c)->Servers(), std::vector<std::string>{"127.0.0.2:11211"});

  // Runs one refresh. want_calls is the running total: New made the first lookup, so the first
  // step expects 2.
  auto step = [&](int want_calls) {
    // The task must be asleep before the clock moves, or it could start its wait after the advance
    // and not wake.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(kDefaultRefreshInterval);
    // The refresh has run once it asked the resolver and sleeps again.
    for (int i = 0; i < 500 && resolver->Calls() < want_calls; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(resolver->Calls(), want_calls);
    // Sleeping again means the task has finished with the answer, so Servers can be checked
    // without a race.
    ASSERT_TRUE(clock.WaitForSleepers(1));
  };
  resolver->Answer("cache.test", {"127.0.0.3", "127.0.0.4"});
  step(2);
  EXPECT_EQ((*c)->Servers(), (std::vector<std::string>{"127.0.0.3:11211", "127.0.0.4:11211"}));
  // An empty answer must not clear the list: the two addresses from the previous step stay in use.
  resolver->Answer("cache.test", {});
  step(3);
  EXPECT_EQ((*c)->Servers(), (std::vector<std::string>{"127.0.0.3:11211", "127.0.0.4:11211"}));
  cancel();  // the refresh task ends with the context
  (*c)->Close();
}

}  // namespace
}  // namespace cache
