/*
 * Checks the record codec at both levels: raw Records through EncodeRecord and DecodeRecord, and a
 * TestValue through Encode and Decode, whose failures carry an extra prefix. The cases share no
 * state; they build their own input and compare values or exact error texts, so rewording a
 * message breaks them. An Error converts to true on failure, which is why a Decode that must
 * succeed sits in ASSERT_FALSE.
 */
#include "cache/encoding.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "cache/testvalue.h"

namespace cache {
namespace {

TEST(EncodingTest, RoundTripKeepsEveryKindAndExtremeValue) {
  Record r;
  r.type = "t";
  r.AddInt("min", std::numeric_limits<int64_t>::min());
  r.AddInt("max", std::numeric_limits<int64_t>::max());
  // Negative zero compares equal to 0.0 and NaN equals nothing, itself included, so these two are
  // checked below with signbit and isnan rather than EXPECT_EQ.
  r.AddFloat("neg0", -0.0);
  r.AddFloat("nan", std::nan(""));
  r.AddBool("yes", true);
  // The explicit length of 4 keeps the leading NUL, at which a plain C string would end.
  r.AddBytes("bin", std::string("\0\xff\r\n", 4));
  r.AddTime("t", base::TimePoint(std::chrono::nanoseconds(1700000000123456789)));
  auto d = DecodeRecord(EncodeRecord(r));
  ASSERT_TRUE(d.Ok()) << d.Error().Text();
  EXPECT_EQ(d->type, "t");
  ASSERT_EQ(d->fields.size(), 7u);
  int64_t i = 0;
  ASSERT_TRUE(*d->GetInt("min", &i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  ASSERT_TRUE(*d->GetInt("max", &i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::max());
  double f = 0;
  ASSERT_TRUE(*d->GetFloat("neg0", &f));
  EXPECT_TRUE(std::signbit(f));
  ASSERT_TRUE(*d->GetFloat("nan", &f));
  EXPECT_TRUE(std::isnan(f));
  bool b = false;
  ASSERT_TRUE(*d->GetBool("yes", &b));
  EXPECT_TRUE(b);
  std::string s;
  ASSERT_TRUE(*d->GetBytes("bin", &s));
  EXPECT_EQ(s, std::string("\0\xff\r\n", 4));
  base::TimePoint t;
  ASSERT_TRUE(*d->GetTime("t", &t));
  EXPECT_EQ(t.time_since_epoch(), std::chrono::nanoseconds(1700000000123456789));
}

TEST(EncodingTest, FieldsAreMatchedByNameNotPosition) {
  // A writer with another field order and an extra field.
  Record r;
  r.type = "cache.TestValue";
  r.AddInt("Extra", 9);
  r.AddInt("N", 7);
  r.AddBytes("Name", "x");
  testing::TestValue v;
  v.when = base::TimePoint(std::chrono::seconds(5));
  ASSERT_FALSE(Decode(EncodeRecord(r), &v));
  EXPECT_EQ(v.name, "x");
  EXPECT_EQ(v.n, 7);
  EXPECT_EQ(v.when, base::TimePoint(std::chrono::seconds(5)));  // absent: left as it was
}

TEST(EncodingTest, KindMismatchNamesTheField) {
  Record r;
  r.type = "cache.TestValue";
  r.AddFloat("N", 1.5);
  testing::TestValue v;
  auto err = Decode(EncodeRecord(r), &v);
  EXPECT_EQ(err.Text(), "failed to decode value: field \"N\" of \"cache.TestValue\" is float, want int");
}

TEST(EncodingTest, EveryTruncationAndCorruptionFailsCleanly) {
  testing::TestValue v;
  v.name = "tenant";
  v.n = 300;
  auto full = Encode(v);
  ASSERT_TRUE(full.Ok());
  // 300 zig-zags to 600, which takes a two-byte varint, so one of the prefixes ends in the middle
  // of a number.
  for (size_t n = 0; n < full->size(); ++n) {
    auto d = DecodeRecord(std::string_view(*full).substr(0, n));
    EXPECT_FALSE(d.Ok()) << "prefix of " << n << " bytes decoded";
  }
  EXPECT_EQ(DecodeRecord(*full + "x").Error().Text(), "trailing data after record");
  EXPECT_EQ(DecodeRecord("nope").Error().Text(), "not a cache record (bad magic)");
  std::string bad_kind = *full;
  // Index 26: before it come 4 bytes of magic, 1 of type-name length, 15 of "cache.TestValue", 1
  // of field count, 1 of name length and 4 of "Name".
  bad_kind[4 + 1 + 15 + 1 + 1 + 4] = 9;  // kind byte of the first field ("Name")
  EXPECT_EQ(DecodeRecord(bad_kind).Error().Text(), "field \"Name\": unknown kind 9");
  testing::TestValue dst;
  EXPECT_EQ(Decode("garbage", &dst).Text(), "failed to decode value: not a cache record (bad magic)");
}

}  // namespace
}  // namespace cache
