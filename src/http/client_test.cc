#include "http/client.h"
#include "base/strings.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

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

// A loopback server answering /teapot with a status, a header and a body.
class PerformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/teapot", [](const httplib::Request&, httplib::Response& res) {
      res.status = 418;
      res.set_header("X-Kind", "  pot");
      res.set_content("short and stout", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would leave it running: wait for it.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(server_.is_running());
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(PerformTest, ReadsTheStatusLineHeadersAndBodyUpToTheLimit) {
  ClientRequest req;
  req.url = Url("/teapot");
  auto got = Perform(base::Background(), req);
  ASSERT_TRUE(got.Ok()) << got.Error().Text();
  EXPECT_EQ(got->status, 418);
  EXPECT_EQ(got->status_line, "418 I'm a teapot");
  EXPECT_EQ(got->body, "short and stout");
  EXPECT_FALSE(got->body_truncated);
  auto kind =
      std::find_if(got->headers.begin(), got->headers.end(), [](const Header& h) { return h.name == "X-Kind"; });
  ASSERT_NE(kind, got->headers.end());
  EXPECT_EQ(kind->value, "pot");

  req.max_body_bytes = 5;
  got = Perform(base::Background(), req);
  ASSERT_TRUE(got.Ok()) << got.Error().Text();
  EXPECT_EQ(got->status, 418);
  EXPECT_EQ(got->body, "short");
  EXPECT_TRUE(got->body_truncated);
}

TEST_F(PerformTest, ErrorsNameTheRequestWithoutItsPassword) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  ClientRequest req;
  req.url = "http://user:hunter2@127.0.0.1:1/x";
  auto got = DefaultClient()->Do(ctx, req);
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(base::Is(got.Error(), base::Canceled())) << got.Error().Text();
  EXPECT_EQ(got.Error().Text().find("hunter2"), std::string::npos) << got.Error().Text();
  EXPECT_EQ(got.Error().Text().rfind("GET \"http://user:xxxxx@127.0.0.1:1/x\": ", 0), 0u) << got.Error().Text();
  EXPECT_EQ(RedactedUrl("http://h/no-password"), "http://h/no-password");
  EXPECT_EQ(RedactedUrl("not a url"), "not a url");
}

}  // namespace
}  // namespace http
