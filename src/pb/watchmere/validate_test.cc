#include "pb/watchmere/validate.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "pb/watchmere/codec.h"

namespace watchmere {
namespace {

// The error's text, "" for none: tables compare texts, and a few cases
// additionally check identity with base::Is.
std::string Text(const base::Error& err) { return err.Text(); }

Check ValidHttpCheck() {
  Check c;
  c.set_id(1);
  c.set_tenantid(1);
  c.set_frequency(60000);
  c.set_timeout(3000);
  c.add_probes(1);
  c.set_target("https://example.com");
  c.set_job("job");
  c.mutable_settings()->mutable_http();
  return c;
}

Check WithType(Check c, CheckType t) {
  auto* s = c.mutable_settings();
  s->Clear();
  switch (t) {
    case kCheckTypeDns:
      s->mutable_dns()->set_server("192.0.2.53");
      c.set_target("example.com");
      break;
    case kCheckTypeHttp:
      s->mutable_http();
      c.set_target("https://example.com");
      break;
    case kCheckTypePing:
      s->mutable_ping();
      c.set_target("example.com");
      break;
    case kCheckTypeTcp:
      s->mutable_tcp();
      c.set_target("example.com:443");
      break;
    case kCheckTypeTraceroute:
      s->mutable_traceroute();
      c.set_target("example.com");
      break;
    case kCheckTypeScripted:
      s->mutable_scripted()->set_script("export default function() {}");
      c.set_target("anything at all");
      break;
    case kCheckTypeMultiHttp: {
      auto* e = s->mutable_multihttp()->add_entries();
      e->mutable_request()->set_url("https://example.com");
      c.set_target("anything at all");
      break;
    }
    case kCheckTypeGrpc:
      s->mutable_grpc();
      c.set_target("example.com:50051");
      break;
    case kCheckTypeBrowser:
      s->mutable_browser()->set_script("export default function() {}");
      c.set_target("anything at all");
      break;
  }
  return c;
}

TEST(ValidateCheckTest, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Check&)> edit;
    std::string want;
  } cases[] = {
      {"valid", [](Check&) {}, ""},
      {"tenant 0", [](Check& c) { c.set_tenantid(0); }, "invalid tenant ID"},
      {"negative tenant is a global id", [](Check& c) { c.set_tenantid(-1001); }, ""},
      {"no probes", [](Check& c) { c.clear_probes(); }, "invalid check probes"},
      {"empty target", [](Check& c) { c.set_target(""); }, "invalid check target"},
      {"internal target", [](Check& c) { c.set_target("__internal__"); }, "invalid check target"},
      {"empty job", [](Check& c) { c.set_job(""); }, "invalid check job"},
      {"internal job", [](Check& c) { c.set_job("__internal__"); }, "invalid check job"},
      {"frequency too high", [](Check& c) { c.set_frequency(3600001); }, "invalid check frequency"},
      {"frequency too low", [](Check& c) { c.set_frequency(999); }, "invalid check frequency"},
      {"timeout above frequency", [](Check& c) { c.set_timeout(60001); }, "invalid check timeout"},
      {"timeout equals frequency",
       [](Check& c) {
         c.set_frequency(30000);
         c.set_timeout(30000);
       },
       ""},
      {"timeout above frequency below max",
       [](Check& c) {
         c.set_frequency(30000);
         c.set_timeout(30001);
       },
       "invalid check timeout"},
      {"timeout too low", [](Check& c) { c.set_timeout(999); }, "invalid check timeout"},
      {"no settings, bad timing too",
       [](Check& c) {
         c.mutable_settings()->Clear();
         c.set_frequency(0);
         c.set_timeout(0);
       },
       "invalid check settings"},
      {"two settings after timing rules", [](Check& c) { c.mutable_settings()->mutable_ping(); },
       "invalid check settings"},
      {"two settings, timing of http fails first",
       [](Check& c) {
         c.mutable_settings()->mutable_ping();
         c.set_timeout(60001);
       },
       "invalid check timeout"},
      {"label fails before settings",
       [](Check& c) {
         auto* l = c.add_labels();
         l->set_name("a-b");
         l->set_value("v");
         c.mutable_settings()->mutable_ping();
       },
       "invalid label name"},
      {"settings fail before target",
       [](Check& c) {
         c.mutable_settings()->mutable_http()->add_headers("X Test: yes");
         c.set_target("ftp://example.com");
       },
       "invalid HTTP headers"},
      {"target too long", [](Check& c) { c.set_target("https://example.com/" + std::string(2029, 'a')); },
       "invalid target value"},
      {"target of 2048 bytes", [](Check& c) { c.set_target("https://example.com/" + std::string(2028, 'a')); }, ""},
  };
  for (const auto& tc : cases) {
    Check c = ValidHttpCheck();
    tc.edit(c);
    EXPECT_EQ(Text(Validate(c)), tc.want) << tc.name;
  }
}

TEST(ValidateCheckTest, FrequencyAndTimeoutByType) {
  struct Case {
    CheckType type;
    int64_t frequency, timeout;
    std::string want;
  } cases[] = {
      {kCheckTypeHttp, 60000, 60000, ""},
      {kCheckTypeHttp, 120000, 60001, "invalid check timeout"},
      {kCheckTypeDns, 1000, 1000, ""},
      {kCheckTypePing, 3600000, 60000, ""},
      {kCheckTypeTcp, 500, 500, "invalid check frequency"},
      {kCheckTypeGrpc, 10000, 10000, ""},
      {kCheckTypeTraceroute, 120000, 30000, ""},
      {kCheckTypeTraceroute, 3600000, 30000, ""},
      {kCheckTypeTraceroute, 119999, 30000, "invalid check frequency"},
      {kCheckTypeTraceroute, 120000, 29999, "invalid check timeout"},
      {kCheckTypeTraceroute, 120000, 30001, "invalid check timeout"},
      {kCheckTypeScripted, 59999, 10000, "invalid check frequency"},
      {kCheckTypeScripted, 60000, 60000, ""},
      {kCheckTypeScripted, 60000, 60001, "invalid check timeout"},
      {kCheckTypeMultiHttp, 300000, 180000, ""},
      {kCheckTypeMultiHttp, 300000, 180001, "invalid check timeout"},
      {kCheckTypeBrowser, 600000, 180000, ""},
      {kCheckTypeBrowser, 600000, 999, "invalid check timeout"},
      {kCheckTypeBrowser, 3600001, 180000, "invalid check frequency"},
  };
  for (const auto& tc : cases) {
    Check c = WithType(ValidHttpCheck(), tc.type);
    c.set_frequency(tc.frequency);
    c.set_timeout(tc.timeout);
    EXPECT_EQ(Text(Validate(c)), tc.want) << String(tc.type) << " " << tc.frequency << "/" << tc.timeout;
  }
}

TEST(ValidateCheckTest, ErrorsAreTheSentinels) {
  Check c = ValidHttpCheck();
  c.set_timeout(60001);
  EXPECT_TRUE(base::Is(Validate(c), kErrInvalidCheckTimeout));
  c = ValidHttpCheck();
  c.set_target("https://localhost");
  EXPECT_TRUE(base::Is(Validate(c), kErrInvalidHostname));
}

TEST(ValidateLabelsTest, Rules) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> labels;
    std::string want;
  } cases[] = {
      {{{"env", "prod"}, {"env", "dev"}}, "label name env: duplicate label name"},
      {{{"env", "prod"}, {"Env", "dev"}}, ""},
      {{{"1abc", "v"}}, ""},
      {{{"a_B_9", "v"}}, ""},
      {{{"a-b", "v"}}, "invalid label name"},
      {{{"", "v"}}, "invalid label name"},
      {{{"caf\xc3\xa9", "v"}}, "invalid label name"},
      {{{std::string(128, 'a'), "v"}}, ""},
      {{{std::string(129, 'a'), "v"}}, "invalid label name"},
      {{{"a", std::string(128, 'v')}}, ""},
      {{{"a", std::string(129, 'v')}}, "invalid label value"},
      {{{"a", ""}}, "invalid label value"},
      {{{"a", "any \x01 bytes \xff"}}, ""},
      // The duplicate test comes before the second label's own rules.
      {{{"a-b", ""}, {"x", "y"}}, "invalid label name"},
      {{{"x", ""}, {"x", ""}}, "invalid label value"},
      {{{"x", "1"}, {"x", ""}}, "label name x: duplicate label name"},
  };
  for (const auto& tc : cases) {
    Check c = ValidHttpCheck();
    for (const auto& [n, v] : tc.labels) {
      auto* l = c.add_labels();
      l->set_name(n);
      l->set_value(v);
    }
    auto err = Validate(c);
    EXPECT_EQ(Text(err), tc.want) << tc.labels[0].first;
    if (tc.want.find("duplicate") != std::string::npos) {
      EXPECT_TRUE(base::Is(err, kErrDuplicateLabelName));
    }
  }
}

TEST(TargetValidatorsTest, ByCheckType) {
  struct Case {
    CheckType type;
    std::string target;
    std::string want;
  } cases[] = {
      {kCheckTypePing, "192.0.2.1", ""},
      {kCheckTypePing, "2001:db8::1", ""},
      {kCheckTypePing, "::ffff:192.0.2.1", ""},
      {kCheckTypePing, "example.com", ""},
      {kCheckTypePing, "a-b.example.com", ""},
      {kCheckTypePing, "localhost", "invalid ping hostname"},
      {kCheckTypePing, "1.2.3.4.5", "invalid ping hostname"},
      {kCheckTypePing, "-a.example", "invalid ping hostname"},
      {kCheckTypePing, "a-.example", "invalid ping hostname"},
      {kCheckTypePing, "example.com.", "invalid ping hostname"},
      {kCheckTypePing, "192.0.2.01", "invalid ping hostname"},  // leading zero: not an address; all-digit last element
      {kCheckTypePing, "fe80::1%eth0", "invalid ping hostname"},
      {kCheckTypePing, "[2001:db8::1]", "invalid ping hostname"},
      {kCheckTypePing, "ex_ample.com", "invalid ping hostname"},
      {kCheckTypePing, std::string(64, 'a') + ".com", "invalid ping hostname"},
      {kCheckTypePing, std::string(63, 'a') + ".com", ""},
      {kCheckTypeTraceroute, "example.com", ""},
      {kCheckTypeTraceroute, "localhost", "invalid traceroute hostname"},
      {kCheckTypeDns, "localhost", ""},
      {kCheckTypeDns, "example.com.", ""},
      {kCheckTypeDns, "under_score.example", ""},
      {kCheckTypeDns, "a..b", "invalid DNS name"},
      {kCheckTypeDns, "example", "invalid DNS name"},
      {kCheckTypeDns, ".", "invalid DNS name"},
      {kCheckTypeDns, std::string(64, 'a') + ".com", "invalid DNS name"},
      {kCheckTypeTcp, "example.com:443", ""},
      {kCheckTypeTcp, "[2001:db8::1]:22", ""},
      {kCheckTypeTcp, "192.0.2.1:65535", ""},
      {kCheckTypeTcp, "example.com", "invalid check target"},
      {kCheckTypeTcp, "2001:db8::1:22", "invalid check target"},
      {kCheckTypeTcp, "[2001:db8::1]", "invalid check target"},
      {kCheckTypeTcp, "[2001:db8::1:22", "invalid check target"},
      {kCheckTypeTcp, "example.com:0", "invalid port"},
      {kCheckTypeTcp, "example.com:65536", "invalid port"},
      {kCheckTypeTcp, "example.com:http", "invalid port"},
      {kCheckTypeTcp, "example.com:", "invalid port"},
      {kCheckTypeTcp, "localhost:22", "invalid hostname"},
      {kCheckTypeTcp, ":22", "invalid hostname"},
      {kCheckTypeGrpc, "example.com:50051", ""},
      {kCheckTypeGrpc, "example.com", "invalid check target"},
      {kCheckTypeHttp, "https://example.com", ""},
      {kCheckTypeHttp, "http://example.com:8080/path", ""},
      {kCheckTypeHttp, "HTTPS://example.com/a?b=c#d", ""},
      {kCheckTypeHttp, "https://[2001:db8::1]/", ""},
      {kCheckTypeHttp, "https://[2001:db8::1]:8443/", ""},
      {kCheckTypeHttp, "https://192.0.2.1:8443", ""},
      {kCheckTypeHttp, "https://localhost", "invalid hostname"},
      {kCheckTypeHttp, "https://", "invalid hostname"},
      {kCheckTypeHttp, "http:example.com", "invalid hostname"},
      {kCheckTypeHttp, "https://example.com:0", "invalid port"},
      {kCheckTypeHttp, "https://example.com:99999", "invalid port"},
      {kCheckTypeHttp, "https://example.com:abc", "invalid HTTP URL"},
      {kCheckTypeHttp, "ftp://example.com", "invalid HTTP URL"},
      {kCheckTypeHttp, "example.com", "invalid HTTP URL"},
      {kCheckTypeHttp, " https://example.com", "invalid HTTP URL"},
      {kCheckTypeHttp, "https://example.com\n", "invalid HTTP URL"},
      {kCheckTypeHttp, "https://exa mple.com", "invalid HTTP URL"},
      {kCheckTypeHttp, "https://example.com/%zz", "invalid HTTP URL"},
      {kCheckTypeHttp, "://example.com", "invalid HTTP URL"},
      {kCheckTypeHttp, "https://user:pass@example.com", "HTTP URL contains username and password"},
      {kCheckTypeHttp, "https://user:@example.com", "HTTP URL contains username and password"},
      {kCheckTypeHttp, "https://user@example.com", "HTTP URL contains username"},
      {kCheckTypeHttp, "https://@example.com", ""},
      // The characters a URL may hold raw in its host and its userinfo.
      {kCheckTypeHttp, "https://exa!$&'()*+,;=~<>\"mple.com", "invalid hostname"},
      {kCheckTypeHttp, "https://exa{mple.com", "invalid HTTP URL"},
      {kCheckTypeHttp, "https://exa%mple.com", "invalid HTTP URL"},
      {kCheckTypeHttp, "https://u-._~!$&'()*+,;=:%41@example.com", "HTTP URL contains username and password"},
      {kCheckTypeHttp, "https://u!$&'()*+,;=~@example.com", "HTTP URL contains username"},
      {kCheckTypeHttp, "https://u<@example.com", "invalid HTTP URL"},
      {kCheckTypeScripted, "free text, not a URL", ""},
      {kCheckTypeMultiHttp, "free text", ""},
      {kCheckTypeBrowser, "free text", ""},
  };
  for (const auto& tc : cases) {
    Check c = WithType(ValidHttpCheck(), tc.type);
    c.set_target(tc.target);
    EXPECT_EQ(Text(ValidateTarget(c)), tc.want) << String(tc.type) << " " << tc.target;
  }
}

TEST(TargetValidatorsTest, HostNameErrors) {
  EXPECT_EQ(Text(CheckFqhn("")), "invalid FQHN length");
  EXPECT_EQ(Text(CheckFqhn(std::string(256, 'a'))), "invalid FQHN length");
  EXPECT_EQ(Text(CheckFqhn("localhost")), "invalid number of elements in FQHN");
  EXPECT_EQ(Text(CheckFqhn("a..b")), "invalid FQHN element length");
  EXPECT_EQ(Text(CheckFqhn("example.com.")), "invalid FQHN element length");
  EXPECT_EQ(Text(CheckFqhn("1.2.3.4.5")), "invalid FQHN element");
  EXPECT_EQ(Text(CheckFqhn("123.example")), "");
  EXPECT_EQ(Text(ValidateFqhnLabel("123", false)), "");
  EXPECT_EQ(Text(ValidateFqhnLabel("123", true)), "invalid FQHN element");
  EXPECT_EQ(Text(ValidateDnsTarget("a..b")), "invalid DNS name element");
  EXPECT_EQ(Text(ValidateHost("caf\xc3\xa9.example")), "invalid FQHN element");
}

TEST(TargetValidatorsTest, Addresses) {
  struct Case {
    const char* host;
    bool valid;
  } cases[] = {
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"256.1.1.1", false},
      {"01.2.3.4", false},
      {"1.2.3", false},
      {"1.2.3.4.", false},
      {"::", true},
      {"::1", true},
      {"2001:db8::1", true},
      {"::ffff:192.0.2.1", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1::2::3", false},
      {"12345::", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"::ffff:1.2.3.04", false},
      {"fe80::1%eth0", false},
      {"[::1]", false},
      {"g::1", false},
      {":", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(ValidateHost(tc.host).Ok(), tc.valid) << tc.host;
}

TEST(ValidateAdHocCheckTest, Rules) {
  auto base = [] {
    AdHocCheck c;
    c.set_id("abc");
    c.set_tenantid(0);
    c.set_timeout(60000);
    c.add_probes(1);
    c.set_target("https://example.com");
    c.mutable_settings()->mutable_http();
    return c;
  };
  struct Case {
    const char* name;
    std::function<void(AdHocCheck&)> edit;
    std::string want;
  } cases[] = {
      {"tenant 0 accepted", [](AdHocCheck&) {}, ""},
      {"negative tenant", [](AdHocCheck& c) { c.set_tenantid(-1); }, "invalid tenant ID"},
      {"no probes", [](AdHocCheck& c) { c.clear_probes(); }, "invalid check probes"},
      {"internal target", [](AdHocCheck& c) { c.set_target("__internal__"); }, "invalid check target"},
      {"timeout 60001", [](AdHocCheck& c) { c.set_timeout(60001); }, "invalid check timeout"},
      {"no settings", [](AdHocCheck& c) { c.mutable_settings()->Clear(); }, "invalid check settings"},
      {"scripted 180000",
       [](AdHocCheck& c) {
         c.mutable_settings()->Clear();
         c.mutable_settings()->mutable_scripted()->set_script("x");
         c.set_timeout(180000);
       },
       ""},
      {"traceroute needs 30000",
       [](AdHocCheck& c) {
         c.mutable_settings()->Clear();
         c.mutable_settings()->mutable_traceroute();
         c.set_target("example.com");
         c.set_timeout(20000);
       },
       "invalid check timeout"},
      {"long target has no length limit",
       [](AdHocCheck& c) { c.set_target("https://example.com/" + std::string(4000, 'a')); }, ""},
      {"target by type", [](AdHocCheck& c) { c.set_target("https://localhost"); }, "invalid hostname"},
  };
  for (const auto& tc : cases) {
    AdHocCheck c = base();
    tc.edit(c);
    EXPECT_EQ(Text(Validate(c)), tc.want) << tc.name;
  }
}

TEST(ValidateProbeTest, Rules) {
  auto base = [] {
    Probe p;
    p.set_tenantid(1);
    p.set_name("probe");
    p.set_latitude(10);
    p.set_longitude(20);
    return p;
  };
  auto add_label = [](Probe& p, const std::string& n, const std::string& v) {
    auto* l = p.add_labels();
    l->set_name(n);
    l->set_value(v);
  };
  struct Case {
    const char* name;
    std::function<void(Probe&)> edit;
    std::string want;
  } cases[] = {
      {"valid", [](Probe&) {}, ""},
      {"tenant -1", [](Probe& p) { p.set_tenantid(-1); }, "invalid tenant ID"},
      {"no name", [](Probe& p) { p.set_name(""); }, "invalid probe name"},
      {"4 labels",
       [&](Probe& p) {
         for (int i = 0; i < 4; ++i) add_label(p, "l" + std::to_string(i), "v");
       },
       "too many probe labels"},
      {"3 labels, duplicates not tested",
       [&](Probe& p) {
         for (int i = 0; i < 3; ++i) add_label(p, "same", "v");
       },
       ""},
      {"bad label", [&](Probe& p) { add_label(p, "a b", "v"); }, "invalid label name"},
      {"latitude 91", [](Probe& p) { p.set_latitude(91); }, "invalid probe latitude"},
      {"latitude -90", [](Probe& p) { p.set_latitude(-90); }, ""},
      {"longitude 180.5", [](Probe& p) { p.set_longitude(180.5); }, "invalid probe longitude"},
      {"NaN passes",
       [](Probe& p) {
         p.set_latitude(std::nanf(""));
         p.set_longitude(std::nanf(""));
       },
       ""},
  };
  for (const auto& tc : cases) {
    Probe p = base();
    tc.edit(p);
    EXPECT_EQ(Text(Validate(p)), tc.want) << tc.name;
  }
}

TEST(ValidateSettingsTest, PingDnsScripted) {
  struct Case {
    const char* name;
    std::function<void(CheckSettings&)> build;
    std::string want;
  } cases[] = {
      {"none", [](CheckSettings&) {}, "invalid check settings"},
      {"ping empty", [](CheckSettings& s) { s.mutable_ping(); }, ""},
      {"ping payload 65499", [](CheckSettings& s) { s.mutable_ping()->set_payloadsize(65499); }, ""},
      {"ping payload 65500", [](CheckSettings& s) { s.mutable_ping()->set_payloadsize(65500); },
       "invalid ping payload size"},
      {"ping payload -1", [](CheckSettings& s) { s.mutable_ping()->set_payloadsize(-1); }, "invalid ping payload size"},
      {"ping packets 10", [](CheckSettings& s) { s.mutable_ping()->set_packetcount(10); }, ""},
      {"ping packets 11", [](CheckSettings& s) { s.mutable_ping()->set_packetcount(11); }, "invalid ping packet count"},
      {"ping packets -1", [](CheckSettings& s) { s.mutable_ping()->set_packetcount(-1); }, "invalid ping packet count"},
      {"dns port 0",
       [](CheckSettings& s) {
         s.mutable_dns()->set_server("192.0.2.53");
         s.mutable_dns()->set_port(0);
       },
       ""},
      {"dns port 65536",
       [](CheckSettings& s) {
         s.mutable_dns()->set_server("192.0.2.53");
         s.mutable_dns()->set_port(65536);
       },
       "invalid DNS port"},
      {"dns port -1",
       [](CheckSettings& s) {
         s.mutable_dns()->set_server("dns.example.com");
         s.mutable_dns()->set_port(-1);
       },
       "invalid DNS port"},
      {"dns empty server", [](CheckSettings& s) { s.mutable_dns(); }, "invalid DNS server"},
      {"dns bad server", [](CheckSettings& s) { s.mutable_dns()->set_server("localhost"); }, "invalid DNS server"},
      {"tcp", [](CheckSettings& s) { s.mutable_tcp(); }, ""},
      {"grpc", [](CheckSettings& s) { s.mutable_grpc(); }, ""},
      {"traceroute", [](CheckSettings& s) { s.mutable_traceroute(); }, ""},
      {"scripted empty", [](CheckSettings& s) { s.mutable_scripted(); }, "invalid Vexa script"},
      {"scripted", [](CheckSettings& s) { s.mutable_scripted()->set_script("x"); }, ""},
      {"browser empty", [](CheckSettings& s) { s.mutable_browser()->set_script(""); }, "invalid Vexa script"},
      {"two members",
       [](CheckSettings& s) {
         s.mutable_tcp();
         s.mutable_grpc();
       },
       "invalid check settings"},
  };
  for (const auto& tc : cases) {
    CheckSettings s;
    tc.build(s);
    EXPECT_EQ(Text(Validate(s)), tc.want) << tc.name;
  }
}

TEST(ValidateSettingsTest, Http) {
  struct Case {
    const char* name;
    std::function<void(HttpSettings&)> build;
    std::string want;
  } cases[] = {
      {"empty", [](HttpSettings&) {}, ""},
      {"header", [](HttpSettings& s) { s.add_headers("X-Test: yes"); }, ""},
      {"header value with tab and trailing newline", [](HttpSettings& s) { s.add_headers("X-Test: a\tb\r\n"); }, ""},
      {"header no colon", [](HttpSettings& s) { s.add_headers("X-Test"); }, "invalid HTTP headers"},
      {"header empty name", [](HttpSettings& s) { s.add_headers(": yes"); }, "invalid HTTP headers"},
      {"header blank in name", [](HttpSettings& s) { s.add_headers("X Test: yes"); }, "invalid HTTP headers"},
      {"header blank before colon", [](HttpSettings& s) { s.add_headers("X-Test : yes"); }, "invalid HTTP headers"},
      {"header control in value", [](HttpSettings& s) { s.add_headers("X-Test: a\x01z"); }, "invalid HTTP headers"},
      {"proxy connect headers without proxy", [](HttpSettings& s) { s.add_proxyconnectheaders("A: b"); },
       "invalid proxy settings"},
      {"socks proxy", [](HttpSettings& s) { s.set_proxyurl("socks5://proxy:1080"); }, "invalid proxy URL"},
      {"unparsable proxy", [](HttpSettings& s) { s.set_proxyurl("http://pro xy"); }, "invalid proxy URL"},
      {"http proxy with headers",
       [](HttpSettings& s) {
         s.set_proxyurl("http://proxy:3128");
         s.add_proxyconnectheaders("Proxy-Authorization: Basic abc");
       },
       ""},
      {"bad proxy connect header",
       [](HttpSettings& s) {
         s.set_proxyurl("https://proxy");
         s.add_proxyconnectheaders("bad");
       },
       "invalid HTTP proxy connect headers"},
      {"body regexp", [](HttpSettings& s) { s.add_failifbodymatchesregexp("("); },
       "invalid HTTP fail if body matches regexp"},
      {"body not regexp", [](HttpSettings& s) { s.add_failifbodynotmatchesregexp("[a-"); },
       "invalid HTTP fail if body not matches regexp"},
      {"header regexp", [](HttpSettings& s) { s.add_failifheadermatchesregexp()->set_regexp("a**"); },
       "invalid HTTP fail if header matches regexp"},
      {"header not regexp", [](HttpSettings& s) { s.add_failifheadernotmatchesregexp()->set_regexp("(?P<"); },
       "invalid HTTP fail if header not matches regexp"},
      {"good regexps",
       [](HttpSettings& s) {
         s.add_failifbodymatchesregexp("^ok$");
         s.add_failifheadermatchesregexp()->set_regexp("(?i)text/.*");
       },
       ""},
      {"headers checked before regexps",
       [](HttpSettings& s) {
         s.add_failifbodymatchesregexp("(");
         s.add_headers("bad");
       },
       "invalid HTTP headers"},
  };
  for (const auto& tc : cases) {
    CheckSettings s;
    tc.build(*s.mutable_http());
    EXPECT_EQ(Text(Validate(s)), tc.want) << tc.name;
  }
}

MultiHttpEntry ValidEntry() {
  MultiHttpEntry e;
  e.mutable_request()->set_url("https://example.com/login");
  return e;
}

TEST(ValidateSettingsTest, MultiHttp) {
  struct Case {
    const char* name;
    std::function<void(MultiHttpSettings&)> build;
    std::string want;
  } cases[] = {
      {"no entries", [](MultiHttpSettings& s) { s.set_logresponses(true); }, "invalid multi-http targets"},
      {"one entry", [](MultiHttpSettings& s) { *s.add_entries() = ValidEntry(); }, ""},
      {"10 entries",
       [](MultiHttpSettings& s) {
         for (int i = 0; i < 10; ++i) *s.add_entries() = ValidEntry();
       },
       ""},
      {"11 entries",
       [](MultiHttpSettings& s) {
         for (int i = 0; i < 11; ++i) *s.add_entries() = ValidEntry();
       },
       "too many multi-http targets"},
      {"entry without request", [](MultiHttpSettings& s) { s.add_entries(); }, "invalid multi-http targets"},
      {"bad method",
       [](MultiHttpSettings& s) {
         auto* e = s.add_entries();
         *e = ValidEntry();
         e->mutable_request()->set_method(static_cast<HttpMethod>(42));
       },
       "invalid HTTP method value"},
      {"variable url not tested",
       [](MultiHttpSettings& s) { s.add_entries()->mutable_request()->set_url("${base}/login"); }, ""},
      {"bad url", [](MultiHttpSettings& s) { s.add_entries()->mutable_request()->set_url("https://localhost"); },
       "invalid hostname"},
      {"empty url", [](MultiHttpSettings& s) { s.add_entries()->mutable_request(); }, "invalid HTTP URL"},
      {"6 assertions",
       [](MultiHttpSettings& s) {
         auto* e = s.add_entries();
         *e = ValidEntry();
         for (int i = 0; i < 6; ++i) e->add_assertions()->set_value("x");
       },
       "too many multi-http assertions"},
      {"6 variables",
       [](MultiHttpSettings& s) {
         auto* e = s.add_entries();
         *e = ValidEntry();
         for (int i = 0; i < 6; ++i) {
           auto* v = e->add_variables();
           v->set_name("v" + std::to_string(i));
           v->set_expression("$.a");
         }
       },
       "too many multi-http variables"},
      {"duplicate variable names",
       [](MultiHttpSettings& s) {
         auto* e = s.add_entries();
         *e = ValidEntry();
         for (int i = 0; i < 2; ++i) {
           auto* v = e->add_variables();
           v->set_name("token");
           v->set_expression("$.token");
         }
       },
       "multi-http variable names must be unique"},
      {"same variable name in two entries",
       [](MultiHttpSettings& s) {
         for (int i = 0; i < 2; ++i) {
           auto* e = s.add_entries();
           *e = ValidEntry();
           auto* v = e->add_variables();
           v->set_name("token");
           v->set_expression("$.token");
         }
       },
       ""},
      {"second entry fails",
       [](MultiHttpSettings& s) {
         *s.add_entries() = ValidEntry();
         s.add_entries();
       },
       "invalid multi-http targets"},
  };
  for (const auto& tc : cases) {
    CheckSettings s;
    tc.build(*s.mutable_multihttp());
    EXPECT_EQ(Text(Validate(s)), tc.want) << tc.name;
  }
}

TEST(ValidateSettingsTest, MultiHttpRequestParts) {
  struct Case {
    const char* name;
    std::function<void(MultiHttpEntryRequest&)> build;
    std::string want;
  } cases[] = {
      {"header",
       [](MultiHttpEntryRequest& r) {
         auto* h = r.add_headers();
         h->set_name("X-Test");
         h->set_value(" untrimmed\t");
       },
       ""},
      {"header empty name", [](MultiHttpEntryRequest& r) { r.add_headers()->set_value("v"); }, "invalid HTTP headers"},
      {"header bad value",
       [](MultiHttpEntryRequest& r) {
         auto* h = r.add_headers();
         h->set_name("X");
         h->set_value("a\nb");
       },
       "invalid HTTP headers"},
      {"query field empty name", [](MultiHttpEntryRequest& r) { r.add_queryfields()->set_value("v"); },
       "invalid query field name"},
      {"query field", [](MultiHttpEntryRequest& r) { r.add_queryfields()->set_name("q"); }, ""},
      {"headers before query fields",
       [](MultiHttpEntryRequest& r) {
         r.add_queryfields();
         r.add_headers();
       },
       "invalid HTTP headers"},
      {"body json", [](MultiHttpEntryRequest& r) { r.mutable_body()->set_contenttype("application/json"); }, ""},
      {"body two types",
       [](MultiHttpEntryRequest& r) { r.mutable_body()->set_contenttype("application/json, text/plain"); }, ""},
      {"body params",
       [](MultiHttpEntryRequest& r) {
         r.mutable_body()->set_contenttype("text/plain; charset=utf-8; format=\"fl owed\";");
       },
       ""},
      {"body no subtype", [](MultiHttpEntryRequest& r) { r.mutable_body()->set_contenttype("application/"); },
       "invalid HTTP request body content type"},
      {"body empty type", [](MultiHttpEntryRequest& r) { r.mutable_body(); }, "invalid HTTP request body content type"},
      {"body empty piece", [](MultiHttpEntryRequest& r) { r.mutable_body()->set_contenttype("text/plain,"); },
       "invalid HTTP request body content type"},
      {"body bad param", [](MultiHttpEntryRequest& r) { r.mutable_body()->set_contenttype("text/plain; charset"); },
       "invalid HTTP request body content type"},
      {"body duplicate param",
       [](MultiHttpEntryRequest& r) { r.mutable_body()->set_contenttype("text/plain; a=1; A=2"); },
       "invalid HTTP request body content type"},
      {"body control", [](MultiHttpEntryRequest& r) { r.mutable_body()->set_contenttype("text/plain\n"); },
       "invalid HTTP request body content type"},
      {"body encoding control",
       [](MultiHttpEntryRequest& r) {
         r.mutable_body()->set_contenttype("text/plain");
         r.mutable_body()->set_contentencoding("gz\x7f");
       },
       "invalid HTTP request body content type"},
  };
  for (const auto& tc : cases) {
    MultiHttpEntry e = ValidEntry();
    tc.build(*e.mutable_request());
    EXPECT_EQ(Text(Validate(e)), tc.want) << tc.name;
  }
}

TEST(ValidateSettingsTest, MultiHttpAssertionsAndVariables) {
  auto assertion = [](MultiHttpEntryAssertionType t, MultiHttpEntryAssertionSubjectVariant s,
                      MultiHttpEntryAssertionConditionVariant c, std::string expr, std::string value) {
    MultiHttpEntryAssertion a;
    a.set_type(t);
    a.set_subject(s);
    a.set_condition(c);
    a.set_expression(expr);
    a.set_value(value);
    return a;
  };
  struct ACase {
    MultiHttpEntryAssertion a;
    std::string want;
  } acases[] = {
      {assertion(TEXT, RESPONSE_HEADERS, CONTAINS, "Content-Type", "json"), ""},
      {assertion(TEXT, RESPONSE_BODY, CONTAINS, "Content-Type", "json"),
       "invalid multi-http assertion, expression not allowed"},
      {assertion(TEXT, RESPONSE_BODY, CONTAINS, "", ""), "invalid multi-http assertion, missing value"},
      {assertion(JSON_PATH_VALUE, DEFAULT_SUBJECT, EQUALS, "$.a", "1"), ""},
      {assertion(JSON_PATH_VALUE, RESPONSE_BODY, EQUALS, "$.a", "1"), "invalid multi-http assertion"},
      {assertion(JSON_PATH_VALUE, DEFAULT_SUBJECT, EQUALS, "$.a", ""), "invalid multi-http assertion"},
      {assertion(JSON_PATH_ASSERTION, DEFAULT_SUBJECT, DEFAULT_CONDITION, "$.a", ""), ""},
      {assertion(JSON_PATH_ASSERTION, DEFAULT_SUBJECT, DEFAULT_CONDITION, "$.a", "x"), "invalid multi-http assertion"},
      {assertion(JSON_PATH_ASSERTION, DEFAULT_SUBJECT, EQUALS, "$.a", ""), "invalid multi-http assertion"},
      {assertion(REGEX_ASSERTION, RESPONSE_HEADERS, DEFAULT_CONDITION, "a.*", ""), ""},
      {assertion(REGEX_ASSERTION, RESPONSE_BODY, DEFAULT_CONDITION, "", ""), "invalid multi-http assertion"},
      {assertion(static_cast<MultiHttpEntryAssertionType>(9), DEFAULT_SUBJECT, DEFAULT_CONDITION, "", "x"),
       "invalid multi-http assertion"},
      {assertion(TEXT, static_cast<MultiHttpEntryAssertionSubjectVariant>(-1), DEFAULT_CONDITION, "", "x"),
       "invalid multi-http assertion"},
      {assertion(TEXT, DEFAULT_SUBJECT, static_cast<MultiHttpEntryAssertionConditionVariant>(7), "", "x"),
       "invalid multi-http assertion"},
  };
  for (const auto& tc : acases) {
    MultiHttpEntry e = ValidEntry();
    *e.add_assertions() = tc.a;
    EXPECT_EQ(Text(Validate(e)), tc.want) << tc.a.ShortDebugString();
  }

  auto variable = [](MultiHttpEntryVariableType t, std::string name, std::string expr, std::string attr) {
    MultiHttpEntryVariable v;
    v.set_type(t);
    v.set_name(name);
    v.set_expression(expr);
    v.set_attribute(attr);
    return v;
  };
  struct VCase {
    MultiHttpEntryVariable v;
    std::string want;
  } vcases[] = {
      {variable(JSON_PATH, "t", "$.t", ""), ""},
      {variable(JSON_PATH, "t", "$.t", "href"), "invalid multi-http variable"},
      {variable(REGEX, "t", "a(.*)", "href"), "invalid multi-http variable"},
      {variable(CSS_SELECTOR, "t", "a", "href"), ""},
      {variable(CSS_SELECTOR, "t", "a", ""), ""},
      {variable(JSON_PATH, "", "$.t", ""), "invalid multi-http variable"},
      {variable(JSON_PATH, "t", "", ""), "invalid multi-http variable"},
      {variable(static_cast<MultiHttpEntryVariableType>(3), "t", "x", ""), "invalid multi-http variable"},
  };
  for (const auto& tc : vcases) {
    MultiHttpEntry e = ValidEntry();
    *e.add_variables() = tc.v;
    EXPECT_EQ(Text(Validate(e)), tc.want) << tc.v.ShortDebugString();
  }
}

// Validation must never crash, whatever a decoded message holds.
TEST(ValidateCheckTest, ArbitraryDecodedChecksDoNotCrash) {
  Check full = WithType(ValidHttpCheck(), kCheckTypeHttp);
  auto* h = full.mutable_settings()->mutable_http();
  h->add_headers("A: b");
  h->add_failifbodymatchesregexp("(a|b)*");
  h->set_proxyurl("http://[::1");
  full.mutable_settings()->mutable_multihttp()->add_entries()->mutable_request()->mutable_body()->set_contenttype(
      "a/b; c=\"");
  std::string wire = Marshal(full);
  // Flip every byte in turn and truncate at every length.
  for (size_t i = 0; i < wire.size(); ++i) {
    for (unsigned char x : {0x01, 0x80, 0xff}) {
      std::string w = wire;
      w[i] = static_cast<char>(w[i] ^ x);
      Check c;
      if (!Unmarshal(w, &c)) base::IgnoreError(Validate(c), "any verdict will do; it must not crash");
      Check t;
      if (!Unmarshal(std::string_view(wire).substr(0, i), &t)) {
        base::IgnoreError(Validate(t), "any verdict will do; it must not crash");
      }
    }
  }
  for (const char* url : {"", "[", "]", "http://[", "http://]:", "http://%", "http://a%2", "http://%41.com",
                          "https://[::1]x", "http://:", "//", "///x", "a:", "\xff\xfe", "http://a@b@c"}) {
    base::IgnoreError(ValidateHttpUrl(url), "any verdict will do; it must not crash");
    base::IgnoreError(ValidateHostPort(url), "any verdict will do; it must not crash");
    base::IgnoreError(ValidateHost(url), "any verdict will do; it must not crash");
    base::IgnoreError(ValidateDnsTarget(url), "any verdict will do; it must not crash");
  }
}

}  // namespace
}  // namespace watchmere
