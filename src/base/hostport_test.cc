/*
 * Checks splitting an address into host and port against a table, then the reverse join on two
 * fixed pairs. A row gives either both expected parts or the full error text; an empty error text
 * marks a row that must succeed.
 */
#include "base/hostport.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    std::string in, host, port, err;
  };
  for (const auto& c : std::vector<Case>{
           {"localhost:4031", "localhost", "4031", ""},
           {":4031", "", "4031", ""},
           {"[::1]:4031", "::1", "4031", ""},
           {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
           {"host:", "host", "", ""},
           {"foo", "", "", "address foo: missing port in address"},
           {"[::1]", "", "", "address [::1]: missing port in address"},
           {"::1:80", "", "", "address ::1:80: too many colons in address"},
           {"[::1]::80", "", "", "address [::1]::80: too many colons in address"},
           {"[::1", "", "", "address [::1: missing ']' in address"},
           {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
           {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
       }) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.Ok()) << c.in << ": " << r.Error().Text();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r.Ok()) << c.in;
      EXPECT_EQ(r.Error().Text(), c.err);
    }
  }
  // A host that holds colons is put in brackets, since its last colon would otherwise read as the
  // start of the port; an IPv4 host is joined as it stands.
  EXPECT_EQ(JoinHostPort("fe80::1", "7946"), "[fe80::1]:7946");
  EXPECT_EQ(JoinHostPort("10.0.0.5", "7946"), "10.0.0.5:7946");
}

}  // namespace
}  // namespace base
