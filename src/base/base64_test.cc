/*
 * Checks encoding and decoding against known pairs, and that malformed text is refused.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  // The inputs cover remainders of 0, 1 and 2 bytes, plus a zero byte.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto d = Base64Decode(c.encoded);
    ASSERT_TRUE(d.Ok()) << c.encoded;
    EXPECT_EQ(*d, c.plain);
  }
  auto lines = Base64Decode("Zm9v\r\nYg==\n");
  ASSERT_TRUE(lines.Ok());
  EXPECT_EQ(*lines, "foob");
}

TEST(Base64, RefusesMalformedInput) {
  // Covers short groups, misplaced or early padding, and characters outside the alphabet, '-'
  // among them.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm-v", "Z=g="}) {
    auto d = Base64Decode(bad);
    EXPECT_FALSE(d.Ok()) << bad;
    if (!d.Ok()) {
      EXPECT_NE(d.Error().Text().find("illegal base64 data"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace base
