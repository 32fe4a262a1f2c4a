/*
 * Runs the HTTP prober against an nginx started for the suite and calls its helper functions
 * directly. A test edits the fixture's check through Settings(), then Run builds a prober from it
 * and probes once. What the server accepted or echoed, the gauges in registry_ and the lines in
 * records_ and the agent log show what the run did. Settings have to be in place before Run, since
 * the prober is built from the check at that point. The nginx process is shared by the fixture's
 * tests, while check, secrets, logs and registry are new for each test.
 */
#include "prober/http/http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <re2/re2.h>

#include "engine/prober/testutil.h"
#include "metrics/registry.h"
#include "nginx_fixture.h"
#include "version/version.h"

namespace prober::http {
namespace {

using testfixtures::Nginx;

using engine::prober::testutil::Records;

struct StubSecrets : interpolation::SecretProvider {
  std::map<std::string, std::string> values;
  int calls = 0;
  base::Result<std::string> GetSecretValue(const base::ContextPtr&, int64_t, const std::string& name) override {
    // Counted before the lookup, so failed lookups count too; zero calls proves the store was
    // never asked.
    ++calls;
    auto it = values.find(name);
    if (it == values.end()) return base::New("no such secret");
    return it->second;
  }
};

// Reads only the first sample of the family, so it suits gauges without labels. A missing gauge
// gives -12345, which none of the expectations here use, so the comparison fails with a
// recognisable number.
double Gauge(metrics::Registry& reg, const std::string& name) {
  std::vector<metrics::model::MetricFamily> fams;
  if (auto err = reg.Gather(&fams)) ADD_FAILURE() << err.Text();
  for (const auto& f : fams) {
    if (f.name == name && !f.metrics.empty()) return *f.metrics[0].gauge;
  }
  return -12345;
}

class HTTPProberTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    // The static pointer takes over ownership, and TearDownTestSuite deletes it; deleting null
    // after a failed start does nothing.
    nginx_ = Nginx::Start(&err).release();
    ASSERT_NE(nginx_, nullptr) << err;
  }
  static void TearDownTestSuite() { delete nginx_; }

  void SetUp() override {
    check_->set_id(5);
    check_->set_tenantid(7);
    check_.SetRegionId(3);
    // Milliseconds: 5 s, shorter than the 10 s context that Run gives the probe.
    check_->set_timeout(5000);
    Settings()->set_ipversion(watchmere::V4);
  }
  watchmere::HttpSettings* Settings() { return check_->mutable_settings()->mutable_http(); }

  // Builds the prober and runs it once against target.
  bool Run(const std::string& target, const ReservedHeaders& reserved = {}) {
    auto p = NewProber(base::Background(), check_, agent_log_, reserved, secrets_);
    // A construction error is itself a test failure, so a test that expects false from Run can't
    // pass merely because its settings were refused when the prober was built.
    EXPECT_TRUE(p.Ok()) << p.Error().Text();
    if (!p.Ok()) return false;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    base::ScopedCancel sc(cancel);
    const ProbeResult result = (*p)->Probe(ctx, target, registry_, records_, "exec-id");
    // The caller measures the duration of HTTP runs.
    EXPECT_FALSE(result.duration_seconds.has_value());
    return result.success;
  }
  // Passes only when the /headers echo matches re.
  void ExpectHeaders(const std::string& re) { Settings()->add_failifbodynotmatchesregexp(re); }

  static Nginx* nginx_;
  model::Check check_;
  std::shared_ptr<StubSecrets> secrets_ = std::make_shared<StubSecrets>();
  std::shared_ptr<base::CaptureSink> agent_sink_ = std::make_shared<base::CaptureSink>();
  // Has to stay below agent_sink_: members are initialised in declaration order, and the logger
  // takes the sink.
  base::Logger agent_log_{agent_sink_, "test"};
  metrics::Registry registry_;
  Records records_;
};

Nginx* HTTPProberTest::nginx_ = nullptr;

TEST_F(HTTPProberTest, PlainCheckThroughTheInterface) {
  ASSERT_TRUE(Run(nginx_->Http("/ok"))) << records_.Dump();
  EXPECT_EQ(Gauge(registry_, "probe_http_status_code"), 200);
  EXPECT_EQ(Gauge(registry_, "probe_http_content_length"), 12);
  EXPECT_EQ(Gauge(registry_, "probe_http_version"), 1.1);
  EXPECT_EQ(Gauge(registry_, "probe_ip_protocol"), 4);
  // Every engine record passes through the adapter with upper-case levels.
  ASSERT_FALSE(records_.records.empty());
  // A record is a flat list of alternating keys and values, so index 1 holds the value of the key
  // at index 0.
  EXPECT_EQ(records_.records[0][0], "level");
  EXPECT_EQ(records_.records[0][1], "DEBUG");
  EXPECT_NE(records_.Find("Received HTTP response"), nullptr);
}

TEST_F(HTTPProberTest, AgentUserAgentAndNoAccept) {
  // The echo prints an absent header as an empty value, so "accept=;" shows that no Accept header
  // was sent. The agent's name is quoted because characters such as a dot would otherwise act as
  // regexp operators.
  ExpectHeaders("ua=" + re2::RE2::QuoteMeta(version::UserAgent()) + ";accept=;wmid=;");
  EXPECT_TRUE(Run(nginx_->Http("/headers"))) << records_.Dump();
}

TEST_F(HTTPProberTest, OwnUserAgentInAnyCaseReplacesTheAgents) {
  Settings()->add_headers("user-agent: x");
  // The anchor and the semicolon pin the whole value: the agent's default must be gone, not just
  // joined by the check's own.
  ExpectHeaders("^ua=x;");
  EXPECT_TRUE(Run(nginx_->Http("/headers"))) << records_.Dump();
}

TEST_F(HTTPProberTest, ReservedHeaderReplacesTheChecksOwn) {
  // Spelled in another case than the reserved X-Wm-Id, so this passes only if names are compared
  // without regard to case.
  Settings()->add_headers("X-WM-ID: 7");
  ExpectHeaders("wmid=-5003-42;");
  EXPECT_TRUE(Run(nginx_->Http("/headers"), {{"X-Wm-Id", {"-5003-42"}}})) << records_.Dump();
}

TEST_F(HTTPProberTest, AdHocKeepsTheChecksOwnHeader) {
  Settings()->add_headers("X-WM-ID: 7");
  // Run is given no reserved headers here, so nothing displaces the value the check set.
  ExpectHeaders("wmid=7;");
  EXPECT_TRUE(Run(nginx_->Http("/headers"))) << records_.Dump();
}

TEST_F(HTTPProberTest, BearerSecretReachesTheServer) {
  secrets_->values["api-token"] = "s3cr3t-token";
  Settings()->set_bearertoken("${secrets.api-token}");
  EXPECT_TRUE(Run(nginx_->Http("/auth"))) << records_.Dump();
  // One run with one reference asks the store once; building the prober adds no lookup of its own.
  EXPECT_EQ(secrets_->calls, 1);
  // The value never reaches either log.
  EXPECT_EQ(agent_sink_->Text().find("s3cr3t-token"), std::string::npos);
  EXPECT_EQ(records_.Dump().find("s3cr3t-token"), std::string::npos);
}

TEST_F(HTTPProberTest, PlainBearerTokenIsSentAsWritten) {
  Settings()->set_bearertoken("s3cr3t-token");
  EXPECT_TRUE(Run(nginx_->Http("/auth")));
  // A token without a ${secrets.…} reference goes out without asking the store.
  EXPECT_EQ(secrets_->calls, 0);
}

TEST_F(HTTPProberTest, UnresolvableSecretFailsBeforeAnyRequest) {
  Settings()->set_bearertoken("${secrets.missing}");
  EXPECT_FALSE(Run(nginx_->Http("/auth")));
  // No engine record at all means the run stopped before the engine started; the reason is found
  // only in the agent log.
  EXPECT_TRUE(records_.records.empty());
  EXPECT_NE(agent_sink_->Text().find("failed to resolve secrets for HTTP probe"), std::string::npos);
  EXPECT_NE(agent_sink_->Text().find("failed to resolve bearer token: failed to get secret 'missing' from PXV"),
            std::string::npos)
      << agent_sink_->Text();
}

TEST_F(HTTPProberTest, BadProxyURLFailsTheRun) {
  // The bracket of the IPv6 host is never closed. Run still expects construction to succeed, so
  // this error has to surface during the probe.
  Settings()->set_proxyurl("http://[::1");
  EXPECT_FALSE(Run(nginx_->Http("/ok")));
  EXPECT_NE(agent_sink_->Text().find("failed to build HTTP client config: parsing proxy URL"), std::string::npos)
      << agent_sink_->Text();
}

TEST_F(HTTPProberTest, ProxyURLWithAControlCharacterFailsTheRun) {
  Settings()->set_proxyurl("http://proxy\n:3128");
  EXPECT_FALSE(Run(nginx_->Http("/ok")));
  // The URL is quoted twice, once in the parse error and once by the log line. The newline
  // therefore appears in the log as two backslashes and an n, and each of those backslashes is
  // doubled again in this literal.
  EXPECT_NE(agent_sink_->Text().find(
                "parsing proxy URL: parse \\\"http://proxy\\\\n:3128\\\": invalid control character in URL"),
            std::string::npos)
      << agent_sink_->Text();
}

TEST_F(HTTPProberTest, CacheBustingReencodesTheQuery) {
  Settings()->set_cachebustingqueryparamname("cb");
  // The query b=2&a=1 comes back sorted by name as a=1&b=2, and cb follows because it sorts after
  // b; its value is lower-case hex.
  Settings()->add_failifbodynotmatchesregexp("^a=1&b=2&cb=[0-9a-f]+$");
  EXPECT_TRUE(Run(nginx_->Http("/args?b=2&a=1"))) << records_.Dump();
}

TEST_F(HTTPProberTest, CACertBlobFromSecretsAndSettings) {
  std::string ca = testfixtures::ReadFile(nginx_->ca_file);
  secrets_->values["ca"] = ca;
  Settings()->mutable_tlsconfig()->set_cacert("${secrets.ca}");
  EXPECT_TRUE(Run(nginx_->Https("/ok"))) << records_.Dump();
  EXPECT_EQ(secrets_->calls, 1);
  // Replaces the reference with the certificate itself. The earlier Run built its own prober, so a
  // new one is needed to pick this up.
  Settings()->mutable_tlsconfig()->set_cacert(ca);
  auto p = NewProber(base::Background(), check_, agent_log_, {}, secrets_);
  auto module = (*p)->BuildProbeConfig(base::Background());
  ASSERT_TRUE(module.Ok());
  const auto& tls = module->http.http_client_config.tls_config;
  // The certificate has to be held in memory with no file path set. The call count below stays at
  // 1, because a literal value needs no lookup.
  ASSERT_NE(tls.pem, nullptr);
  EXPECT_EQ(tls.pem->ca, ca);
  EXPECT_EQ(tls.ca_file, "");
  EXPECT_EQ(secrets_->calls, 1);
}

// TLS material reaches the client from memory: runs write no files.
TEST_F(HTTPProberTest, TLSMaterialIsNeverWrittenToDisk) {
  testfixtures::TempDir tmp("wm-http-prober-tmp.");
  // Points temporary files at a new, empty directory, so that a file created there and left behind
  // shows up in the final check.
  setenv("TMPDIR", tmp.Path().c_str(), 1);
  auto* tls = Settings()->mutable_tlsconfig();
  tls->set_cacert(testfixtures::ReadFile(nginx_->ca_file));
  tls->set_clientcert(testfixtures::ReadFile(nginx_->client_cert_file));
  secrets_->values["client-key"] = testfixtures::ReadFile(nginx_->client_key_file);
  tls->set_clientkey("${secrets.client-key}");
  // Used instead of Run so that each of the two probes has its own registry, and the second
  // doesn't meet the gauges of the first.
  auto run = [&] {
    auto p = NewProber(base::Background(), check_, agent_log_, {}, secrets_);
    EXPECT_TRUE(p.Ok());
    if (!p.Ok()) return false;
    metrics::Registry registry;
    return (*p)->Probe(base::Background(), nginx_->Https("/mtls"), registry, records_, "").success;
  };
  bool with_secret = run();
  tls->set_clientkey(testfixtures::ReadFile(nginx_->client_key_file));
  bool without = run();
  // The variable belongs to the whole process and would otherwise carry over into later tests.
  unsetenv("TMPDIR");
  EXPECT_TRUE(with_secret) << records_.Dump();
  EXPECT_TRUE(without) << records_.Dump();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
}

TEST_F(HTTPProberTest, NoFollowRedirects) {
  Settings()->set_nofollowredirects(true);
  EXPECT_FALSE(Run(nginx_->Http("/chain1")));
  // The redirect that was received counts as 1 although it wasn't followed.
  EXPECT_EQ(Gauge(registry_, "probe_http_redirects"), 1);
  EXPECT_NE(records_.Find("Not following redirect"), nullptr);
}

TEST_F(HTTPProberTest, ConstructionErrors) {
  model::Check empty;
  empty->mutable_settings()->mutable_ping();
  auto p = NewProber(base::Background(), empty, agent_log_, {}, secrets_);
  ASSERT_FALSE(p.Ok());
  EXPECT_TRUE(base::Is(p.Error(), ErrUnsupportedCheck()));
  // Patterns are compiled when the prober is built, so a bad one is reported by NewProber and not
  // by a run.
  Settings()->add_failifheadermatchesregexp()->set_regexp("(unclosed");
  p = NewProber(base::Background(), check_, agent_log_, {}, secrets_);
  ASSERT_FALSE(p.Ok());
  EXPECT_EQ(p.Error().Text(), "missing ): (unclosed");
}

TEST(HTTPProberHelpers, Headers) {
  EXPECT_EQ(StrToHeaderNameValue("Accept:  text/html"), (std::pair<std::string, std::string>{"Accept", "text/html"}));
  EXPECT_EQ(StrToHeaderNameValue("NoColon"), (std::pair<std::string, std::string>{"NoColon", ""}));
  // The agent's default sits under the lower-case key and is added only when the check has no
  // User-Agent in any case. Of two X-A lines the later one wins.
  auto h = BuildHttpHeaders({"User-Agent: mine", "X-A: 1", "X-A: 2"});
  EXPECT_EQ(h.count("user-agent"), 0u);
  EXPECT_EQ(h["User-Agent"], "mine");
  EXPECT_EQ(h["X-A"], "2");
  EXPECT_EQ(BuildHttpHeaders({})["user-agent"], version::UserAgent());
  // The check's own line is dropped and the reserved one appended at the end, with no space after
  // the colon.
  EXPECT_EQ(AugmentHttpHeaders({"x-wm-id: 1", "A: b"}, {{"X-Wm-Id", {"-5003-42"}}}),
            (std::vector<std::string>{"A: b", "X-Wm-Id:-5003-42"}));
}

TEST(HTTPProberHelpers, StaticConfig) {
  watchmere::HttpSettings s;
  s.set_method(watchmere::POST);
  s.set_compression(watchmere::br);
  // Any means IPv6 first with fallback to the other family, hence "ip6" together with the fallback
  // flag.
  s.set_ipversion(watchmere::Any);
  auto m = BuildStaticConfig(s, {});
  ASSERT_TRUE(m.Ok());
  EXPECT_EQ(m->http.method, "POST");
  EXPECT_EQ(m->http.compression, "br");
  EXPECT_EQ(m->http.ip_protocol, "ip6");
  EXPECT_TRUE(m->http.ip_protocol_fallback);
  s.set_compression(watchmere::none);
  // A number the enum doesn't define is written out in decimal as the method, not refused.
  s.set_method(static_cast<watchmere::HttpMethod>(42));
  m = BuildStaticConfig(s, {});
  EXPECT_EQ(m->http.compression, "");
  EXPECT_EQ(m->http.method, "42");
}

TEST(HTTPProberHelpers, CacheBusting) {
  EXPECT_EQ(HashString("", ""), "cbf29ce484222325");
  std::string a = AddCacheBustParam("http://h/p?b=2&a=1#frag", "cb", "s");
  EXPECT_EQ(a.rfind("http://h/p?a=1&b=2&cb=", 0), 0u) << a;
  EXPECT_EQ(a.substr(a.size() - 5), "#frag");
  // The same arguments again: the results must differ, so the parameter can't depend on target,
  // name and salt alone.
  std::string b = AddCacheBustParam("http://h/p?b=2&a=1#frag", "cb", "s");
  EXPECT_NE(a, b);
  // An existing cb is replaced, not repeated, and now comes first because it sorts before q.
  EXPECT_EQ(AddCacheBustParam("http://h/x?q=a+b%21&cb=old", "cb", "s").rfind("http://h/x?cb=", 0), 0u);
  EXPECT_NE(AddCacheBustParam("http://h/x?q=a+b%21", "cb", "s").find("&q=a+b%21"), std::string::npos);
  // A target that can't be parsed comes back unchanged.
  EXPECT_EQ(AddCacheBustParam("http://h/\x01", "cb", "s"), "http://h/\x01");
}

}  // namespace
}  // namespace prober::http

namespace prober::http {
namespace {

TEST_F(HTTPProberTest, ClientCertificateFromSecrets) {
  secrets_->values["client-key"] = testfixtures::ReadFile(nginx_->client_key_file);
  auto* tls = Settings()->mutable_tlsconfig();
  tls->set_cacert(testfixtures::ReadFile(nginx_->ca_file));
  tls->set_clientcert(testfixtures::ReadFile(nginx_->client_cert_file));
  tls->set_clientkey("${secrets.client-key}");
  // The server has to name the certificate's subject in its answer, which proves that the client
  // certificate was presented.
  Settings()->add_failifbodynotmatchesregexp("CN=probe");
  EXPECT_TRUE(Run(nginx_->Https("/mtls"))) << records_.Dump();
}

TEST_F(HTTPProberTest, WithoutClientCertificateTheServerRefuses) {
  Settings()->mutable_tlsconfig()->set_cacert(testfixtures::ReadFile(nginx_->ca_file));
  EXPECT_FALSE(Run(nginx_->Https("/mtls")));
  // The TLS connection itself succeeds without a client certificate; the refusal arrives as an
  // HTTP status.
  EXPECT_EQ(Gauge(registry_, "probe_http_status_code"), 403);
}

TEST_F(HTTPProberTest, BasicAuthPasswordFromSecrets) {
  secrets_->values["pw"] = "pass";
  Settings()->mutable_basicauth()->set_username("user");
  Settings()->mutable_basicauth()->set_password("${secrets.pw}");
  EXPECT_TRUE(Run(nginx_->Http("/basic"))) << records_.Dump();
}

TEST_F(HTTPProberTest, OAuth2ClientCredentials) {
  auto* o = Settings()->mutable_oauth2config();
  o->set_clientid("cid");
  o->set_clientsecret("csecret");
  // The token is fetched from this address with the client's id and secret, and /auth then has to
  // accept it.
  o->set_tokenurl(nginx_->Http("/token"));
  EXPECT_TRUE(Run(nginx_->Http("/auth"))) << records_.Dump();
}

TEST_F(HTTPProberTest, OAuth2WithoutClientIdIsIgnored) {
  auto* o = Settings()->mutable_oauth2config();
  o->set_clientsecret("csecret");
  // A malformed address on purpose: using the OAuth2 settings would break the run, so success
  // shows that they were skipped and the bearer token was sent.
  o->set_tokenurl("http://[::1");
  Settings()->set_bearertoken("s3cr3t-token");
  EXPECT_TRUE(Run(nginx_->Http("/auth"))) << records_.Dump() << agent_sink_->Text();
}

}  // namespace
}  // namespace prober::http
