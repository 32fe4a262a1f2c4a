/*
 * Runs the string helpers over tables of input and expected output, mostly edge cases: empty text,
 * embedded zero bytes, broken UTF-8 and bytes next to the letter ranges.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(StringsTest, TrimTakesOnlyTheGivenBytesFromTheEnds) {
  struct Case {
    std::string in, cutset, want;
  };
  // The lengths given to std::string keep the zero bytes; a plain literal would end at the first
  // one and leave that case empty. An empty cutset takes nothing.
  for (const auto& c : std::vector<Case>{
           {"", " \t", ""},
           {" \t \t", " \t", ""},
           {"  a b  ", " ", "a b"},        // inner blanks stay
           {"\va\v", " \t\r\n", "\va\v"},  // bytes outside the set stay
           {"[::1]", "[]", "::1"},
           {"abc", "", "abc"},
           {std::string("\0a\0", 3), std::string("\0", 1), "a"},
       }) {
    EXPECT_EQ(Trim(c.in, c.cutset), c.want) << "\"" << c.in << "\" \"" << c.cutset << "\"";
  }
}

TEST(StringsTest, TrimAsciiSpaceTakesTheSixCBlanksAndNothingElse) {
  struct Case {
    std::string in, want;
  };
  // TrimAsciiSpace matches single bytes, so the two-byte no-break space stays here, while
  // TrimSpace takes it.
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {" \t\n\v\f\r", ""},
           {"\r\n x \t\v\f", "x"},
           {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII
           {"\x85x\xa0", "\x85x\xa0"},                  // nor are Latin-1 bytes
           {"\x1fx\x7f", "\x1fx\x7f"},
       }) {
    EXPECT_EQ(TrimAsciiSpace(c.in), c.want) << c.in;
  }
}

TEST(StringsTest, TrimSpaceTakesUnicodeWhiteSpaceButNotBrokenUtf8) {
  struct Case {
    std::string in, want;
  };
  // Some literals are split because a hex escape runs on over further hex digits: in "\x80b" the b
  // would be read as part of the number.
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {" \t\n\v\f\r", ""},
           {"\xc2\x85\xc2\xa0\xe1\x9a\x80 a \xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9", "a"},
           {"\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80"
            "b\xe3\x80\x80",
            "b"},
           {"\xe2\x80\x8b"
            "c\xe2\x80\x8b",
            "\xe2\x80\x8b"
            "c\xe2\x80\x8b"},           // zero-width space is not white
           {"\xa0x\x85", "\xa0x\x85"},  // Latin-1 bytes are not UTF-8
           {"x\xe2\x80", "x\xe2\x80"},  // cut-short sequence stays
           {"\x80\x80\x80 x \x80\x80\x80\xa0", "\x80\x80\x80 x \x80\x80\x80\xa0"},
           {"\xc3\xa9 \xc2\xa0", "\xc3\xa9"},  // é kept, trailing space taken
           {"\xc0\xa0y", "\xc0\xa0y"},         // overlong space is not space
       }) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
  // The three-byte space, the blank and the tab go from the front; the same wide space at the end
  // must stay.
  EXPECT_EQ(TrimLeftSpace("\xe3\x80\x80 \tx \xe3\x80\x80"), "x \xe3\x80\x80");
  EXPECT_EQ(TrimLeftSpace("\xc2"), "\xc2");
}

TEST(StringsTest, EqualFoldFoldsAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Pairs like [ (0x5B) and { (0x7B) differ by the same 0x20 as A and a, so a fold that merely
  // ignored that bit would wrongly match them.
  for (const auto& c : std::vector<Case>{
           {"", "", true},
           {"Content-Type", "content-TYPE", true},
           {"gzip", "gzip ", false},
           {"@[\\]^_", "`{|}~\x7f", false},  // 0x20 apart but not letters
           {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII
           {"\xc3\x89", "\xc3\x89", true},
           {std::string("A\0B", 3), std::string("a\0b", 3), true},
           {std::string("A\0B", 3), std::string("a\0c", 3), false},
       }) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    // Both orders are tried, as the answer must not depend on which side holds the capital.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(StringsTest, AsciiLowerLowersCapitalsOnly) {
  EXPECT_EQ(AsciiLower(""), "");
  // @ and [ sit just before A and just after Z, so they catch a range check that is off by one.
  EXPECT_EQ(AsciiLower("MiXeD-09_@[Z]"), "mixed-09_@[z]");
  EXPECT_EQ(AsciiLower("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");
  EXPECT_EQ(AsciiLower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace base
