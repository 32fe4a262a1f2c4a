// Runs the built tool against a loopback nginx.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "nginx_fixture.h"

namespace {

// Holds what one run left behind: rc is the exit code, or -1 when the shell did not exit normally,
// and text is stdout and stderr together.
struct Output {
  int rc;
  std::string text;
};

// Writes json to a temporary file and passes its path as the last argument. The shell splits args
// on spaces, so one string can carry several flags.
Output RunTool(const std::string& args, const std::string& json) {
  testfixtures::TempDir dir;
  std::string path = testfixtures::WriteFile(dir.Path(), "check.json", json);
  std::string cmd = std::string(WM_CHECK_ONCE) + " " + args + " " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns a wait status rather than an exit code, hence the decoding below.
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(WmCheckOnce, PrintsResultMetricsAndRecords) {
  std::string err;
  auto nginx = testfixtures::Nginx::Start(&err);
  ASSERT_NE(nginx, nullptr) << err;
  std::string check = R"({"id": -5003, "tenantId": -7003, "timeout": 3000, "target": ")" + nginx->Http("/auth") +
                      R"(", "settings": {"http": {"ipVersion": "V4", "bearerToken": "${secrets.tok}"}}})";
  auto out = RunTool("-secret tok=s3cr3t-token -probe-id 42", check);
  EXPECT_EQ(out.rc, 0) << out.text;
  EXPECT_NE(out.text.find("success: true\n"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("\nprobe_http_status_code 200\n"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("\nprobe_success 1\n"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("level=DEBUG msg=\"Received HTTP response\""), std::string::npos) << out.text;

  // Without the secret the check is still accepted, but its run fails, so the code is 3 and not 1.
  out = RunTool("", check);
  EXPECT_EQ(out.rc, 3) << out.text;
  EXPECT_NE(out.text.find("failed to resolve secrets for HTTP probe"), std::string::npos) << out.text;
}

// Both inputs are refused before a probe runs.
TEST(WmCheckOnce, RefusesBadInput) {
  EXPECT_EQ(RunTool("", "not json").rc, 1);
  EXPECT_EQ(RunTool("", R"({"target": "x", "settings": {"http": {"failIfBodyMatchesRegexp": ["(bad"]}}})").rc, 1);
}

}  // namespace
