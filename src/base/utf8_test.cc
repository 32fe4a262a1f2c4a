/*
 * Checks UTF-8 decoding, validation and encoding at the edges where the rules change. Decoding is
 * tried on hand-written byte strings, validation on those kinds of faults moved through a long
 * ASCII text, and encoding by feeding its output back to the decoder. The round trip therefore
 * relies on the decoding test for its meaning.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8Test, DecodeRuneAcceptsOnlyShortestValidForms) {
  struct Case {
    std::string in;
    size_t want_len;
    char32_t want_rune;
  };
  for (const auto& c : std::vector<Case>{
           {"a", 1, U'a'},
           {"\xc3\xa9", 2, 0xE9},
           {"\xe2\x82\xac", 3, 0x20AC},
           {"\xf0\x9f\x98\x80", 4, 0x1F600},
           {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
           {"\xc3", 0, 0},              // cut short
           {"\xe2\x82", 0, 0},          // cut short
           {"\xc3\x28", 0, 0},          // second byte no continuation
           {"\x80", 0, 0},              // stray continuation byte
           {"\xc0\xaf", 0, 0},          // overlong '/'
           {"\xe0\x80\xaf", 0, 0},      // overlong '/'
           {"\xf0\x80\x80\xaf", 0, 0},  // overlong '/'
           {"\xed\xa0\x80", 0, 0},      // surrogate half
           {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
           {"\xff", 0, 0},
       }) {
    char32_t r = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, &r), c.want_len) << testing::PrintToString(c.in);
    // A refused sequence promises nothing about the rune, so only its length of 0 is compared.
    if (c.want_len) {
      EXPECT_EQ(static_cast<uint32_t>(r), static_cast<uint32_t>(c.want_rune)) << testing::PrintToString(c.in);
    }
  }
  char32_t r;
  EXPECT_EQ(DecodeRune("x\xe2\x82\xac", 1, &r), 3u);  // from an offset, bounded by the end
  // The sequence would need bytes 1 to 3, but the text ends after byte 2.
  EXPECT_EQ(DecodeRune("x\xe2\x82", 1, &r), 0u);
}

TEST(Utf8Test, ValidUTF8) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("plain \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(ValidUTF8("ok then \xff"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  // At every place among long ASCII runs (checked several bytes at a time).
  for (size_t at = 0; at <= 20; ++at) {
    // With 20 letters the insertion falls in the first eight-byte word, in the second or in the
    // tail, and the sequences at 6 and 7 straddle a word's end.
    std::string ascii(20, 'a');
    EXPECT_FALSE(ValidUTF8(std::string(ascii).insert(at, "\xff"))) << at;
    EXPECT_FALSE(ValidUTF8(std::string(ascii).insert(at, "\xe2\x82"))) << at;  // cut short
    EXPECT_FALSE(ValidUTF8(std::string(ascii).insert(at, "\xed\xa0\x80"))) << at;
    EXPECT_TRUE(ValidUTF8(std::string(ascii).insert(at, "\xe2\x82\xac"))) << at;
    EXPECT_TRUE(ValidUTF8(std::string(ascii).insert(at, "\xf0\x9f\x98\x80"))) << at;
  }
}

TEST(Utf8Test, AppendRuneRoundTripsAndReplacesInvalidRunes) {
  // The first and last values of the encoded lengths, such as 0x7FF in two bytes and 0x800 in
  // three.
  for (char32_t r : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFD},
                     char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    AppendRune(&s, r);
    char32_t back = 0;
    // Comparing with s.size() also catches surplus bytes after the sequence.
    ASSERT_EQ(DecodeRune(s, 0, &back), s.size()) << static_cast<uint32_t>(r);
    EXPECT_EQ(static_cast<uint32_t>(back), static_cast<uint32_t>(r));
  }
  for (char32_t r : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string s;
    AppendRune(&s, r);
    EXPECT_EQ(s, "\xef\xbf\xbd") << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace base
