#include "pb/watchmere/validate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/hostport.h"
#include "pb/watchmere/check.h"

namespace watchmere {
namespace {

constexpr std::string_view kInternal = "__internal__";

bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlnum(unsigned char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }
bool IsHex(unsigned char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(unsigned char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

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

// Length of a Unicode white-space character at the start (ASCII or UTF-8),
// 0 when there is none there.
size_t LeadingSpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (c == 0xC2 && s.size() >= 2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (c == 0xE1 && s.size() >= 3 && u(1) == 0x9A && u(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && s.size() >= 3) {
    if (u(1) == 0x80 && (u(2) <= 0x8A || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF)) return 3;
    if (u(1) == 0x81 && u(2) == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && s.size() >= 3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
  return 0;
}

size_t TrailingSpaceLen(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (LeadingSpaceLen(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpaceLen(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpaceLen(s)) s.remove_suffix(n);
  return s;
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
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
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
    if (p.empty() || p.size() > 3 || !IsDigits(p)) return false;
    if (p.size() > 1 && p[0] == '0') return false;
    if (std::stoi(std::string(p)) > 255) return false;
  }
  return true;
}

bool IsIPv6(std::string_view s) {
  // inet_pton reads the RFC 4291 forms, the embedded IPv4 tail included,
  // and refuses zones.
  if (s.find(':') == std::string_view::npos || s.size() > 64) return false;
  std::string z(s);
  unsigned char buf[16];
  return inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

bool IsValidPort(std::string_view port) {
  if (!IsDigits(port)) return false;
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
  std::string scheme;
  bool has_user = false;
  std::string username;
  bool has_password = false;
  std::string host;  // host and port as written, percent-escapes decoded
};

bool IsSchemeStart(unsigned char c) { return IsAsciiLetter(c); }
bool IsSchemeChar(unsigned char c) { return IsAsciiAlnum(c) || c == '+' || c == '-' || c == '.'; }

enum class EscapeMode { kPath, kHost, kUserinfo, kFragment };

// Decodes %XX escapes; nullopt for a malformed escape or a character a host
// may not hold.
std::optional<std::string> Unescape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      // In a host only %25 (a literal percent, for IPv6 zones) may encode an
      // ASCII character; other escapes must be of non-ASCII bytes.
      if (mode == EscapeMode::kHost && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
      continue;
    }
    if (mode == EscapeMode::kHost && c < 0x80) {
      bool ok = IsAsciiAlnum(c);
      switch (c) {
        case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
        case '"':
          ok = true;
          break;
        default:
          break;
      }
      if (!ok) return std::nullopt;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAsciiAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// ":" followed by digits, or nothing.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (unsigned char c : p.substr(1)) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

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
    if (i == 0 && IsSchemeStart(c)) continue;
    if (i > 0 && IsSchemeChar(c)) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = std::string(rest.substr(0, i));
      for (auto& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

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
      size_t colon = userinfo.find(':');
      auto name = Unescape(userinfo.substr(0, colon), EscapeMode::kUserinfo);
      if (!name) return std::nullopt;
      u.username = *name;
      if (colon != std::string_view::npos) {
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

std::string_view ConsumeToken(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && IsMimeTokenChar(v[n])) ++n;
  auto tok = v.substr(0, n);
  v.remove_prefix(n);
  return tok;
}

void SkipSpace(std::string_view& v) {
  while (size_t n = LeadingSpaceLen(v)) v.remove_prefix(n);
}

// A quoted string: false when it does not close.
bool ConsumeQuoted(std::string_view& v) {
  if (v.empty() || v[0] != '"') return false;
  for (size_t i = 1; i < v.size(); ++i) {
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

bool IsMediaType(std::string_view piece) {
  std::string_view v = TrimSpace(piece);
  size_t semi = v.find(';');
  std::string_view base = TrimSpace(v.substr(0, semi));
  std::string_view params = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  if (ConsumeToken(base).empty()) return false;
  if (base.empty() || base[0] != '/') return false;
  base.remove_prefix(1);
  if (ConsumeToken(base).empty() || !base.empty()) return false;

  std::set<std::string> seen;
  while (true) {
    SkipSpace(params);
    if (params.empty()) return true;
    if (params[0] != ';') return false;
    params.remove_prefix(1);
    SkipSpace(params);
    std::string_view name = ConsumeToken(params);
    if (name.empty()) return TrimSpace(params).empty();  // trailing ';' is tolerated
    SkipSpace(params);
    if (params.empty() || params[0] != '=') return false;
    params.remove_prefix(1);
    SkipSpace(params);
    if (!params.empty() && params[0] == '"') {
      if (!ConsumeQuoted(params)) return false;
    } else if (ConsumeToken(params).empty()) {
      return false;
    }
    std::string key(name);
    for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!seen.insert(key).second) return false;  // duplicate parameter
  }
}

// ---------------------------------------------------------------------------

bool CompilesAsRegexp(const std::string& expr) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(expr, opts);
  return re.ok();
}

// "Name: value" header lines of HttpSettings.
bool ValidHeaderLine(std::string_view h) {
  size_t colon = h.find(':');
  if (colon == std::string_view::npos) return false;
  if (!IsHttpToken(h.substr(0, colon))) return false;
  return !HasControlExceptTab(TrimSpace(h.substr(colon + 1)));
}

template <typename List>
base::Error validateCollection(const List& list) {
  for (const auto& item : list) {
    if (auto err = Validate(item)) return err;
  }
  return {};
}

base::Error validateTargetByType(CheckType type, std::string_view target) {
  switch (type) {
    case CheckTypeDns:
      if (validateDnsTarget(target)) return ErrInvalidDnsName;
      return {};
    case CheckTypeHttp:
      return validateHttpUrl(target);
    case CheckTypePing:
      if (validateHost(target)) return ErrInvalidPingHostname;
      return {};
    case CheckTypeTcp:
    case CheckTypeGrpc:
      return validateHostPort(target);
    case CheckTypeTraceroute:
      if (validateHost(target)) return ErrInvalidTracerouteHostname;
      return {};
    case CheckTypeScripted:
    case CheckTypeMultiHttp:
    case CheckTypeBrowser:
      return {};
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Checks, ad-hoc checks, probes, labels.

base::Error Validate(const Check& c) {
  if (c.tenantid() == 0) return ErrInvalidTenantId;
  if (c.probes().empty()) return ErrInvalidCheckProbes;
  if (c.target().empty() || c.target() == kInternal) return ErrInvalidCheckTarget;
  if (c.job().empty() || c.job() == kInternal) return ErrInvalidCheckJob;
  if (auto err = validateFrequency(c)) return err;
  if (auto err = validateTimeout(c)) return err;
  if (auto err = validateLabels(c.labels())) return err;
  if (auto err = Validate(c.settings())) return err;
  return validateTarget(c);
}

base::Error Validate(const AdHocCheck& c) {
  if (c.tenantid() < 0) return ErrInvalidTenantId;
  if (c.probes().empty()) return ErrInvalidCheckProbes;
  if (c.target().empty() || c.target() == kInternal) return ErrInvalidCheckTarget;
  if (auto err = validateTimeout(c)) return err;
  if (auto err = Validate(c.settings())) return err;
  return validateTarget(c);
}

base::Error Validate(const Probe& p) {
  if (p.tenantid() < 0) return ErrInvalidTenantId;
  if (p.name().empty()) return ErrInvalidProbeName;
  if (p.labels_size() > MaxProbeLabels) return ErrTooManyProbeLabels;
  for (const auto& l : p.labels()) {
    if (auto err = Validate(l)) return err;
  }
  // A NaN compares false both ways and so passes.
  if (p.latitude() < -90 || p.latitude() > 90) return ErrInvalidProbeLatitude;
  if (p.longitude() < -180 || p.longitude() > 180) return ErrInvalidProbeLongitude;
  return {};
}

base::Error Validate(const Label& l) {
  const std::string& name = l.name();
  if (name.empty() || name.size() > MaxLabelValueLength) return ErrInvalidLabelName;
  for (unsigned char c : name) {
    // Any byte of a multi-byte UTF-8 sequence is outside ASCII and fails here.
    if (!IsAsciiAlnum(c) && c != '_') return ErrInvalidLabelName;
  }
  if (l.value().empty() || l.value().size() > MaxLabelValueLength) return ErrInvalidLabelValue;
  return {};
}

base::Error validateLabels(const google::protobuf::RepeatedPtrField<Label>& labels) {
  std::set<std::string_view> seen;
  for (const auto& l : labels) {
    if (!seen.insert(l.name()).second) {
      return base::WrapText("label name " + l.name() + ": " + ErrDuplicateLabelName.Text(), ErrDuplicateLabelName);
    }
    if (auto err = Validate(l)) return err;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Timing and target.

base::Error validateFrequency(const Check& c) {
  auto type = checkType(c.settings());
  if (!type) return ErrInvalidCheckSettings;
  int64_t min = minCheckFrequency;
  switch (*type) {
    case CheckTypeTraceroute:
      min = minTracerouteFrequency;
      break;
    case CheckTypeScripted:
    case CheckTypeMultiHttp:
    case CheckTypeBrowser:
      min = minVexaFrequency;
      break;
    default:
      break;
  }
  if (c.frequency() < min || c.frequency() > maxCheckFrequency) return ErrInvalidCheckFrequency;
  return {};
}

base::Error validateTimeout(CheckType type, int64_t timeout, int64_t frequency) {
  int64_t lower = minCheckTimeout, upper = std::min(frequency, maxCheckTimeout);
  switch (type) {
    case CheckTypeTraceroute:
      lower = minTracerouteTimeout;
      upper = std::min(frequency, maxTracerouteTimeout);
      break;
    case CheckTypeScripted:
    case CheckTypeMultiHttp:
    case CheckTypeBrowser:
      lower = minScriptedTimeout;
      upper = std::min(frequency, MaxScriptedTimeout);
      break;
    default:
      break;
  }
  if (timeout < lower || timeout > upper) return ErrInvalidCheckTimeout;
  return {};
}

base::Error validateTimeout(const Check& c) {
  auto type = checkType(c.settings());
  if (!type) return ErrInvalidCheckSettings;
  return validateTimeout(*type, c.timeout(), c.frequency());
}

base::Error validateTimeout(const AdHocCheck& c) {
  auto type = checkType(c.settings());
  if (!type) return ErrInvalidCheckSettings;
  // No schedule: the timeout stands in for the frequency.
  return validateTimeout(*type, c.timeout(), c.timeout());
}

base::Error validateTarget(const Check& c) {
  if (c.target().size() > maxValidLabelValueLength) return ErrInvalidTargetValue;
  auto type = checkType(c.settings());
  if (!type) return ErrInvalidCheckSettings;
  return validateTargetByType(*type, c.target());
}

base::Error validateTarget(const AdHocCheck& c) {
  auto type = checkType(c.settings());
  if (!type) return ErrInvalidCheckSettings;
  return validateTargetByType(*type, c.target());
}

// ---------------------------------------------------------------------------
// Settings.

base::Error Validate(const CheckSettings& s) {
  int set = s.has_ping() + s.has_http() + s.has_dns() + s.has_tcp() + s.has_traceroute() + s.has_scripted() +
            s.has_multihttp() + s.has_grpc() + s.has_browser();
  if (set != 1) return ErrInvalidCheckSettings;
  if (s.has_ping()) return Validate(s.ping());
  if (s.has_http()) return Validate(s.http());
  if (s.has_dns()) return Validate(s.dns());
  if (s.has_tcp()) return Validate(s.tcp());
  if (s.has_traceroute()) return Validate(s.traceroute());
  if (s.has_scripted()) return Validate(s.scripted());
  if (s.has_multihttp()) return Validate(s.multihttp());
  if (s.has_grpc()) return Validate(s.grpc());
  return Validate(s.browser());
}

base::Error Validate(const PingSettings& s) {
  if (s.payloadsize() < 0 || s.payloadsize() > maxPingPayloadSize) return ErrInvalidPingPayloadSize;
  if (s.packetcount() < 0 || s.packetcount() > MaxPingPackets) return ErrInvalidPingPacketCount;
  return {};
}

base::Error Validate(const HttpSettings& s) {
  for (const auto& h : s.headers()) {
    if (!ValidHeaderLine(h)) return ErrInvalidHttpHeaders;
  }
  if (!s.proxyurl().empty()) {
    auto u = ParseUrl(s.proxyurl());
    if (!u || (u->scheme != "http" && u->scheme != "https")) return ErrInvalidProxyUrl;
  }
  if (!s.proxyconnectheaders().empty() && s.proxyurl().empty()) return ErrInvalidProxySettings;
  for (const auto& h : s.proxyconnectheaders()) {
    if (!ValidHeaderLine(h)) return ErrInvalidProxyConnectHeaders;
  }
  for (const auto& re : s.failifbodymatchesregexp()) {
    if (!CompilesAsRegexp(re)) return ErrInvalidHttpFailIfBodyMatchesRegexp;
  }
  for (const auto& re : s.failifbodynotmatchesregexp()) {
    if (!CompilesAsRegexp(re)) return ErrInvalidHttpFailIfBodyNotMatchesRegexp;
  }
  for (const auto& m : s.failifheadermatchesregexp()) {
    if (!CompilesAsRegexp(m.regexp())) return ErrInvalidHttpFailIfHeaderMatchesRegexp;
  }
  for (const auto& m : s.failifheadernotmatchesregexp()) {
    if (!CompilesAsRegexp(m.regexp())) return ErrInvalidHttpFailIfHeaderNotMatchesRegexp;
  }
  return {};
}

base::Error Validate(const DnsSettings& s) {
  if (s.server().empty() || validateHost(s.server())) return ErrInvalidDnsServer;
  if (s.port() < 0 || s.port() > 65535) return ErrInvalidDnsPort;
  return {};
}

base::Error Validate(const TcpSettings&) { return {}; }
base::Error Validate(const GrpcSettings&) { return {}; }
base::Error Validate(const TracerouteSettings&) { return {}; }

base::Error Validate(const ScriptedSettings& s) {
  if (s.script().empty()) return ErrInvalidVexaScript;
  return {};
}

base::Error Validate(const BrowserSettings& s) {
  if (s.script().empty()) return ErrInvalidVexaScript;
  return {};
}

base::Error Validate(const MultiHttpSettings& s) {
  if (s.entries().empty()) return ErrInvalidMultiHttpTargets;
  if (s.entries_size() > MaxMultiHttpTargets) return ErrTooManyMultiHttpTargets;
  return validateCollection(s.entries());
}

base::Error Validate(const MultiHttpEntry& e) {
  if (!e.has_request()) return ErrInvalidMultiHttpTargets;
  if (auto err = Validate(e.request())) return err;
  if (e.assertions_size() > MaxMultiHttpAssertions) return ErrTooManyMultiHttpAssertions;
  if (e.variables_size() > MaxMultiHttpVariables) return ErrTooManyMultiHttpVariables;
  if (auto err = validateCollection(e.assertions())) return err;
  if (auto err = validateCollection(e.variables())) return err;
  std::set<std::string_view> names;
  for (const auto& v : e.variables()) {
    if (!names.insert(v.name()).second) return ErrMultiHttpVariableNamesNotUnique;
  }
  return {};
}

base::Error Validate(const MultiHttpEntryRequest& r) {
  if (auto err = Validate(r.method())) return err;
  if (r.url().find("${") == std::string::npos) {
    if (auto err = validateHttpUrl(r.url())) return err;
  }
  if (r.has_body()) {
    if (auto err = Validate(r.body())) return err;
  }
  if (auto err = validateCollection(r.headers())) return err;
  return validateCollection(r.queryfields());
}

base::Error Validate(const HttpRequestBody& b) {
  if (b.contenttype().empty() || HasControlExceptTab(b.contenttype())) return ErrInvalidHttpRequestBodyContentType;
  for (auto piece : Split(b.contenttype(), ',')) {
    if (!IsMediaType(piece)) return ErrInvalidHttpRequestBodyContentType;
  }
  if (HasControlExceptTab(b.contentencoding())) return ErrInvalidHttpRequestBodyContentType;
  return {};
}

base::Error Validate(const HttpHeader& h) {
  if (!IsHttpToken(h.name()) || HasControlExceptTab(h.value())) return ErrInvalidHttpHeaders;
  return {};
}

base::Error Validate(const QueryField& q) {
  if (q.name().empty()) return ErrInvalidQueryFieldName;
  return {};
}

base::Error Validate(const MultiHttpEntryAssertion& a) {
  if (!IsAMultiHttpEntryAssertionType(a.type()) || !IsAMultiHttpEntryAssertionSubjectVariant(a.subject()) ||
      !IsAMultiHttpEntryAssertionConditionVariant(a.condition())) {
    return ErrInvalidMultiHttpAssertion;
  }
  switch (a.type()) {
    case TEXT:
      if (a.value().empty()) return ErrInvalidMultiHttpAssertionMissingValue;
      if (!a.expression().empty() && a.subject() != RESPONSE_HEADERS) {
        return ErrInvalidMultiHttpAssertionExpressionNotAllowed;
      }
      return {};
    case JSON_PATH_VALUE:
      if (a.subject() != DEFAULT_SUBJECT || a.value().empty() || a.expression().empty()) {
        return ErrInvalidMultiHttpAssertion;
      }
      return {};
    case JSON_PATH_ASSERTION:
      if (a.subject() != DEFAULT_SUBJECT || a.condition() != DEFAULT_CONDITION || !a.value().empty() ||
          a.expression().empty()) {
        return ErrInvalidMultiHttpAssertion;
      }
      return {};
    case REGEX_ASSERTION:
      if (a.condition() != DEFAULT_CONDITION || !a.value().empty() || a.expression().empty()) {
        return ErrInvalidMultiHttpAssertion;
      }
      return {};
    default:
      return ErrInvalidMultiHttpAssertion;
  }
}

base::Error Validate(const MultiHttpEntryVariable& v) {
  if (!IsAMultiHttpEntryVariableType(v.type()) || v.name().empty() || v.expression().empty()) {
    return ErrInvalidMultiHttpEntryVariable;
  }
  if ((v.type() == JSON_PATH || v.type() == REGEX) && !v.attribute().empty()) {
    return ErrInvalidMultiHttpEntryVariable;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Target validators.

base::Error validateHost(std::string_view host) {
  if (IsIPv4(host) || IsIPv6(host)) return {};
  return checkFQHN(host);
}

base::Error checkFQHN(std::string_view name) {
  if (name.empty() || name.size() > 255) return ErrInvalidFQDNLength;
  auto elements = Split(name, '.');
  if (elements.size() < 2) return ErrInvalidFQHNElements;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (auto err = validateFQHNLabel(elements[i], i == elements.size() - 1)) return err;
  }
  return {};
}

base::Error validateFQHNLabel(std::string_view e, bool last) {
  if (e.empty() || e.size() > 63) return ErrInvalidFQDNElementLength;
  // Non-ASCII bytes fail the character test, whatever character they form.
  if (!IsAsciiAlnum(e.front()) || !IsAsciiAlnum(e.back())) return ErrInvalidFQHNElement;
  if (last && IsDigits(e)) return ErrInvalidFQHNElement;
  for (unsigned char c : e) {
    if (!IsAsciiAlnum(c) && c != '-') return ErrInvalidFQHNElement;
  }
  return {};
}

base::Error validateDnsTarget(std::string_view target) {
  auto elements = Split(target, '.');
  if (elements.size() == 1) {
    if (target == "localhost") return {};
    return ErrInvalidDnsName;
  }
  if (elements.back().empty()) elements.pop_back();  // trailing dot
  for (auto e : elements) {
    if (e.empty() || e.size() > 63) return ErrInvalidDnsNameElement;
  }
  return {};
}

base::Error validateHostPort(std::string_view hostport) {
  auto hp = base::SplitHostPort(hostport);
  if (!hp.ok()) return ErrInvalidCheckTarget;
  if (validateHost(hp->first)) return ErrInvalidHostname;
  if (!IsValidPort(hp->second)) return ErrInvalidPort;
  return {};
}

base::Error validateHttpUrl(std::string_view url) {
  if (LeadingSpaceLen(url) || TrailingSpaceLen(url)) return ErrInvalidHttpUrl;
  auto u = ParseUrl(url);
  if (!u) return ErrInvalidHttpUrl;
  if (u->has_password) return ErrHttpUrlContainsPassword;
  if (!u->username.empty()) return ErrHttpUrlContainsUsername;
  if (u->scheme != "http" && u->scheme != "https") return ErrInvalidHttpUrl;
  const std::string& host = u->host;
  if (host.empty()) return ErrInvalidHostname;
  if (!(host.front() == '[' && host.back() == ']')) {
    // An explicit port is a colon after the last dot or bracket.
    for (size_t i = host.size() - 1; i >= 1; --i) {
      if (host[i] == '.' || host[i] == ']') break;
      if (host[i] == ':') return validateHostPort(host);
    }
  }
  return validateHostPort(host + (u->scheme == "https" ? ":443" : ":80"));
}

}  // namespace watchmere
