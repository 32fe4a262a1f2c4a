/*
 * Runs WMtoProm against the real file system, covering a live context that is then cancelled, a
 * context cancelled beforehand, and a temporary directory that does not exist. The last case
 * changes TMPDIR for the whole process, so it must undo that before it can leave the test.
 */
#include "tls/tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tls {
namespace {

bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

TEST(WMtoProm, OnlyCABlobWritesOneOwnerOnlyFileRemovedWhenContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  watchmere::TLSConfig s;
  s.set_cacert("-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE-----\n");
  s.set_servername("example.test");
  s.set_insecureskipverify(true);
  auto cfg = WMtoProm(ctx, base::Logger::Discard(), s);
  ASSERT_TRUE(cfg.Ok()) << cfg.Error().Text();
  EXPECT_TRUE(cfg->insecure_skip_verify);
  EXPECT_EQ(cfg->server_name, "example.test");
  EXPECT_TRUE(cfg->cert_file.empty());
  EXPECT_TRUE(cfg->key_file.empty());
  std::string base = cfg->ca_file.substr(cfg->ca_file.rfind('/') + 1);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(base.rfind("ca_cert.", 0), 0u) << base;
  EXPECT_GT(base.size(), std::string("ca_cert.").size());
  struct stat st;
  ASSERT_EQ(stat(cfg->ca_file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::ifstream in(cfg->ca_file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), s.cacert());
  cancel();
  // There is no wait here: the removal has to be finished by the time cancel returns.
  EXPECT_FALSE(Exists(cfg->ca_file));
}

TEST(WMtoProm, AllBlobsAndAnEndedContext) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  watchmere::TLSConfig s;
  s.set_cacert("ca");
  s.set_clientcert("cert");
  s.set_clientkey("key");
  auto cfg = WMtoProm(ctx, base::Logger::Discard(), s);
  // Writing still succeeds, since an open descriptor stays usable after its file is unlinked.
  ASSERT_TRUE(cfg.Ok());
  // Written under a context that has already ended: gone at once.
  EXPECT_FALSE(Exists(cfg->ca_file));
  EXPECT_NE(cfg->cert_file.find("client_cert."), std::string::npos);
  EXPECT_NE(cfg->key_file.find("client_key."), std::string::npos);
  EXPECT_FALSE(Exists(cfg->key_file));
}

TEST(WMtoProm, UnwritableDirectoryFails) {
  setenv("TMPDIR", "/nonexistent-dir-for-test", 1);
  // The raw pointer is kept for reading the captured text; owned holds the object.
  base::CaptureSink* sink = new base::CaptureSink();
  std::shared_ptr<base::LogSink> owned(sink);
  base::Logger logger(owned, "test");
  watchmere::TLSConfig s;
  s.set_clientkey("key");
  auto cfg = WMtoProm(base::Background(), logger, s);
  // This comes before the first ASSERT, which would return early and leave TMPDIR set for later
  // tests.
  unsetenv("TMPDIR");
  ASSERT_FALSE(cfg.Ok());
  EXPECT_EQ(cfg.Error().Text().rfind("creating temporary file: open /nonexistent-dir-for-test/client_key.", 0), 0u)
      << cfg.Error().Text();
  EXPECT_NE(sink->Text().find("\"basename\":\"client_key\""), std::string::npos) << sink->Text();
}

}  // namespace
}  // namespace tls
