/*
 * Generates the JavaScript text of a runner script from multi-step HTTP settings. SettingsToScript
 * writes the fixed head and the variables that the steps share, then AppendEntry adds the entries
 * in order: URL, query, body, request, checks, variables. Values pass between steps through the
 * script's vars object, so a later entry can use what an earlier one extracted. Fixed text is
 * escaped with JSEscape, text that may hold variables goes through ExpandVariablesToJS, and bodies
 * travel as base64. An unsupported kind of assertion, method or variable ends generation with an
 * error.
 */
#include "prober/multihttp/script.h"

#include <set>

#include "pb/watchmere/enums.h"
#include "prober/interpolation/interpolation.h"

namespace prober::multihttp {

using interpolation::ExpandVariablesToJS;
using interpolation::JSEscape;

// One shared object, made on the first call. Callers wrap it with the offending value, and
// base::Is still recognises it; the two functions below work alike.
const base::Error& ErrUnsupportedAssertion() {
  static const base::Error kE = base::New("unsupported multi-http assertion");
  return kE;
}

const base::Error& ErrUnsupportedMethod() {
  static const base::Error kE = base::New("unsupported multi-http method");
  return kE;
}

const base::Error& ErrUnsupportedVariable() {
  static const base::Error kE = base::New("unsupported multi-http variable");
  return kE;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard alphabet, no padding.
std::string RawStdBase64(std::string_view in) {
  std::string out;
  // The padded length, an upper bound for the unpadded output: 4 bytes reserve 8 characters and
  // produce 6.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char matters: where char is signed, a byte of 0x80 or more would be
  // sign-extended and overwrite its neighbours' bits.
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form 24 bits, read as four groups of six from the top: "abc" becomes "YWJj".
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64Alphabet[(v >> shift) & 63]);
  }
  if (size_t rest = in.size() - i; rest > 0) {
    // One leftover byte gives two characters, two give three: "a" becomes "YQ" and "ab" becomes
    // "YWI". The missing low bits are zero.
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kBase64Alphabet[(v >> 6) & 63]);
  }
  return out;
}

// The condition's words in a check's name. TYPE_OF has none: refused.
base::Result<std::string> ConditionWords(watchmere::MultiHttpEntryAssertionConditionVariant condition) {
  // Has to accept the same conditions as Render, since the name describes the predicate built
  // there. In both, the default condition means contains.
  switch (condition) {
    case watchmere::DEFAULT_CONDITION:
    case watchmere::CONTAINS:
      return std::string("contains");
    case watchmere::NOT_CONTAINS:
      return std::string("does not contain");
    case watchmere::EQUALS:
      return std::string("equals");
    case watchmere::STARTS_WITH:
      return std::string("starts with");
    case watchmere::ENDS_WITH:
      return std::string("ends with");
    default:
      return base::Wrap("condition " + watchmere::String(condition), ErrUnsupportedAssertion());
  }
}

// The check's name: subject, condition and the value in escaped quotes.
base::Result<std::string> Name(watchmere::MultiHttpEntryAssertionConditionVariant condition, std::string_view subject,
                               std::string_view value) {
  auto words = ConditionWords(condition);
  if (!words.Ok()) return words.Error();
  // The result is already escaped for the double-quoted key in BuildChecks and must not be escaped
  // again. Status code, equals and 200 give: status code equals \"200\", backslashes included.
  return JSEscape(subject) + " " + *words + " \\\"" + JSEscape(value) + "\\\"";
}

// The predicate on the expression subject (written as it is).
base::Result<std::string> Render(watchmere::MultiHttpEntryAssertionConditionVariant condition, std::string_view subject,
                                 std::string_view value) {
  // The value becomes a string literal while the subject stays code: response.status.toString()
  // with equals and 200 gives response.status.toString() === "200".
  std::string s(subject), v = JSEscape(value);
  switch (condition) {
    case watchmere::DEFAULT_CONDITION:
    case watchmere::CONTAINS:
      return s + ".includes(\"" + v + "\")";
    case watchmere::NOT_CONTAINS:
      // The negation applies to the result of includes, because member access and the call bind
      // tighter than "!" in JavaScript.
      return "!" + s + ".includes(\"" + v + "\")";
    case watchmere::EQUALS:
      return s + " === \"" + v + "\"";
    case watchmere::STARTS_WITH:
      return s + ".startsWith(\"" + v + "\")";
    case watchmere::ENDS_WITH:
      return s + ".endsWith(\"" + v + "\")";
    default:
      return base::Wrap("condition " + watchmere::String(condition), ErrUnsupportedAssertion());
  }
}

// Every response header as "name: value", the name in lower case.
constexpr char kHeaderList[] =
    "const values = Object.entries(response.headers).map(header => header[0].toLowerCase() + ': ' + header[1]); ";

// The three parts differ in form: key is already escaped for a quoted literal, function_body is
// JavaScript to follow "response =>", and descriptor is raw text that BuildChecks escapes when it
// writes the failure message.
struct CheckParts {
  std::string key;
  std::string function_body;
  std::string descriptor;
};

base::Result<CheckParts> TextCheck(const watchmere::MultiHttpEntryAssertion& a) {
  std::string subject, expr;
  switch (a.subject()) {
    case watchmere::DEFAULT_SUBJECT:
    case watchmere::RESPONSE_BODY:
      subject = "body";
      expr = "response.body";
      break;
    case watchmere::HTTP_STATUS_CODE:
      subject = "status code";
      // Converted to a string because the predicates compare with quoted text: the number 200 ===
      // "200" is false in JavaScript, and numbers have no includes.
      expr = "response.status.toString()";
      break;
    case watchmere::RESPONSE_HEADERS:
      subject = "header";
      // Names the parameter of the arrow functions built further down; both places must use the
      // same word.
      expr = "value";
      break;
    default:
      return base::Wrap("subject " + watchmere::String(a.subject()), ErrUnsupportedAssertion());
  }
  auto key = Name(a.condition(), subject, a.value());
  if (!key.Ok()) return key.Error();
  auto predicate = Render(a.condition(), expr, a.value());
  if (!predicate.Ok()) return predicate.Error();
  CheckParts p{.key = *key, .function_body = *predicate, .descriptor = *predicate};
  // The bare predicate does for a body or status, but headers need a search around it. The
  // descriptor keeps the bare predicate.
  if (a.subject() == watchmere::RESPONSE_HEADERS) {
    if (!a.expression().empty()) {
      // With a header name, the predicate sees just that header's values and one match is enough.
      // A missing header fails whatever the condition is, because some() on an empty list is
      // false.
      p.function_body = "{ return assertHeader(response.headers, \"" + JSEscape(a.expression()) + "\", value => " +
                        *predicate + "); }";
    } else {
      // Without a name, the predicate sees "name: value" strings, so "starts with content-type:"
      // tests the name. find returns the string itself, which the ": " keeps from being empty, and
      // "!!" makes it true.
      p.function_body = std::string("{ ") + kHeaderList + "return !!values.find(value => " + *predicate + "); }";
    }
  }
  return p;
}

base::Result<CheckParts> RegexCheck(const watchmere::MultiHttpEntryAssertion& a) {
  // Escaped for the RegExp constructor's string argument and reused in the key. The descriptors
  // take the unescaped expression, as BuildChecks escapes them later.
  std::string re = JSEscape(a.expression());
  std::string compile = "{ const expr = new RegExp(\"" + re + "\"); ";
  switch (a.subject()) {
    case watchmere::DEFAULT_SUBJECT:
    case watchmere::RESPONSE_BODY:
      return CheckParts{.key = "body matches /" + re + "/",
                        .function_body = compile + "return expr.test(response.body); }",
                        .descriptor = "Body matches" + a.expression()};
    case watchmere::RESPONSE_HEADERS:
      return CheckParts{.key = "headers matches /" + re + "/",
                        .function_body = compile + kHeaderList + "return !!values.find(value => expr.test(value)); }",
                        .descriptor = "Headers match" + a.expression()};
    case watchmere::HTTP_STATUS_CODE:
      return CheckParts{.key = "status matches /" + re + "/",
                        .function_body = compile + "return expr.test(response.status.toString()); }",
                        .descriptor = "Status matches" + a.expression()};
    default:
      return base::Wrap("subject " + watchmere::String(a.subject()), ErrUnsupportedAssertion());
  }
}

base::Result<CheckParts> AssertionCheck(const watchmere::MultiHttpEntryAssertion& a) {
  switch (a.type()) {
    case watchmere::TEXT:
      return TextCheck(a);
    case watchmere::JSON_PATH_VALUE: {
      auto key = Name(a.condition(), a.expression(), a.value());
      if (!key.Ok()) return key.Error();
      // The subject "values" is the parameter of the some() callback below, so it stands for one
      // query match at a time. One fitting match passes; no match fails.
      auto predicate = Render(a.condition(), "values", a.value());
      if (!predicate.Ok()) return predicate.Error();
      return CheckParts{.key = *key,
                        .function_body = "jsonpath.query(response.json(), \"" + JSEscape(a.expression()) +
                                         "\").some(values => " + *predicate + ")",
                        .descriptor = *predicate};
    }
    // Tests existence only: the condition and the value play no part.
    case watchmere::JSON_PATH_ASSERTION:
      return CheckParts{
          .key = JSEscape(a.expression()) + " exists",
          .function_body = "jsonpath.query(response.json(), \"" + JSEscape(a.expression()) + "\").length > 0",
          .descriptor = "JsonPath expression " + a.expression()};
    case watchmere::REGEX_ASSERTION:
      return RegexCheck(a);
    default:
      return base::Wrap("type " + watchmere::String(a.type()), ErrUnsupportedAssertion());
  }
}

// The fixed head of every script: imports, runner options and the header
// assertion helper.
std::string ScriptHead() {
  std::string lib = kScriptLibraryUrl;
  // The raw strings are script text, line breaks and indentation included. TextCheck writes calls
  // to assertHeader, so its name and argument order must stay in step; discardResponseBodies has
  // to remain false because checks and variables read the body.
  return R"(import http from "vexa/http";
import { check, fail } from "vexa";
import { test } from "vexa/execution";
import encoding from "vexa/encoding";
import jsonpath from ")" +
         lib + R"(/jsonpath/1.0.2/index.js";
import { URL } from ")" +
         lib + R"(/url/1.0.0/index.js";

export const options = {
  scenarios: {
    default: {
      executor: "shared-iterations",
      tags: {
        environment: "production",
      },
      maxDuration: "10s",
      gracefulStop: "1s",
    },
  },
  dns: {
    ttl: "2m",
    select: "first",
    policy: "preferIPv4",
  },
  insecureSkipTLSVerify: false,
  tlsVersion: {
    min: "tls1.2",
    max: "tls1.3",
  },
  userAgent: ")" +
         JSEscape(kScriptUserAgent) + R"(",
  maxRedirects: 10,
  vus: 1,
  summaryTimeUnit: "s",
  discardResponseBodies: false,
};

function assertHeader(headers, name, matcher) {
  name = name.toLowerCase();
  const values = Object.entries(headers)
    .filter(header => header[0].toLowerCase() === name)
    .map(header => header[1]);
  if (values.some(matcher)) {
    return true;
  }
  if (values.length === 0) {
    console.warn(`'${name}' not present in response`);
  } else {
    values.forEach(v => console.warn(`'${name}' has the value '${v}'`));
  }
  return false;
}
)";
}

// Writes straight into out, so an error can leave half an entry behind; SettingsToScript then
// drops the whole text.
base::Error AppendEntry(std::string& out, size_t index, const watchmere::MultiHttpEntry& entry) {
  const auto& request = entry.request();
  // Protobuf enum fields can hold numbers that have no name, for which HttpMethod_Name would
  // return an empty string; such a method must not reach the request line.
  if (!watchmere::HttpMethod_IsValid(request.method())) {
    return base::Wrap("method " + std::to_string(request.method()), ErrUnsupportedMethod());
  }
  const std::string method = watchmere::HttpMethod_Name(request.method());
  // The address with its variable references unexpanded, for messages and the __raw_url__ tag. It
  // lands in both double-quoted and single-quoted literals. The request itself uses the expanded
  // URL.
  const std::string raw_url = JSEscape(request.url());
  // Null means no body, which the helpers below treat differently from an empty one.
  const watchmere::HttpRequestBody* body = request.has_body() ? &request.body() : nullptr;

  out += "\n  console.log(\"Starting request to " + raw_url + "...\");\n";
  // Variables get their values when the script runs, so the address can turn out invalid only
  // then; hence the try block in the script.
  out += "  try {\n    url = new URL(" + ExpandVariablesToJS(request.url()) + ");\n  } catch (e) {\n";
  out += "    console.error(\"Invalid URL: " + raw_url + "\");\n    fail();\n  }\n";
  // Has to follow the URL's construction and precede the request, which reads url.toString().
  for (const auto& s : BuildQueryParams("url", request)) out += "  " + s + ";\n";
  out += "  body = " + BuildBody(body) + ";\n";
  for (const auto& s : InterpolateBodyVariables("body", body)) out += "  " + s + ";\n";
  std::string headers = BuildHeaders(request.headers(), body);
  // The name tag is the entry's position counted from 0. "redirects: 0" overrides the maxRedirects
  // of 10 in the options, so checks see the redirect response itself. The headers property is left
  // out when BuildHeaders returns nothing.
  out += "  response = http.request('" + method + "', url.toString(), body, {tags: {name: '" + std::to_string(index) +
         "', __raw_url__: '" + raw_url + "'}, redirects: 0" + (headers.empty() ? "" : ", headers: " + headers) +
         "});\n";
  out += "  console.log(\"Response received from " + raw_url + ", status\", response.status);\n";
  // Logs at most the first 1000 characters; the fallback to "" keeps substring from being called
  // on a null body.
  out += "  if (logResponse) {\n    console.log(\"Response body received from " + raw_url +
         ":\", (response.body || \"\").substring(0, 1000));\n  }\n";
  // A request error is just logged here; the script carries on to the checks.
  out +=
      "  if (response.error) {\n    console.error(\"Request error:\" + url.toString() + \": \" + response.error);\n"
      "  }\n";
  for (const auto& a : entry.assertions()) {
    auto block = BuildChecks("url", method, a);
    if (!block.Ok()) return block.Error();
    out += "  " + *block + "\n";
  }
  // Comes after the request and the checks, so this entry's own URL, headers and body can use only
  // values that earlier entries stored.
  for (const auto& v : entry.variables()) {
    auto statement = BuildVars(v);
    if (!statement.Ok()) return statement.Error();
    out += "  " + *statement + "\n";
  }
  return {};
}

}  // namespace

std::vector<std::string> BuildQueryParams(std::string_view url_var, const watchmere::MultiHttpEntryRequest& request) {
  std::vector<std::string> out;
  out.reserve(request.queryfields_size());
  for (const auto& q : request.queryfields()) {
    // append rather than set: repeated names are kept, as are parameters already in the URL. The
    // caller adds the semicolon.
    out.push_back(std::string(url_var) + ".searchParams.append(" + ExpandVariablesToJS(q.name()) + ", " +
                  ExpandVariablesToJS(q.value()) + ")");
  }
  return out;
}

std::string BuildBody(const watchmere::HttpRequestBody* body) {
  if (!body) return "null";
  if (body->payload().empty()) return "\"\"";
  // Base64 carries quotes, line breaks and other bytes through the script text unharmed. 'rawstd'
  // matches the missing padding, and the "s" asks for a string, which the replaceAll calls need.
  return "encoding.b64decode(\"" + RawStdBase64(body->payload()) + "\", 'rawstd', \"s\")";
}

std::vector<std::string> InterpolateBodyVariables(std::string_view body_var, const watchmere::HttpRequestBody* body) {
  std::vector<std::string> out;
  // For these bodies BuildBody wrote null or an empty string: there is nothing to replace, and
  // replaceAll on null would throw.
  if (!body || body->payload().empty()) return out;
  std::set<std::string> seen;
  const std::string var(body_var);
  for (auto& ref : interpolation::FindVariableRefs(body->payload())) {
    // replaceAll covers all occurrences, so a repeated reference needs one statement.
    if (!seen.insert(ref).second) continue;
    // "${user}" has 7 characters, so substr(2, 4) yields "user" and the statement reads
    // body=body.replaceAll('${user}', vars['user']).
    std::string name = ref.substr(2, ref.size() - 3);  // between "${" and "}"
    out.push_back(var + "=" + var + ".replaceAll('" + ref + "', vars['" + name + "'])");
  }
  return out;
}

std::string BuildHeaders(const google::protobuf::RepeatedPtrField<watchmere::HttpHeader>& headers,
                         const watchmere::HttpRequestBody* body) {
  // An empty string tells AppendEntry to omit the property. A body without content type or
  // encoding and no headers gives "{}" instead.
  if (headers.empty() && !body) return "";
  std::string out = "{";
  auto add = [&out](const std::string& member) {
    // The opening brace counts as one character, so a comma is written only from the second member
    // on.
    if (out.size() > 1) out += ",";
    out += member;
  };
  // The body's own type and encoding come first. In a JavaScript object literal the later of two
  // equal keys wins, so a listed header spelled exactly "Content-Type" replaces this one.
  if (body && !body->contenttype().empty()) add("'Content-Type':\"" + JSEscape(body->contenttype()) + "\"");
  if (body && !body->contentencoding().empty()) {
    add("'Content-Encoding':\"" + JSEscape(body->contentencoding()) + "\"");
  }
  for (const auto& h : headers) add("\"" + JSEscape(h.name()) + "\":" + ExpandVariablesToJS(h.value()));
  return out + "}";
}

base::Result<std::string> BuildChecks(std::string_view url_var, std::string_view method,
                                      const watchmere::MultiHttpEntryAssertion& assertion) {
  auto parts = AssertionCheck(assertion);
  if (!parts.Ok()) return parts.Error();
  // A body that starts with "{" is read as a function block with its own return; otherwise it is
  // an expression whose value is the result.
  std::string out = "currentCheck = check(response, { \"" + parts->key + "\": response => " + parts->function_body +
                    " }, {\"url\": " + std::string(url_var) + ".toString(), \"method\": \"" + std::string(method) +
                    "\"});";
  // Checks are written one by one, so the first that fails logs its descriptor and calls fail().
  out += "\n\tif(!currentCheck) {";
  out += "\n\t\tconsole.error(\"Assertion failed:\", \"" + JSEscape(parts->descriptor) + "\");";
  out += "\n\t\tfail()";
  out += "\n\t};\n";
  return out;
}

base::Result<std::string> BuildVars(const watchmere::MultiHttpEntryVariable& v) {
  const std::string n = JSEscape(v.name()), e = JSEscape(v.expression());
  switch (v.type()) {
    case watchmere::JSON_PATH:
      // Takes the first match; when there is none the variable becomes undefined.
      return "vars['" + n + "'] = jsonpath.query(response.json(), '" + e + "')[0];";
    case watchmere::REGEX:
      // Prefers the first capture group: on "id=42", id=([0-9]+) stores "42" and id=[0-9]+ stores
      // "id=42". An empty capture also falls back to the whole match, and no match stores null.
      return "match = new RegExp('" + e + "').exec(response.body); vars['" + n +
             "'] = match ? match[1] || match[0] : null;";
    case watchmere::CSS_SELECTOR:
      // With an attribute name the variable gets that attribute of the first selected element,
      // otherwise the selection's inner HTML.
      if (!v.attribute().empty()) {
        return "vars['" + n + "'] = response.html('" + e + "').first().attr('" + JSEscape(v.attribute()) + "');";
      }
      return "vars['" + n + "'] = response.html('" + e + "').html();";
    default:
      return base::Wrap("type " + watchmere::String(v.type()), ErrUnsupportedVariable());
  }
}

base::Result<std::string> SettingsToScript(const watchmere::MultiHttpSettings& settings) {
  std::string out = ScriptHead();
  out += "\nexport default function () {\n";
  // Declared once, ahead of the entries, because the text from AppendEntry assigns to these names
  // without declaring them.
  out += "  let response;\n  let body;\n  let url;\n  let currentCheck;\n  let match;\n";
  out += std::string("  const logResponse = ") + (settings.logresponses() ? "true" : "false") + ";\n";
  // Lives for one call of the function and starts empty, so values extracted in one iteration do
  // not reach the next.
  out += "  const vars = {};\n";
  for (int i = 0; i < settings.entries_size(); ++i) {
    // The first failing entry ends generation. The wrap adds the outer text and keeps the cause
    // recognisable to base::Is.
    if (auto err = AppendEntry(out, static_cast<size_t>(i), settings.entries(i))) {
      return base::Wrap("executing script template", err);
    }
  }
  out += "}\n";
  return out;
}

}  // namespace prober::multihttp
