#include "dravel/chash/chash.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace dravel::chash {
namespace {

TEST(RingHashTest, TokensOfANodeFollowTheGrowingSuffix) {
  auto tokens = RingHash::NodeTokens("a", 512);
  ASSERT_EQ(tokens.size(), 512u);
  EXPECT_EQ(tokens[0], 0xE513E02C99167F96ull);
  EXPECT_EQ(tokens[1], 0xC084C2091EF03BC9ull);

  // A 100-byte name: the 257th token hashes the name, 00..FF and 00 again.
  std::string name(100, 'x');
  auto long_tokens = RingHash::NodeTokens(name, 512);
  std::string input = name;
  for (int i = 0; i <= 256; ++i) input.push_back(static_cast<char>(i % 256));
  Digest d;
  d.Write(input);
  EXPECT_EQ(long_tokens[256], d.Sum());
  EXPECT_EQ(input.size(), 357u);
}

TEST(RingHashTest, LookupsWalkTheRingAndWrapAround) {
  RingHash ring(4);
  auto r = ring.Get(1, 1);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Error().Text(), "not enough nodes: need at least 1, have 0");
  ASSERT_TRUE(ring.Get(1, 0).Ok());
  EXPECT_TRUE(ring.Get(1, 0)->empty());

  ring.SetNodes({"a", "b", "c"});
  std::vector<std::pair<uint64_t, std::string>> all;
  for (const char* n : {"a", "b", "c"}) {
    for (uint64_t t : RingHash::NodeTokens(n, 4)) all.emplace_back(t, n);
  }
  std::sort(all.begin(), all.end());
  // A key equal to a token belongs to that token's node.
  for (const auto& [token, node] : all) EXPECT_EQ((*ring.Get(token, 1))[0], node);
  // A key above the last token wraps to the first token's node.
  if (all.back().first != UINT64_MAX) {
    EXPECT_EQ((*ring.Get(all.back().first + 1, 1))[0], all.front().second);
  }
  EXPECT_EQ((*ring.Get(UINT64_MAX, 1))[0], all.front().second);
  // Three distinct owners, the primary first.
  auto owners = *ring.Get(all[0].first, 3);
  ASSERT_EQ(owners.size(), 3u);
  EXPECT_EQ(owners[0], all[0].second);
  std::sort(owners.begin(), owners.end());
  EXPECT_EQ(owners, (std::vector<std::string>{"a", "b", "c"}));
  r = ring.Get(0, 4);
  EXPECT_EQ(r.Error().Text(), "not enough nodes: need at least 4, have 3");
}

}  // namespace
}  // namespace dravel::chash
