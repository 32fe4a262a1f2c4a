/*
 * Checks that the build's identity strings are never empty, that they join into the user agent in
 * a fixed order, and that an unrecorded value reads "unknown".
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace version {
namespace {

TEST(VersionTest, ValuesAreNeverEmpty) {
  EXPECT_FALSE(Short().empty());
  EXPECT_FALSE(Commit().empty());
  EXPECT_FALSE(Buildstamp().empty());
}

TEST(VersionTest, UserAgentForm) {
  std::string want = "watchmere-agent/" + Short() + " (linux " + Architecture() + "; " + Commit() + "; " +
                     Buildstamp() + "; +https://github.com/watchmere/watchmere-agent)";
  EXPECT_EQ(UserAgent(), want);
  // An architecture the build does not know would still pass the comparison above, since both
  // sides use the same call.
  EXPECT_NE(std::string(Architecture()), "unknown");
}

TEST(VersionTest, MissingBuildStampReadsUnknown) {
  EXPECT_EQ(internal::OrUnknown(""), "unknown");
  EXPECT_EQ(internal::OrUnknown(nullptr), "unknown");
  EXPECT_EQ(internal::OrUnknown("2024-05-01T10:00:00Z"), "2024-05-01T10:00:00Z");
  std::string ua = internal::FormatUserAgent("v1.2.3", "abc123", internal::OrUnknown(""));
  EXPECT_EQ(ua, std::string("watchmere-agent/v1.2.3 (linux ") + Architecture() +
                    "; abc123; unknown; +https://github.com/watchmere/watchmere-agent)");
}

TEST(VersionTest, BuiltOnceAcrossThreads) {
  // Each thread stores the address it gets in its own element, so no lock is needed; equal
  // addresses show one shared string.
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &UserAgent(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace version
