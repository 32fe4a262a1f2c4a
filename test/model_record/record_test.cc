#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "model/check.h"
#include "pb/watchmere/log_forms.h"
#include "pb/watchmere/secret_refs.h"
#include "pb/watchmere/validate.h"

namespace {

watchmere::Check ApiCheck(int64_t id, int64_t tenant) {
  watchmere::Check c;
  c.set_id(id);
  c.set_tenantid(tenant);
  c.set_frequency(60000);
  c.set_timeout(3000);
  c.add_probes(1);
  c.set_target("https://example.com");
  c.set_job("job");
  c.set_modified(1.5);
  c.mutable_settings()->mutable_http()->set_bearertoken("${secrets.api-token}");
  return c;
}

TEST(CheckRecordTest, IdentifierEdgeCases) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t api_id;
    int64_t want_local, want_region;
  } cases[] = {
      {-1001, 1, 1},
      {-1999, 1, 999},
      {-9223372036854774999, 9223372036854774, 999},
      {-9223372036854775000, -9223372036854775000, 0},  // below the range
      {-9223372036854775001, -9223372036854775001, 0},
      {-2000, -2000, 0},  // region part 0
      {-1000, -1000, 0},
      {-1, -1, 0},
      {0, 0, 0},
      {42, 42, 0},
      {kMin, kMin, 0},
  };
  for (const auto& tc : cases) {
    model::Check rec;
    ASSERT_TRUE(rec.FromSM(ApiCheck(tc.api_id, -1001)).Ok());
    EXPECT_EQ(rec->id(), tc.want_local) << tc.api_id;
    EXPECT_EQ(rec.RegionId(), tc.want_region) << tc.api_id;
    // Joined again, every identifier comes back as the API sent it.
    EXPECT_EQ(rec.GlobalID(), tc.api_id);
  }
}

TEST(CheckRecordTest, TenantIdentifier) {
  model::Check zero;
  ASSERT_TRUE(zero.FromSM(ApiCheck(-1001, 0)).Ok());
  EXPECT_EQ(zero->tenantid(), 0);
  EXPECT_EQ(zero.GlobalTenantID(), 0);
  // A record of tenant 0 is refused by validation like the API check.
  EXPECT_TRUE(base::Is(watchmere::Validate(zero.Api()), watchmere::kErrInvalidTenantId));

  model::Check other_region;
  ASSERT_TRUE(other_region.FromSM(ApiCheck(-5003, -7002)).Ok());
  EXPECT_EQ(other_region->tenantid(), 7);
  EXPECT_EQ(other_region.GlobalTenantID(), -7003);

  model::Check bad_check_id;
  ASSERT_TRUE(bad_check_id.FromSM(ApiCheck(-2000, -3001)).Ok());
  EXPECT_EQ(bad_check_id->tenantid(), 3);
  EXPECT_EQ(bad_check_id.GlobalTenantID(), 3);
}

TEST(CheckRecordTest, OperationsSeeTheLocalIdentifiers) {
  model::Check rec;
  ASSERT_TRUE(rec.FromSM(ApiCheck(-5003, -7002)).Ok());
  EXPECT_TRUE(watchmere::Validate(rec.Api()).Ok());
  EXPECT_EQ(rec.ConfigVersion(), "1500000000");
  EXPECT_TRUE(watchmere::ReferencesSecrets(rec.Api()));

  std::string form = watchmere::LogFormJson(rec);
  EXPECT_EQ(form.rfind(R"({"id":5,"tenantId":7,"type":"http",)", 0), 0u) << form;
  EXPECT_EQ(form.find("api-token"), std::string::npos) << form;
  EXPECT_NE(form.find(R"("bearerToken":"<redacted>")"), std::string::npos) << form;
}

TEST(CheckRecordTest, SharesNothingWithTheApiCheck) {
  auto api = ApiCheck(-1001, -1001);
  api.mutable_settings()->mutable_http()->add_headers("X-Key: 1");
  model::Check rec;
  ASSERT_TRUE(rec.FromSM(api).Ok());
  rec->mutable_settings()->mutable_http()->set_bearertoken("changed");
  rec->mutable_settings()->mutable_http()->mutable_headers(0)->assign("X-Key: 2");
  EXPECT_EQ(api.settings().http().bearertoken(), "${secrets.api-token}");
  EXPECT_EQ(api.settings().http().headers(0), "X-Key: 1");
  api.mutable_settings()->mutable_http()->clear_headers();
  EXPECT_EQ(rec->settings().http().headers_size(), 1);
}

}  // namespace
