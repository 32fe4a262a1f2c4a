/*
 * Checks how a feature collection splits, trims, merges and orders names, and how the pointer
 * forms treat a null collection.
 */
#include "feature/feature.h"

#include <gtest/gtest.h>

namespace feature {
namespace {

TEST(CollectionTest, SetTrimsAndSkipsEmptyNames) {
  Collection c = NewCollection();
  EXPECT_EQ(c.String(), "");
  // An error converts to true, so ASSERT_FALSE means that Set succeeded.
  ASSERT_FALSE(c.Set(" vexa ,, protocol-secrets\t,"));
  EXPECT_EQ(c.String(), "protocol-secrets,vexa");
  EXPECT_TRUE(c.IsSet(kVexa));
  EXPECT_TRUE(c.IsSet(kProtocolSecrets));
  EXPECT_FALSE(c.IsSet(kExperimentalDnsProber));
  EXPECT_FALSE(c.IsSet(""));
}

TEST(CollectionTest, RepeatedFlagsAddUp) {
  Collection c;
  ASSERT_FALSE(c.Set("traceroute"));
  ASSERT_FALSE(c.Set("experimental-dns-prober"));
  ASSERT_FALSE(c.Set("traceroute"));
  EXPECT_EQ(c.String(), "experimental-dns-prober,traceroute");
  // Text without a name is accepted and leaves the earlier names in place.
  ASSERT_FALSE(c.Set(""));
  ASSERT_FALSE(c.Set(" , ,"));
  EXPECT_EQ(c.String(), "experimental-dns-prober,traceroute");
}

TEST(CollectionTest, ByteOrderAndInnerBlanksKept) {
  Collection c;
  ASSERT_FALSE(c.Set("b,B,a b,\xc3\xa9,A,\xe3\x80\x80wide\xc2\xa0"));
  // Upper case sorts before lower case and bytes above ASCII come last; the blank inside "a b"
  // stays, while the multi-byte blanks around "wide" are trimmed.
  EXPECT_EQ(c.String(), "A,B,a b,b,wide,\xc3\xa9");
  // An overlong form of a blank is not UTF-8, so it is not trimmed.
  Collection d;
  ASSERT_FALSE(d.Set("\xc0\xa0x"));
  EXPECT_EQ(d.String(), "\xc0\xa0x");
}

TEST(CollectionTest, AbsentCollection) {
  base::Error err = Set(nullptr, "vexa");
  EXPECT_TRUE(base::Is(err, ErrInvalidCollection()));
  EXPECT_EQ(err.Text(), "invalid feature collection");
  EXPECT_FALSE(IsSet(nullptr, kVexa));
  Collection c;
  ASSERT_FALSE(Set(&c, "vexa"));
  EXPECT_TRUE(IsSet(&c, kVexa));
}

}  // namespace
}  // namespace feature
