// The engine over a real routed path: a – r1 – r2 – b in network namespaces
// made by the test, probed from a.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "routed_path_suite.h"
#include "tracer/tracer.h"

namespace tracer {
namespace {

using std::chrono::milliseconds;
using testfixtures::RoutedPath;

using Family = testfixtures::PathFamily;

class TracerNetnsTest : public testfixtures::RoutedPathSuite {
 protected:
  struct Outcome {
    base::Error err;
    std::map<int64_t, hop::HopStatistic> stats;
    std::string address;
    std::chrono::steady_clock::duration took;
  };

  // One discovery from namespace a, drained as the prober drains it.
  Outcome Trace(const std::string& dst, int64_t count, int64_t max_unknown = 15,
                base::Duration hop_timeout = milliseconds(500), base::ContextPtr ctx = base::Background()) {
    Outcome out;
    bool inside = path_->A().RunInside([&] {
      auto made = NewTracer(ctx, dst, "", hop_timeout, base::Duration(1), base::Duration(1), 64, max_unknown);
      EXPECT_TRUE(made.Ok()) << made.Error().Text();
      if (!made.Ok()) return;
      auto chan = made->channel;
      std::thread drain([chan] {
        while (chan->Recv(base::Background())) {
        }
      });
      auto start = std::chrono::steady_clock::now();
      out.err = made->tracer->RunWithContext(ctx, count);
      out.took = std::chrono::steady_clock::now() - start;
      drain.join();
      out.stats = made->tracer->Statistic();
      out.address = made->tracer->Address();
    });
    EXPECT_TRUE(inside);
    return out;
  }
};

TEST_P(TracerNetnsTest, ThreeHopsInOrder) {
  const Family& f = GetParam();
  auto out = Trace(f.b, 5);
  ASSERT_FALSE(out.err) << out.err.Text();
  ASSERT_EQ(out.stats.size(), 3u);
  const char* want[] = {f.r1, f.r2, f.b};
  for (int ttl = 1; ttl <= 3; ++ttl) {
    const auto& h = out.stats[ttl];
    EXPECT_EQ(h.targets, std::vector<std::string>{want[ttl - 1]}) << "TTL " << ttl;
    EXPECT_EQ(h.sent, 5);
    EXPECT_EQ(h.lost, 0);
    EXPECT_GT(h.Avg(), 0);
  }
}

// Upper-case and long forms of the destination end each pass on its reply,
// in as many probes as the canonical form.
TEST_P(TracerNetnsTest, OtherSpellingsOfTheDestination) {
  const Family& f = GetParam();
  std::vector<std::string> spellings;
  if (std::string(f.name) == "IPv6") {
    spellings = {"2001:DB8:3::2", "2001:0db8:0003:0000:0000:0000:0000:0002"};
  } else {
    spellings = {"::ffff:203.0.113.2", "::FFFF:CB00:7102"};
  }
  for (const auto& dst : spellings) {
    auto out = Trace(dst, 5, 15, milliseconds(300));
    ASSERT_FALSE(out.err) << dst << ": " << out.err.Text();
    EXPECT_EQ(out.address, f.b);
    ASSERT_EQ(out.stats.size(), 3u) << dst;
    EXPECT_EQ(out.stats[3].sent, 5) << dst;
  }
}

TEST_P(TracerNetnsTest, RouterThatNeverAnswers) {
  const Family& f = GetParam();
  // r2 forwards but sends no time-exceeded errors.
  ASSERT_TRUE(path_->Nft(path_->R2(), R"(table inet silent {
  chain out {
    type filter hook output priority 0;
    icmp type time-exceeded drop
    icmpv6 type time-exceeded drop
  }
})"));
  auto out = Trace(f.b, 3, 2, milliseconds(200));
  path_->NftFlush(path_->R2());
  ASSERT_FALSE(out.err) << out.err.Text();
  ASSERT_EQ(out.stats.size(), 3u);
  EXPECT_EQ(out.stats[2].targets, std::vector<std::string>{""});
  EXPECT_EQ(out.stats[2].lost, 3);
  EXPECT_EQ(out.stats[2].sent, 3);
  EXPECT_EQ(out.stats[3].targets, std::vector<std::string>{f.b});
  EXPECT_EQ(out.stats[3].lost, 0);
}

TEST_P(TracerNetnsTest, ChosenLossesAtTheDestination) {
  const Family& f = GetParam();
  // b drops every third echo request: those of passes 1 and 3 at TTL 3.
  // Such a pass carries on to TTL 4, whose request gets through.
  ASSERT_TRUE(path_->Nft(path_->B(), R"(table inet lossy {
  chain in {
    type filter hook input priority 0;
    icmp type echo-request numgen inc mod 3 == 0 drop
    icmpv6 type echo-request numgen inc mod 3 == 0 drop
  }
})"));
  auto out = Trace(f.b, 4, 15, milliseconds(200));
  path_->NftFlush(path_->B());
  ASSERT_FALSE(out.err) << out.err.Text();
  ASSERT_EQ(out.stats.size(), 4u);
  EXPECT_EQ(out.stats[3].sent, 4);
  EXPECT_EQ(out.stats[3].lost, 2);
  EXPECT_EQ(out.stats[3].targets, std::vector<std::string>{f.b});
  EXPECT_EQ(out.stats[4].sent, 2);
  EXPECT_EQ(out.stats[4].lost, 0);
}

TEST_P(TracerNetnsTest, BlackholeEndsWithMaxUnknownHops) {
  const Family& f = GetParam();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  base::ScopedCancel done(cancel);
  auto out = Trace(f.blackhole, 5, 3, milliseconds(300), ctx);
  EXPECT_TRUE(base::Is(out.err, ErrMaxUnknownHops())) << out.err.Text();
  ASSERT_EQ(out.stats.size(), 4u);
  EXPECT_EQ(out.stats[1].targets, std::vector<std::string>{f.r1});
  for (int ttl = 2; ttl <= 4; ++ttl) EXPECT_EQ(out.stats[ttl].lost, 1);
  // Three probes of 300 ms each, far inside the check's 30 s.
  EXPECT_LT(out.took, std::chrono::seconds(3));
}

TEST_P(TracerNetnsTest, RunDeadlineCutsAProbeShort) {
  const Family& f = GetParam();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), milliseconds(400));
  base::ScopedCancel done(cancel);
  auto out = Trace(f.blackhole, 5, 15, std::chrono::seconds(5), ctx);
  EXPECT_TRUE(base::Is(out.err, ErrTimeout())) << out.err.Text();
  EXPECT_LT(out.took, milliseconds(1500));
}

WM_ROUTED_PATH_FAMILIES(TracerNetnsTest);

}  // namespace
}  // namespace tracer
