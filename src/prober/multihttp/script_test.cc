/*
 * These tests check the script generator at three depths. Some compare the text returned by single
 * builders or by SettingsToScript, some have node check generated scripts as modules, and some run
 * a script under node against canned responses. Settings are written in protobuf text format, put
 * together by Entry and Quoted, parsed by Settings and turned into a script by Script. The run
 * tests go through ScriptRunTest::Run, which hands back what the stub runner recorded as JSON:
 * requests, checks, console calls and a failed flag. The last test takes the escape by itself and
 * sends the whole Unicode range through node and back.
 */
#include "prober/multihttp/script.h"

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "node_fixture.h"
#include "pb/watchmere/enums.h"
#include "prober/interpolation/interpolation.h"

namespace prober::multihttp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A parse error is recorded as a non-fatal failure, with the text that caused it, and the message
// is returned as far as it was filled. The calling test therefore goes on, and later expectations
// may fail as a consequence.
watchmere::MultiHttpSettings Settings(const std::string& text) {
  watchmere::MultiHttpSettings s;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &s)) << text;
  return s;
}

// An error from the generator fails the test and comes back as an empty string, so a caller that
// would accept an empty script has to check for that itself. Tests that expect an error call
// SettingsToScript directly instead.
std::string Script(const std::string& text) {
  auto script = SettingsToScript(Settings(text));
  EXPECT_TRUE(script.Ok()) << script.Error().Text();
  return script.Ok() ? *script : std::string();
}

// Text that needs every kind of escape: both quotes, a backslash, markup,
// a line end, a backquote, a template-literal opener and a character that
// does not print.
constexpr char kAwkward[] = "o\"k' \\ </script> a=b&c\n`${x}` \xE2\x80\xA8 caf\xC3\xA9";

// The name serves both as the trace in a failure message and as the stem of the script's file, so
// it has to be distinct and fit for a file name.
struct Fixture {
  std::string name;
  std::string settings;
};

// request_extra lands inside the request block and rest beside it, so headers, queryFields and
// body go in the first, assertions and variables in the second. The text parser rejects a singular
// field given twice, so request_extra cannot set another method or url; cases that need one write
// out the whole entry.
std::string Entry(const std::string& request_extra, const std::string& rest) {
  return "entries { request { method: GET url: \"https://example.test/\" " + request_extra + " } " + rest + " }";
}

// Makes a text-format string literal that parses back to s. For example, the three characters a"b
// become "a\"b" with the outer quotes included. Bytes other than the quote, the backslash and the
// line end are copied as they are.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    // A text-format literal may not run across a line end, so the character is replaced by the two
    // characters \n, and the continue keeps the raw one from being added as well.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// One settings record per assertion type, subject and condition, per
// variable type, and per kind of body, headers and query.
std::vector<Fixture> Fixtures() {
  // The list comes to 56 records: 36 for text and JSON-path values under six conditions, one
  // JSON-path assertion, four regex subjects, eight for variables, bodies, headers, URL and entry
  // count, and seven for methods.
  std::vector<Fixture> out;
  const std::vector<std::string> conditions = {"DEFAULT_CONDITION", "NOT_CONTAINS", "EQUALS",
                                               "STARTS_WITH",       "ENDS_WITH",    "CONTAINS"};
  const std::string value = "value: " + Quoted(kAwkward);
  for (const auto& c : conditions) {
    // TYPE_OF is absent from the conditions because the generator refuses it; it has its own test
    // below.
    for (const std::string subject : {"DEFAULT_SUBJECT", "RESPONSE_BODY", "HTTP_STATUS_CODE", "RESPONSE_HEADERS"}) {
      out.push_back({"text_" + subject + "_" + c, Entry("", "assertions { type: TEXT subject: " + subject +
                                                                " condition: " + c + " " + value + " }")});
    }
    // With an expression the assertion is about one named header, which renders differently from
    // the RESPONSE_HEADERS case above, where the value is matched against all headers.
    out.push_back(
        {"text_named_header_" + c, Entry("", "assertions { type: TEXT subject: RESPONSE_HEADERS condition: " + c +
                                                 " expression: " + Quoted(kAwkward) + " " + value + " }")});
    // The awkward text sits inside a bracketed path key as well as in the value, so both have to
    // survive as JavaScript string literals in the same check.
    out.push_back(
        {"json_path_value_" + c, Entry("", "assertions { type: JSON_PATH_VALUE condition: " + c + " expression: " +
                                               Quoted(std::string("$.a[\"") + kAwkward + "\"]") + " " + value + " }")});
  }
  out.push_back({"json_path_assertion",
                 Entry("", "assertions { type: JSON_PATH_ASSERTION expression: " + Quoted(kAwkward) + " }")});
  for (const std::string subject : {"DEFAULT_SUBJECT", "RESPONSE_BODY", "HTTP_STATUS_CODE", "RESPONSE_HEADERS"}) {
    out.push_back(
        {"regex_" + subject, Entry("", "assertions { type: REGEX_ASSERTION subject: " + subject +
                                           " expression: " + Quoted(std::string("^(\\d+)/") + kAwkward) + " }")});
  }
  const std::string expr = "expression: " + Quoted(kAwkward);
  // The first entry stores a, b_1 and C, and the second refers to them in a header, a query
  // field's name and value, and a body that names a twice. The fourth variable has awkward text
  // for its name, expression and attribute, so the key in vars needs escaping too.
  out.push_back(
      {"variables",
       Entry("", "variables { type: JSON_PATH name: \"a\" " + expr + " }" + " variables { type: REGEX name: \"b_1\" " +
                     expr + " }" + " variables { type: CSS_SELECTOR name: \"C\" " + expr + " }" +
                     " variables { type: CSS_SELECTOR name: " + Quoted(kAwkward) + " " + expr +
                     " attribute: " + Quoted(kAwkward) + " }") +
           " " +
           Entry("headers { name: \"X-A\" value: \"${a}-${b_1}\" } queryFields { name: \"${C}\" value: "
                 "\"${a}\" } body { contentType: \"text/plain\" payload: \"${a} and ${b_1} ${a}\" }",
                 "")});
  // This record and the next differ in whether a body is present at all: without one the script
  // passes null, with an empty payload it passes an empty string literal.
  out.push_back({"no_body", Entry("", "")});
  out.push_back({"empty_body", Entry("body { contentType: \"text/plain\" }", "")});
  out.push_back({"body_without_content_type", Entry("body { payload: \"x\" }", "")});
  out.push_back({"body", Entry("body { contentType: \"application/json\" contentEncoding: \"gzip\" payload: " +
                                   Quoted(std::string("{\"k\": \"") + kAwkward + "\"} \xff\x00\x01") + " }",
                               "")});
  out.push_back(
      {"headers_and_query", Entry("headers { name: " + Quoted(kAwkward) + " value: " + Quoted(kAwkward) + " }" +
                                      " queryFields { name: " + Quoted(kAwkward) + " value: " + Quoted(kAwkward) + " }",
                                  "")});
  // The URL mixes a variable reference with text that needs escaping. It is rendered both as an
  // expression with the variable put in and as a plain literal in log lines and the tag, so both
  // forms are parsed here.
  out.push_back({"awkward_url", "logResponses: true entries { request { method: POST url: " +
                                    Quoted(std::string("https://example.test/${v}/") + kAwkward) + " } }"});
  std::string ten = "logResponses: true";
  for (int i = 0; i < 10; ++i) ten += " " + Entry("", "assertions { type: TEXT value: \"ok\" }");
  out.push_back({"ten_entries", ten});
  // GET and POST are missing from this list because other records already use them.
  for (const std::string method : {"CONNECT", "DELETE", "HEAD", "OPTIONS", "PUT", "TRACE", "PATCH"}) {
    out.push_back(
        {"method_" + method, "entries { request { method: " + method + " url: \"https://example.test/\" } }"});
  }
  return out;
}

// This looks at syntax alone: a script may parse and still behave wrongly, which the ScriptRunTest
// cases look at.
TEST(ScriptTest, EveryFixtureParsesAsAModule) {
  testfixtures::TempDir dir("wm-multihttp-test.");
  ASSERT_FALSE(dir.Path().empty());
  for (const auto& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    std::string script = Script(f.settings);
    // An empty file is a valid module, so without this stop a failed generation would go on to
    // pass the node check.
    ASSERT_FALSE(script.empty());
    // The .mjs ending makes node read the file as an ES module, which the script's import
    // statements require.
    std::string path = testfixtures::WriteFile(dir.Path(), f.name + ".mjs", script);
    auto r = testfixtures::NodeCheck(path);
    EXPECT_EQ(r.status, 0) << r.err << "\n" << script;
  }
}

// Pins whole lines with their indentation. The value is escaped once in the check's expression;
// the console line then quotes that expression as a string, so its inner quotes gain a backslash.
TEST(ScriptTest, ExampleLinesAppearVerbatim) {
  std::string script = Script(Entry("",
                                    "assertions { type: TEXT subject: RESPONSE_BODY condition: CONTAINS value: "
                                    "\"ok\" }"));
  EXPECT_THAT(script,
              HasSubstr("\n  currentCheck = check(response, { \"body contains \\\"ok\\\"\": response => "
                        "response.body.includes(\"ok\") }, {\"url\": url.toString(), \"method\": \"GET\"});\n"));
  EXPECT_THAT(script, HasSubstr("\n\t\tconsole.error(\"Assertion failed:\", \"response.body.includes(\\\"ok\\\")\");\n"
                                "\t\tfail()\n\t};\n"));
}

TEST(ScriptTest, ChecksByKind) {
  struct Case {
    std::string assertion;
    std::string want;
  };
  // The status code is turned into a string before a test, since === between a number and "200"
  // would be false. A headers assertion without an expression is tested against joined "name:
  // value" strings with the name in lower case. The JSON_PATH_VALUE case sets no condition and is
  // rendered as contains.
  const std::vector<Case> cases = {
      {"type: TEXT subject: HTTP_STATUS_CODE condition: EQUALS value: \"200\"",
       "{ \"status code equals \\\"200\\\"\": response => response.status.toString() === \"200\" }"},
      {"type: TEXT subject: RESPONSE_BODY condition: NOT_CONTAINS value: \"x\"",
       "{ \"body does not contain \\\"x\\\"\": response => !response.body.includes(\"x\") }"},
      {"type: TEXT subject: RESPONSE_HEADERS condition: STARTS_WITH expression: \"Content-Type\" value: \"text\"",
       "{ \"header starts with \\\"text\\\"\": response => { return assertHeader(response.headers, \"Content-Type\", "
       "value => value.startsWith(\"text\")); } }"},
      {"type: TEXT subject: RESPONSE_HEADERS condition: ENDS_WITH value: \"html\"",
       "{ \"header ends with \\\"html\\\"\": response => { const values = Object.entries(response.headers).map(header "
       "=> header[0].toLowerCase() + ': ' + header[1]); return !!values.find(value => value.endsWith(\"html\")); } }"},
      {"type: JSON_PATH_VALUE expression: \"$.a\" value: \"1\"",
       "{ \"$.a contains \\\"1\\\"\": response => jsonpath.query(response.json(), \"$.a\").some(values => "
       "values.includes(\"1\")) }"},
      {"type: JSON_PATH_ASSERTION expression: \"$.a\"",
       "{ \"$.a exists\": response => jsonpath.query(response.json(), \"$.a\").length > 0 }"},
      {"type: REGEX_ASSERTION subject: HTTP_STATUS_CODE expression: \"^2\"",
       "{ \"status matches /^2/\": response => { const expr = new RegExp(\"^2\"); return "
       "expr.test(response.status.toString()); } }"},
      {"type: REGEX_ASSERTION subject: RESPONSE_HEADERS expression: \"a\"",
       "return !!values.find(value => expr.test(value)); } }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assertion);
    EXPECT_THAT(Script(Entry("", "assertions { " + c.assertion + " }")), HasSubstr(c.want));
  }
  // The descriptor is escaped once, where it stands in the console line.
  EXPECT_THAT(Script(Entry("", "assertions { type: REGEX_ASSERTION expression: \"a\\\"b\" }")),
              HasSubstr("console.error(\"Assertion failed:\", \"Body matchesa\\\"b\");"));
  EXPECT_THAT(Script(Entry("", "assertions { type: JSON_PATH_ASSERTION expression: \"$.a\" }")),
              HasSubstr("console.error(\"Assertion failed:\", \"JsonPath expression $.a\");"));
}

// The three assertions reach the condition by different routes: the body, the headers and a
// JSON-path value. Each has to fail the whole generation, so no partial script is returned.
TEST(ScriptTest, TypeOfIsRefusedWhereverItWouldBeRendered) {
  for (const std::string assertion :
       {"type: TEXT condition: TYPE_OF value: \"string\"",
        "type: TEXT subject: RESPONSE_HEADERS condition: TYPE_OF value: \"string\"",
        "type: JSON_PATH_VALUE expression: \"$.a\" condition: TYPE_OF value: \"number\""}) {
    SCOPED_TRACE(assertion);
    auto script = SettingsToScript(Settings(Entry("", "assertions { " + assertion + " }")));
    ASSERT_FALSE(script.Ok());
    // Is finds the sentinel beneath the added context, while the next line pins the full text: the
    // template prefix, then the condition, then the sentinel's own words.
    EXPECT_TRUE(base::Is(script.Error(), ErrUnsupportedAssertion()));
    EXPECT_EQ(script.Error().Text(), "executing script template: condition TYPE_OF: unsupported multi-http assertion");
  }
  // Values outside the enumerations the check model would have refused.
  watchmere::MultiHttpSettings s = Settings(Entry("", "assertions { type: TEXT value: \"x\" }"));
  // The number is cast because the setter takes the enum type and 99 has no enumerator.
  s.mutable_entries(0)->mutable_request()->set_method(static_cast<watchmere::HttpMethod>(99));
  EXPECT_TRUE(base::Is(SettingsToScript(s).Error(), ErrUnsupportedMethod()));
  // The variable is parsed without a type, and the next line replaces the default with a value
  // outside the enumeration.
  s = Settings(Entry("", "variables { name: \"a\" expression: \"b\" }"));
  s.mutable_entries(0)->mutable_variables(0)->set_type(static_cast<watchmere::MultiHttpEntryVariableType>(7));
  EXPECT_TRUE(base::Is(SettingsToScript(s).Error(), ErrUnsupportedVariable()));
}

// Covers the three results of BuildBody: null for no body, an empty literal for a body without
// payload, and a decode call for the rest. The first two leave nothing to replace, so
// InterpolateBodyVariables gives no statements for them.
TEST(ScriptTest, Bodies) {
  EXPECT_EQ(BuildBody(nullptr), "null");
  watchmere::HttpRequestBody body;
  body.set_contenttype("text/plain");
  EXPECT_EQ(BuildBody(&body), "\"\"");
  EXPECT_TRUE(InterpolateBodyVariables("body", &body).empty());
  // One, two and three bytes past a group of three: no padding.
  for (auto [payload, b64] : std::vector<std::pair<std::string, std::string>>{
           {"a", "YQ"}, {"ab", "YWI"}, {"abc", "YWJj"}, {std::string("\xff\xfe\xfd\x00", 4), "//79AA"}}) {
    // The last payload is built with an explicit length of 4 so that its closing zero byte is
    // kept. Its first three bytes encode to //79 and the zero byte to AA, which also shows the
    // standard alphabet with slashes that 'rawstd' decodes.
    body.set_payload(payload);
    EXPECT_EQ(BuildBody(&body), "encoding.b64decode(\"" + b64 + "\", 'rawstd', \"s\")");
  }
  // The payload names a twice, but one replaceAll covers both places, so one statement is expected
  // for it. Statements follow the order of first appearance, and the secrets reference gets none.
  body.set_payload("${a} ${secrets.tok} ${a} ${b}");
  EXPECT_THAT(
      InterpolateBodyVariables("body", &body),
      ::testing::ElementsAre("body=body.replaceAll('${a}', vars['a'])", "body=body.replaceAll('${b}', vars['b'])"));
  EXPECT_TRUE(InterpolateBodyVariables("body", nullptr).empty());
}

// A request without headers or body gives an empty string, and a body alone gives at least an
// empty object. Content-Type and Content-Encoding come from the body, appear once set, and stand
// ahead of the configured headers.
TEST(ScriptTest, HeadersAndQuery) {
  google::protobuf::RepeatedPtrField<watchmere::HttpHeader> headers;
  EXPECT_EQ(BuildHeaders(headers, nullptr), "");
  watchmere::HttpRequestBody body;
  EXPECT_EQ(BuildHeaders(headers, &body), "{}");
  auto* h = headers.Add();
  h->set_name("X-Id");
  h->set_value("id-${id}");
  body.set_contenttype("application/json");
  // A value with a reference becomes a concatenation: id-${id} turns into 'id-'+vars['id'], which
  // the script evaluates when it builds the request.
  EXPECT_EQ(BuildHeaders(headers, &body), "{'Content-Type':\"application/json\",\"X-Id\":'id-'+vars['id']}");
  body.set_contentencoding("gzip");
  EXPECT_EQ(BuildHeaders(headers, &body),
            "{'Content-Type':\"application/json\",'Content-Encoding':\"gzip\",\"X-Id\":'id-'+vars['id']}");

  // Two fields of the same name have to yield two append calls, since append keeps earlier values
  // of a name. A value that is nothing but a reference becomes the bare vars lookup, without empty
  // strings around it.
  auto settings =
      Settings(Entry("queryFields { name: \"q\" value: \"${id}\" } queryFields { name: \"q\" value: \"2\" }", ""));
  EXPECT_THAT(BuildQueryParams("url", settings.entries(0).request()),
              ::testing::ElementsAre("url.searchParams.append('q', vars['id'])", "url.searchParams.append('q', '2')"));
  // No headers and no body: no headers member at all.
  EXPECT_THAT(Script(Entry("", "")),
              HasSubstr("{tags: {name: '0', __raw_url__: 'https://example.test/'}, redirects: 0});"));
}

TEST(ScriptTest, Variables) {
  struct Case {
    std::string variable;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"type: JSON_PATH name: \"a\" expression: \"$.id\"",
            "vars['a'] = jsonpath.query(response.json(), '$.id')[0];"},
           {"type: REGEX name: \"a\" expression: \"id=(\\\\d+)\"",
            "match = new RegExp('id\\u003D(\\\\d+)').exec(response.body); vars['a'] = match ? match[1] || match[0] : "
            "null;"},
           {"type: CSS_SELECTOR name: \"a\" expression: \"a.x\" attribute: \"href\"",
            "vars['a'] = response.html('a.x').first().attr('href');"},
           {"type: CSS_SELECTOR name: \"a\" expression: \"a.x\"", "vars['a'] = response.html('a.x').html();"},
       }) {
    SCOPED_TRACE(c.variable);
    watchmere::MultiHttpEntryVariable v;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.variable, &v));
    auto got = BuildVars(v);
    ASSERT_TRUE(got.Ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ScriptTest, SkeletonAndEntries) {
  std::string ten = "";
  for (int i = 0; i < 10; ++i) ten += Entry("", "");
  std::string script = Script(ten);
  // The tag is the entry's zero-based index as a string, so ten entries give '0' to '9' and '10'
  // must not appear.
  for (int i = 0; i < 10; ++i) EXPECT_THAT(script, HasSubstr("{tags: {name: '" + std::to_string(i) + "', "));
  EXPECT_THAT(script, Not(HasSubstr("name: '10'")));
  EXPECT_THAT(script, HasSubstr("  const logResponse = false;\n"));
  EXPECT_THAT(Script("logResponses: true " + Entry("", "")), HasSubstr("  const logResponse = true;\n"));
  EXPECT_THAT(script, HasSubstr("import jsonpath from \"https://jslib.vexa.io/jsonpath/1.0.2/index.js\";"));
  EXPECT_THAT(script, HasSubstr("import { URL } from \"https://jslib.vexa.io/url/1.0.0/index.js\";"));
  EXPECT_THAT(script, HasSubstr("redirects: 0"));

  // The URL stands unexpanded in the log lines and tag, expanded in the request.
  script = Script("entries { request { method: PUT url: \"https://x.test/${id}/it's\" } }");
  // The ${id} stays literal in the output because JavaScript expands it in backquoted strings and
  // not in quoted ones. The apostrophe is escaped even between double quotes, as the same escape
  // serves both kinds.
  EXPECT_THAT(script, HasSubstr("console.log(\"Starting request to https://x.test/${id}/it\\'s...\");"));
  EXPECT_THAT(script, HasSubstr("url = new URL('https://x.test/'+vars['id']+'/it\\'s');"));
  EXPECT_THAT(script, HasSubstr("console.error(\"Invalid URL: https://x.test/${id}/it\\'s\");"));
  EXPECT_THAT(script, HasSubstr("response = http.request('PUT', url.toString(), body, {tags: {name: '0', __raw_url__: "
                                "'https://x.test/${id}/it\\'s'}, redirects: 0});"));
}

// The generated script run once under node, with stand-ins for the runner's
// modules that record the requests and answer with canned responses.
class ScriptRunTest : public ::testing::Test {
 protected:
  // Generates the script, runs it with the given responses and returns the parsed record. The file
  // names are fixed, so a second Run in the same test uses the same paths; the returned value is
  // already parsed and does not depend on them.
  nlohmann::json Run(const std::string& settings, const nlohmann::json& responses) {
    std::string script = Script(settings);
    std::string path = testfixtures::WriteFile(dir_.Path(), "script.mjs", script);
    std::string responses_path = testfixtures::WriteFile(dir_.Path(), "responses.json", responses.dump());
    std::string out = dir_.Path() + "/out.json";
    auto r = testfixtures::RunScriptWithStubRunner(path, responses_path, out);
    EXPECT_EQ(r.status, 0) << r.err << "\n" << script;
    std::string text = testfixtures::ReadFile(out);
    // Parsing empty text would throw, so a run that wrote no record yields an empty object, after
    // the status check above has had its say.
    return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
  }

  // Picks the calls of one level, in order, and joins the arguments of each with a space, as
  // console output does. The arguments have to be strings; the JSON library throws on another
  // type.
  static std::vector<std::string> ConsoleLines(const nlohmann::json& run, const std::string& level) {
    std::vector<std::string> out;
    for (const auto& c : run["console"]) {
      if (c["level"] != level) continue;
      std::string line;
      for (const auto& a : c["args"]) line += (line.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  // gtest builds a new fixture object for each test, so the directory is not shared between tests.
  testfixtures::TempDir dir_{"wm-multihttp-run."};
};

TEST_F(ScriptRunTest, VariablesFromOneResponseReachTheNextRequest) {
  const std::string settings = R"pb(
    entries {
      request { method: GET url: "https://shop.test/login" }
      assertions { type: TEXT subject: HTTP_STATUS_CODE condition: EQUALS value: "200" }
      variables { type: JSON_PATH name: "token" expression: "$.auth.token" }
      variables { type: REGEX name: "sid" expression: "sid=(\\w+)" }
      variables { type: JSON_PATH name: "missing" expression: "$.nothing" }
    }
    entries {
      request {
        method: POST
        url: "https://shop.test/${token}/it's \"q\""
        headers { name: "Authorization" value: "Bearer ${token}" }
        queryFields { name: "t" value: "${sid}" }
        queryFields { name: "t" value: "${missing}" }
        body { contentType: "application/json" payload: "{\"t\":\"${token}\",\"s\":\"${sid}\",\"again\":\"${token}\"}" }
      }
    })pb";
  // The regex works on the raw body text, not on the parsed JSON: sid=(\w+) matches sid=abc9,
  // stops at the closing quote and stores abc9. The path $.auth.token gives tok123, and $.nothing
  // matches nothing.
  nlohmann::json responses =
      nlohmann::json::array({{{"status", 200}, {"body", R"({"auth": {"token": "tok123"}, "page": "sid=abc9"})"}},
                             {{"status", 201}, {"body", "created"}}});
  auto run = Run(settings, responses);
  EXPECT_FALSE(run["failed"]);
  ASSERT_EQ(run["requests"].size(), 2u) << run.dump();
  const auto& first = run["requests"][0];
  EXPECT_EQ(first["method"], "GET");
  EXPECT_EQ(first["body"], nullptr);
  // The whole params object is compared, so this also shows that a request without headers or body
  // carries no headers member.
  EXPECT_EQ(first["params"], nlohmann::json::parse(R"({"tags": {"name": "0", "__raw_url__": "https://shop.test/login"},
                                                       "redirects": 0})"));
  const auto& second = run["requests"][1];
  EXPECT_EQ(second["method"], "POST");
  // The missing variable holds undefined, the first element of an empty result, and is sent as
  // that word. Both t fields survive. The URL class encodes the space and the double quotes in the
  // path but leaves the apostrophe alone.
  EXPECT_EQ(second["url"], "https://shop.test/tok123/it's%20%22q%22?t=abc9&t=undefined");
  EXPECT_EQ(second["body"], R"({"t":"tok123","s":"abc9","again":"tok123"})");
  // JSON objects compare by key and value, so the order in which the two headers were written does
  // not matter here.
  EXPECT_EQ(second["params"]["headers"],
            nlohmann::json({{"Content-Type", "application/json"}, {"Authorization", "Bearer tok123"}}));
  EXPECT_EQ(second["params"]["tags"]["__raw_url__"], "https://shop.test/${token}/it's \"q\"");
  ASSERT_EQ(run["checks"].size(), 1u);
  EXPECT_EQ(run["checks"][0]["name"], "status code equals \"200\"");
  EXPECT_EQ(run["checks"][0]["passed"], true);
  EXPECT_EQ(run["checks"][0]["tags"], nlohmann::json({{"url", "https://shop.test/login"}, {"method", "GET"}}));
  // The log lines show the URL as configured.
  EXPECT_THAT(ConsoleLines(run, "log"),
              ::testing::Contains("Starting request to https://shop.test/${token}/it's \"q\"..."));
  EXPECT_THAT(ConsoleLines(run, "log"),
              ::testing::Contains("Response received from https://shop.test/login, status 200"));
}

// The first assertion fails on purpose. What follows it, namely a second assertion, a variable and
// a whole entry, must leave no trace, so one canned response is enough.
TEST_F(ScriptRunTest, AFailedAssertionEndsTheRun) {
  const std::string settings = R"pb(
    entries {
      request { method: GET url: "https://shop.test/" }
      assertions { type: TEXT condition: CONTAINS value: "welcome" }
      assertions { type: TEXT condition: CONTAINS value: "never tested" }
      variables { type: REGEX name: "a" expression: "(.*)" }
    }
    entries { request { method: GET url: "https://shop.test/next" } })pb";
  auto run = Run(settings, nlohmann::json::array({{{"status", 200}, {"body", "goodbye"}}}));
  EXPECT_TRUE(run["failed"]);
  EXPECT_EQ(run["requests"].size(), 1u) << "the second request is never sent";
  ASSERT_EQ(run["checks"].size(), 1u) << "the entry's later assertions do not run";
  EXPECT_EQ(run["checks"][0]["name"], "body contains \"welcome\"");
  EXPECT_THAT(ConsoleLines(run, "error"),
              ::testing::ElementsAre("Assertion failed: response.body.includes(\"welcome\")"));
}

// The first assertion asks for Content-Type while the response has content-type. The second and
// third match the joined string, where X-Trace: 42 has become x-trace: 42. The failing assertion
// comes last because a failure would keep later ones from running.
TEST_F(ScriptRunTest, HeaderAssertionsMatchNamesInAnyCase) {
  const std::string settings = R"pb(
    entries {
      request { method: GET url: "https://shop.test/" }
      assertions {
        type: TEXT
        subject: RESPONSE_HEADERS
        expression: "Content-Type"
        condition: STARTS_WITH
        value: "text/"
      }
      assertions { type: TEXT subject: RESPONSE_HEADERS condition: EQUALS value: "x-trace: 42" }
      assertions { type: REGEX_ASSERTION subject: RESPONSE_HEADERS expression: "^x-trace: \\d+$" }
      assertions { type: TEXT subject: RESPONSE_HEADERS expression: "X-Trace" condition: EQUALS value: "43" }
    })pb";
  auto run =
      Run(settings,
          nlohmann::json::array(
              {{{"status", 200}, {"body", ""}, {"headers", {{"content-type", "text/html"}, {"X-Trace", "42"}}}}}));
  ASSERT_EQ(run["checks"].size(), 4u) << run.dump();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run["checks"][i]["passed"], true) << run["checks"][i]["name"];
  EXPECT_EQ(run["checks"][3]["passed"], false);
  // The warning names the header and the value it really had, 42 where 43 was asked for. The exact
  // match also shows that the three passing checks wrote no warning.
  EXPECT_THAT(ConsoleLines(run, "warn"), ::testing::ElementsAre("'x-trace' has the value '42'"));
}

TEST_F(ScriptRunTest, ResponseBodiesAreLoggedOnlyWhenAskedAndCut) {
  const std::string body(1500, 'b');
  const nlohmann::json responses = nlohmann::json::array({{{"status", 200}, {"body", body}}});
  auto quiet = Run("entries { request { method: GET url: \"https://shop.test/\" } }", responses);
  for (const auto& line : ConsoleLines(quiet, "log")) EXPECT_THAT(line, Not(HasSubstr("bbb")));
  auto loud = Run("logResponses: true entries { request { method: GET url: \"https://shop.test/\" } }", responses);
  // The element has to equal the whole line, so the 1500-byte body must be cut to exactly 1000
  // characters; one more or one fewer would fail.
  EXPECT_THAT(ConsoleLines(loud, "log"),
              ::testing::Contains("Response body received from https://shop.test/: " + std::string(1000, 'b')));
}

// The escape must give back every character when node reads the literal,
// in either kind of quotes.
TEST(JSEscapeTest, EveryCharacterReadsBackInNode) {
  std::string all;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    // Surrogates are not characters and have no valid UTF-8 form, so they are left out. That
    // leaves 1,114,112 less 2,048, or 1,112,064 code points.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    base::AppendRune(&all, r);
  }
  std::string escaped = interpolation::JSEscape(all);
  testfixtures::TempDir dir("wm-jsescape-test.");
  std::string out = dir.Path() + "/out.txt";
  // The same escaped text is placed in a double-quoted and a single-quoted literal. If node reads
  // them differently the script throws and exits with a non-zero status; otherwise it writes the
  // string as UTF-8 to the path given as its first argument, which is process.argv[2].
  std::string script =
      "import { writeFileSync } from \"node:fs\";\n"
      "const a = \"" +
      escaped + "\";\nconst b = '" + escaped +
      "';\n"
      "if (a !== b) throw new Error(\"quotes differ\");\n"
      "writeFileSync(process.argv[2], a);\n";
  std::string path = testfixtures::WriteFile(dir.Path(), "escape.mjs", script);
  auto r = testfixtures::RunNode({path, out});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string back = testfixtures::ReadFile(out);
  // Both sides should hold 4,382,592 bytes. The sizes have to agree before the next step, because
  // the three-iterator mismatch reads as far into back as all is long.
  ASSERT_EQ(back.size(), all.size());
  // Comparing inside EXPECT_TRUE keeps a failure message down to the offset of the first
  // difference, where EXPECT_EQ would print both strings.
  EXPECT_TRUE(back == all) << "first difference at byte "
                           << std::mismatch(all.begin(), all.end(), back.begin()).first - all.begin();
  // The escape leaves nothing that could end a script element or a literal.
  for (const char* bad : {"<", ">", "\n", "\r", "`"}) EXPECT_EQ(escaped.find(bad), std::string::npos) << bad;
}

}  // namespace
}  // namespace prober::multihttp
