#include "pb/watchmere/log_forms.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "pb/watchmere/codec.h"
#include "pb/watchmere/enums.h"

namespace watchmere {
namespace {

constexpr char kRedactedB64[] = "PHJlZGFjdGVkPg==";  // base64 of "<redacted>"

std::string Json(const google::protobuf::Message& m) {
  auto r = JsonForm(m);
  EXPECT_TRUE(r.Ok()) << r.Error().Text();
  return r.Ok() ? *r : "";
}

TEST(JsonFormTest, ZeroValuesNullsAndNames) {
  struct Case {
    const char* name;
    std::unique_ptr<google::protobuf::Message> m;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"empty http", std::make_unique<HttpSettings>(),
       R"({"ipVersion":"Any","method":"GET","noFollowRedirects":false,"failIfSSL":false,"failIfNotSSL":false})"});
  cases.push_back({"empty dns", std::make_unique<DnsSettings>(),
                   R"({"ipVersion":"Any","server":"","port":0,"recordType":"ANY","protocol":"TCP"})"});
  cases.push_back({"empty tcp query response", std::make_unique<TCPQueryResponse>(), R"({"send":null,"expect":null})"});
  {
    auto qr = std::make_unique<TCPQueryResponse>();
    qr->set_send("");
    qr->set_expect("ab");
    qr->set_starttls(true);
    cases.push_back({"set empty bytes", std::move(qr), R"({"send":"","expect":"YWI=","startTLS":true})"});
  }
  {
    auto m = std::make_unique<MultiHttpSettings>();
    m->set_logresponses(true);
    cases.push_back({"multihttp no entries", std::move(m), R"({"entries":null,"logResponseBodies":true})"});
  }
  cases.push_back({"assertion TEXT", std::make_unique<MultiHttpEntryAssertion>(), R"({"type":0})"});
  cases.push_back({"request", std::make_unique<MultiHttpEntryRequest>(), R"({"method":"GET","url":""})"});
  cases.push_back({"remote info", std::make_unique<RemoteInfo>(),
                   R"({"name":"","url":"","username":"","password":"<encrypted>"})"});
  {
    auto t = std::make_unique<Tenant>();
    t->mutable_metricsremote()->set_password("hunter2");
    t->mutable_metricsremote()->set_url("https://m.example");
    auto want_prefix =
        R"({"id":0,"orgId":0,"metricsRemote":{"name":"","url":"https://m.example","username":"","password":"<encrypted>"},"eventsRemote":null,)";
    cases.push_back({"remote inside tenant", std::move(t), want_prefix});
  }
  cases.push_back(
      {"limits", std::make_unique<TenantLimits>(),
       R"({"maxChecks":0,"maxScriptedChecks":0,"maxMetricLabels":0,"maxLogLabels":0,"maxBrowserChecks":0})"});
  {
    auto c = std::make_unique<Channels>();
    c->mutable_vexa()->set_id("v1");
    cases.push_back({"channels", std::move(c), R"({"vexa":{"id":"v1","manifest":""}})"});
  }
  cases.push_back({"empty channels", std::make_unique<Channels>(), R"({"vexa":null})"});
  {
    auto s = std::make_unique<CheckSettings>();
    s->mutable_ping()->set_payloadsize(0);
    cases.push_back({"settings with an empty member", std::move(s),
                     R"({"ping":{"ipVersion":"Any","dontFragment":false,"packetCount":0}})"});
  }
  cases.push_back({"settings without members", std::make_unique<CheckSettings>(), "{}"});
  {
    auto ad = std::make_unique<AdHocCheck>();
    cases.push_back({"always-present settings", std::move(ad),
                     R"({"id":"","tenantId":0,"timeout":0,"settings":{},"probes":null,"target":"","channels":null})"});
  }
  {
    auto h = std::make_unique<HttpSettings>();
    h->add_validstatuscodes(200);
    h->add_validstatuscodes(-1);
    h->set_compression(gzip);
    h->mutable_tlsconfig()->set_cacert("abc");
    h->set_method(POST);
    cases.push_back(
        {"numbers, names and bytes", std::move(h),
         R"({"ipVersion":"Any","method":"POST","noFollowRedirects":false,"tlsConfig":{"caCert":"YWJj"},"failIfSSL":false,"failIfNotSSL":false,"validStatusCodes":[200,-1],"compression":"gzip"})"});
  }
  for (const auto& tc : cases) {
    std::string got = Json(*tc.m);
    if (std::string(tc.name) == "remote inside tenant") {
      EXPECT_EQ(got.substr(0, tc.want.size()), tc.want) << tc.name;
      EXPECT_EQ(got.find("hunter2"), std::string::npos);
    } else {
      EXPECT_EQ(got, tc.want) << tc.name;
    }
  }
}

TEST(JsonFormTest, UnnamedEnumerationFails) {
  HttpSettings h;
  h.set_method(static_cast<HttpMethod>(42));
  auto r = JsonForm(h);
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(base::Is(r.Error(), kErrInvalidHttpMethodValue));
  // The assertion enumerations have no names in JSON: numbers, whatever the value.
  MultiHttpEntryAssertion a;
  a.set_type(static_cast<MultiHttpEntryAssertionType>(42));
  EXPECT_EQ(Json(a), R"({"type":42})");

  // A check whose settings cannot be written still logs, with the reason.
  Check c;
  c.mutable_settings()->mutable_http()->set_method(static_cast<HttpMethod>(42));
  std::string form = LogFormJson(c);
  EXPECT_NE(form.find(R"("settingsError":"invalid HTTP method value")"), std::string::npos) << form;
  EXPECT_EQ(form.find(R"("settings":)"), std::string::npos);
}

TEST(RedactionTest, Headers) {
  google::protobuf::RepeatedPtrField<std::string> in;
  for (const char* h : {"Authorization: Bearer x", "A:b:c", "Name : value", "no colon", "", ":x"}) in.Add(h);
  auto out = RedactHeaders(in);
  std::vector<std::string> got(out.begin(), out.end());
  EXPECT_EQ(got, (std::vector<std::string>{"Authorization: <redacted>", "A: <redacted>", "Name : <redacted>",
                                           "<redacted>", "<redacted>", ": <redacted>"}));
}

TEST(RedactionTest, ProxyUrlPasswords) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://user:SECRET-pw@proxy.example:3128", "http://user:<redacted>@proxy.example:3128"},
      {"http://user:@proxy.example", "http://user:<redacted>@proxy.example"},
      {"https://user:p@ss:w@proxy/path?x=a@b", "https://user:<redacted>@proxy/path?x=a@b"},
      {"http://user@proxy.example:3128", "http://user@proxy.example:3128"},
      {"http://proxy.example:3128/a:b@c", "http://proxy.example:3128/a:b@c"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"", ""},
      {"not a url:x@y", "not a url:x@y"},
  };
  for (const auto& tc : cases) {
    std::string u = tc.in;
    RedactUrlPassword(&u);
    EXPECT_EQ(u, tc.want) << tc.in;
  }
}

TEST(RedactionTest, EmptyValuesStayEmptyExceptFixedMasks) {
  CheckSettings s;
  auto* h = s.mutable_http();
  h->mutable_basicauth()->set_username("user");
  auto* p = h->mutable_oauth2config()->add_endpointparams();
  p->set_name("audience");
  CheckSettings r = Redacted(s);
  EXPECT_EQ(r.http().bearertoken(), "");
  EXPECT_EQ(r.http().basicauth().password(), "");
  EXPECT_EQ(r.http().basicauth().username(), "user");
  EXPECT_EQ(r.http().oauth2config().endpointparams(0).name(), "audience");
  EXPECT_EQ(r.http().oauth2config().endpointparams(0).value(), "<redacted>");
  std::string json = Json(r);
  EXPECT_EQ(json.find("bearerToken"), std::string::npos) << json;
  EXPECT_EQ(json.find("password"), std::string::npos) << json;

  h->set_bearertoken("tok");
  EXPECT_NE(Json(Redacted(s)).find(R"("bearerToken":"<redacted>")"), std::string::npos);

  // Byte fields: a set empty value stays "", an unset one stays null.
  CheckSettings t;
  t.mutable_tcp()->add_queryresponse()->set_send("");
  t.mutable_tcp()->mutable_queryresponse(0)->set_expect("+OK");
  t.mutable_tcp()->add_queryresponse();
  EXPECT_EQ(Json(Redacted(t)), std::string(R"({"tcp":{"ipVersion":"Any","queryResponse":[{"send":"","expect":")") +
                                   kRedactedB64 + R"("},{"send":null,"expect":null}]}})");

  CheckSettings sc;
  sc.mutable_scripted();
  EXPECT_EQ(Json(Redacted(sc)), R"({"scripted":{"script":null}})");
  sc.mutable_scripted()->set_script("x");
  EXPECT_EQ(Json(Redacted(sc)), std::string(R"({"scripted":{"script":")") + kRedactedB64 + R"("}})");
}

// Every secret a check can carry, each with "SECRET" in its value.
CheckSettings SecretLaden(CheckType type) {
  CheckSettings s;
  auto tls = [](TLSConfig* t) {
    t->set_cacert("SECRET-ca");
    t->set_clientcert("SECRET-cert");
    t->set_clientkey("SECRET-key");
    t->set_servername("server.example");
  };
  switch (type) {
    case kCheckTypeHttp: {
      auto* h = s.mutable_http();
      h->add_headers("Authorization: Bearer SECRET-h1");
      h->add_headers("SECRET-no-colon");
      h->set_body("SECRET-body");
      h->mutable_basicauth()->set_username("user");
      h->mutable_basicauth()->set_password("SECRET-pw");
      h->set_bearertoken("SECRET-token");
      h->set_proxyurl("http://proxyuser:SECRET-proxy-pw@proxy.example:3128");
      h->add_proxyconnectheaders("Proxy-Authorization: SECRET-proxy");
      tls(h->mutable_tlsconfig());
      auto* o = h->mutable_oauth2config();
      o->set_clientid("client");
      o->set_clientsecret("SECRET-client");
      o->set_proxyurl("https://u:SECRET-oauth-proxy@proxy.example");
      auto* p = o->add_endpointparams();
      p->set_name("resource");
      p->set_value("SECRET-param");
      tls(o->mutable_tlsconfig());
      break;
    }
    case kCheckTypeTcp: {
      auto* t = s.mutable_tcp();
      tls(t->mutable_tlsconfig());
      auto* qr = t->add_queryresponse();
      qr->set_send("SECRET-send");
      qr->set_expect("SECRET-expect");
      break;
    }
    case kCheckTypeGrpc:
      tls(s.mutable_grpc()->mutable_tlsconfig());
      break;
    case kCheckTypeMultiHttp: {
      auto* e = s.mutable_multihttp()->add_entries();
      auto* r = e->mutable_request();
      r->set_url("https://example.com");
      auto* h = r->add_headers();
      h->set_name("Authorization");
      h->set_value("SECRET-mh");
      auto* q = r->add_queryfields();
      q->set_name("key");
      q->set_value("SECRET-q");
      r->mutable_body()->set_contenttype("application/json");
      r->mutable_body()->set_payload("SECRET-payload");
      auto* a = e->add_assertions();
      a->set_type(TEXT);
      a->set_value("SECRET-assert");
      s.mutable_multihttp()->add_entries();  // an entry without a request
      break;
    }
    case kCheckTypeScripted:
      s.mutable_scripted()->set_script("SECRET-script");
      break;
    case kCheckTypeBrowser:
      s.mutable_browser()->set_script("SECRET-browser");
      break;
    default:
      break;
  }
  return s;
}

Tenant SecretTenant() {
  Tenant t;
  t.set_id(-1001);
  t.mutable_metricsremote()->set_password("SECRET-metrics");
  t.mutable_eventsremote()->set_password("SECRET-events");
  t.mutable_secretstore()->set_url("https://secrets.example");
  t.mutable_secretstore()->set_token("SECRET-store");
  return t;
}

void ExpectNoSecret(const std::string& form, const std::string& what) {
  EXPECT_EQ(form.find("SECRET"), std::string::npos) << what << ": " << form;
  // Nor any byte field's secret in base64 ("SECRET-" encodes as "U0VDUkVULS").
  EXPECT_EQ(form.find("U0VDUkVUL"), std::string::npos) << what << ": " << form;
}

TEST(RedactionTest, NoSecretReachesAnyLogForm) {
  for (CheckType type :
       {kCheckTypeHttp, kCheckTypeTcp, kCheckTypeGrpc, kCheckTypeMultiHttp, kCheckTypeScripted, kCheckTypeBrowser}) {
    Check c;
    *c.mutable_settings() = SecretLaden(type);
    AdHocCheck ad;
    *ad.mutable_settings() = SecretLaden(type);
    CheckChange change;
    *change.mutable_check() = c;
    Changes changes;
    *changes.add_checks() = change;
    *changes.add_tenants() = SecretTenant();
    AdHocRequest req;
    *req.mutable_adhoccheck() = ad;
    *req.mutable_tenant() = SecretTenant();

    std::string name = String(type);
    ExpectNoSecret(LogFormJson(c), name + " check");
    ExpectNoSecret(LogFormJson(ad), name + " ad-hoc");
    ExpectNoSecret(LogFormJson(change), name + " change");
    ExpectNoSecret(LogFormJson(changes), name + " changes");
    ExpectNoSecret(LogFormJson(req), name + " request");
    // The masks show where the secrets were.
    std::string form = LogFormJson(c);
    EXPECT_TRUE(form.find("<redacted>") != std::string::npos || form.find(kRedactedB64) != std::string::npos) << name;
  }
}

TEST(RedactionTest, UnmaskedFieldsSurvive) {
  CheckSettings r = Redacted(SecretLaden(kCheckTypeHttp));
  const auto& h = r.http();
  EXPECT_EQ(h.headers(0), "Authorization: <redacted>");
  EXPECT_EQ(h.headers(1), "<redacted>");
  EXPECT_EQ(h.proxyconnectheaders(0), "Proxy-Authorization: <redacted>");
  EXPECT_EQ(h.proxyurl(), "http://proxyuser:<redacted>@proxy.example:3128");
  EXPECT_EQ(h.oauth2config().proxyurl(), "https://u:<redacted>@proxy.example");
  EXPECT_EQ(h.basicauth().username(), "user");
  EXPECT_EQ(h.oauth2config().clientid(), "client");
  EXPECT_EQ(h.tlsconfig().servername(), "server.example");
  EXPECT_EQ(h.tlsconfig().clientkey(), "<redacted>");
  EXPECT_EQ(h.oauth2config().tlsconfig().cacert(), "<redacted>");

  CheckSettings m = Redacted(SecretLaden(kCheckTypeMultiHttp));
  const auto& req = m.multihttp().entries(0).request();
  EXPECT_EQ(req.headers(0).name(), "Authorization");
  EXPECT_EQ(req.queryfields(0).name(), "key");
  EXPECT_EQ(req.body().contenttype(), "application/json");
  EXPECT_EQ(req.body().payload(), "<redacted>");
  EXPECT_EQ(m.multihttp().entries(0).assertions(0).value(), "<redacted>");
  EXPECT_FALSE(m.multihttp().entries(1).has_request());
}

TEST(RedactionTest, LoggingLeavesTheCheckUnchanged) {
  Check c;
  *c.mutable_settings() = SecretLaden(kCheckTypeHttp);
  std::string before = Marshal(c);
  (void)LogFormJson(c);
  EXPECT_EQ(Marshal(c), before);
  EXPECT_EQ(c.settings().http().bearertoken(), "SECRET-token");
  EXPECT_EQ(c.settings().http().headers(0), "Authorization: Bearer SECRET-h1");
}

TEST(LogFormTest, CheckMembersInOrder) {
  Check c;
  c.set_id(5);
  c.set_tenantid(-1002);
  c.set_frequency(60000);
  c.set_offset(10);
  c.set_timeout(3000);
  c.set_enabled(true);
  auto* l = c.add_labels();
  l->set_name("env");
  l->set_value("prod");
  c.add_probes(1);
  c.add_probes(-2);
  c.set_target("https://example.com");
  c.set_job("job \"one\"");
  c.set_alertsensitivity("high");
  c.set_created(1.5);
  c.set_modified(1700000000.25);
  c.mutable_settings()->mutable_http()->add_headers("X-Key: abc");
  EXPECT_EQ(LogFormJson(c),
            R"({"id":5,"tenantId":-1002,"type":"http","frequency":60000,"offset":10,"timeout":3000,"enabled":true,)"
            R"("labels":[{"name":"env","value":"prod"}],"probes":[1,-2],"target":"https://example.com",)"
            R"("job":"job \"one\"","basicMetricsOnly":false,"alertSensitivity":"high","channels":null,)"
            R"("created":1.5,"modified":1700000000.25,)"
            R"("settings":{"http":{"ipVersion":"Any","method":"GET","headers":["X-Key: <redacted>"],)"
            R"("noFollowRedirects":false,"failIfSSL":false,"failIfNotSSL":false}}})");

  Check empty;
  EXPECT_EQ(LogFormJson(empty),
            R"({"id":0,"tenantId":0,"frequency":0,"offset":0,"timeout":0,"enabled":false,"labels":null,)"
            R"("probes":[],"target":"","job":"","basicMetricsOnly":false,"alertSensitivity":"",)"
            R"("channels":null,"created":0,"modified":0,"settings":{}})");
}

TEST(LogFormTest, AdHocChangeChangesRequest) {
  AdHocCheck ad;
  ad.set_id("req-1");
  ad.set_tenantid(-1001);
  ad.set_timeout(5000);
  ad.add_probes(3);
  ad.set_target("example.com");
  ad.mutable_channels()->mutable_vexa()->set_id("v2");
  ad.mutable_settings()->mutable_ping();
  EXPECT_EQ(LogFormJson(ad),
            R"({"id":"req-1","tenantId":-1001,"type":"ping","timeout":5000,"probes":[3],"target":"example.com",)"
            R"("channels":{"vexa":{"id":"v2","manifest":""}},)"
            R"("settings":{"ping":{"ipVersion":"Any","dontFragment":false,"packetCount":0}}})");

  CheckChange change;
  change.set_operation(static_cast<CheckOperation>(3));
  EXPECT_EQ(LogFormJson(change).substr(0, 30), R"({"operation":"3","check":{"id")");
  change.set_operation(CHECK_DELETE);
  EXPECT_EQ(LogFormJson(change).substr(0, 38), R"({"operation":"CHECK_DELETE","check":{")");

  Changes none;
  EXPECT_EQ(LogFormJson(none), R"({"checks":[],"tenants":[],"isDeltaFirstBatch":false})");

  AdHocRequest req;
  EXPECT_EQ(
      LogFormJson(req),
      R"({"adHocCheck":{"id":"","tenantId":0,"timeout":0,"probes":[],"target":"","channels":null,"settings":{}}})");
  req.mutable_tenant()->set_id(7);
  EXPECT_NE(LogFormJson(req).find(R"(,"tenant":{"id":7,)"), std::string::npos);
}

TEST(LogFormTest, Tenant) {
  Tenant t;
  t.set_id(-1001);
  t.set_orgid(2);
  t.set_stackid(3);
  t.set_status(static_cast<TenantStatus>(7));
  t.set_reason("r");
  t.set_label_mode(LABEL_MODE_DUAL_WRITE);
  t.set_created(100.5);
  EXPECT_EQ(LogFormJson(t), R"({"id":-1001,"orgId":2,"stackId":3,"status":"7","reason":"r","costAttributionLabels":[],)"
                            R"("labelMode":"LABEL_MODE_DUAL_WRITE","created":100.5,"modified":0})");

  t.set_status(DISABLED);
  t.add_costattributionlabels("team");
  t.mutable_metricsremote()->set_name("m");
  t.mutable_metricsremote()->set_password("pw");
  t.mutable_limits()->set_maxchecks(10);
  t.mutable_secretstore()->set_url("https://s.example");
  t.mutable_secretstore()->set_expiry(12.5);
  EXPECT_EQ(
      LogFormJson(t),
      R"({"id":-1001,"orgId":2,"stackId":3,"status":"DISABLED","reason":"r","costAttributionLabels":["team"],)"
      R"("labelMode":"LABEL_MODE_DUAL_WRITE","created":100.5,"modified":0,)"
      R"("metricsRemote":{"name":"m","url":"","username":"","password":"<encrypted>"},)"
      R"("limits":{"maxChecks":10,"maxScriptedChecks":0,"maxMetricLabels":0,"maxLogLabels":0,"maxBrowserChecks":0},)"
      R"("secretStore":{"url":"https://s.example","token":"<redacted>","expiry":12.5}})");
}

TEST(LogFormTest, ThroughTheLogger) {
  auto sink = std::make_shared<base::CaptureSink>();
  base::Logger::Options opts;
  opts.timestamp = false;
  opts.level = base::Level::kInfo;
  base::Logger log(sink, "", opts);
  Check c;
  c.set_id(1);
  c.mutable_settings()->mutable_scripted()->set_script("SECRET-script");
  auto field = LogForm(c);
  // The form is read when the line is written, not when the value is made.
  c.set_id(2);
  log.Debug("below the level", {{"check", LogForm(c)}});
  log.Info("got check", {{"check", std::move(field)}});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("check":{"id":2,"tenantId":0,"type":"scripted",)"), std::string::npos) << lines[0];
  ExpectNoSecret(lines[0], "line");
}

// Whatever a decoded message holds, its log form is one valid JSON object.
TEST(LogFormTest, ArbitraryDecodedMessagesGiveValidJson) {
  Changes changes;
  for (CheckType type : {kCheckTypeHttp, kCheckTypeTcp, kCheckTypeMultiHttp, kCheckTypeScripted}) {
    auto* ch = changes.add_checks();
    *ch->mutable_check()->mutable_settings() = SecretLaden(type);
    ch->mutable_check()->add_labels()->set_name("l\xff\"");
  }
  *changes.add_tenants() = SecretTenant();
  std::string wire = Marshal(changes);
  int parsed = 0;
  for (size_t i = 0; i < wire.size(); ++i) {
    for (unsigned char x : {0x01, 0x7f, 0x80}) {
      std::string w = wire;
      w[i] = static_cast<char>(w[i] ^ x);
      Changes c;
      if (Unmarshal(w, &c)) continue;
      ++parsed;
      std::string form = LogFormJson(c);
      EXPECT_TRUE(nlohmann::json::accept(form)) << form;
    }
  }
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace watchmere
