/*
 * Validates checks, ad-hoc checks, probes and their nested settings, returning the first error
 * met; an empty error means success and tests as false. The Validate overloads descend through the
 * messages, and ValidateCollection applies them to repeated fields. Timing and target rules depend
 * on the check type, which CheckTypeOf derives from the settings. Targets end in a few shared
 * validators: URLs are taken apart by ParseUrl, reduced to a host and port, and judged by the same
 * host rules as ping or TCP targets. Nothing is modified and no network lookup is made, so the
 * answers rest on the text alone.
 */
#include "pb/watchmere/validate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/hostport.h"
#include "base/strings.h"
#include "pb/watchmere/check.h"

namespace watchmere {
namespace {

// A reserved word: Validate refuses it as the target of either kind of check and as the job of a
// scheduled one.
constexpr std::string_view kInternal = "__internal__";

// These tests take unsigned char so that bytes from 128 up stay positive and fail the ASCII
// ranges. Unlike the C library's isalpha, they do not depend on the locale.
bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlnum(unsigned char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }
bool IsHex(unsigned char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have tested the character with IsHex, since anything else falls through to the
// last line. For 'F' that line gives 70 - 65 + 10 = 15.
int HexValue(unsigned char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Empty pieces are kept, and callers rely on that to detect them: "a..b" gives "a", "" and "b",
// and an empty input gives one empty piece. The views point into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// Bytes below 32 and 127, except the tab.
bool HasControlExceptTab(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 32 && c != '\t') || c == 127) return true;
  }
  return false;
}

// HTTP token characters (RFC 7230 tchar).
bool IsHttpTokenChar(unsigned char c) {
  if (IsAsciiAlnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsHttpToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsHttpTokenChar(c)) return false;
  }
  return true;
}

bool IsDigits(std::string_view s) {
  // Refusing the empty text matters to callers that pass the digits on to std::stoi, which throws
  // when there is nothing to convert.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Addresses.

bool IsIPv4(std::string_view s) {
  auto parts = Split(s, '.');
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    // The limit of three digits comes before the conversion below, so std::stoi cannot overflow.
    if (p.empty() || p.size() > 3 || !IsDigits(p)) return false;
    // A leading zero is refused because some readers take it as octal; "0" alone is fine, "01" is
    // not.
    if (p.size() > 1 && p[0] == '0') return false;
    if (std::stoi(std::string(p)) > 255) return false;
  }
  return true;
}

bool IsIPv6(std::string_view s) {
  // inet_pton reads the RFC 4291 forms, the embedded IPv4 tail included,
  // and refuses zones.
  if (s.find(':') == std::string_view::npos || s.size() > 64) return false;
  // inet_pton needs a terminated C string, which a string_view does not promise, hence the copy.
  std::string z(s);
  unsigned char buf[16];
  return inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

bool IsValidPort(std::string_view port) {
  if (!IsDigits(port)) return false;
  // Leading zeros are dropped before the length is tested, so "00080" is read as 80. After that,
  // more than five digits is out of range anyway, and stopping there keeps std::stoi from
  // overflowing on long input.
  size_t start = port.find_first_not_of('0');
  if (start == std::string_view::npos) return false;  // zero
  port.remove_prefix(start);
  if (port.size() > 5) return false;
  int v = std::stoi(std::string(port));
  return v >= 1 && v <= 65535;
}

// ---------------------------------------------------------------------------
// URLs, read the way a general-purpose RFC 3986 parser reads them: scheme
// lower-cased, user information split into name and password, host as
// written (port included).

struct ParsedUrl {
  // Stays empty when the URL has no scheme, which ValidateHttpUrl and the proxy test then refuse.
  std::string scheme;
  bool has_user = false;
  std::string username;
  // Set by the mere presence of a colon in the user information, so "user:@host" counts as having
  // a password. The password itself is not kept.
  bool has_password = false;
  std::string host;  // host and port as written, percent-escapes decoded
};

// RFC 3986 unreserved characters and sub-delims: what a host and a userinfo
// both take unescaped.
bool IsUnreservedOrSubDelim(unsigned char c) {
  return IsAsciiAlnum(c) || std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsSchemeStart(unsigned char c) { return IsAsciiLetter(c); }
bool IsSchemeChar(unsigned char c) { return IsAsciiAlnum(c) || c == '+' || c == '-' || c == '.'; }

// Only kHost changes what is accepted. The other modes share one behaviour: escapes must be well
// formed, and other bytes are copied as they are.
enum class EscapeMode { kPath, kHost, kUserinfo, kFragment };

// Decodes %XX escapes; nullopt for a malformed escape or a character a host
// may not hold.
std::optional<std::string> Unescape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text. For "%4" the size is 2 and i + 2 is 2, so the escape
      // is refused before a byte past the end is read.
      if (i + 2 >= s.size()) return std::nullopt;
      if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      // In a host only %25 (a literal percent, for IPv6 zones) may encode an
      // ASCII character; other escapes must be of non-ASCII bytes.
      if (mode == EscapeMode::kHost && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      // "%C3" gives 12 * 16 + 3 = 195. In a host it passes the test above because 12 is not below
      // 8, while "%41" has 4 as its first digit and is refused.
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
      continue;
    }
    // Bytes from 0x80 up skip this test and are copied through; ValidateHost refuses them later.
    if (mode == EscapeMode::kHost && c < 0x80) {
      bool ok =
          IsUnreservedOrSubDelim(c) || std::string_view(":[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
      if (!ok) return std::nullopt;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    // '%' is let through because Unescape checks the escapes afterwards, and '@' because the
    // authority is split at its last one, which can leave earlier ones in the user information.
    if (!IsUnreservedOrSubDelim(c) && c != ':' && c != '%' && c != '@') return false;
  }
  return true;
}

// ":" followed by digits, or nothing.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  // A lone ":" passes, as there is no digit to test. Whether the port is present and in range is
  // left to IsValidPort.
  for (unsigned char c : p.substr(1)) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

// Checks the shape of the port, then decodes the host with its port still attached. A bracketed
// address is handled apart because its own colons must not be taken for the start of a port: only
// what follows the last ']' is tested.
std::optional<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(i + 1))) return std::nullopt;
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(i))) return std::nullopt;
  }
  return Unescape(host, EscapeMode::kHost);
}

std::optional<ParsedUrl> ParseUrl(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  ParsedUrl u;
  std::string_view rest = raw;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    if (!Unescape(rest.substr(h + 1), EscapeMode::kFragment)) return std::nullopt;
    rest = rest.substr(0, h);
  }
  if (rest == "*") return u;
  // Scheme: letters first, up to the first colon.
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    // Scanning goes on while the text could still be a scheme and ends at the first character that
    // could not. If that is not a colon, there is no scheme and rest stays whole.
    if (i == 0 && IsSchemeStart(c)) continue;
    if (i > 0 && IsSchemeChar(c)) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = base::AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  // A host with a port but no scheme ends up here: "example.com:80/x" is read as scheme
  // "example.com" with rest "80/x". It is returned without a host, and ValidateHttpUrl then
  // refuses the scheme.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) return u;  // opaque form, no host
    // A relative reference whose first segment holds a colon would read as a scheme.
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
  }
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view hostpart = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      hostpart = authority.substr(at + 1);
      if (!ValidUserinfo(userinfo)) return std::nullopt;
      u.has_user = true;
      // The first colon ends the name, so in "u:p:q" the name is "u" and the password "p:q".
      size_t colon = userinfo.find(':');
      auto name = Unescape(userinfo.substr(0, colon), EscapeMode::kUserinfo);
      if (!name) return std::nullopt;
      u.username = *name;
      if (colon != std::string_view::npos) {
        // The password is decoded only to refuse malformed escapes; the result is dropped.
        if (!Unescape(userinfo.substr(colon + 1), EscapeMode::kUserinfo)) return std::nullopt;
        u.has_password = true;
      }
    }
    auto host = ParseHost(hostpart);
    if (!host) return std::nullopt;
    u.host = *host;
    rest = path;
  }
  if (!Unescape(rest, EscapeMode::kPath)) return std::nullopt;
  return u;
}

// ---------------------------------------------------------------------------
// Media types (RFC 2045): type "/" subtype, then "; attribute=value" pairs.

bool IsMimeTokenChar(unsigned char c) {
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// Cuts the longest run of token characters off the front of v, which is changed in place. An empty
// result means that v did not start with one, and v is then unchanged.
std::string_view ConsumeToken(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && IsMimeTokenChar(v[n])) ++n;
  auto tok = v.substr(0, n);
  v.remove_prefix(n);
  return tok;
}

void SkipSpace(std::string_view& v) { v = base::TrimLeftSpace(v); }

// A quoted string: false when it does not close.
bool ConsumeQuoted(std::string_view& v) {
  if (v.empty() || v[0] != '"') return false;
  for (size_t i = 1; i < v.size(); ++i) {
    // The character after a backslash is skipped, so an escaped quote does not end the string. A
    // backslash at the very end leaves nothing to close it, and the result is false.
    if (v[i] == '\\') {
      ++i;
      continue;
    }
    if (v[i] == '"') {
      v.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

// Checks the type and subtype first and then eats the parameters one by one from the front of
// params. For "text/html; charset=utf-8", base is "text/html" and params starts at the semicolon;
// one round consumes the parameter, and the next finds params empty and succeeds.
bool IsMediaType(std::string_view piece) {
  std::string_view v = base::TrimSpace(piece);
  size_t semi = v.find(';');
  // The local name base does not hide the namespace: a name before "::" is looked up among
  // namespaces and types only.
  std::string_view base = base::TrimSpace(v.substr(0, semi));
  std::string_view params = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  if (ConsumeToken(base).empty()) return false;
  if (base.empty() || base[0] != '/') return false;
  base.remove_prefix(1);
  // Anything left after the subtype is refused, so "a/b/c" and "text/html x" both fail.
  if (ConsumeToken(base).empty() || !base.empty()) return false;

  std::set<std::string> seen;
  while (true) {
    SkipSpace(params);
    if (params.empty()) return true;
    if (params[0] != ';') return false;
    params.remove_prefix(1);
    SkipSpace(params);
    std::string_view name = ConsumeToken(params);
    if (name.empty()) return base::TrimSpace(params).empty();  // trailing ';' is tolerated
    SkipSpace(params);
    if (params.empty() || params[0] != '=') return false;
    params.remove_prefix(1);
    SkipSpace(params);
    if (!params.empty() && params[0] == '"') {
      if (!ConsumeQuoted(params)) return false;
    } else if (ConsumeToken(params).empty()) {
      return false;
    }
    // Parameter names ignore case, so "Charset=a; charset=b" is a duplicate.
    std::string key = base::AsciiLower(name);
    if (!seen.insert(key).second) return false;  // duplicate parameter
  }
}

// ---------------------------------------------------------------------------

bool CompilesAsRegexp(const std::string& expr) {
  RE2::Options opts;
  // A pattern that does not compile is an ordinary outcome here, and RE2 would otherwise log each
  // one. RE2 has no backreferences or lookaround, so patterns using them are refused.
  opts.set_log_errors(false);
  RE2 re(expr, opts);
  return re.ok();
}

// "Name: value" header lines of HttpSettings.
bool ValidHeaderLine(std::string_view h) {
  // Only the first colon separates, so a value may hold more of them. A space before the colon
  // fails, since it is not a token character.
  size_t colon = h.find(':');
  if (colon == std::string_view::npos) return false;
  if (!IsHttpToken(h.substr(0, colon))) return false;
  return !HasControlExceptTab(base::TrimSpace(h.substr(colon + 1)));
}

// The Validate overload is chosen by the element type of the list. An empty list passes; callers
// that need at least one item test for that themselves.
template <typename List>
base::Error ValidateCollection(const List& list) {
  for (const auto& item : list) {
    if (auto err = Validate(item)) return err;
  }
  return {};
}

// DNS, ping and traceroute targets replace the detailed error by one of their own type. HTTP, TCP
// and gRPC targets pass the validator's error on unchanged. Scripted, multi-HTTP and browser
// checks put no demand on the form of the target.
base::Error ValidateTargetByType(CheckType type, std::string_view target) {
  switch (type) {
    case kCheckTypeDns:
      if (ValidateDnsTarget(target)) return kErrInvalidDnsName;
      return {};
    case kCheckTypeHttp:
      return ValidateHttpUrl(target);
    case kCheckTypePing:
      if (ValidateHost(target)) return kErrInvalidPingHostname;
      return {};
    case kCheckTypeTcp:
    case kCheckTypeGrpc:
      return ValidateHostPort(target);
    case kCheckTypeTraceroute:
      if (ValidateHost(target)) return kErrInvalidTracerouteHostname;
      return {};
    case kCheckTypeScripted:
    case kCheckTypeMultiHttp:
    case kCheckTypeBrowser:
      return {};
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Checks, ad-hoc checks, probes, labels.

base::Error Validate(const Check& c) {
  if (c.tenantid() == 0) return kErrInvalidTenantId;
  if (c.probes().empty()) return kErrInvalidCheckProbes;
  if (c.target().empty() || c.target() == kInternal) return kErrInvalidCheckTarget;
  if (c.job().empty() || c.job() == kInternal) return kErrInvalidCheckJob;
  // The frequency is tested before the timeout, which uses it as an upper limit. The settings are
  // tested before the target, so by then exactly one member is set and the type is unambiguous.
  if (auto err = ValidateFrequency(c)) return err;
  if (auto err = ValidateTimeout(c)) return err;
  if (auto err = ValidateLabels(c.labels())) return err;
  if (auto err = Validate(c.settings())) return err;
  return ValidateTarget(c);
}

// An ad-hoc check has no job, labels or frequency tested here; the other steps keep the order used
// for scheduled checks.
base::Error Validate(const AdHocCheck& c) {
  if (c.tenantid() < 0) return kErrInvalidTenantId;
  if (c.probes().empty()) return kErrInvalidCheckProbes;
  if (c.target().empty() || c.target() == kInternal) return kErrInvalidCheckTarget;
  if (auto err = ValidateTimeout(c)) return err;
  if (auto err = Validate(c.settings())) return err;
  return ValidateTarget(c);
}

base::Error Validate(const Probe& p) {
  if (p.tenantid() < 0) return kErrInvalidTenantId;
  if (p.name().empty()) return kErrInvalidProbeName;
  // The count is tested before the labels are, so an oversized list is refused without looking at
  // its contents.
  if (p.labels_size() > kMaxProbeLabels) return kErrTooManyProbeLabels;
  for (const auto& l : p.labels()) {
    if (auto err = Validate(l)) return err;
  }
  // A NaN compares false both ways and so passes.
  if (p.latitude() < -90 || p.latitude() > 90) return kErrInvalidProbeLatitude;
  if (p.longitude() < -180 || p.longitude() > 180) return kErrInvalidProbeLongitude;
  return {};
}

base::Error Validate(const Label& l) {
  const std::string& name = l.name();
  if (name.empty() || name.size() > kMaxLabelValueLength) return kErrInvalidLabelName;
  for (unsigned char c : name) {
    // Any byte of a multi-byte UTF-8 sequence is outside ASCII and fails here.
    if (!IsAsciiAlnum(c) && c != '_') return kErrInvalidLabelName;
  }
  if (l.value().empty() || l.value().size() > kMaxLabelValueLength) return kErrInvalidLabelValue;
  return {};
}

base::Error ValidateLabels(const google::protobuf::RepeatedPtrField<Label>& labels) {
  // The set holds views into the label names, which works because the labels are not changed while
  // it exists.
  std::set<std::string_view> seen;
  for (const auto& l : labels) {
    // The name is recorded before the label is validated, so a repeated name is reported as a
    // duplicate. A bad name is still reported as such, at its first occurrence.
    if (!seen.insert(l.name()).second) {
      return base::WrapText("label name " + l.name() + ": " + kErrDuplicateLabelName.Text(), kErrDuplicateLabelName);
    }
    if (auto err = Validate(l)) return err;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Timing and target.

base::Error ValidateFrequency(const Check& c) {
  auto type = CheckTypeOf(c.settings());
  if (!type) return kErrInvalidCheckSettings;
  int64_t min = kMinCheckFrequency;
  switch (*type) {
    case kCheckTypeTraceroute:
      min = kMinTracerouteFrequency;
      break;
    case kCheckTypeScripted:
    case kCheckTypeMultiHttp:
    case kCheckTypeBrowser:
      min = kMinVexaFrequency;
      break;
    default:
      break;
  }
  // Both limits are allowed values. Only the lower one varies with the type; the upper one is
  // shared.
  if (c.frequency() < min || c.frequency() > kMaxCheckFrequency) return kErrInvalidCheckFrequency;
  return {};
}

base::Error ValidateTimeout(CheckType type, int64_t timeout, int64_t frequency) {
  // The timeout may equal the frequency but not exceed it: with a frequency F below the type's
  // maximum, F passes and F + 1 fails. If the frequency is below the lower limit, no timeout can
  // pass.
  int64_t lower = kMinCheckTimeout, upper = std::min(frequency, kMaxCheckTimeout);
  switch (type) {
    case kCheckTypeTraceroute:
      lower = kMinTracerouteTimeout;
      upper = std::min(frequency, kMaxTracerouteTimeout);
      break;
    case kCheckTypeScripted:
    case kCheckTypeMultiHttp:
    case kCheckTypeBrowser:
      lower = kMinScriptedTimeout;
      upper = std::min(frequency, kMaxScriptedTimeout);
      break;
    default:
      break;
  }
  if (timeout < lower || timeout > upper) return kErrInvalidCheckTimeout;
  return {};
}

base::Error ValidateTimeout(const Check& c) {
  auto type = CheckTypeOf(c.settings());
  if (!type) return kErrInvalidCheckSettings;
  return ValidateTimeout(*type, c.timeout(), c.frequency());
}

// Passing the timeout twice makes the upper limit the smaller of the timeout and the type's
// maximum. The comparison with the frequency then cannot fail, and only the type's own limits take
// effect.
base::Error ValidateTimeout(const AdHocCheck& c) {
  auto type = CheckTypeOf(c.settings());
  if (!type) return kErrInvalidCheckSettings;
  // No schedule: the timeout stands in for the frequency.
  return ValidateTimeout(*type, c.timeout(), c.timeout());
}

base::Error ValidateTarget(const Check& c) {
  if (c.target().size() > kMaxValidLabelValueLength) return kErrInvalidTargetValue;
  auto type = CheckTypeOf(c.settings());
  if (!type) return kErrInvalidCheckSettings;
  return ValidateTargetByType(*type, c.target());
}

base::Error ValidateTarget(const AdHocCheck& c) {
  auto type = CheckTypeOf(c.settings());
  if (!type) return kErrInvalidCheckSettings;
  return ValidateTargetByType(*type, c.target());
}

// ---------------------------------------------------------------------------
// Settings.

base::Error Validate(const CheckSettings& s) {
  // Each has_ call gives 0 or 1, so the sum is the number of members set. None and several are
  // both refused, unlike in CheckTypeOf, which settles on one member when several are set.
  int set = s.has_ping() + s.has_http() + s.has_dns() + s.has_tcp() + s.has_traceroute() + s.has_scripted() +
            s.has_multihttp() + s.has_grpc() + s.has_browser();
  if (set != 1) return kErrInvalidCheckSettings;
  if (s.has_ping()) return Validate(s.ping());
  if (s.has_http()) return Validate(s.http());
  if (s.has_dns()) return Validate(s.dns());
  if (s.has_tcp()) return Validate(s.tcp());
  if (s.has_traceroute()) return Validate(s.traceroute());
  if (s.has_scripted()) return Validate(s.scripted());
  if (s.has_multihttp()) return Validate(s.multihttp());
  if (s.has_grpc()) return Validate(s.grpc());
  // Only the browser member can be left, since exactly one is set and the others have been ruled
  // out.
  return Validate(s.browser());
}

base::Error Validate(const PingSettings& s) {
  if (s.payloadsize() < 0 || s.payloadsize() > kMaxPingPayloadSize) return kErrInvalidPingPayloadSize;
  if (s.packetcount() < 0 || s.packetcount() > kMaxPingPackets) return kErrInvalidPingPacketCount;
  return {};
}

base::Error Validate(const HttpSettings& s) {
  for (const auto& h : s.headers()) {
    if (!ValidHeaderLine(h)) return kErrInvalidHttpHeaders;
  }
  if (!s.proxyurl().empty()) {
    // The proxy URL is parsed without going through ValidateHttpUrl, so it may carry a user name
    // and password, which an HTTP target may not.
    auto u = ParseUrl(s.proxyurl());
    if (!u || (u->scheme != "http" && u->scheme != "https")) return kErrInvalidProxyUrl;
  }
  // Connect headers without a proxy are refused as a combination, before the single lines are
  // looked at.
  if (!s.proxyconnectheaders().empty() && s.proxyurl().empty()) return kErrInvalidProxySettings;
  for (const auto& h : s.proxyconnectheaders()) {
    if (!ValidHeaderLine(h)) return kErrInvalidProxyConnectHeaders;
  }
  for (const auto& re : s.failifbodymatchesregexp()) {
    if (!CompilesAsRegexp(re)) return kErrInvalidHttpFailIfBodyMatchesRegexp;
  }
  for (const auto& re : s.failifbodynotmatchesregexp()) {
    if (!CompilesAsRegexp(re)) return kErrInvalidHttpFailIfBodyNotMatchesRegexp;
  }
  for (const auto& m : s.failifheadermatchesregexp()) {
    if (!CompilesAsRegexp(m.regexp())) return kErrInvalidHttpFailIfHeaderMatchesRegexp;
  }
  for (const auto& m : s.failifheadernotmatchesregexp()) {
    if (!CompilesAsRegexp(m.regexp())) return kErrInvalidHttpFailIfHeaderNotMatchesRegexp;
  }
  return {};
}

base::Error Validate(const DnsSettings& s) {
  if (s.server().empty() || ValidateHost(s.server())) return kErrInvalidDnsServer;
  if (s.port() < 0 || s.port() > 65535) return kErrInvalidDnsPort;
  return {};
}

// These three accept all settings. What is tested for such checks is their target, in
// ValidateTargetByType.
base::Error Validate(const TcpSettings&) { return {}; }
base::Error Validate(const GrpcSettings&) { return {}; }
base::Error Validate(const TracerouteSettings&) { return {}; }

base::Error Validate(const ScriptedSettings& s) {
  if (s.script().empty()) return kErrInvalidVexaScript;
  return {};
}

base::Error Validate(const BrowserSettings& s) {
  if (s.script().empty()) return kErrInvalidVexaScript;
  return {};
}

base::Error Validate(const MultiHttpSettings& s) {
  if (s.entries().empty()) return kErrInvalidMultiHttpTargets;
  if (s.entries_size() > kMaxMultiHttpTargets) return kErrTooManyMultiHttpTargets;
  return ValidateCollection(s.entries());
}

base::Error Validate(const MultiHttpEntry& e) {
  if (!e.has_request()) return kErrInvalidMultiHttpTargets;
  if (auto err = Validate(e.request())) return err;
  // Both counts are tested before any assertion or variable is, so the cost of validating an entry
  // stays bounded.
  if (e.assertions_size() > kMaxMultiHttpAssertions) return kErrTooManyMultiHttpAssertions;
  if (e.variables_size() > kMaxMultiHttpVariables) return kErrTooManyMultiHttpVariables;
  if (auto err = ValidateCollection(e.assertions())) return err;
  if (auto err = ValidateCollection(e.variables())) return err;
  // The set belongs to one entry, so two entries may use the same variable name. Empty names have
  // already been refused above.
  std::set<std::string_view> names;
  for (const auto& v : e.variables()) {
    if (!names.insert(v.name()).second) return kErrMultiHttpVariableNamesNotUnique;
  }
  return {};
}

base::Error Validate(const MultiHttpEntryRequest& r) {
  if (auto err = Validate(r.method())) return err;
  // A URL with a "${" placeholder cannot be judged until its value is filled in, so the URL test
  // is skipped. The method, body, headers and query fields are still tested.
  if (r.url().find("${") == std::string::npos) {
    if (auto err = ValidateHttpUrl(r.url())) return err;
  }
  if (r.has_body()) {
    if (auto err = Validate(r.body())) return err;
  }
  if (auto err = ValidateCollection(r.headers())) return err;
  return ValidateCollection(r.queryfields());
}

base::Error Validate(const HttpRequestBody& b) {
  if (b.contenttype().empty() || HasControlExceptTab(b.contenttype())) return kErrInvalidHttpRequestBodyContentType;
  // Every item of a comma-separated list must be a media type. A trailing comma leaves an empty
  // last piece, which has no type and is refused.
  for (auto piece : Split(b.contenttype(), ',')) {
    if (!IsMediaType(piece)) return kErrInvalidHttpRequestBodyContentType;
  }
  if (HasControlExceptTab(b.contentencoding())) return kErrInvalidHttpRequestBodyContentType;
  return {};
}

base::Error Validate(const HttpHeader& h) {
  if (!IsHttpToken(h.name()) || HasControlExceptTab(h.value())) return kErrInvalidHttpHeaders;
  return {};
}

base::Error Validate(const QueryField& q) {
  if (q.name().empty()) return kErrInvalidQueryFieldName;
  return {};
}

base::Error Validate(const MultiHttpEntryAssertion& a) {
  // Enum fields can carry numbers without a named value, so all three are tested before the rules
  // below compare them.
  if (!IsAMultiHttpEntryAssertionType(a.type()) || !IsAMultiHttpEntryAssertionSubjectVariant(a.subject()) ||
      !IsAMultiHttpEntryAssertionConditionVariant(a.condition())) {
    return kErrInvalidMultiHttpAssertion;
  }
  switch (a.type()) {
    case TEXT:
      if (a.value().empty()) return kErrInvalidMultiHttpAssertionMissingValue;
      // Only response headers take an expression in a text assertion; for the other subjects it
      // must be empty.
      if (!a.expression().empty() && a.subject() != RESPONSE_HEADERS) {
        return kErrInvalidMultiHttpAssertionExpressionNotAllowed;
      }
      return {};
    case JSON_PATH_VALUE:
      // Compares the value found at a path, so it needs both a path and a value. The condition is
      // free, but the subject must be left at its default.
      if (a.subject() != DEFAULT_SUBJECT || a.value().empty() || a.expression().empty()) {
        return kErrInvalidMultiHttpAssertion;
      }
      return {};
    case JSON_PATH_ASSERTION:
      // Here the path alone is the assertion, so a value, a subject or a condition is refused
      // instead of being ignored.
      if (a.subject() != DEFAULT_SUBJECT || a.condition() != DEFAULT_CONDITION || !a.value().empty() ||
          a.expression().empty()) {
        return kErrInvalidMultiHttpAssertion;
      }
      return {};
    case REGEX_ASSERTION:
      // As above, but the subject may be chosen.
      if (a.condition() != DEFAULT_CONDITION || !a.value().empty() || a.expression().empty()) {
        return kErrInvalidMultiHttpAssertion;
      }
      return {};
    default:
      return kErrInvalidMultiHttpAssertion;
  }
}

base::Error Validate(const MultiHttpEntryVariable& v) {
  if (!IsAMultiHttpEntryVariableType(v.type()) || v.name().empty() || v.expression().empty()) {
    return kErrInvalidMultiHttpEntryVariable;
  }
  // An attribute is refused for these two types; for the others it may be given or left empty.
  if ((v.type() == JSON_PATH || v.type() == REGEX) && !v.attribute().empty()) {
    return kErrInvalidMultiHttpEntryVariable;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Target validators.

base::Error ValidateHost(std::string_view host) {
  if (IsIPv4(host) || IsIPv6(host)) return {};
  return CheckFqhn(host);
}

base::Error CheckFqhn(std::string_view name) {
  if (name.empty() || name.size() > 255) return kErrInvalidFqdnLength;
  auto elements = Split(name, '.');
  // At least one dot is needed, so "localhost" is refused here although ValidateDnsTarget accepts
  // it. A trailing dot leaves an empty last label, which is refused as well.
  if (elements.size() < 2) return kErrInvalidFqhnElements;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (auto err = ValidateFqhnLabel(elements[i], i == elements.size() - 1)) return err;
  }
  return {};
}

base::Error ValidateFqhnLabel(std::string_view e, bool last) {
  if (e.empty() || e.size() > 63) return kErrInvalidFqdnElementLength;
  // Non-ASCII bytes fail the character test, whatever character they form.
  if (!IsAsciiAlnum(e.front()) || !IsAsciiAlnum(e.back())) return kErrInvalidFqhnElement;
  // Earlier labels may be all digits, as in "1.example.com"; only the last may not.
  if (last && IsDigits(e)) return kErrInvalidFqhnElement;
  for (unsigned char c : e) {
    if (!IsAsciiAlnum(c) && c != '-') return kErrInvalidFqhnElement;
  }
  return {};
}

// Looser than the host name rules: labels are tested for length but not for characters, so
// "_dmarc.example.com" passes.
base::Error ValidateDnsTarget(std::string_view target) {
  auto elements = Split(target, '.');
  if (elements.size() == 1) {
    if (target == "localhost") return {};
    return kErrInvalidDnsName;
  }
  // "example.com." loses its empty last piece and passes. "." becomes one empty element and is
  // refused in the loop.
  if (elements.back().empty()) elements.pop_back();  // trailing dot
  for (auto e : elements) {
    if (e.empty() || e.size() > 63) return kErrInvalidDnsNameElement;
  }
  return {};
}

base::Error ValidateHostPort(std::string_view hostport) {
  auto hp = base::SplitHostPort(hostport);
  if (!hp.Ok()) return kErrInvalidCheckTarget;
  // The host is judged before the port, so when both are wrong the host name error is returned.
  if (ValidateHost(hp->first)) return kErrInvalidHostname;
  if (!IsValidPort(hp->second)) return kErrInvalidPort;
  return {};
}

base::Error ValidateHttpUrl(std::string_view url) {
  // Surrounding space is refused, not trimmed away, since the caller keeps using the URL as it was
  // given.
  if (base::TrimSpace(url).size() != url.size()) return kErrInvalidHttpUrl;
  auto u = ParseUrl(url);
  if (!u) return kErrInvalidHttpUrl;
  if (u->has_password) return kErrHttpUrlContainsPassword;
  if (!u->username.empty()) return kErrHttpUrlContainsUsername;
  if (u->scheme != "http" && u->scheme != "https") return kErrInvalidHttpUrl;
  const std::string& host = u->host;
  if (host.empty()) return kErrInvalidHostname;
  // A host that both starts and ends with a bracket is an address without a port, and its inner
  // colons must not be searched.
  if (!(host.front() == '[' && host.back() == ']')) {
    // An explicit port is a colon after the last dot or bracket.
    for (size_t i = host.size() - 1; i >= 1; --i) {
      if (host[i] == '.' || host[i] == ']') break;
      // For "a.com:8080" the scan from the end meets the colon before the dot and validates the
      // host as it stands. For "a.com" it meets the dot first and leaves the loop.
      if (host[i] == ':') return ValidateHostPort(host);
    }
  }
  // Adding the scheme's usual port lets the same validator handle hosts without one. The added
  // port serves this test only and is not stored.
  return ValidateHostPort(host + (u->scheme == "https" ? ":443" : ":80"));
}

}  // namespace watchmere
