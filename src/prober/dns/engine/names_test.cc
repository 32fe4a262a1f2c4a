/*
 * Pins down the name tables: exact spelling, the numbers behind the names and the form of the two
 * listings. Lookups run from case tables with expectations that carry on after a failure, so one
 * bad row does not hide the rest.
 */
#include "prober/dns/engine/names.h"

#include <gtest/gtest.h>

namespace prober::dns::engine {
namespace {

// TYPE1 must stay unknown even though type 1 is A, and so must a name with the wrong case or a
// trailing blank.
TEST(NamesTest, TypesAreNamedExactly) {
  struct Case {
    const char* name;
    std::optional<uint16_t> type;
  } cases[] = {
      {"A", 1},
      {"AAAA", 28},
      {"ANY", 255},
      {"CNAME", 5},
      {"MX", 15},
      {"NS", 2},
      {"PTR", 12},
      {"SOA", 6},
      {"SRV", 33},
      {"TXT", 16},
      {"CAA", 257},
      {"NSAP-PTR", 23},
      {"a", std::nullopt},
      {"Aaaa", std::nullopt},
      {"any", std::nullopt},
      {"TYPE1", std::nullopt},
      {"BOGUS", std::nullopt},
      {"", std::nullopt},
      {"A ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeByName(c.name), c.type) << c.name;
}

TEST(NamesTest, ExistingTypesListsTheTableByName) {
  const std::string& t = ExistingTypes();
  // With position 0, rfind can only match at the start, so this is a prefix test.
  EXPECT_EQ(t.rfind("map[A:1 ", 0), 0u) << t;
  // The blanks on both sides make this match a whole entry, not the tail of a longer name.
  EXPECT_NE(t.find(" AAAA:28 "), std::string::npos);
  EXPECT_NE(t.find(" ANY:255 "), std::string::npos);
  EXPECT_EQ(t.back(), ']');
}

TEST(NamesTest, RcodeTable) {
  struct Case {
    const char* name;
    uint16_t code;
  } cases[] = {
      {"NOERROR", 0},    {"FORMERR", 1},   {"SERVFAIL", 2},   {"NXDOMAIN", 3}, {"NOTIMP", 4},   {"NOTIMPL", 4},
      {"REFUSED", 5},    {"YXDOMAIN", 6},  {"YXRRSET", 7},    {"NXRRSET", 8},  {"NOTAUTH", 9},  {"NOTZONE", 10},
      {"DSOTYPENI", 11}, {"BADSIG", 16},   {"BADKEY", 17},    {"BADTIME", 18}, {"BADMODE", 19}, {"BADNAME", 20},
      {"BADALG", 21},    {"BADTRUNC", 22}, {"BADCOOKIE", 23},
  };
  for (const auto& c : cases) EXPECT_EQ(RcodeByName(c.name), c.code) << c.name;
  for (const char* bad : {"noerror", "BOGUS", "", "NOERROR "}) EXPECT_EQ(RcodeByName(bad), std::nullopt) << bad;
  EXPECT_EQ(RcodeName(4), "NOTIMP");
  EXPECT_EQ(RcodeName(3), "NXDOMAIN");
  // 12 lies in the gap of the table between 11 and 16.
  EXPECT_EQ(RcodeName(12), "");
  EXPECT_EQ(KnownRcodes().rfind("map[BADALG:21 BADCOOKIE:23 ", 0), 0u) << KnownRcodes();
  // A name sorts before a longer one that begins with it.
  EXPECT_NE(KnownRcodes().find(" NOTIMP:4 NOTIMPL:4 "), std::string::npos);
}

}  // namespace
}  // namespace prober::dns::engine
