/*
 * Checks the flag grammar, the values that reach the bound variables, the usage text, and the
 * number and duration parsers. The FlagSet tests share MakeSet, which binds its flags to the
 * fields of a Vars struct; since the flags hold pointers into it, a test declares its Vars first
 * and keeps it alive while the set is in use. The remaining tests call the Parse functions
 * directly, so they also see duration errors that the flag layer replaces with a shorter one.
 */
#include "cmd/watchmere-agent/flags.h"

#include <gtest/gtest.h>

namespace wmagent {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// The initial values double as the flag defaults. b and empty hold zero values, so the usage test
// can show that such defaults are left out.
struct Vars {
  bool b = false;
  bool on = true;
  int64_t n = 7;
  double f = 0.9;
  nanoseconds d = 5min;
  std::string s = "localhost:4031";
  std::string empty;
};

// Takes v by reference because the flags keep pointers to its fields; pointers into a by-value
// copy would dangle after the return.
FlagSet MakeSet(Vars& v) {
  FlagSet fs("prog");
  fs.Bool("b", &v.b, "a bool");
  fs.Bool("on", &v.on, "on by default");
  fs.Int64("n", &v.n, "an int");
  fs.Float64("f", &v.f, "a float");
  fs.Duration("d", &v.d, "a duration");
  fs.String("s", &v.s, "a text");
  fs.String("empty", &v.empty, "empty by default");
  return fs;
}

// Checks the outcome, message and leftover arguments of each command line, not the values set;
// ValuesLand covers those.
TEST(FlagSet, Grammar) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
    std::vector<std::string> rest;
  };
  const std::vector<Case> cases = {
      {{"-b"}, FlagSet::Outcome::kOk, "", {}},
      {{"--b"}, FlagSet::Outcome::kOk, "", {}},
      {{"-b=false"}, FlagSet::Outcome::kOk, "", {}},
      {{"-b", "false"}, FlagSet::Outcome::kOk, "", {"false"}},  // booleans take no separate value
      {{"-b=maybe"}, FlagSet::Outcome::kError, "invalid boolean value \"maybe\" for -b: parse error", {}},
      {{"-n", "12"}, FlagSet::Outcome::kOk, "", {}},
      {{"-n=0x1f"}, FlagSet::Outcome::kOk, "", {}},
      {{"-n", "abc"}, FlagSet::Outcome::kError, "invalid value \"abc\" for flag -n: parse error", {}},
      {{"-n", "99999999999999999999"},
       FlagSet::Outcome::kError,
       "invalid value \"99999999999999999999\" for flag -n: value out of range",
       {}},
      {{"-n"}, FlagSet::Outcome::kError, "flag needs an argument: -n", {}},
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope", {}},
      {{"---b"}, FlagSet::Outcome::kError, "bad flag syntax: ---b", {}},
      {{"-=b"}, FlagSet::Outcome::kError, "bad flag syntax: -=b", {}},
      {{"-d", "1m30s"}, FlagSet::Outcome::kOk, "", {}},
      {{"-d", "90"}, FlagSet::Outcome::kError, "invalid value \"90\" for flag -d: parse error", {}},
      {{"-h"}, FlagSet::Outcome::kHelp, "", {}},
      {{"--help"}, FlagSet::Outcome::kHelp, "", {}},
      {{"-b", "file", "-n", "x"}, FlagSet::Outcome::kOk, "", {"file", "-n", "x"}},
      {{"-b", "--", "-n", "x"}, FlagSet::Outcome::kOk, "", {"-n", "x"}},
      {{"-b", "-", "-n"}, FlagSet::Outcome::kOk, "", {"-", "-n"}},
      {{"-s="}, FlagSet::Outcome::kOk, "", {}},
      {{"-s", "-b"}, FlagSet::Outcome::kOk, "", {}},  // a text flag takes the next argument whatever it is
  };
  for (const auto& c : cases) {
    // Parse writes into the variables, so a fresh struct and set keep one row's values from
    // reaching the next.
    Vars v;
    FlagSet fs = MakeSet(v);
    auto p = fs.Parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << where;
    EXPECT_EQ(p.error, c.error) << where;
    EXPECT_EQ(p.rest, c.rest) << where;
  }
}

TEST(FlagSet, ValuesLand) {
  Vars v;
  FlagSet fs = MakeSet(v);
  // Mixes one and two dashes and both ways of giving a value. "-0o17" has its sign before the base
  // prefix: 1 * 8 + 7 = 15, negated.
  auto p = fs.Parse({"-b", "--on=false", "-n=-0o17", "-f", "2.5e-1", "-d=1.5h", "--s", "x:1", "-empty="});
  // Stops the test on failure, since flags after the bad one would still hold their defaults and
  // make the checks below misleading.
  ASSERT_EQ(p.outcome, FlagSet::Outcome::kOk) << p.error;
  EXPECT_TRUE(v.b);
  EXPECT_FALSE(v.on);
  EXPECT_EQ(v.n, -15);
  EXPECT_DOUBLE_EQ(v.f, 0.25);
  EXPECT_EQ(v.d, 90min);
  EXPECT_EQ(v.s, "x:1");
  EXPECT_EQ(v.empty, "");
}

TEST(FlagSet, UsageListsFlagsByNameWithNonZeroDefaults) {
  Vars v;
  FlagSet fs = MakeSet(v);
  // The expected order is by name, not the order of registration in MakeSet. "-on" has no type
  // word but is 5 characters wide with its indent, so its help moves to the next line, unlike that
  // of "-b".
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -b\ta bool\n"
            "  -d duration\n    \ta duration (default 5m0s)\n"
            "  -empty string\n    \tempty by default\n"
            "  -f float\n    \ta float (default 0.9)\n"
            "  -n int\n    \tan int (default 7)\n"
            "  -on\n    \ton by default (default true)\n"
            "  -s string\n    \ta text (default \"localhost:4031\")\n");
}

TEST(ParseInt, BasesAndLimits) {
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
  };
  // Among the failing rows, 9223372036854775808 is 2^63, one past the top; "08" holds a digit that
  // base 8 lacks; "0x" has no digits after its prefix.
  for (const auto& c : std::vector<Case>{{"0", true, 0},
                                         {"017", true, 15},
                                         {"0b101", true, 5},
                                         {"0XfF", true, 255},
                                         {"+42", true, 42},
                                         {"9223372036854775807", true, INT64_MAX},
                                         {"-9223372036854775808", true, INT64_MIN},
                                         {"9223372036854775808", false, 0},
                                         {"08", false, 0},
                                         {"0x", false, 0},
                                         {"", false, 0},
                                         {"1_000", false, 0},
                                         {" 1", false, 0}}) {
    auto r = ParseInt(c.in);
    EXPECT_EQ(r.Ok(), c.ok) << c.in;
    // Guards the dereference: if r failed where a value was due, the check above has already
    // reported it.
    if (r.Ok() && c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(ParseFloat, DecimalWithExponent) {
  // Only acceptance is checked. strtod alone would take "0x1p3" and "inf", so those rows depend on
  // the grammar check before it, while "1e999" passes the grammar and fails on overflow.
  for (auto [in, ok] : std::vector<std::pair<std::string, bool>>{{"0.9", true},
                                                                 {"1", true},
                                                                 {".5", true},
                                                                 {"5.", true},
                                                                 {"-1e3", true},
                                                                 {"1E+2", true},
                                                                 {"", false},
                                                                 {".", false},
                                                                 {"1e", false},
                                                                 {"0x1p3", false},
                                                                 {"inf", false},
                                                                 {"1e999", false}}) {
    EXPECT_EQ(ParseFloat(in).Ok(), ok) << in;
  }
}

TEST(Duration, ParseAndFormat) {
  struct Case {
    std::string in;
    int64_t ns;
    std::string formatted;
  };
  // The formatted text may differ from the input, as "1.5h" comes back as "1h30m0s". In the last
  // row the whole units make 9223372036 seconds and the fraction adds 854775807 nanoseconds, which
  // is exactly INT64_MAX.
  for (const auto& c : std::vector<Case>{{"0", 0, "0s"},
                                         {"300ms", 300000000, "300ms"},
                                         {"1.5h", 5400000000000, "1h30m0s"},
                                         {"1m30s", 90000000000, "1m30s"},
                                         {"-2s", -2000000000, "-2s"},
                                         {"1.5us", 1500, "1.5\xc2\xb5s"},
                                         {"2\xc2\xb5s", 2000, "2\xc2\xb5s"},
                                         {"7ns", 7, "7ns"},
                                         {"5m", 300000000000, "5m0s"},
                                         {".5s", 500000000, "500ms"},
                                         {"2562047h47m16.854775807s", INT64_MAX, "2562047h47m16.854775807s"}}) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.Ok()) << c.in << ": " << r.Error().Text();
    EXPECT_EQ(r->count(), c.ns) << c.in;
    EXPECT_EQ(FormatDuration(*r), c.formatted) << c.in;
  }
  EXPECT_EQ(ParseDuration("1").Error().Text(), "time: missing unit in duration \"1\"");
  EXPECT_EQ(ParseDuration("1x").Error().Text(), "time: unknown unit \"x\" in duration \"1x\"");
  EXPECT_EQ(ParseDuration("").Error().Text(), "time: invalid duration \"\"");
  // "1.s" is accepted as one second; the loose point after it fails because it has no digit on
  // either side.
  EXPECT_EQ(ParseDuration("1.s.").Error().Text(), "time: invalid duration \"1.s.\"");
  // One nanosecond more gives a total of 2^63, which passes the checks inside the loop but not the
  // final one for positive values.
  EXPECT_FALSE(ParseDuration("2562047h47m16.854775808s").Ok());
}

}  // namespace
}  // namespace wmagent
