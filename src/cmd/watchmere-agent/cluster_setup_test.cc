/*
 * Checks how the advertise address and the node name are chosen: a given value wins, and otherwise
 * the network interfaces or the host name supply one. Neither needs a running cluster, since the
 * picker is passed in as a function.
 */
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
  // The cases without a port expect the default listen port. 65535 and 65536 sit on either side of
  // the upper limit, and 0 lies just below the lower one.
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
    cfg.advertise_address = c.given;
    // A null picker shows that a given address is handled without asking the interfaces.
    auto r = ClusterAdvertiseAddr(cfg, nullptr);
    if (c.err.empty()) {
      ASSERT_TRUE(r.Ok()) << c.given << ": " << r.Error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.Ok()) << c.given;
      EXPECT_EQ(r.Error().Text(), c.err);
    }
  }
}

TEST(ClusterAdvertiseAddr, WithoutFlagAsksTheInterfacePicker) {
  ClusterConfig cfg;
  cfg.listen_port = 8000;
  cfg.advertise_interfaces.Append("eth1,eth2");
  std::vector<std::string> seen;
  // The picker echoes the port it receives, so the result proves that the listen port was passed
  // on.
  auto r = ClusterAdvertiseAddr(cfg, [&](const std::vector<std::string>& ifs, int64_t port) {
    seen = ifs;
    return base::Result<std::string>("192.0.2.7:" + std::to_string(port));
  });
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(*r, "192.0.2.7:8000");
  EXPECT_EQ(seen, (std::vector<std::string>{"eth1", "eth2"}));
}

TEST(ResolveClusterNodeName, FlagThenHostName) {
  ClusterConfig cfg;
  cfg.node_name = "node-1";
  auto [name, err] = ResolveClusterNodeName(cfg);
  EXPECT_EQ(name, "node-1");
  EXPECT_FALSE(err);

  cfg.node_name = "";
  auto [host, herr] = ResolveClusterNodeName(cfg);
  // Asks the system for the expected name, so the test does not depend on the machine it runs on.
  // On one with an empty host name, the other branch expects a UUID, 36 characters long.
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
