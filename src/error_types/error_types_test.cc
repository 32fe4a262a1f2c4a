/*
 * Checks that the three error kinds keep their text, stay findable by kind beneath wrappers, and
 * match in IsKind only on kind and text together.
 */
#include "error_types/error_types.h"

#include <gtest/gtest.h>

namespace error_types {
namespace {

TEST(ErrorTypesTest, TextIsTheStringUnchanged) {
  EXPECT_EQ(Basic("cache miss").Text(), "cache miss");
  EXPECT_EQ(Transient("probe no longer registered").Text(), "probe no longer registered");
  EXPECT_EQ(Fatal("").Text(), "");
}

TEST(ErrorTypesTest, KindFoundThroughWrapping) {
  base::Error transient = Transient("transport is closing");
  base::Error wrapped = base::Wrap("getting changes from watchmere-api", base::Wrap("session", transient));
  EXPECT_EQ(wrapped.Text(), "getting changes from watchmere-api: session: transport is closing");
  ASSERT_NE(base::As<TransientError>(wrapped), nullptr);
  EXPECT_EQ(base::As<TransientError>(wrapped)->Text(), "transport is closing");
  EXPECT_EQ(base::As<FatalError>(wrapped), nullptr);
  EXPECT_EQ(base::As<BasicError>(wrapped), nullptr);
  // Matching the base class finds a derived kind, so KindError stands for any of the three.
  EXPECT_NE(base::As<KindError>(wrapped), nullptr);

  // WrapText takes the whole text as given and keeps the second argument as the cause, so the kind
  // is found although the text was joined by hand.
  base::Error fatal = base::WrapText("registering probe: " + Fatal("no").Text(), Fatal("no"));
  EXPECT_NE(base::As<FatalError>(fatal), nullptr);
  EXPECT_EQ(base::As<TransientError>(fatal), nullptr);

  base::Error plain = base::Wrap("x", base::New("y"));
  EXPECT_EQ(base::As<KindError>(plain), nullptr);
  EXPECT_EQ(base::As<TransientError>(base::Error()), nullptr);
}

TEST(ErrorTypesTest, ValueComparisonByKindAndText) {
  base::Error miss = base::Wrap("get tenant", Basic("cache miss"));
  EXPECT_TRUE(IsKind<BasicError>(miss, "cache miss"));
  EXPECT_FALSE(IsKind<BasicError>(miss, "unsupported cache type"));
  EXPECT_FALSE(IsKind<TransientError>(miss, "cache miss"));
  // An empty error has no node to visit, so it does not match even an empty text.
  EXPECT_FALSE(IsKind<BasicError>(base::Error(), ""));
}

}  // namespace
}  // namespace error_types
