/*
 * Drives the in-process cache through a fake clock, so expiry is tested to the nanosecond without
 * sleeping. The fixture's Make builds a cache on that shared clock and Val makes values whose name
 * and number both derive from n. Lookups are judged by their error: none for a hit, kErrCacheMiss
 * for a miss, something else for a value that cannot be decoded. The last test holds the no-op
 * cache to the same interface.
 */
#include "cache/local.h"

#include <gtest/gtest.h>

#include "cache/noop.h"
#include "cache/testvalue.h"

namespace cache {
namespace {

using namespace std::chrono_literals;
using testing::TestValue;

class LocalTest : public ::testing::Test {
 protected:
  std::shared_ptr<Local> Make(int64_t max, base::Duration ttl) {
    LocalConfig cfg;
    cfg.max_capacity = max;
    // Integer division gives 0 for the small caches below, which skips the reserve; the cache of
    // 50 reserves for 5.
    cfg.initial_capacity = max / 10;
    cfg.default_ttl = ttl;
    cfg.clock = &clock_;
    auto c = Local::New(cfg);
    EXPECT_TRUE(c.Ok());
    return *c;
  }
  static TestValue Val(int64_t n) {
    TestValue v;
    v.name = "v" + std::to_string(n);
    v.n = n;
    return v;
  }

  base::FakeClock clock_;
  base::ContextPtr ctx_ = base::Background();
};

TEST_F(LocalTest, MissThenHitReturnsAFreshCopy) {
  auto c = Make(10, 5min);
  TestValue got;
  EXPECT_TRUE(base::Is(c->Get(ctx_, "k", &got), kErrCacheMiss));
  EXPECT_TRUE(error_types::IsKind<error_types::BasicError>(c->Get(ctx_, "k", &got), "cache miss"));
  ASSERT_FALSE(c->Set(ctx_, "k", Val(1), 0s));
  ASSERT_FALSE(c->Get(ctx_, "k", &got));
  EXPECT_EQ(got.n, 1);
  EXPECT_EQ(got.name, "v1");
  EXPECT_EQ(c->Size(), 1);
  // Overwriting a key replaces its entry in place, so the size stays at 1.
  ASSERT_FALSE(c->Set(ctx_, "k", Val(2), 0s));
  ASSERT_FALSE(c->Get(ctx_, "k", &got));
  EXPECT_EQ(got.n, 2);
  EXPECT_EQ(c->Size(), 1);
}

TEST_F(LocalTest, ExpiryFollowsTtlThenDefaultThen24Hours) {
  struct Case {
    base::Duration default_ttl;
    base::Duration ttl;
    base::Duration lifetime;
  };
  // In order: ttl 0 takes the 5 min default, an explicit 30 s beats it, a default of 0 falls back
  // to 24 h, and an explicit 2 h beats that fallback. The clock is not reset between cases; only
  // the time since each Set counts.
  for (auto tc : {Case{5min, 0s, 5min}, Case{5min, 30s, 30s}, Case{0s, 0s, 24h}, Case{0s, 2h, 2h}}) {
    auto c = Make(10, tc.default_ttl);
    ASSERT_FALSE(c->Set(ctx_, "k", Val(1), tc.ttl));
    TestValue got;
    clock_.Advance(tc.lifetime - 1ns);
    EXPECT_FALSE(c->Get(ctx_, "k", &got)) << "lifetime " << tc.lifetime.count();
    // An entry is already expired at the exact instant its lifetime ends, and the successful Get
    // just before did not extend it.
    clock_.Advance(1ns);
    EXPECT_TRUE(base::Is(c->Get(ctx_, "k", &got), kErrCacheMiss)) << "lifetime " << tc.lifetime.count();
    EXPECT_EQ(c->Size(), 0);
  }
}

TEST_F(LocalTest, FullCacheDropsLeastRecentlyUsed) {
  auto c = Make(3, 5min);
  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(c->Set(ctx_, "k" + std::to_string(i), Val(i), 0s));
  TestValue got;
  // The recency order goes from k3, k2, k1 to k1, k3, k2, which leaves k2 at the tail for k4 to
  // push out.
  ASSERT_FALSE(c->Get(ctx_, "k1", &got));  // k2 is now the least recently used
  ASSERT_FALSE(c->Set(ctx_, "k4", Val(4), 0s));
  EXPECT_EQ(c->Size(), 3);
  EXPECT_EQ(c->Capacity(), 3);
  EXPECT_TRUE(base::Is(c->Get(ctx_, "k2", &got), kErrCacheMiss));
  EXPECT_FALSE(c->Get(ctx_, "k1", &got));
  EXPECT_FALSE(c->Get(ctx_, "k3", &got));
  EXPECT_FALSE(c->Get(ctx_, "k4", &got));
}

TEST_F(LocalTest, ExpiredEntriesMakeRoomBeforeLiveOnes) {
  auto c = Make(2, 5min);
  ASSERT_FALSE(c->Set(ctx_, "short", Val(1), 10s));
  ASSERT_FALSE(c->Set(ctx_, "long", Val(2), 0s));
  // At 11 s the entry with the 10 s ttl has expired and is purged, so "new" fits without evicting
  // a live entry.
  clock_.Advance(11s);
  ASSERT_FALSE(c->Set(ctx_, "new", Val(3), 0s));
  TestValue got;
  EXPECT_FALSE(c->Get(ctx_, "long", &got));
  EXPECT_FALSE(c->Get(ctx_, "new", &got));
}

TEST_F(LocalTest, DeleteFlushAndLongKeys) {
  auto c = Make(10, 5min);
  // This cache sets no limit on key length, so a key of 251 characters is stored like any other.
  std::string long_key(251, 'k');
  ASSERT_FALSE(c->Set(ctx_, long_key, Val(1), 0s));
  ASSERT_FALSE(c->Set(ctx_, "b", Val(2), 0s));
  TestValue got;
  EXPECT_FALSE(c->Get(ctx_, long_key, &got));
  EXPECT_FALSE(c->Delete(ctx_, long_key));
  // Deleting a key that is not there succeeds.
  EXPECT_FALSE(c->Delete(ctx_, "absent"));
  EXPECT_TRUE(base::Is(c->Get(ctx_, long_key, &got), kErrCacheMiss));
  EXPECT_FALSE(c->Flush(ctx_));
  EXPECT_EQ(c->Size(), 0);
}

TEST_F(LocalTest, DecodeFailureIsAnErrorNotAMiss) {
  auto c = Make(10, 5min);
  ASSERT_FALSE(c->Set(ctx_, "k", Val(1), 0s));
  TestValue got;
  got.fail_decode = true;
  auto err = c->Get(ctx_, "k", &got);
  EXPECT_EQ(err.Text(), "cache get: failed to decode value: refused");
  EXPECT_FALSE(base::Is(err, kErrCacheMiss));
}

TEST_F(LocalTest, NonPositiveCapacityIsRefused) {
  for (int64_t cap : {0, -1}) {
    LocalConfig cfg;
    cfg.max_capacity = cap;
    auto c = Local::New(cfg);
    ASSERT_FALSE(c.Ok());
    EXPECT_EQ(c.Error().Text(), "max capacity must be positive, got " + std::to_string(cap));
  }
}

TEST_F(LocalTest, ConcurrentUseIsSafe) {
  auto c = Make(50, 5min);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // 80 possible keys against a capacity of 50 make the threads evict each other's entries
        // while they overlap on the same keys. A Get right after a Set may therefore miss, and its
        // result is ignored.
        std::string key = "k" + std::to_string((t * 7 + i) % 80);
        base::IgnoreError(c->Set(ctx_, key, Val(i), 0s), "only races matter here");
        TestValue got;
        base::IgnoreError(c->Get(ctx_, key, &got), "only races matter here");
        if (i % 50 == 0) base::IgnoreError(c->Delete(ctx_, key), "only races matter here");
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(c->Size(), 50);
}

TEST(NoopTest, KeepsNothing) {
  Noop c{base::Logger()};
  auto ctx = base::Background();
  TestValue v;
  v.n = 1;
  EXPECT_FALSE(c.Set(ctx, "k", v, std::chrono::seconds(0)));
  EXPECT_TRUE(base::Is(c.Get(ctx, "k", &v), kErrCacheMiss));
  EXPECT_FALSE(c.Delete(ctx, "k"));
  EXPECT_FALSE(c.Flush(ctx));
}

}  // namespace
}  // namespace cache
