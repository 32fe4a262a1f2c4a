#include "http/client.h"
#include "base/strings.h"

#include <gtest/gtest.h>

namespace http {
namespace {

// curl writes percent escapes in lower case; the case carries no meaning.

TEST(JoinPath, AppendsEachSegmentAsOneEscapedSegment) {
  struct Case {
    std::string base;
    std::vector<std::string> segments;
    std::string want;
  } cases[] = {
      {"http://h:8080", {"sessions", "acquire"}, "http://h:8080/sessions/acquire"},
      {"http://h:8080/", {"run"}, "http://h:8080/run"},
      {"https://h/api/", {"versions"}, "https://h/api/versions"},
      {"http://h/api", {"sessions", "a b"}, "http://h/api/sessions/a%20b"},
      {"http://h", {"sessions", ".."}, "http://h/sessions/%2E%2E"},
      {"http://h", {"sessions", "?x#y"}, "http://h/sessions/%3Fx%23y"},
      {"http://h", {"sessions", "a/b"}, "http://h/sessions/a%2Fb"},
  };
  for (const auto& c : cases) {
    auto got = JoinPath(c.base, c.segments);
    ASSERT_TRUE(got.Ok()) << c.base << ": " << got.Error().Text();
    EXPECT_EQ(base::AsciiLower(*got), base::AsciiLower(c.want));
  }
}

TEST(JoinPath, RefusesAddressesThatAreNotHttp) {
  for (const char* bad : {"", "h:8080", "ftp://h/", "http://[::1"}) {
    EXPECT_FALSE(JoinPath(bad, {"run"}).Ok()) << bad;
  }
}

}  // namespace
}  // namespace http
