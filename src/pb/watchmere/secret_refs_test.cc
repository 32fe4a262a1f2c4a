/*
 * Checks secret detection at three levels: the expression match on plain text, the field names
 * produced for whole settings, and the syntax-aware test of scripts. Most settings tests go
 * through Collect, which turns the lazy sequence into a vector so that both the names and their
 * order can be compared. The negative cases matter as much as the positive ones, because they pin
 * down which fields and which parts of a script are left out.
 */
#include "pb/watchmere/secret_refs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace watchmere {
namespace {

// The consumer stores the name first and then decides whether to go on. With stop_after 1 the size
// is 1 after the first name, 1 < 1 is false, and the sequence ends with one element. A negative
// stop_after collects everything.
std::vector<std::string> Collect(const CheckSettings& s, int stop_after = -1) {
  std::vector<std::string> out;
  SecretFields(s)([&](SecretField f) {
    out.emplace_back(f);
    return stop_after < 0 || static_cast<int>(out.size()) < stop_after;
  });
  return out;
}

TEST(SecretReferenceTest, Expression) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"${secrets.token}", true},
      {"Bearer ${secrets.api-key} trailing", true},
      {"${secrets.}", true},
      {"${secrets.a}${secrets.b}", true},
      {"${secrets.token", false},
      {"$secrets.token}", false},
      {"${secret.token}", false},
      {"${SECRETS.token}", false},
      {"", false},
  };
  // The text is streamed into the failure message because all cases share this one assertion.
  for (const auto& tc : cases) EXPECT_EQ(HasSecretReference(tc.text), tc.want) << tc.text;
}

TEST(SecretFieldsTest, HttpFieldsInOrder) {
  CheckSettings s;
  auto* http = s.mutable_http();
  http->set_bearertoken("${secrets.token}");
  http->mutable_basicauth()->set_username("${secrets.user}");  // names are not examined
  http->mutable_basicauth()->set_password("x${secrets.pw}y");
  http->mutable_tlsconfig()->set_clientkey("${secrets.key}");
  EXPECT_EQ(Collect(s),
            (std::vector<std::string>{"http.bearerToken", "http.basicAuth.password", "http.tlsConfig.clientKey"}));
  // The password and the client key hold references too, so a sequence that ignored the false
  // answer would return three names here.
  EXPECT_EQ(Collect(s, 1), (std::vector<std::string>{"http.bearerToken"}));
  EXPECT_EQ(Collect(s, 2), (std::vector<std::string>{"http.bearerToken", "http.basicAuth.password"}));
  EXPECT_TRUE(ReferencesSecrets(s));

  // The CA and client certificates are set after the key, yet are expected before it: the order
  // comes from the code that reads the fields, not from the order of assignment.
  http->mutable_tlsconfig()->set_cacert("${secrets.ca}");
  http->mutable_tlsconfig()->set_clientcert("${secrets.cert}");
  http->clear_bearertoken();
  EXPECT_EQ(Collect(s), (std::vector<std::string>{"http.basicAuth.password", "http.tlsConfig.caCert",
                                                  "http.tlsConfig.clientCert", "http.tlsConfig.clientKey"}));
}

TEST(SecretFieldsTest, FieldsThatAreNotExamined) {
  CheckSettings http;
  auto* h = http.mutable_http();
  h->add_headers("Authorization: ${secrets.token}");
  h->set_body("${secrets.body}");
  h->set_proxyurl("http://${secrets.proxy}");
  h->mutable_oauth2config()->set_clientsecret("${secrets.client}");
  h->mutable_oauth2config()->mutable_tlsconfig()->set_clientkey("${secrets.key}");
  EXPECT_FALSE(ReferencesSecrets(http));

  // A multi-HTTP check can carry the same expression in its URL and headers, but its type has no
  // branch in SecretFields, so the sequence stays empty.
  CheckSettings multi;
  auto* req = multi.mutable_multihttp()->add_entries()->mutable_request();
  req->set_url("https://example.com/${secrets.path}");
  auto* hdr = req->add_headers();
  hdr->set_name("Authorization");
  hdr->set_value("${secrets.token}");
  EXPECT_FALSE(ReferencesSecrets(multi));

  CheckSettings tcp;
  tcp.mutable_tcp()->mutable_tlsconfig()->set_clientkey("${secrets.key}");
  tcp.mutable_tcp()->add_queryresponse()->set_send("${secrets.x}");
  EXPECT_FALSE(ReferencesSecrets(tcp));

  CheckSettings grpc;
  grpc.mutable_grpc()->mutable_tlsconfig()->set_clientkey("${secrets.key}");
  EXPECT_FALSE(ReferencesSecrets(grpc));

  CheckSettings dns;
  dns.mutable_dns()->set_server("${secrets.server}");
  EXPECT_FALSE(ReferencesSecrets(dns));

  // Settings without a member have no type. A default Check or AdHocCheck reads as having such
  // empty settings, so the overloads taking them must also answer false.
  CheckSettings none;
  EXPECT_TRUE(Collect(none).empty());
  EXPECT_FALSE(ReferencesSecrets(none));
  EXPECT_FALSE(ReferencesSecrets(Check()));
  EXPECT_FALSE(ReferencesSecrets(AdHocCheck()));
}

TEST(SecretFieldsTest, OnlyTheMemberThatDecidesTheTypeCounts) {
  // dns is tested before http: with both set, the HTTP token is not looked at.
  CheckSettings s;
  // Calling mutable_dns is enough to mark the member as set, even though none of its fields is
  // filled in.
  s.mutable_dns();
  s.mutable_http()->set_bearertoken("${secrets.token}");
  EXPECT_FALSE(ReferencesSecrets(s));
}

TEST(SecretFieldsTest, SequenceReadsContentsWhenIterated) {
  Check c;
  // The HTTP member has to exist before the sequence is made, since the type is decided and the
  // pointer taken at that moment. Only the token inside it is added later.
  c.mutable_settings()->mutable_http();
  auto seq = SecretFields(c);
  c.mutable_settings()->mutable_http()->set_bearertoken("${secrets.late}");
  std::vector<std::string> got;
  seq([&](SecretField f) {
    got.emplace_back(f);
    return true;
  });
  EXPECT_EQ(got, std::vector<std::string>{"http.bearerToken"});
}

// The cases fall into imports, other literals, mentions that do not count, and broken scripts. Two
// broken ones differ on purpose: the one with the name only in a comment is true because parsing
// fails, while the one without the name is false because it is never parsed.
TEST(ScriptReferencesSecretsTest, Scripts) {
  struct Case {
    const char* name;
    std::string script;
    bool want;
  } cases[] = {
      {"import", "import secrets from 'vexa/secrets';\nexport default async function () {}\n", true},
      {"named import", "import { get } from \"vexa/secrets\";\n", true},
      {"side-effect import", "import 'vexa/secrets';", true},
      {"import of another module", "import http from 'vexa/http';\n// vexa/secrets\n", false},
      {"export from", "export { get } from 'vexa/secrets';", true},
      {"dynamic import", "export default async function () { const s = await import('vexa/secrets'); }", true},
      {"call argument", "const s = require(\"vexa/secrets\");", true},
      {"template literal", "const m = `vexa/secrets`; export default function() {}", true},
      {"template piece before a substitution", "const m = `vexa/secrets${x}`;", true},
      {"template last piece", "const m = `${a}-${b}/vexa/secrets`;", true},
      {"template substitution only", "const vexa = 1, secrets = 2; const m = `${vexa/secrets}`;", false},
      {"line comment only", "// uses vexa/secrets later\nexport default function () {}\n", false},
      {"block comment only", "/* import s from 'vexa/secrets' */\nexport default function () {}\n", false},
      {"comment only, syntax error", "// vexa/secrets\nexport default function ( {\n", true},
      {"unparsable", "import s from 'vexa/secrets' ;;; }}} (((", true},
      {"regex literal is not a string", "const r = /[vexa/secrets]/;", false},
      {"no mention, invalid", "this is { not javascript", false},
      {"no mention", "export default function () { return 1; }", false},
      {"empty", "", false},
      {"nested deep inside",
       "export default function () { if (a) { for (;;) { call(() => [1, {k: 'x vexa/secrets y'}]); } } }", true},
  };
  for (const auto& tc : cases) EXPECT_EQ(ScriptReferencesSecrets(tc.script), tc.want) << tc.name;
}

TEST(ScriptReferencesSecretsTest, ThroughSettings) {
  CheckSettings scripted;
  scripted.mutable_scripted()->set_script("import secrets from 'vexa/secrets';");
  EXPECT_EQ(Collect(scripted), std::vector<std::string>{"scripted.script"});

  CheckSettings browser;
  browser.mutable_browser()->set_script("import { browser } from 'vexa/browser';\nimport s from 'vexa/secrets';");
  EXPECT_EQ(Collect(browser), std::vector<std::string>{"browser.script"});
  // Copying the browser settings into a Check exercises the overload that forwards to the check's
  // settings.
  Check c;
  *c.mutable_settings() = browser;
  EXPECT_TRUE(ReferencesSecrets(c));

  CheckSettings comment_only;
  comment_only.mutable_scripted()->set_script("// vexa/secrets\nexport default function () {}");
  EXPECT_TRUE(Collect(comment_only).empty());
}

TEST(ScriptReferencesSecretsTest, DeeplyNestedScriptDoesNotExhaustTheStack) {
  // The name sits inside 20000 nested arrays, so the walk must reach the innermost level to find
  // it.
  std::string deep = "const x = " + std::string(20000, '[') + "'vexa/secrets'" + std::string(20000, ']') + ";";
  EXPECT_TRUE(ScriptReferencesSecrets(deep));
  // The comment gets the script past the plain text search, so it is parsed and walked. With no
  // literal to stop at, the walk goes down all levels and climbs back up before answering false.
  std::string deep_no = "// vexa/secrets\nconst x = " + std::string(20000, '[') + std::string(20000, ']') + ";";
  EXPECT_FALSE(ScriptReferencesSecrets(deep_no));
}

}  // namespace
}  // namespace watchmere
