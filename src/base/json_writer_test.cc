/*
 * Compares the output of the JSON string and number encoders and of the streaming writer with
 * exact expected text. Two small helpers turn the appending encoders into functions that return a
 * fresh string, so that each case starts from empty output.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

std::string Str(std::string_view s, bool html = false) {
  std::string out;
  AppendJsonString(&out, s, html);
  return out;
}

std::string Num(double v) {
  std::string out;
  AppendJsonDouble(&out, v);
  return out;
}

TEST(JsonWriterTest, StringEscaping) {
  // The row with control bytes gives its length, 3, because a plain literal would end at its zero
  // byte.
  struct Case {
    std::string in, out;
    bool html;
  } cases[] = {
      {"plain", "\"plain\"", false},
      {"q\"b\\s", "\"q\\\"b\\\\s\"", false},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\"", false},
      {std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\"", false},
      {"\x7f", "\"\x7f\"", false},
      {"<a&b>", "\"<a&b>\"", false},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\"", true},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\"", false},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\"", true},
      {"h\xc3\xa9 \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xf0\x9f\x98\x80\"", false},
      {"bad\xff\xc3", "\"bad\\ufffd\\ufffd\"", false},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", false},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in, c.html), c.out) << c.in;
}

TEST(JsonWriterTest, NumbersLikeJavaScript) {
  EXPECT_EQ(Num(0), "0");
  EXPECT_EQ(Num(-0.0), "-0");
  EXPECT_EQ(Num(1), "1");
  EXPECT_EQ(Num(1.5), "1.5");
  EXPECT_EQ(Num(0.1), "0.1");
  EXPECT_EQ(Num(1700000000.123), "1700000000.123");
  // The two sides of the upper limit: 1e20 is written out in full, 1e21 switches to an exponent.
  // The next two lines do the same for the lower limit at 1e-6.
  EXPECT_EQ(Num(1e20), "100000000000000000000");
  EXPECT_EQ(Num(1e21), "1e+21");
  EXPECT_EQ(Num(0.000001), "0.000001");
  EXPECT_EQ(Num(1e-7), "1e-7");
  EXPECT_EQ(Num(-2.5e-10), "-2.5e-10");
  EXPECT_EQ(Num(std::nan("")), "\"NaN\"");
  EXPECT_EQ(Num(std::numeric_limits<double>::infinity()), "\"+Inf\"");
  EXPECT_EQ(Num(-std::numeric_limits<double>::infinity()), "\"-Inf\"");
}

TEST(JsonWriterTest, NestedContainersKeepOrder) {
  std::string out;
  // One chain covers empty containers, a value after a closed container and a member after a
  // nested object, the places where a comma is easily lost or doubled. The large integer is the
  // int64 maximum, which a double could not hold exactly.
  JsonWriter w(&out);
  w.BeginObject()
      .Member("z", "last?")
      .Member("a", int64_t{9223372036854775807})
      .Key("list")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .EndObject()
      .Null()
      .BeginArray()
      .EndArray()
      .EndArray()
      .Key("obj")
      .BeginObject()
      .Member("b", false)
      .Key("raw")
      .Raw("[1,2]")
      .EndObject()
      .Member("d", 2.0)
      .EndObject();
  EXPECT_EQ(out,
            "{\"z\":\"last?\",\"a\":9223372036854775807,\"list\":[1,{},null,[]],\"obj\":{\"b\":false,\"raw\":[1,2]},"
            "\"d\":2}");
}

}  // namespace
}  // namespace base
