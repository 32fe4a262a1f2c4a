/*
 * Checks FirstAddress against interfaces held in a small table, so results do not depend on the
 * machine, apart from a closing check on the real loopback interface. The table is a list of pairs
 * and not a map, because the order of interfaces decides ties.
 */
#include "dravel/advertise/advertise.h"

#include <gtest/gtest.h>

#include <map>

namespace dravel::advertise {
namespace {

Interfaces Fake(std::vector<std::pair<std::string, std::vector<std::string>>> table) {
  Interfaces ifs;
  // Both closures hold their own copy of the table, so they stay usable after Fake returns.
  ifs.names = [table]() -> base::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& [n, a] : table) out.push_back(n);
    return out;
  };
  ifs.addresses = [table](const std::string& name) -> base::Result<std::vector<std::string>> {
    for (const auto& [n, a] : table) {
      if (n == name) return a;
    }
    return base::New("route ip+net: no such network interface");
  };
  return ifs;
}

TEST(FirstAddressTest, PreferenceAcrossInterfaces) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::string>>> ifs;
    std::string want;
  };
  const Case cases[] = {
      {"global IPv6 beats link-local IPv4", {{"e0", {"169.254.1.1/16", "2001:db8::1/64"}}}, "2001:db8::1"},
      {"a later global IPv4 wins", {{"e0", {"169.254.1.1/16", "2001:db8::1/64"}}, {"e1", {"10.0.0.5/8"}}}, "10.0.0.5"},
      {"the first global IPv4 is taken at once", {{"e0", {"10.0.0.1/8"}}, {"e1", {"10.0.0.2/8"}}}, "10.0.0.1"},
      {"equal rank: the later interface", {{"e0", {"2001:db8::1/64"}}, {"e1", {"2001:db8::2/64"}}}, "2001:db8::2"},
      {"loopback is skipped", {{"lo", {"127.0.0.1/8", "::1/128"}}, {"e0", {"fe80::1/64"}}}, "fe80::1"},
      {"link-local IPv4 beats link-local IPv6", {{"e0", {"fe80::1/64", "169.254.3.3/16"}}}, "169.254.3.3"},
      {"a later non-link-local IPv4 replaces a link-local one",
       {{"e0", {"169.254.3.3/16", "192.0.2.7/24"}}},
       "192.0.2.7"},
  };
  for (const auto& tc : cases) {
    // The empty name list makes FirstAddress ask for all names, so this path is tested as well.
    auto r = FirstAddress({}, Fake(tc.ifs));
    ASSERT_TRUE(r.Ok()) << tc.name << ": " << r.Error().Text();
    EXPECT_EQ(*r, tc.want) << tc.name;
  }
}

TEST(FirstAddressTest, Errors) {
  // Covers three ways to end without an address: an unknown interface, one with loopback only,
  // which adds no reason to the message, and one whose prefix does not parse.
  auto ifs = Fake({{"e0", {"10.0.0.1/33x"}}, {"lo", {"127.0.0.1/8"}}});
  EXPECT_EQ(FirstAddress({"nope"}, ifs).Error().Text(),
            "no useable address found for interfaces [nope]: interface \"nope\": route ip+net: no such network "
            "interface");
  EXPECT_EQ(FirstAddress({"lo"}, ifs).Error().Text(), "no useable address found for interfaces [lo]");
  EXPECT_EQ(FirstAddress({"e0"}, ifs).Error().Text(),
            "no useable address found for interfaces [e0]: interface \"e0\": failed to parse netip.Prefix "
            "\"10.0.0.1/33x\"");
  // The real system: loopback alone has nothing to offer.
  EXPECT_FALSE(FirstAddress({"lo"}).Ok());
}

}  // namespace
}  // namespace dravel::advertise
