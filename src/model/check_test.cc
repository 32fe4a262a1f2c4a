/*
 * Checks that a record built from an API check splits and rejoins identifiers correctly and shares
 * no nested data with its source.
 */
#include "model/check.h"

#include <gtest/gtest.h>

namespace model {
namespace {

watchmere::Check ApiCheck(int64_t id, int64_t tenant) {
  watchmere::Check c;
  c.set_id(id);
  c.set_tenantid(tenant);
  c.set_target("https://example.com");
  c.set_frequency(60000);
  c.set_timeout(3000);
  auto* l = c.add_labels();
  l->set_name("env");
  l->set_value("prod");
  c.mutable_settings()->mutable_http();
  return c;
}

TEST(CheckRecordTest, SplitsAndJoinsIdentifiers) {
  struct Case {
    int64_t api_id, api_tenant;
    int64_t want_id, want_region, want_tenant;
    // This differs from api_tenant when the regions differ: tenant -1001 has local part 1, which
    // joined with region 999 of its check gives -1999. With a check of region 0 no join is
    // possible, so tenant -3001 stays at its local 3.
    int64_t want_global_tenant;
  } cases[] = {
      {-1001, -2001, 1, 1, 2, -2001},
      {-9223372036854774999, -1001, 9223372036854774, 999, 1, -1999},
      // Not valid global identifiers: left as they are, region 0.
      {-2000, -3001, -2000, 0, 3, 3},
      {-1000, 0, -1000, 0, 0, 0},
      {0, 0, 0, 0, 0, 0},
      {42, 7, 42, 0, 7, 7},
      {INT64_MIN, INT64_MIN, INT64_MIN, 0, INT64_MIN, INT64_MIN},
      // Tenant of another region: its local part joined with the check's region.
      {-5003, -7002, 5, 3, 7, -7003},
  };
  for (const auto& c : cases) {
    Check rec;
    ASSERT_TRUE(rec.FromSM(ApiCheck(c.api_id, c.api_tenant)).Ok());
    EXPECT_EQ(rec->id(), c.want_id) << c.api_id;
    EXPECT_EQ(rec.RegionId(), c.want_region) << c.api_id;
    EXPECT_EQ(rec->tenantid(), c.want_tenant) << c.api_id;
    // The check's own identifier must survive the round trip in each case, valid or not: -1001
    // splits into 1 and 1 and is joined again, while -2000 is never split.
    EXPECT_EQ(rec.GlobalID(), c.api_id) << c.api_id;
    EXPECT_EQ(rec.GlobalTenantID(), c.want_global_tenant) << c.api_id;
  }
}

TEST(CheckRecordTest, DeepCopySharesNothing) {
  auto api = ApiCheck(-1001, -1001);
  Check rec;
  ASSERT_TRUE(rec.FromSM(api).Ok());
  rec->mutable_labels(0)->set_value("changed");
  // A repeated field inside a nested message is changed too, because a shallow copy could pass the
  // label check alone.
  rec->mutable_settings()->mutable_http()->add_validstatuscodes(200);
  EXPECT_EQ(api.labels(0).value(), "prod");
  EXPECT_EQ(api.settings().http().validstatuscodes_size(), 0);
  api.set_target("other");
  EXPECT_EQ(rec->target(), "https://example.com");
}

TEST(CheckRecordTest, LocalAndRegion) {
  auto r = GetLocalAndRegionIDs(-1001);
  EXPECT_EQ(r.local, 1);
  EXPECT_EQ(r.region, 1);
  auto bad = GetLocalAndRegionIDs(-2000);
  EXPECT_EQ(bad.local, -2000);
  EXPECT_EQ(bad.region, 0);
}

}  // namespace
}  // namespace model
