/*
 * Checks how SetupCache turns its options into one of three cache classes. The SetupTest table
 * runs it once per row and judges the result by its dynamic type and by a text in the captured
 * log. SetupFailureTest covers server lists that give an error and no cache, with a resolver that
 * finds no host. KindTest covers the kind names on their own.
 */
#include "cache/setup.h"

#include <gtest/gtest.h>

#include "cache/local.h"
#include "cache/noop.h"

namespace cache {
namespace {

using namespace std::chrono_literals;

// A fresh Kind per name shows that a refused Set leaves the starting value "auto" in place. Names
// match exactly: "Local" fails on its case and "noop " on the trailing space.
TEST(KindTest, AcceptsExactlyTheFourKinds) {
  for (std::string ok : {"auto", "local", "memcached", "noop"}) {
    Kind k;
    EXPECT_FALSE(k.Set(ok));
    EXPECT_EQ(k.String(), ok);
  }
  for (std::string bad : {"", "Local", "redis", "noop "}) {
    Kind k;
    auto err = k.Set(bad);
    EXPECT_TRUE(error_types::IsKind<error_types::BasicError>(err, "unsupported cache type")) << bad;
    EXPECT_EQ(k.String(), "auto");
  }
}

struct SetupCase {
  // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
  // digits or underscores.
  std::string name;
  std::string kind;
  std::vector<std::string> servers;
  int64_t capacity;
  std::string want;  // "local", "noop", "memcached"
  std::string log;   // a text the log must hold
};

class SetupTest : public ::testing::TestWithParam<SetupCase> {};

TEST_P(SetupTest, PicksTheKind) {
  const auto& tc = GetParam();
  auto sink = std::make_shared<base::CaptureSink>();
  SetupOptions o;
  o.kind = tc.kind;
  o.memcached_servers = tc.servers;
  o.local_capacity = tc.capacity;
  o.logger = base::Logger(sink, "t");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::ScopedCancel done(cancel);
  auto c = SetupCache(ctx, o);
  ASSERT_TRUE(c.Ok()) << c.Error().Text();
  if (tc.want == "local") {
    auto* l = dynamic_cast<Local*>(c->get());
    // Fatal, because the next line dereferences l; the cast gives null for a cache of another
    // class.
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->Capacity(), tc.capacity);
  } else if (tc.want == "noop") {
    EXPECT_NE(dynamic_cast<Noop*>(c->get()), nullptr);
  } else {
    EXPECT_NE(dynamic_cast<MemcachedClient*>(c->get()), nullptr);
  }
  EXPECT_NE(sink->Text().find(tc.log), std::string::npos) << sink->Text();
}

// An empty server list turns both "auto" and "memcached" into local, and capacity 0 turns local
// into noop. The last row lists a server to show that an explicit "noop" wins over it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SetupTest,
    ::testing::Values(
        SetupCase{"AutoWithoutServersIsLocal", "auto", {}, 100, "local", R"("msg":"local cache initialized")"},
        SetupCase{"AutoWithServerIsMemcached",
                  "auto",
                  {"127.0.0.1:1"},
                  100,
                  "memcached",
                  R"("msg":"memcached cache initialized")"},
        SetupCase{"MemcachedWithoutServersFallsBack",
                  "memcached",
                  {},
                  100,
                  "local",
                  "memcached type selected but no servers configured, falling back to local cache"},
        SetupCase{"LocalCapacityZeroIsNoop",
                  "local",
                  {},
                  0,
                  "noop",
                  R"("msg":"failed to initialize local cache, using noop cache")"},
        SetupCase{"LocalCapacityFive", "local", {}, 5, "local", R"("initial_capacity":0)"},
        SetupCase{"Noop", "noop", {"127.0.0.1:1"}, 100, "noop", "noop cache selected"}),
    [](const auto& info) { return info.param.name; });

// Resolves nothing, without any traffic.
class NoHosts : public Resolver {
 public:
  base::Result<std::vector<std::string>> LookupIP(const base::ContextPtr&, const std::string&,
                                                  const std::string& host) override {
    return base::New("lookup " + host + ": no such host");
  }
};

TEST(SetupFailureTest, MemcachedThatCannotStartEndsStartUp) {
  struct Case {
    std::vector<std::string> servers;
    std::string err;
  };
  // The index in the first text counts from 0: the empty string is the second entry, hence 1.
  for (const auto& tc : std::vector<Case>{
           {{"127.0.0.1:1", ""}, "failed to initialize memcached client: server address at index 1 is empty"},
           {{"host.invalid:1"},
            "failed to initialize memcached client: no servers could be resolved from the provided list: "
            "[host.invalid:1]"}}) {
    SetupOptions o;
    // With servers listed, "auto" means memcached, and its start-up error goes back to the caller;
    // the fallback to local is for an empty list.
    o.kind = "auto";
    o.memcached_servers = tc.servers;
    o.resolver = std::make_shared<NoHosts>();
    auto c = SetupCache(base::Background(), o);
    ASSERT_FALSE(c.Ok());
    EXPECT_EQ(c.Error().Text(), tc.err);
  }
}

}  // namespace
}  // namespace cache
