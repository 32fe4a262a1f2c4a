/*
 * Checks the label mode lookup against a stub provider: modes must come back unchanged for the
 * tenant asked, and errors must gain a prefix.
 */
#include "labelmode/labelmode.h"

#include <gtest/gtest.h>

#include "tenants/stub_provider.h"

namespace labelmode {
namespace {

using tenants::StubProvider;

TEST(LabelModeTest, TenantsModeIncludingTheZeroValue) {
  for (auto mode :
       {watchmere::LABEL_MODE_PREFIXED, watchmere::LABEL_MODE_DUAL_WRITE, watchmere::LABEL_MODE_UNPREFIXED}) {
    // A fresh stub for each mode keeps the recorded tenant id from carrying over.
    auto p = std::make_shared<StubProvider>();
    p->tenant.set_label_mode(mode);
    auto m = New(p)->ForTenant(base::Background(), -3002);
    ASSERT_TRUE(m.Ok());
    EXPECT_EQ(*m, mode);
    EXPECT_EQ(p->asked, -3002);
  }
}

TEST(LabelModeTest, ErrorIsWrappedAndCallersFallBackToUnprefixed) {
  auto p = std::make_shared<StubProvider>();
  p->err = base::New("api down");
  auto m = LabelMode(p).ForTenant(base::Background(), 1);
  ASSERT_FALSE(m.Ok());
  EXPECT_EQ(m.Error().Text(), "fetching tenant label mode: api down");
  // The prefix changes the text only; the provider's error stays matchable inside it.
  EXPECT_TRUE(base::Is(m.Error(), p->err));
  EXPECT_EQ(kModeOnError, watchmere::LABEL_MODE_UNPREFIXED);
}

}  // namespace
}  // namespace labelmode
