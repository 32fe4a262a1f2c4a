/*
 * Checks which peers own which keys on a sharder made by Ring and filled by SetPeers. Fixed check
 * identifiers pin exact owners, while keys drawn from seeded generators test rules that must hold
 * whatever the key, so a failure can be repeated. A sharder without peers can own nothing, so the
 * tests that expect owners call SetPeers before Lookup. Names reduces peers to a list of names,
 * which keeps their order and makes primaries and replicas comparable.
 */
#include "dravel/shard/shard.h"

#include <gtest/gtest.h>

#include <random>

namespace dravel::shard {
namespace {

using peer::Peer;
using peer::State;

std::vector<std::string> Names(const std::vector<Peer>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.name);
  return out;
}

Key CheckKey(int64_t global_id) {
  // The cluster node keys a check by its identifier's 8 big-endian bytes.
  std::string bytes(8, '\0');
  // The cast to unsigned comes first so that the shift works on the two's complement bits. For
  // -1001 these are 0xFFFFFFFFFFFFFC17: i = 0 shifts by 56 and gives FF, i = 6 gives FC and i = 7
  // gives 17.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(static_cast<uint64_t>(global_id) >> (56 - 8 * i));
  KeyBuilder b;
  EXPECT_EQ(b.Write(bytes), 8u);
  return b.GetKey();
}

TEST(SharderTest, OwnersOfTheExampleChecks) {
  // Pinned hashes: another byte order or hash function would fail here, before the owner checks
  // below make the cause harder to see.
  EXPECT_EQ(CheckKey(-1001), 0xF02AA9792C90B3D4ull);
  EXPECT_EQ(CheckKey(-1002), 0x4C77AF45D101A210ull);
  auto s = Ring(512);
  std::vector<Peer> peers{{"b", "b:1", false, State::kParticipant}, {"a", "a:1", true, State::kParticipant}};
  s->SetPeers(peers);
  // b was passed first, so this order shows that SetPeers sorted the caller's vector.
  EXPECT_EQ(Names(peers), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Names(*s->Lookup(CheckKey(-1001), 1, Op::kReadWrite)), (std::vector<std::string>{"b"}));
  // Asking for more owners must keep the primary in front: b alone for one, b then a for two.
  EXPECT_EQ(Names(*s->Lookup(CheckKey(-1001), 2, Op::kReadWrite)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(Names(*s->Lookup(CheckKey(-1002), 1, Op::kReadWrite)), (std::vector<std::string>{"a"}));
  EXPECT_EQ((*s->Lookup(CheckKey(-1002), 1, Op::kReadWrite))[0].addr, "a:1");
}

TEST(SharderTest, EmptySharder) {
  auto s = Ring(512);
  EXPECT_TRUE(s->Peers().empty());
  auto r = s->Lookup(42, 1, Op::kReadWrite);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Error().Text(), "not enough nodes: need at least 1, have 0");
  // Zero owners can be met by zero nodes, so this succeeds with an empty list where a count of 1
  // fails.
  r = s->Lookup(42, 0, Op::kRead);
  ASSERT_TRUE(r.Ok());
  EXPECT_TRUE(r->empty());
}

TEST(SharderTest, StatesChooseTheRings) {
  auto s = Ring(512);
  std::vector<Peer> peers{{"c", "", false, State::kTerminating},
                          {"v", "", false, State::kViewer},
                          {"b", "", false, State::kParticipant},
                          {"x", "", false, static_cast<State>(9)},
                          {"a", "", false, State::kParticipant}};
  s->SetPeers(peers);
  EXPECT_EQ(Names(s->Peers()), (std::vector<std::string>{"a", "b", "c"}));
  std::mt19937_64 rng(1);
  for (int i = 0; i < 2000; ++i) {
    Key k = rng();
    EXPECT_NE((*s->Lookup(k, 1, Op::kReadWrite))[0].name, "c");
    // The read ring has exactly three nodes, so three owners must be all of them without a repeat.
    // Their order depends on the key, hence the sort.
    auto all = Names(*s->Lookup(k, 3, Op::kRead));
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all, (std::vector<std::string>{"a", "b", "c"}));
  }
  // Only a and b are on this ring, so a count that the read ring can meet fails here.
  auto r = s->Lookup(1, 3, Op::kReadWrite);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Error().Text(), "not enough nodes: need at least 3, have 2");
  r = s->Lookup(1, 1, static_cast<Op>(2));
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Error().Text(), "unknown op Op(2)");
  EXPECT_EQ(String(Op::kRead), "Read");
  EXPECT_EQ(String(Op::kReadWrite), "ReadWrite");

  std::vector<Peer> one{{"solo", "", false, State::kParticipant}};
  // A second SetPeers replaces the first set: no key may still go to a, b or c.
  s->SetPeers(one);
  for (int i = 0; i < 100; ++i) EXPECT_EQ((*s->Lookup(rng(), 1, Op::kReadWrite))[0].name, "solo");
}

TEST(SharderTest, PeerOrderDoesNotChangeOwnership) {
  std::vector<Peer> peers;
  for (int i = 0; i < 7; ++i) {
    peers.push_back({"node-" + std::to_string(i), "", false, i == 3 ? State::kTerminating : State::kParticipant});
  }
  std::vector<Peer> shuffled = peers;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  // Proves the shuffle changed something. It has to stand before SetPeers, which sorts both
  // vectors and would make them equal.
  ASSERT_NE(Names(shuffled), Names(peers));
  auto s1 = Ring(512);
  auto s2 = Ring(512);
  s1->SetPeers(peers);
  s2->SetPeers(shuffled);
  std::mt19937_64 rng(3);
  for (int i = 0; i < 10000; ++i) {
    Key k = rng();
    for (Op op : {Op::kRead, Op::kReadWrite}) {
      // A count of 1 compares primaries, 3 also compares the order of the replicas.
      for (int count : {1, 3}) {
        ASSERT_EQ(Names(*s1->Lookup(k, count, op)), Names(*s2->Lookup(k, count, op))) << k;
      }
    }
  }
}

}  // namespace
}  // namespace dravel::shard
