#include "cmd/watchmere-agent/cluster_setup.h"

#include <gtest/gtest.h>

namespace wmagent {
namespace {

TEST(ClusterAdvertiseAddr, GivenAddresses) {
  struct Case {
    std::string given;
    std::string want;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {"10.0.0.5", "10.0.0.5:7946", ""},
           {"[fe80::1]", "[fe80::1]:7946", ""},
           {"fe80::1", "[fe80::1]:7946", ""},
           {"node-a.example", "node-a.example:7946", ""},
           {"10.0.0.5:9000", "10.0.0.5:9000", ""},
           {"[fe80::1]:65535", "[fe80::1]:65535", ""},
           {"10.0.0.5:0", "", "invalid port in advertise address \"10.0.0.5:0\""},
           {"10.0.0.5:65536", "", "invalid port in advertise address \"10.0.0.5:65536\""},
           {"10.0.0.5:http", "", "invalid port in advertise address \"10.0.0.5:http\""},
           {"10.0.0.5:", "", "invalid port in advertise address \"10.0.0.5:\""},
       }) {
    ClusterConfig cfg;
    cfg.AdvertiseAddress = c.given;
    auto r = clusterAdvertiseAddr(cfg, nullptr);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.given << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.given;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(ClusterAdvertiseAddr, WithoutFlagAsksTheInterfacePicker) {
  ClusterConfig cfg;
  cfg.ListenPort = 8000;
  cfg.AdvertiseInterfaces.Append("eth1,eth2");
  std::vector<std::string> seen;
  auto r = clusterAdvertiseAddr(cfg, [&](const std::vector<std::string>& ifs, int64_t port) {
    seen = ifs;
    return base::Result<std::string>("192.0.2.7:" + std::to_string(port));
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "192.0.2.7:8000");
  EXPECT_EQ(seen, (std::vector<std::string>{"eth1", "eth2"}));
}

TEST(ResolveClusterNodeName, FlagThenHostName) {
  ClusterConfig cfg;
  cfg.NodeName = "node-1";
  auto [name, err] = resolveClusterNodeName(cfg);
  EXPECT_EQ(name, "node-1");
  EXPECT_FALSE(err);

  cfg.NodeName = "";
  auto [host, herr] = resolveClusterNodeName(cfg);
  char expected[256] = {};
  gethostname(expected, sizeof expected);
  if (expected[0] != '\0') {
    EXPECT_EQ(host, expected);
    EXPECT_FALSE(herr);
  } else {
    EXPECT_EQ(host.size(), 36u);
    EXPECT_EQ(herr.Text(), "hostname is empty");
  }
}

}  // namespace
}  // namespace wmagent
