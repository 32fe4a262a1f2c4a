/*
 * Exercises the HTTP check end to end against one nginx shared by the suite, and against raw
 * servers with a canned reply for broken or slow answers. The fixture's Probe runs ProbeHTTPInto
 * into metrics_ and log_, which the tests then compare with the expected gauges and records. Both
 * start empty for each test but not for each probe, so tests with several probes clear what they
 * need to. Further tests cover helper functions, the reset of a MetricSet and the reuse of gauge
 * storage between registries.
 */
#include "engine/prober/http.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/prober/client.h"
#include "engine/prober/testutil.h"
#include "engine/prober/utils.h"
#include "metrics/registry.h"
#include "nginx_fixture.h"
#include "tls/tls.h"

namespace engine::prober {
namespace {

using testfixtures::Nginx;

using testutil::Gauge;
using testutil::Records;

// window_bits picks the wrapper as zlib defines it: 16 + MAX_WBITS writes gzip, -MAX_WBITS raw
// deflate and MAX_WBITS the zlib format.
std::string Compress(const std::string& in, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the whole output, so the single Z_FINISH call below can complete;
  // total_out then trims the string.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = in.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Brotli(const std::string& in) {
  // n goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t n = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(n, '\0');
  BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// Its size is also the decoded length that the Compression test expects.
const std::string kPlain = "the quick brown fox jumps over the lazy dog, again and again and again\n";

// googletest makes a new fixture object for every test, while the server is started once for them
// all.
class HTTPProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    // Ownership goes to the raw static pointer, and TearDownTestSuite deletes it.
    nginx_ = Nginx::Start(&err).release();
    ASSERT_NE(nginx_, nullptr) << err;
    std::string www = nginx_->dir + "/www";
    // The same text in four codings. body.zlib has the zlib wrapper, which the check's "deflate"
    // does not accept, as it expects a raw stream.
    testfixtures::WriteFile(www, "body.gz", Compress(kPlain, 16 + MAX_WBITS));
    testfixtures::WriteFile(www, "body.deflate", Compress(kPlain, -MAX_WBITS));
    testfixtures::WriteFile(www, "body.zlib", Compress(kPlain, MAX_WBITS));
    testfixtures::WriteFile(www, "body.br", Brotli(kPlain));
  }
  static void TearDownTestSuite() {
    // Deleting is fine even when the start failed, as the pointer is then null.
    delete nginx_;
    nginx_ = nullptr;
  }

  config::Module Module() {
    config::Module m;
    m.prober = "http";
    m.http.ip_protocol = "ip4";
    m.http.headers["user-agent"] = "wm-test";
    return m;
  }

  // Adds to metrics_ and log_ without clearing them. The context is cancelled on return, when sc
  // goes out of scope.
  bool Probe(const std::string& target, const config::Module& m,
             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
    base::ScopedCancel sc(cancel);
    return ProbeHTTPInto(ctx, target, metrics_, ::probelog::ToSlog(&log_), m);
  }

  // Static because SetUpTestSuite runs before any fixture object exists.
  static Nginx* nginx_;
  MetricSet metrics_;
  Records log_;
};

Nginx* HTTPProbeTest::nginx_ = nullptr;

// The plain case: also shows which gauges exist with 0 when nothing sets them, such as redirects
// and the regex failure.
TEST_F(HTTPProbeTest, PlainOK) {
  ASSERT_TRUE(Probe(nginx_->Http("/ok"), Module())) << log_.Dump();
  EXPECT_EQ(Gauge(metrics_, "probe_http_status_code"), 200);
  EXPECT_EQ(Gauge(metrics_, "probe_http_content_length"), 12);
  EXPECT_EQ(Gauge(metrics_, "probe_http_uncompressed_body_length"), 12);
  EXPECT_EQ(Gauge(metrics_, "probe_http_version"), 1.1);
  EXPECT_EQ(Gauge(metrics_, "probe_http_redirects"), 0);
  EXPECT_EQ(Gauge(metrics_, "probe_http_ssl"), 0);
  EXPECT_EQ(Gauge(metrics_, "probe_ip_protocol"), 4);
  EXPECT_EQ(Gauge(metrics_, "probe_failed_due_to_regex"), 0);
  auto* d = metrics_.Find("probe_http_duration_seconds");
  ASSERT_NE(d, nullptr);
  std::vector<std::string> phases;
  for (const auto& s : d->samples) phases.push_back(s.label_values[0]);
  // The order in which the series are created: resolve before the request is built, then the four
  // from find_phases. The tls series is there although this run has no handshake.
  EXPECT_EQ(phases, (std::vector<std::string>{"resolve", "connect", "tls", "processing", "transfer"}));
  EXPECT_GT(Gauge(metrics_, "probe_http_duration_seconds", {"connect"}), 0);
  EXPECT_GT(Gauge(metrics_, "probe_http_duration_seconds", {"processing"}), 0);
  EXPECT_EQ(Gauge(metrics_, "probe_http_duration_seconds", {"tls"}), 0);
  EXPECT_EQ(log_.Field("Received HTTP response", "status_code"), "200");
  EXPECT_EQ(log_.Field("Received HTTP response", "level"), "DEBUG");
  EXPECT_NE(log_.Find("Response timings for roundtrip"), nullptr);
  // Hash of 127.0.0.1 under FNV-1a 32.
  EXPECT_EQ(Gauge(metrics_, "probe_ip_addr_hash"), 3668918509.0);
}

// The server answers with the headers it saw. The expression is anchored at both ends, so an
// Accept or Accept-Encoding value added on the way would break the match.
TEST_F(HTTPProbeTest, SendsNoAcceptOrAcceptEncodingAndOwnUserAgent) {
  auto m = Module();
  m.http.fail_if_body_not_matches_regexp.push_back(
      *config::NewRegexp("^ua=wm-test;accept=;wmid=7-9;ae=;host=127.0.0.1;method=GET\n$"));
  m.http.headers["X-Wm-Id"] = "7-9";
  EXPECT_TRUE(Probe(nginx_->Http("/headers"), m)) << log_.Dump();
}

TEST_F(HTTPProbeTest, TargetWithoutSchemeGetsHTTP) {
  EXPECT_TRUE(Probe("127.0.0.1:" + std::to_string(nginx_->http_port) + "/ok", Module())) << log_.Dump();
  EXPECT_EQ(Gauge(metrics_, "probe_http_status_code"), 200);
}

// The 204 passes under the default 2xx rule. The last probe shows that a configured list replaces
// that rule, as a 404 then passes.
TEST_F(HTTPProbeTest, StatusCodes) {
  EXPECT_TRUE(Probe(nginx_->Http("/nocontent"), Module()));
  MetricSet fresh;
  // Drops the gauges of the run before; log_ is not cleared here.
  metrics_ = fresh;
  EXPECT_FALSE(Probe(nginx_->Http("/notfound"), Module()));
  EXPECT_EQ(log_.Field("Invalid HTTP response status code, wanted 2xx", "status_code"), "404");
  auto m = Module();
  m.http.valid_status_codes = {200, 204};
  metrics_ = fresh;
  EXPECT_FALSE(Probe(nginx_->Http("/notfound"), m));
  EXPECT_EQ(log_.Field("Invalid HTTP response status code", "valid_status_codes"), "[200 204]");
  m.http.valid_status_codes = {404};
  metrics_ = fresh;
  EXPECT_TRUE(Probe(nginx_->Http("/notfound"), m));
}

// A check's module keeps what its runs derive from the target; a run with
// another target or Host header must not see the previous run's.
TEST_F(HTTPProbeTest, TargetCacheFollowsTheRunsTargetAndHost) {
  auto m = Module();
  m.http.cache = NewTargetCache();
  // The order matters: a changed path, the first path again, the same path with another Host, and
  // then without it. A stale parse or first hop would show in one of these steps.
  const struct {
    std::string path;
    std::string host;
    bool ok;
    int status;
  } runs[] = {{"/ok", "", true, 200},
              {"/notfound", "", false, 404},
              {"/ok", "", true, 200},
              {"/ok", "example.test", true, 200},
              {"/ok", "", true, 200}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.path + " " + run.host);
    // The copied module shares the cache through its pointer, so the runs do meet the same
    // remembered values.
    auto copy = m;  // as a run's module is a copy of the check's
    if (!run.host.empty()) copy.http.headers["Host"] = run.host;
    metrics_ = MetricSet();
    log_.records.clear();
    EXPECT_EQ(Probe(nginx_->Http(run.path), copy), run.ok) << log_.Dump();
    EXPECT_EQ(Gauge(metrics_, "probe_http_status_code"), run.status);
    EXPECT_EQ(log_.Field("Making HTTP request", "url"), nginx_->Http(run.path));
    std::string want_host = run.host.empty() ? nginx_->Http("").substr(7) : run.host;
    if (!want_host.empty() && want_host.back() == '/') want_host.pop_back();
    EXPECT_EQ(log_.Field("Making HTTP request", "host"), want_host);
  }
}

// Three redirects make four requests, hence four timing records.
TEST_F(HTTPProbeTest, RedirectChainIsFollowedWithTimingsPerHop) {
  ASSERT_TRUE(Probe(nginx_->Http("/chain1"), Module())) << log_.Dump();
  EXPECT_EQ(Gauge(metrics_, "probe_http_redirects"), 3);
  EXPECT_EQ(Gauge(metrics_, "probe_http_status_code"), 200);
  int timings = 0;
  // The comparison yields 0 or 1, so the sum counts the records with this message.
  for (const auto& r : log_.records) timings += r[3] == "Response timings for roundtrip";
  EXPECT_EQ(timings, 4);
}

// Ten redirects are followed and the eleventh is refused but still counted, so both the gauge and
// the number of records are 11. The refused 302 is then validated like any response and fails the
// 2xx rule.
TEST_F(HTTPProbeTest, RedirectLoopStopsAfterTen) {
  EXPECT_FALSE(Probe(nginx_->Http("/loop"), Module()));
  EXPECT_EQ(Gauge(metrics_, "probe_http_redirects"), 11);
  EXPECT_NE(log_.Find("Not following redirect"), nullptr);
  EXPECT_EQ(log_.Field("Not following redirect", "level"), "INFO");
  EXPECT_EQ(log_.Field("Invalid HTTP response status code, wanted 2xx", "status_code"), "302");
  int received = 0;
  for (const auto& r : log_.records) received += r[3] == "Received redirect";
  EXPECT_EQ(received, 11);
}

// The status is that of the redirect itself, since no second request is made.
TEST_F(HTTPProbeTest, RefusedRedirectCountsAndReadsNoBody) {
  auto m = Module();
  m.http.http_client_config.follow_redirects = false;
  EXPECT_FALSE(Probe(nginx_->Http("/chain1"), m));
  EXPECT_EQ(Gauge(metrics_, "probe_http_redirects"), 1);
  EXPECT_EQ(Gauge(metrics_, "probe_http_status_code"), 302);
  EXPECT_EQ(Gauge(metrics_, "probe_http_uncompressed_body_length"), 0);
  EXPECT_EQ(log_.Field("Received redirect", "location"),
            "http://127.0.0.1:" + std::to_string(nginx_->http_port) + "/chain2");
}

// The body check runs on the response of a refused redirect when nothing
// failed before it; the body length stays 0 (the body is not read on).
TEST_F(HTTPProbeTest, BodyCheckRunsAfterARefusedRedirect) {
  auto m = Module();
  m.http.http_client_config.follow_redirects = false;
  // 302 has to be valid here: the body expressions are tried only while nothing has failed yet.
  m.http.valid_status_codes = {302};
  m.http.fail_if_body_matches_regexp.push_back(*config::NewRegexp("302 Found"));
  EXPECT_FALSE(Probe(nginx_->Http("/chain1"), m));
  EXPECT_EQ(log_.Field("Body matched regular expression", "regexp"), "302 Found") << log_.Dump();
  EXPECT_EQ(Gauge(metrics_, "probe_failed_due_to_regex"), 1);
  EXPECT_EQ(Gauge(metrics_, "probe_http_uncompressed_body_length"), 0);
}

// After the body check fails to read the body, the rest is still read and
// counted, and a broken transfer is also reported as such.
TEST_F(HTTPProbeTest, BodyReadErrorInTheCheckStillReadsAndCountsTheRest) {
  // 100 bytes are declared and 16 are sent before the connection closes; those 16 are the expected
  // length below.
  testfixtures::RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a few bytes");
  auto m = Module();
  // "few" is among the bytes that did arrive, yet the run fails: the read error is looked at
  // before any expression.
  m.http.fail_if_body_not_matches_regexp.push_back(*config::NewRegexp("few"));
  EXPECT_FALSE(Probe("http://127.0.0.1:" + std::to_string(cut.Port()) + "/", m));
  EXPECT_NE(log_.Find("Error reading HTTP body"), nullptr) << log_.Dump();
  EXPECT_NE(log_.Find("Failed to read HTTP response body"), nullptr) << log_.Dump();
  EXPECT_EQ(Gauge(metrics_, "probe_http_uncompressed_body_length"), 16);
  EXPECT_EQ(Gauge(metrics_, "probe_failed_due_to_regex"), 1);
}

// The counterpart of CookiesDoNotOutliveTheRun: within one run, a cookie set along with a redirect
// is sent with the request that follows it.
TEST_F(HTTPProbeTest, CookiesReachTheRedirect) {
  EXPECT_TRUE(Probe(nginx_->Http("/setcookie"), Module())) << log_.Dump();
  EXPECT_EQ(Gauge(metrics_, "probe_http_redirects"), 1);
}

// Verification succeeds against the generated CA, which is what gives the chain gauges their
// values.
TEST_F(HTTPProbeTest, HTTPSWithGeneratedCA) {
  auto m = Module();
  m.http.http_client_config.tls_config.ca_file = nginx_->ca_file;
  ASSERT_TRUE(Probe(nginx_->Https("/ok"), m)) << log_.Dump();
  EXPECT_EQ(Gauge(metrics_, "probe_http_ssl"), 1);
  // HTTP/2 was negotiated; "HTTP/2.0" is recorded as the number 2.
  EXPECT_EQ(Gauge(metrics_, "probe_http_version"), 2);
  EXPECT_EQ(Gauge(metrics_, "probe_tls_version_info", {"TLS 1.3"}), 1)
      << metrics_.Find("probe_tls_version_info")->samples.at(0).label_values[0];
  // rfind with position 0 matches only at the start, so this tests for a prefix.
  EXPECT_EQ(metrics_.Find("probe_tls_cipher_info")->samples.at(0).label_values[0].rfind("TLS_", 0), 0u);
  EXPECT_GT(Gauge(metrics_, "probe_http_duration_seconds", {"tls"}), 0);
  // The leaf expires first (10 days); the chain's expiry is the leaf's too.
  std::string end = testfixtures::ReadFile(nginx_->dir + "/enddate.txt");
  // The expected expiry is read from the certificate file with openssl, independently of the code
  // under test.
  testfixtures::Run("openssl x509 -in " + nginx_->leaf_cert_file +
                    " -noout -enddate -dateopt iso_8601 | cut -d= -f2 > " + nginx_->dir + "/enddate.txt");
  end = testfixtures::ReadFile(nginx_->dir + "/enddate.txt");
  std::tm tm{};
  ASSERT_NE(strptime(end.c_str(), "%Y-%m-%d %H:%M:%SZ", &tm), nullptr) << end;
  // timegm reads the broken-down time as UTC; mktime would apply the local time zone.
  double expiry = static_cast<double>(timegm(&tm));
  EXPECT_EQ(Gauge(metrics_, "probe_ssl_earliest_cert_expiry"), expiry);
  EXPECT_EQ(Gauge(metrics_, "probe_ssl_last_chain_expiry_timestamp_seconds"), expiry);
  auto* info = metrics_.Find("probe_ssl_last_chain_info");
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->samples.size(), 1u);
  // Fixes the order of this family's labels: the subject is at 1, the issuer at 2 and the names at
  // 3.
  EXPECT_EQ(info->samples[0].label_values[1], "CN=localhost,O=watchmere");
  EXPECT_EQ(info->samples[0].label_values[2], "CN=Test CA,O=watchmere");
  EXPECT_EQ(info->samples[0].label_values[3], "localhost,example.test");
  EXPECT_EQ(info->samples[0].label_values[0].size(), 64u);
}

// TLS material is loaded when the client is built: unusable material fails
// the run there, also for a plain-http target that never uses it.
TEST_F(HTTPProbeTest, BrokenTLSMaterialFailsWhenTheClientIsBuilt) {
  std::string junk = nginx_->dir + "/junk.pem";
  testfixtures::WriteFile(nginx_->dir, "junk.pem", "not pem at all\n");
  std::string missing = nginx_->dir + "/missing.pem";
  // Covers a missing file, a file that is not PEM, a certificate or key without the other, and a
  // key that cannot be used.
  struct Case {
    config::TLSConfig tls;
    // Only the start is compared, because some messages go on with text from the system or the TLS
    // library.
    std::string err;  // prefix of the "err" field
  } cases[] = {
      {{.ca_file = missing}, "unable to load specified CA cert " + missing + ": open "},
      {{.ca_file = junk}, "unable to use specified CA cert " + junk},
      {{.cert_file = nginx_->leaf_cert_file}, "client cert file \"" + nginx_->leaf_cert_file + "\" specified without"},
      {{.key_file = junk}, "client key file \"" + junk + "\" specified without client cert file"},
      {{.cert_file = nginx_->leaf_cert_file, .key_file = junk},
       "unable to use specified client cert (" + nginx_->leaf_cert_file + ") & key (" + junk + "): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    log_.records.clear();
    auto m = Module();
    m.http.http_client_config.tls_config = c.tls;
    EXPECT_FALSE(Probe(nginx_->Http("/ok"), m));
    EXPECT_EQ(log_.Field("Error generating HTTP client", "err").rfind(c.err, 0), 0u) << log_.Dump();
    EXPECT_EQ(log_.Field("Error generating HTTP client", "level"), "ERROR");
    // The failure comes from Client::New, so the run returns before it builds a request.
    EXPECT_EQ(log_.Find("Making HTTP request"), nullptr) << "no request is made";
  }
  // Usable material changes nothing for a plain-http target.
  log_.records.clear();
  auto m = Module();
  m.http.http_client_config.tls_config.ca_file = nginx_->ca_file;
  EXPECT_TRUE(Probe(nginx_->Http("/ok"), m)) << log_.Dump();
}

// The same for material held in memory, checked once when it was made.
TEST_F(HTTPProbeTest, BrokenTLSMaterialInMemoryFailsWhenTheClientIsBuilt) {
  // The leaf certificate and the client's key are both valid but do not belong together, which the
  // last case needs for its mismatch error.
  const std::string leaf = testfixtures::ReadFile(nginx_->leaf_cert_file);
  const std::string client_key = testfixtures::ReadFile(nginx_->client_key_file);
  struct Case {
    std::string ca, cert, key;
    // Unlike the file-based test, this one compares the whole text.
    std::string err;  // the "err" field
  } cases[] = {
      {"not pem at all\n", "", "", "unable to use specified CA cert"},
      {"", leaf, "", "client cert specified without client key"},
      {"", "", client_key, "client key specified without client cert"},
      {"", "junk", client_key,
       "unable to use specified client cert & key: tls: failed to find any PEM data in "
       "certificate input"},
      {"", leaf, "junk", "unable to use specified client cert & key: tls: failed to find any PEM data in key input"},
      {"", leaf, client_key, "unable to use specified client cert & key: tls: private key does not match public key"},
  };
  // The target is plain http again, so a failure can only come from building the client and not
  // from a handshake.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    log_.records.clear();
    watchmere::TLSConfig settings;
    settings.set_cacert(c.ca);
    settings.set_clientcert(c.cert);
    settings.set_clientkey(c.key);
    auto m = Module();
    m.http.http_client_config.tls_config = tls::WMtoPromInMemory(settings);
    EXPECT_FALSE(Probe(nginx_->Http("/ok"), m));
    EXPECT_EQ(log_.Field("Error generating HTTP client", "err"), c.err) << log_.Dump();
    EXPECT_EQ(log_.Find("Making HTTP request"), nullptr) << "no request is made";
  }
}

// CA, client certificate and key reach libcurl from memory: the server that
// asks for a client certificate gets one signed by its CA.
TEST_F(HTTPProbeTest, MutualTLSFromMemory) {
  // The first run has the CA but no client certificate, so it shows that the server insists on
  // one; the second adds the certificate and key and passes.
  watchmere::TLSConfig settings;
  settings.set_cacert(testfixtures::ReadFile(nginx_->ca_file));
  auto m = Module();
  m.http.http_client_config.tls_config = tls::WMtoPromInMemory(settings);
  EXPECT_FALSE(Probe(nginx_->Https("/mtls"), m)) << "no client certificate";
  settings.set_clientcert(testfixtures::ReadFile(nginx_->client_cert_file));
  settings.set_clientkey(testfixtures::ReadFile(nginx_->client_key_file));
  // The module holds the result of an earlier conversion, so the changed settings have to be
  // converted again.
  m.http.http_client_config.tls_config = tls::WMtoPromInMemory(settings);
  log_.records.clear();
  EXPECT_TRUE(Probe(nginx_->Https("/mtls"), m)) << log_.Dump();
  EXPECT_EQ(Gauge(metrics_, "probe_http_status_code"), 200);
}

// Without the CA the handshake fails and there is no response at all, hence the request error
// rather than a failed condition.
TEST_F(HTTPProbeTest, HTTPSUntrustedFailsAndSkipVerifyHasNoChain) {
  EXPECT_FALSE(Probe(nginx_->Https("/ok"), Module()));
  EXPECT_NE(log_.Find("Error for HTTP request"), nullptr);
  MetricSet fresh;
  metrics_ = fresh;
  auto m = Module();
  m.http.http_client_config.tls_config.insecure_skip_verify = true;
  ASSERT_TRUE(Probe(nginx_->Https("/ok"), m)) << log_.Dump();
  // With verification off no verified chain exists, and the gauge holds this fixed value, far
  // before 1970, instead of an expiry.
  EXPECT_EQ(Gauge(metrics_, "probe_ssl_last_chain_expiry_timestamp_seconds"), -62135596800.0);
}

// The address connected to and the name verified are separate: the settings' server name wins over
// the URL's host, both when it matches the certificate and when it does not.
TEST_F(HTTPProbeTest, ServerNameFromSettingsIsSentAndVerified) {
  auto m = Module();
  m.http.http_client_config.tls_config.ca_file = nginx_->ca_file;
  m.http.http_client_config.tls_config.server_name = "example.test";
  // Connect to 127.0.0.1 but verify the certificate against example.test.
  EXPECT_TRUE(Probe("https://127.0.0.1:" + std::to_string(nginx_->https_port) + "/ok", m)) << log_.Dump();
  MetricSet fresh;
  metrics_ = fresh;
  m.http.http_client_config.tls_config.server_name = "wrong.test";
  EXPECT_FALSE(Probe("https://127.0.0.1:" + std::to_string(nginx_->https_port) + "/ok", m));
}

// The second half skips verification so that the run gets past the handshake and fails on
// fail_if_ssl itself.
TEST_F(HTTPProbeTest, FailIfSSLAndNotSSL) {
  auto m = Module();
  m.http.fail_if_not_ssl = true;
  EXPECT_FALSE(Probe(nginx_->Http("/ok"), m));
  EXPECT_NE(log_.Find("Final request was not over SSL"), nullptr);
  MetricSet fresh;
  metrics_ = fresh;
  // A new module, as the old one still has fail_if_not_ssl set.
  m = Module();
  m.http.fail_if_ssl = true;
  m.http.http_client_config.tls_config.insecure_skip_verify = true;
  EXPECT_FALSE(Probe(nginx_->Https("/ok"), m));
  EXPECT_NE(log_.Find("Final request was over SSL"), nullptr);
}

// Two kinds of failure are told apart. Plain text read as gzip and an unknown coding get no
// decoder at all; a zlib stream read as raw deflate gets one, which then fails on the data.
TEST_F(HTTPProbeTest, Compression) {
  struct Case {
    std::string path, coding;
    bool ok;
    std::string failure;
  } cases[] = {
      {"/gz", "gzip", true, ""},
      {"/deflate", "deflate", true, ""},
      {"/br", "br", true, ""},
      {"/ok", "gzip", false, "Failed to get decompressor for HTTP response body"},
      {"/zdeflate", "deflate", false, "Failed to read HTTP response body"},
      {"/ok", "zstd", false, "Failed to get decompressor for HTTP response body"},
      {"/ok", "identity", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.coding);
    MetricSet fresh;
    metrics_ = fresh;
    log_.records.clear();
    auto m = Module();
    m.http.compression = c.coding;
    EXPECT_EQ(Probe(nginx_->Http(c.path), m), c.ok) << log_.Dump();
    // The length is that of the decoded text, not of the bytes transferred. "/ok" is left out
    // because its body is not kPlain.
    if (c.ok && c.path != "/ok") {
      EXPECT_EQ(Gauge(metrics_, "probe_http_uncompressed_body_length"), kPlain.size());
    }
    if (!c.failure.empty()) {
      EXPECT_NE(log_.Find(c.failure), nullptr) << log_.Dump();
    }
  }
}

TEST_F(HTTPProbeTest, BodyAndHeaderRegexps) {
  // Each call starts from a new module with gauges and log cleared, so an expectation sees the
  // latest run alone. edit sets the one condition under test.
  auto run = [&](auto edit) {
    MetricSet fresh;
    metrics_ = fresh;
    log_.records.clear();
    auto m = Module();
    edit(m);
    return Probe(nginx_->Http("/ok"), m);
  };
  // Dereferences the result without a check, so the expressions used here must be valid.
  auto re = [](const char* s) { return *config::NewRegexp(s); };
  EXPECT_FALSE(run([&](config::Module& m) { m.http.fail_if_body_matches_regexp.push_back(re("w.rld")); }));
  EXPECT_EQ(log_.Field("Body matched regular expression", "regexp"), "w.rld");
  EXPECT_EQ(Gauge(metrics_, "probe_failed_due_to_regex"), 1);
  // "hello" is anchored at the start and found, so the condition that the body must match holds.
  EXPECT_TRUE(run([&](config::Module& m) { m.http.fail_if_body_not_matches_regexp.push_back(re("^hello")); }));
  EXPECT_FALSE(run([&](config::Module& m) { m.http.fail_if_body_not_matches_regexp.push_back(re("goodbye")); }));
  EXPECT_NE(log_.Find("Body did not match regular expression"), nullptr);
  // The name is given in lower case on purpose: the check has to canonicalise it to find
  // Content-Type. The last field is allow_missing.
  EXPECT_FALSE(run([&](config::Module& m) {
    m.http.fail_if_header_matches_regexp.push_back({"content-type", re("text/"), false});
  }));
  EXPECT_EQ(log_.Field("Header matched regular expression", "value_count"), "1");
  // The header is absent in this pair of runs and allow_missing alone decides. With false the
  // failure is logged as a missing header, not as a mismatch.
  EXPECT_TRUE(run([&](config::Module& m) {
    m.http.fail_if_header_not_matches_regexp.push_back({"X-Missing", re("x"), true});
  }));
  EXPECT_FALSE(run([&](config::Module& m) {
    m.http.fail_if_header_not_matches_regexp.push_back({"X-Missing", re("x"), false});
  }));
  EXPECT_EQ(log_.Field("Missing required header", "header"), "X-Missing");
}

TEST_F(HTTPProbeTest, LastModifiedAndChunkedLength) {
  ASSERT_TRUE(Probe(nginx_->Http("/static.txt"), Module())) << log_.Dump();
  // A lower bound is enough: it shows that the date was read as Unix time in seconds.
  EXPECT_GT(Gauge(metrics_, "probe_http_last_modified_timestamp_seconds"), 1600000000);
  MetricSet fresh;
  metrics_ = fresh;
  auto m = Module();
  // The plain server answers with HTTP/1.1, so the run fails on the version although the status is
  // 200.
  m.http.valid_http_versions = {"HTTP/2.0"};
  EXPECT_FALSE(Probe(nginx_->Http("/ok"), m));
  EXPECT_EQ(log_.Field("Invalid HTTP version number", "version"), "HTTP/1.1");
}

// Fails at three successive stages, and the number of duration series shows how far the run got:
// none after a parse error, one after a failed lookup.
TEST_F(HTTPProbeTest, BadInputFailsWithRecords) {
  // The closing bracket is missing, so libcurl rejects the URL.
  EXPECT_FALSE(Probe("http://[::1", Module()));
  EXPECT_NE(log_.Find("Could not parse target URL"), nullptr);
  // The family is registered before parsing, so Find succeeds although it has no series yet.
  EXPECT_EQ(metrics_.Find("probe_http_duration_seconds")->samples.size(), 0u);

  MetricSet fresh;
  metrics_ = fresh;
  // IPv4 only, and the host is an IPv6 address.
  EXPECT_FALSE(Probe("http://[::1]:1/", Module()));
  EXPECT_EQ(log_.Field("Resolution with IP protocol failed", "ip_protocol"), "ip4");
  EXPECT_NE(log_.Find("Error resolving address"), nullptr);
  EXPECT_EQ(metrics_.Find("probe_http_duration_seconds")->samples.size(), 1u);

  metrics_ = fresh;
  // Nothing is expected to listen on a port that was just found free, so the connection fails.
  EXPECT_FALSE(Probe("http://127.0.0.1:" + std::to_string(testfixtures::FreePort()) + "/", Module()));
  EXPECT_NE(log_.Find("Error for HTTP request"), nullptr);
}

// The header arrives whole, so there is a response with status 200 and the run fails on its body
// alone. No expressions are set, so the error comes from reading and not from the body check.
TEST_F(HTTPProbeTest, ServerClosingMidResponse) {
  testfixtures::RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a few bytes");
  EXPECT_FALSE(Probe("http://127.0.0.1:" + std::to_string(server.Port()) + "/", Module()));
  EXPECT_NE(log_.Find("Failed to read HTTP response body"), nullptr) << log_.Dump();
  EXPECT_EQ(Gauge(metrics_, "probe_http_status_code"), 200);
}

// Without a valid status line there is no response, so the failure is a request error.
TEST_F(HTTPProbeTest, GarbageResponse) {
  testfixtures::RawServer server("this is not http\r\n\r\n");
  EXPECT_FALSE(Probe("http://127.0.0.1:" + std::to_string(server.Port()) + "/", Module()));
  EXPECT_NE(log_.Find("Error for HTTP request"), nullptr) << log_.Dump();
}

TEST_F(HTTPProbeTest, DeadlineEndsASilentServer) {
  // The server keeps silent for 5 s. The limit of 3 s below lies between that and the 300 ms
  // deadline, so passing means that the deadline ended the run.
  testfixtures::RawServer server("", 5000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      Probe("http://127.0.0.1:" + std::to_string(server.Port()) + "/", Module(), std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_NE(log_.Field("Error for HTTP request", "err").find("context deadline exceeded"), std::string::npos)
      << log_.Dump();
}

}  // namespace
}  // namespace engine::prober

namespace engine::prober {
namespace {

// The same page with a right and then a wrong password, so the pass cannot come from a page that
// is open to all.
TEST_F(HTTPProbeTest, BasicAuth) {
  auto m = Module();
  m.http.http_client_config.basic_auth = config::BasicAuth{"user", "pass"};
  EXPECT_TRUE(Probe(nginx_->Http("/basic"), m)) << log_.Dump();
  MetricSet fresh;
  metrics_ = fresh;
  m.http.http_client_config.basic_auth = config::BasicAuth{"user", "wrong"};
  EXPECT_FALSE(Probe(nginx_->Http("/basic"), m));
}

// The token is fetched from token_url and then used on the page itself, so the run passes only
// when both requests work.
TEST_F(HTTPProbeTest, OAuth2ClientCredentials) {
  auto m = Module();
  config::OAuth2 o;
  o.client_id = "cid";
  o.client_secret = "csecret";
  o.token_url = nginx_->Http("/token");
  o.scopes = {"a", "b"};
  m.http.http_client_config.oauth2 = o;
  // The token replaces an Authorization header the check set itself.
  m.http.headers["Authorization"] = "Bearer wrong";
  EXPECT_TRUE(Probe(nginx_->Http("/auth"), m)) << log_.Dump();
  MetricSet fresh;
  metrics_ = fresh;
  // An empty secret is refused with an error that surfaces as a failed request.
  m.http.http_client_config.oauth2->client_secret = "";
  EXPECT_FALSE(Probe(nginx_->Http("/auth"), m));
  EXPECT_NE(log_.Field("Error for HTTP request", "err").find("oauth2 client secret is required"), std::string::npos)
      << log_.Dump();
}

// The first target redirects within the same address and the second to another host name; only the
// first may carry the token along.
TEST_F(HTTPProbeTest, CredentialsStayWithTheFirstHost) {
  auto m = Module();
  m.http.http_client_config.bearer_token = "s3cr3t-token";
  // A relative redirect stays on the resolved address: the token goes along.
  EXPECT_TRUE(Probe(nginx_->Http("/auth-rel"), m)) << log_.Dump();
  MetricSet fresh;
  metrics_ = fresh;
  log_.records.clear();
  // A redirect to a host name after resolution gets no credentials, and goes
  // without the first hop's server name.
  EXPECT_FALSE(Probe(nginx_->Http("/auth-other-host"), m));
  // The redirect was followed, but the request arrived without the token and was turned away.
  EXPECT_EQ(Gauge(metrics_, "probe_http_status_code"), 401);
  EXPECT_EQ(log_.Field("Address does not match first address, not sending TLS ServerName", "address"),
            "localhost:" + std::to_string(nginx_->http_port));
  EXPECT_EQ(log_.Field("Address does not match first address, not sending TLS ServerName", "first"),
            "127.0.0.1:" + std::to_string(nginx_->http_port));
}

// Names under .invalid are reserved and do not resolve, so a passing run shows that no lookup was
// needed.
TEST_F(HTTPProbeTest, ProxyFromSettingsSkipsResolution) {
  testfixtures::RawServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto m = Module();
  m.http.http_client_config.proxy_url = "http://127.0.0.1:" + std::to_string(proxy.Port());
  m.http.skip_resolve_phase_with_proxy = true;
  EXPECT_TRUE(Probe("http://target.invalid/path", m)) << log_.Dump();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // A plain-http request to a proxy has the full URL in its first line, which is how the proxy
  // learns the target.
  EXPECT_EQ(proxy.Requests()[0].rfind("GET http://target.invalid/path HTTP/1.1\r\n", 0), 0u) << proxy.Requests()[0];
  // This family comes from ChooseProtocol, so its absence shows that the resolve step was skipped.
  EXPECT_EQ(metrics_.Find("probe_ip_protocol"), nullptr);
}

TEST_F(HTTPProbeTest, EnvironmentProxyIsIgnored) {
  // The reply is a 500, so a run that went through this proxy would fail as well as leave a
  // request behind.
  testfixtures::RawServer proxy("HTTP/1.1 500 Proxy\r\nContent-Length: 0\r\n\r\n");
  std::string addr = "http://127.0.0.1:" + std::to_string(proxy.Port());
  setenv("http_proxy", addr.c_str(), 1);
  setenv("HTTP_PROXY", addr.c_str(), 1);
  bool ok = Probe(nginx_->Http("/ok"), Module());
  // Removed before the expectations, so the variables do not reach later tests in the process.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  EXPECT_TRUE(ok) << log_.Dump();
  EXPECT_TRUE(proxy.Requests().empty());
}

}  // namespace
}  // namespace engine::prober

namespace engine::prober {
namespace {

TEST_F(HTTPProbeTest, SchemeIsMatchedWithoutCase) {
  EXPECT_TRUE(Probe("HTTP://127.0.0.1:" + std::to_string(nginx_->http_port) + "/ok", Module())) << log_.Dump();
  EXPECT_EQ(log_.Field("Making HTTP request", "url").rfind("http://127.0.0.1:", 0), 0u);
}

// Unlike with a silent server, the header arrives before the deadline. There is a response with
// status 200, and the deadline shows up as a body read error.
TEST_F(HTTPProbeTest, DeadlineDuringASlowBody) {
  EXPECT_FALSE(Probe(nginx_->Http("/slow"), Module(), std::chrono::milliseconds(500)));
  EXPECT_EQ(Gauge(metrics_, "probe_http_status_code"), 200);
  EXPECT_NE(log_.Field("Failed to read HTTP response body", "err").find("context deadline exceeded"), std::string::npos)
      << log_.Dump();
}

// The three date forms that HTTP allows, all for the same moment; the two-digit year 94 is read as
// 1994. A text that is no date gives nullopt, and ProbeHTTPInto then registers no gauge.
TEST(HTTPDates, ThreeForms) {
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(ParseHTTPDate("yesterday"), std::nullopt);
}

TEST(CanonicalHeaderKey, GoRules) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-wm-id"), "X-Wm-Id");
  // A space is not allowed in a header name, so the name is returned unchanged instead of being
  // capitalised in part.
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
}

// With ip6 preferred and fallback on, the lookup still succeeds with the IPv4 address, and the
// gauge records the protocol actually used.
TEST(ChooseProtocol, NamedHostFallsBackToIPv4) {
  MetricSet m;
  Records r;
  IPAddr ip;
  double secs;
  // localhost has only an IPv4 address here; IPv6 is preferred.
  ASSERT_FALSE(ChooseProtocol(base::Background(), "ip6", true, "localhost", m, ::probelog::ToSlog(&r), &ip, &secs));
  EXPECT_EQ(ip.String(), "127.0.0.1");
  EXPECT_EQ(m.Find("probe_ip_protocol")->samples[0].value, 4);
}

}  // namespace
}  // namespace engine::prober

namespace engine::prober {
namespace {

// The first run receives the cookie and stops at the redirect, with 302 made valid so that it
// passes. The second gets a 403, so nothing of the cookie was kept.
TEST_F(HTTPProbeTest, CookiesDoNotOutliveTheRun) {
  auto m = Module();
  m.http.http_client_config.follow_redirects = false;
  m.http.valid_status_codes = {302};
  ASSERT_TRUE(Probe(nginx_->Http("/setcookie"), m)) << log_.Dump();
  MetricSet fresh;
  metrics_ = fresh;
  EXPECT_FALSE(Probe(nginx_->Http("/needcookie"), Module()));
  EXPECT_EQ(Gauge(metrics_, "probe_http_status_code"), 403);
}

}  // namespace
}  // namespace engine::prober

namespace engine::prober {
namespace {

// Chunked framing declares no total, hence -1. The chunk size lines are not part of the body, so
// the counted length is the 5 bytes of "hello".
TEST_F(HTTPProbeTest, ChunkedResponseHasNoDeclaredLength) {
  testfixtures::RawServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  ASSERT_TRUE(Probe("http://127.0.0.1:" + std::to_string(server.Port()) + "/", Module())) << log_.Dump();
  EXPECT_EQ(Gauge(metrics_, "probe_http_content_length"), -1);
  EXPECT_EQ(Gauge(metrics_, "probe_http_uncompressed_body_length"), 5);
}

}  // namespace
}  // namespace engine::prober

namespace engine::prober {
namespace {

// The context is already cancelled when the run starts. The target still parses, and the error
// appears at the request, before anything is sent.
TEST_F(HTTPProbeTest, CancelledRunMakesNoRequest) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  testfixtures::RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_FALSE(ProbeHTTPInto(ctx, "http://127.0.0.1:" + std::to_string(server.Port()) + "/", metrics_,
                             ::probelog::ToSlog(&log_), Module()));
  EXPECT_NE(log_.Field("Error for HTTP request", "err").find("context canceled"), std::string::npos) << log_.Dump();
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace engine::prober

namespace engine::prober {
namespace {

TEST_F(HTTPProbeTest, CancellingTheContextEndsTheRequestAtOnce) {
  testfixtures::RawServer server("", 5000);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // cancel is a structured binding, so the init-capture makes a copy of its own for the thread.
  std::thread canceller([cancel = cancel] {
    // The pause lets the request get under way, so that this tests a cancel in flight and not the
    // case of CancelledRunMakesNoRequest.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ProbeHTTPInto(ctx, "http://127.0.0.1:" + std::to_string(server.Port()) + "/", metrics_,
                             ::probelog::ToSlog(&log_), Module()));
  auto took = std::chrono::steady_clock::now() - start;
  // A std::thread that is still joinable ends the process when destroyed. The expectations above
  // do not leave the function, so this line is reached even if they fail.
  canceller.join();
  EXPECT_LT(took, std::chrono::seconds(3));  // the server would answer after 5 s
  EXPECT_NE(log_.Field("Error for HTTP request", "err").find("context canceled"), std::string::npos) << log_.Dump();
}

}  // namespace
}  // namespace engine::prober

namespace engine::prober {
namespace {

// A reset set is a new one: a run that registers fewer, other or differently
// labelled gauges than the run before it on the same storage sees none of
// that run's families, series or values.
TEST(MetricSetTest, ResetSetShowsOnlyWhatIsRegisteredAfter) {
  // Fills three families of different shape, so that leftovers of a value, a series or a label
  // list would each be noticed.
  MetricSet set;
  set.Register("a", "first");
  set.Set("a", 3);
  set.Register("phases", "by phase", {"phase"});
  set.With("phases", {"connect"}) = 1;
  set.With("phases", {"tls"}) = 2;
  set.Register("info", "labelled", {"version", "cipher"});
  set.With("info", {"TLS 1.3", "X"}) = 1;

  set.Reset();
  EXPECT_TRUE(set.Families().empty());
  EXPECT_EQ(set.Find("a"), nullptr);
  set.Register("phases", "by phase again", {"stage"});  // another slot, help and label
  // The addition starts from 0 although series of this family held 1 and 2 before the reset, so
  // the value must be exactly 0.5.
  set.With("phases", {"resolve"}) += 0.5;
  set.Register("b", "second");

  const MetricSet copy = set;  // copies keep only the used families
  // The same expectations run on the reset set and on its copy.
  for (const MetricSet* s : {static_cast<const MetricSet*>(&set), &copy}) {
    ASSERT_EQ(s->Families().size(), 2u);
    const GaugeFamily& phases = s->Families()[0];
    EXPECT_EQ(phases.help, "by phase again");
    EXPECT_EQ(phases.label_names, (std::vector<std::string_view>{"stage"}));
    ASSERT_EQ(phases.samples.size(), 1u);
    EXPECT_EQ(phases.samples[0].label_values, (std::vector<std::string>{"resolve"}));
    EXPECT_EQ(phases.samples[0].value, 0.5);
    const GaugeFamily& b = s->Families()[1];
    EXPECT_EQ(b.name, "b");
    // A family without labels has its single series with 0 as soon as it is registered; one with
    // labels gets a series only through With.
    ASSERT_EQ(b.samples.size(), 1u);
    EXPECT_EQ(b.samples[0].value, 0);
    EXPECT_TRUE(b.samples[0].label_values.empty());
  }
  // Names from before the reset stay unknown when they were not registered again.
  EXPECT_EQ(set.Find("info"), nullptr);
  EXPECT_EQ(set.Find("a"), nullptr);
}

// A label value taken from a peer (a certificate's subject) that is not
// UTF-8 fails the gather of that run with an error naming it; it must not
// end the agent.
TEST(MetricSetTest, LabelValueNotUtf8FailsTheGather) {
  MetricSet set;
  set.Register("probe_ssl_last_chain_info", "chain", {"subject"});
  // The byte e9 followed by nothing is not valid UTF-8.
  set.With("probe_ssl_last_chain_info", {"CN=caf\xe9"}) = 1;
  set.Register("probe_http_ssl", "ssl");
  metrics::Registry registry;
  // Registering succeeds even so, as label values are looked at only when the registry gathers.
  RegisterMetricSet(std::move(set), registry);
  std::vector<metrics::model::MetricFamily> families;
  const base::Error err = registry.Gather(&families);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("not utf8"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("probe_ssl_last_chain_info"), std::string::npos) << err.Text();
}

// Gathered families as text, one line per series: name, help, labels, and
// the value unless the family holds timings (they differ from run to run).
std::vector<std::string> Series(metrics::Registry& registry, bool with_timings) {
  // A gather error is recorded as a test failure, and the families obtained so far are still
  // turned into text.
  std::vector<metrics::model::MetricFamily> families;
  if (auto err = registry.Gather(&families)) ADD_FAILURE() << err.Text();
  std::vector<std::string> out;
  for (const auto& f : families) {
    const bool timing = f.name == "probe_http_duration_seconds" || f.name == "probe_dns_lookup_time_seconds";
    for (const auto& m : f.metrics) {
      std::string line = f.name + " (" + f.help + "){";
      for (const auto& l : m.labels) line += l.name + "=" + l.value + ",";
      line += "}";
      // A series without a gauge value shows as -1, so it differs from one whose value is 0.
      if (with_timings || !timing) line += " " + std::to_string(m.gauge.value_or(-1));
      out.push_back(line);
    }
  }
  return out;
}

// Matching by prefix lets a caller ask for a family by its name alone, or for a whole line up to
// the first digits of its value.
bool HasSeries(const std::vector<std::string>& series, const std::string& prefix) {
  return std::any_of(series.begin(), series.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

// Runs reuse gauge storage: a failing plain run after a run over TLS with a
// Last-Modified header shows exactly the series a run on new storage shows,
// and a registry still held keeps its run's values while later runs go on.
TEST_F(HTTPProbeTest, RunsOnReusedGaugeStorageShowOnlyTheirOwn) {
  auto tls = Module();
  tls.http.cache = NewTargetCache();
  tls.http.http_client_config.tls_config.ca_file = nginx_->ca_file;
  auto plain = tls;
  // Copying the module copied the pointer to the cache, so the plain module needs one of its own
  // to stay separate.
  plain.http.cache = NewTargetCache();

  // Goes through ProbeHTTP, which takes its storage from the pool, and picks the module by the
  // target's scheme.
  auto run = [&](const std::string& target, metrics::Registry& registry) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    base::ScopedCancel sc(cancel);
    const bool https = target.rfind("https:", 0) == 0;
    return ProbeHTTP(ctx, target, registry, ::probelog::ToSlog(&log_), https ? tls : plain);
  };
  const std::string tls_target = nginx_->Https("/static.txt");
  const std::string plain_target = nginx_->Http("/notfound");

  // What the failing plain run shows on a set no run used before.
  metrics::Registry want_registry;
  {
    MetricSet fresh;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    base::ScopedCancel sc(cancel);
    EXPECT_FALSE(ProbeHTTPInto(ctx, plain_target, fresh, ::probelog::ToSlog(&log_), plain));
    RegisterMetricSet(std::move(fresh), want_registry);
  }
  // Timings are left out because they differ between runs; their series and labels are still
  // compared.
  const auto want = Series(want_registry, false);
  // Makes sure that the plain target sends no such date itself; otherwise a leftover gauge from
  // the TLS run could not be told apart.
  ASSERT_FALSE(HasSeries(want, "probe_http_last_modified_timestamp_seconds"));

  // Two rounds, so that a TLS run also follows a plain one on storage that has been used before.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      metrics::Registry registry;
      ASSERT_TRUE(run(tls_target, registry)) << log_.Dump();
      const auto series = Series(registry, true);
      EXPECT_TRUE(HasSeries(series, "probe_tls_version_info"));
      EXPECT_TRUE(HasSeries(series, "probe_http_last_modified_timestamp_seconds"));
      // The prefix ends in "1.0" because std::to_string writes six decimals, as in 1.000000.
      EXPECT_TRUE(HasSeries(series, "probe_http_ssl (Indicates if SSL was used for the final redirect){} 1.0"));
    }  // its storage is free again
    // Declared after the block in which the TLS run's registry was destroyed, so the plain run can
    // take up that run's storage.
    metrics::Registry registry;
    EXPECT_FALSE(run(plain_target, registry));
    EXPECT_EQ(Series(registry, false), want);
  }

  // This registry stays alive, so its collector keeps the storage out of the pool during the runs
  // below.
  metrics::Registry held;
  ASSERT_TRUE(run(tls_target, held)) << log_.Dump();
  const auto held_series = Series(held, true);
  for (int i = 0; i < 2; ++i) {
    metrics::Registry registry;
    EXPECT_FALSE(run(plain_target, registry));
    EXPECT_EQ(Series(registry, false), want);
  }
  // Gathered a second time, now with timings: equal text means that the later runs wrote nothing
  // into the held set.
  EXPECT_EQ(Series(held, true), held_series);
}

}  // namespace
}  // namespace engine::prober
