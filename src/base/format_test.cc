/*
 * Pins the exact output of the three formatters with tables of inputs and expected strings. The
 * quoting cases are raw UTF-8 bytes, valid and malformed; the float cases are split into shortest
 * output and output with a given precision. Further checks cover infinities, NaN and results
 * hundreds of characters long.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

// The input that starts with a NUL is built with an explicit length, since a plain literal would
// convert to an empty string. Malformed sequences expect one \x escape per byte: the encoded
// surrogate ed a0 80 yields three.
TEST(QuoteTest, GoQuoting) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1f", 3), "\"\\x00\\x01\\x1f\""},
      {"\x7f", "\"\\x7f\""},
      {"'", "\"'\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"\xc2\x85", "\"\\u0085\""},      // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},      // no-break space
      {"\xc2\xad", "\"\\u00ad\""},      // soft hyphen
      {"\xe2\x80\x8b", "\"\\u200b\""},  // zero-width space
      {"\xe2\x80\xa8", "\"\\u2028\""},  // line separator
      {"\xe3\x80\x80", "\"\\u3000\""},  // ideographic space
      {"\xef\xbb\xbf", "\"\\ufeff\""},  // byte-order mark
      {"\xee\x80\x80", "\"\\ue000\""},  // private use
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji printable
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself is printable
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // encoded surrogate: invalid
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong
      {"a\xe2\x82", "\"a\\xe2\\x82\""},         // truncated
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

// Neighbouring values straddle the limits of 'g': 123456 against 1e6, and 0.0001 against 0.00001.
// Negative zero keeps its sign, and 5e-324 and 1.7976931348623157e308 are the smallest and largest
// positive doubles.
TEST(FormatFloatTest, ShortestForms) {
  struct Case {
    double v;
    char fmt;
    std::string out;
  } cases[] = {
      {0, 'g', "0"},
      {-0.0, 'g', "-0"},
      {1, 'g', "1"},
      {-2.5, 'g', "-2.5"},
      {0.1, 'g', "0.1"},
      {1.0 / 3, 'g', "0.3333333333333333"},
      {100000, 'g', "100000"},
      {123456, 'g', "123456"},
      {1e6, 'g', "1e+06"},
      {1234567, 'g', "1.234567e+06"},
      {123456789, 'g', "1.23456789e+08"},
      {0.0001, 'g', "0.0001"},
      {0.00001, 'g', "1e-05"},
      {1.5e-7, 'g', "1.5e-07"},
      {1e21, 'g', "1e+21"},
      {1e100, 'g', "1e+100"},
      {5e-324, 'g', "5e-324"},
      {1.7976931348623157e308, 'g', "1.7976931348623157e+308"},
      {0, 'e', "0e+00"},
      {1234.5678, 'e', "1.2345678e+03"},
      {-0.00012, 'e', "-1.2e-04"},
      {1.5, 'f', "1.5"},
      {1e-7, 'f', "0.0000001"},
      {1e21, 'f', "1000000000000000000000"},
      {123.456, 'f', "123.456"},
      {0, 'f', "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v, c.fmt, -1), c.out) << c.v << " " << c.fmt;
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity(), 'f'), "-Inf");
  // Shortest digits are just "1", and the 300 places after it are filled with zeros rather than
  // the double's exact digits.
  EXPECT_EQ(FormatFloat(1e300, 'f', -1), "1" + std::string(300, '0'));
}

// Rounding works on the stored binary value, so 1.005 to two places gives "1.00", and exact ties
// such as 2.5 go to the even digit. For 'g' the precision counts significant digits and trailing
// zeros vanish: 100 with 3 stays "100".
TEST(FormatFloatTest, FixedPrecision) {
  struct Case {
    double v;
    char fmt;
    int prec;
    std::string out;
  } cases[] = {
      {3.14159, 'f', 3, "3.142"},   {1.005, 'f', 2, "1.00"},  // 1.005 is stored just below
      {2.5, 'f', 0, "2"},                                     // exact tie: to even
      {0.5, 'f', 0, "0"},           {1.5, 'f', 0, "2"},
      {-1, 'f', 3, "-1.000"},       {1234.5678, 'e', 2, "1.23e+03"},
      {1, 'e', 0, "1e+00"},         {0, 'e', 3, "0.000e+00"},
      {123456, 'g', 3, "1.23e+05"}, {0.000123456, 'g', 2, "0.00012"},
      {100, 'g', 3, "100"},         {1e6, 'g', 7, "1000000"},
      {1.5, 'g', 0, "2"},           {0.00001234, 'g', 3, "1.23e-05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec), c.out) << c.v << " " << c.fmt << " " << c.prec;
  }
  // Wide results must not be cut off.
  std::string big = FormatFloat(1e300, 'f', 2);
  // 301 integer digits, then the point and two decimals.
  EXPECT_EQ(big.size(), 301u + 3u);
  // With a precision given, the exact value of the double is printed, so nonzero digits follow the
  // leading 1 and its zeros.
  EXPECT_EQ(big.substr(0, 20), "10000000000000000525");
  EXPECT_EQ(big.substr(big.size() - 3), ".00");
  // "0." plus 60 decimals makes 62 characters.
  EXPECT_EQ(FormatFloat(1.0 / 3, 'f', 60).size(), 62u);
}

TEST(FormatListTest, Brackets) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  // The empty last item still gets its separator, which leaves a blank before the bracket.
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
}

}  // namespace
}  // namespace base
