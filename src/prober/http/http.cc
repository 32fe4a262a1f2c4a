/*
 * Turns a check's HTTP settings into a module for the HTTP engine and plays it on each run.
 * Construction merges in the reserved headers, compiles the regular expressions and freezes the
 * result as the static config; BuildProbeConfig then adds the client part with TLS, credentials,
 * proxy and OAuth2. If no secret needs resolving, that second step is tried once during
 * construction and its result kept in run_config_. Otherwise settings_ is kept and each Probe
 * repeats the step. Once run_config_ is set, settings_ is null, so code that reads the settings
 * must check run_config_ first.
 */
#include "prober/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/format.h"
#include "base/strings.h"
#include "engine/prober/client.h"
#include "engine/prober/http.h"
#include "pb/watchmere/enums.h"
#include "probelog/logger.h"
#include "tls/tls.h"
#include "version/version.h"

namespace prober::http {

namespace config = engine::config;

namespace {

// Control characters are refused, as is anything curl cannot make sense of.
base::Error ParseURL(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return base::New("parse " + base::Quote(text) + ": invalid control character in URL");
  }
  if (!text.empty() && text[0] == ':') return base::New("parse " + base::Quote(text) + ": missing protocol scheme");
  // Text without a scheme separator, such as "example.org/path" or an empty string, is accepted
  // here and never reaches curl.
  if (text.find("://") == std::string::npos) return {};
  CURLU* u = curl_url();
  // The flag lets through schemes that this curl cannot transfer, so only the syntax is judged.
  // The handle is freed before the result is looked at, which keeps the error path from leaking
  // it.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return base::New("parse " + base::Quote(text) + ": " + base::AsciiLower(curl_url_strerror(rc)));
  return {};
}

// Plain values pass through unchanged and need no provider. A value with a secret reference fails
// when there is no provider; otherwise a resolver for the tenant replaces the reference.
base::Result<std::string> ResolveSecretValue(const base::ContextPtr& ctx, const std::string& value,
                                             interpolation::SecretProvider* provider, int64_t tenant,
                                             const base::Logger& logger) {
  if (value.empty()) return std::string();
  if (!interpolation::HasSecretRef(value)) return value;
  if (!provider) return base::New("no secret provider");
  return interpolation::Resolver(provider, tenant, logger).Resolve(ctx, value);
}

base::Result<std::string> ResolveSecretBytes(const base::ContextPtr& ctx, const std::string& value,
                                             interpolation::SecretProvider* provider, int64_t tenant,
                                             const base::Logger& logger) {
  if (!interpolation::HasSecretRef(value)) return value;
  return ResolveSecretValue(ctx, value, provider, tenant, logger);
}

// Works on a copy of the settings in which the three PEM fields have their secrets resolved; the
// first one that fails ends the build, and the error names it. The material stays in memory, so
// there are no files to clean up after a run.
base::Result<config::TLSConfig> BuildTlsConfig(const base::ContextPtr& ctx, const watchmere::TLSConfig& in,
                                               interpolation::SecretProvider* provider, int64_t tenant,
                                               const base::Logger& logger) {
  watchmere::TLSConfig resolved;
  resolved.set_insecureskipverify(in.insecureskipverify());
  resolved.set_servername(in.servername());
  auto ca = ResolveSecretBytes(ctx, in.cacert(), provider, tenant, logger);
  if (!ca.Ok()) return base::Wrap("failed to resolve CA cert", ca.Error());
  auto cert = ResolveSecretBytes(ctx, in.clientcert(), provider, tenant, logger);
  if (!cert.Ok()) return base::Wrap("failed to resolve client cert", cert.Error());
  auto key = ResolveSecretBytes(ctx, in.clientkey(), provider, tenant, logger);
  if (!key.Ok()) return base::Wrap("failed to resolve client key", key.Error());
  resolved.set_cacert(*ca);
  resolved.set_clientcert(*cert);
  resolved.set_clientkey(*key);
  return tls::WMtoPromInMemory(resolved);
}

base::Result<config::HTTPClientConfig> BuildPrometheusHttpClientConfig(const base::ContextPtr& ctx,
                                                                       const watchmere::HttpSettings& s,
                                                                       interpolation::SecretProvider* provider,
                                                                       int64_t tenant, const base::Logger& logger) {
  config::HTTPClientConfig cfg;
  cfg.enable_htt_p2 = true;
  cfg.follow_redirects = !s.nofollowredirects();
  if (s.has_tlsconfig()) {
    auto tls = BuildTlsConfig(ctx, s.tlsconfig(), provider, tenant, logger);
    if (!tls.Ok()) return tls.Error();
    cfg.tls_config = *tls;
  }
  // An unset token is an empty string, which resolves to an empty string without an error.
  auto token = ResolveSecretValue(ctx, s.bearertoken(), provider, tenant, logger);
  if (!token.Ok()) return base::Wrap("failed to resolve bearer token", token.Error());
  cfg.bearer_token = *token;
  if (s.has_basicauth()) {
    auto password = ResolveSecretValue(ctx, s.basicauth().password(), provider, tenant, logger);
    if (!password.Ok()) return base::Wrap("failed to resolve basic auth password", password.Error());
    cfg.basic_auth = config::BasicAuth{s.basicauth().username(), *password};
  }
  if (!s.proxyurl().empty()) {
    if (auto e = ParseURL(s.proxyurl())) return base::Wrap("parsing proxy URL", e);
    cfg.proxy_url = s.proxyurl();
    // Connect headers are read only when a proxy is set. Names are used as written, and a repeated
    // name keeps its last value.
    for (const auto& h : s.proxyconnectheaders()) {
      auto [name, value] = StrToHeaderNameValue(h);
      cfg.proxy_connect_header[name] = value;
    }
  }
  return cfg;
}

base::Result<config::OAuth2> ConvertOAuth2Config(const watchmere::OAuth2Config& in) {
  config::OAuth2 out;
  out.client_id = in.clientid();
  out.client_secret = in.clientsecret();
  out.token_url = in.tokenurl();
  out.scopes.assign(in.scopes().begin(), in.scopes().end());
  // Parameters with the same name overwrite each other, so the last one counts.
  for (const auto& p : in.endpointparams()) out.endpoint_params[p.name()] = p.value();
  if (!in.proxyurl().empty()) {
    if (auto e = ParseURL(in.proxyurl())) return base::Wrap("parsing proxy URL", e);
    out.proxy_url = in.proxyurl();
  }
  if (in.has_tlsconfig()) out.tls_config = tls::WMtoPromInMemory(in.tlsconfig());
  return out;
}

// Settings whose run module is the same on every run: no secret to resolve
// (TLS material stays in memory).
bool RunIndependent(const watchmere::HttpSettings& s) {
  // The fields tested here must match those that BuildPrometheusHttpClientConfig resolves. A newly
  // resolved field left out here would have its secret resolved once, at construction, and kept
  // for the prober's whole life.
  if (s.has_tlsconfig()) {
    const auto& t = s.tlsconfig();
    for (const std::string* pem : {&t.cacert(), &t.clientcert(), &t.clientkey()}) {
      if (interpolation::HasSecretRef(*pem)) return false;
    }
  }
  if (interpolation::HasSecretRef(s.bearertoken())) return false;
  if (s.has_basicauth() && interpolation::HasSecretRef(s.basicauth().password())) return false;
  return true;
}

// Query text decoding and encoding as HTML forms do.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns false on a malformed escape, and out may then hold a partial result. "a+b%41" becomes "a
// bA": the plus turns into a space, and 4 * 16 + 1 is 65, the letter A.
bool QueryUnescape(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: for "%4", i is 0 and the size 2, so the escape is
      // cut short and refused.
      if (i + 2 >= in.size()) return false;
      int h = Hex(in[i + 1]), l = Hex(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out->push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// Works byte by byte, so a UTF-8 letter of two bytes becomes two escapes. A space becomes "+" and
// a slash "%2F". The unsigned type matters: std::isalnum is undefined for negative values.
std::string QueryEscape(const std::string& in) {
  std::string out;
  // Holds one escape: the percent sign, two hex digits and the terminating zero.
  char buf[4];
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

// Splits at the first colon, so "Host: a:1" gives "Host" and "a:1". Leading spaces of the value
// go, trailing ones stay, and text without a colon is a name with an empty value.
std::pair<std::string, std::string> StrToHeaderNameValue(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return {text, ""};
  std::string value = text.substr(colon + 1);
  value.erase(0, value.find_first_not_of(' ') == std::string::npos ? value.size() : value.find_first_not_of(' '));
  return {text.substr(0, colon), value};
}

std::map<std::string, std::string> BuildHttpHeaders(const std::vector<std::string>& headers) {
  std::map<std::string, std::string> out{{"user-agent", version::UserAgent()}};
  for (const auto& h : headers) {
    auto [name, value] = StrToHeaderNameValue(h);
    // Map keys are case-sensitive, so without this a "User-Agent" from the check would stand
    // beside the default "user-agent" and both would be in the map.
    if (base::EqualFold(name, "user-agent")) out.erase("user-agent");
    out[name] = value;
  }
  return out;
}

std::vector<std::string> AugmentHttpHeaders(const std::vector<std::string>& headers, const ReservedHeaders& reserved) {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    // Names are compared in canonical form, so "x-wm-id" matches a reserved "X-Wm-Id". This relies
    // on the keys of reserved being canonical too.
    auto name = engine::prober::CanonicalHeaderKey(StrToHeaderNameValue(h).first);
    if (reserved.count(name) == 0) out.push_back(h);
  }
  for (const auto& [name, values] : reserved) {
    for (const auto& v : values) out.push_back(name + ":" + v);
  }
  return out;
}

// This is 64-bit FNV-1a over the salt followed by the text, with no separator between them: "ab"
// and "c" hash like "a" and "bc". The multiplication wraps around by design, and the result has at
// most 16 hex digits, without leading zeros.
std::string HashString(const std::string& salt, const std::string& text) {
  uint64_t h = 14695981039346656037ULL;
  for (const std::string* s : {&salt, &text}) {
    for (unsigned char c : *s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string AddCacheBustParam(const std::string& target, const std::string& param_name, const std::string& salt) {
  if (ParseURL(target)) return target;
  // The fragment is cut off first, so a question mark inside it is not taken for the start of the
  // query.
  size_t hash_pos = target.find('#');
  std::string before = target.substr(0, hash_pos);
  std::string fragment = hash_pos == std::string::npos ? "" : target.substr(hash_pos);
  size_t q = before.find('?');
  std::string base = before.substr(0, q);
  std::string query = q == std::string::npos ? "" : before.substr(q + 1);

  std::map<std::string, std::vector<std::string>> values;
  size_t start = 0;
  // The last pair sets start to one past the size, which ends the loop. An empty query takes one
  // turn with an empty pair, which is skipped.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    start = amp == std::string::npos ? query.size() + 1 : amp + 1;
    // Pairs that are empty, contain a semicolon or have a bad escape are dropped from the rebuilt
    // query. A key without "=" is kept and written back with one, so "a" becomes "a=".
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    auto eq = pair.find('=');
    std::string k, v;
    if (!QueryUnescape(pair.substr(0, eq), &k)) continue;
    if (eq != std::string::npos && !QueryUnescape(pair.substr(eq + 1), &v)) continue;
    values[k].push_back(v);
  }
  auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Assignment replaces any values the target already had for this name, whereas other repeated
  // keys keep all their values in order.
  values[param_name] = {HashString(salt, std::to_string(now))};
  std::string encoded;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!encoded.empty()) encoded += "&";
      encoded += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return base + "?" + encoded + fragment;
}

// Covers the settings that need no secret. The headers come as an argument because the caller may
// have merged reserved ones into them. Patterns are compiled here, so a bad one fails the
// construction of the prober rather than a run.
base::Result<config::Module> BuildStaticConfig(const watchmere::HttpSettings& s,
                                               const std::vector<std::string>& headers) {
  config::Module m;
  m.prober = "http";
  auto& h = m.http;
  auto proto = watchmere::ToIpProtocol(s.ipversion());
  h.ip_protocol = proto.name;
  h.ip_protocol_fallback = proto.fallback;
  h.body = s.body();
  h.method = watchmere::String(s.method());
  h.fail_if_ssl = s.failifssl();
  h.fail_if_not_ssl = s.failifnotssl();
  h.headers = BuildHttpHeaders(headers);
  // With no compression chosen the field keeps its default instead of the text of the enum value.
  if (s.compression() != watchmere::none) h.compression = watchmere::String(s.compression());
  h.valid_status_codes.assign(s.validstatuscodes().begin(), s.validstatuscodes().end());
  h.valid_http_versions.assign(s.validhttpversions().begin(), s.validhttpversions().end());
  for (const auto& p : s.failifbodymatchesregexp()) {
    auto re = config::NewRegexp(p);
    if (!re.Ok()) return re.Error();
    h.fail_if_body_matches_regexp.push_back(*re);
  }
  for (const auto& p : s.failifbodynotmatchesregexp()) {
    auto re = config::NewRegexp(p);
    if (!re.Ok()) return re.Error();
    h.fail_if_body_not_matches_regexp.push_back(*re);
  }
  for (const auto& c : s.failifheadermatchesregexp()) {
    auto re = config::NewRegexp(c.regexp());
    if (!re.Ok()) return re.Error();
    h.fail_if_header_matches_regexp.push_back({c.header(), *re, c.allowmissing()});
  }
  for (const auto& c : s.failifheadernotmatchesregexp()) {
    auto re = config::NewRegexp(c.regexp());
    if (!re.Ok()) return re.Error();
    h.fail_if_header_not_matches_regexp.push_back({c.header(), *re, c.allowmissing()});
  }
  return m;
}

// The context goes unused, since nothing built here is tied to its end. The early returns come
// before the prober is created, so a caller gets either a fully set up prober or an error.
base::Result<std::unique_ptr<Prober>> NewProber(const base::ContextPtr&, const model::Check& check, base::Logger logger,
                                                const ReservedHeaders& reserved_headers,
                                                std::shared_ptr<interpolation::SecretProvider> secret_store) {
  if (!check->settings().has_http()) return ErrUnsupportedCheck();
  const auto& s = check->settings().http();
  std::vector<std::string> headers(s.headers().begin(), s.headers().end());
  if (!reserved_headers.empty()) headers = AugmentHttpHeaders(headers, reserved_headers);
  auto module = BuildStaticConfig(s, headers);
  if (!module.Ok()) return module.Error();
  std::unique_ptr<Prober> p(new Prober());
  module->http.cache = engine::prober::NewTargetCache();
  module->timeout = std::chrono::milliseconds(check->timeout());
  p->static_config_ = std::make_shared<const config::Module>(std::move(*module));
  // s refers into the caller's check, so the prober takes its own copy for later runs.
  p->settings_ = std::make_unique<const watchmere::HttpSettings>(s);
  p->timeout_ = std::chrono::milliseconds(check->timeout());
  p->secret_store_ = std::move(secret_store);
  p->tenant_id_ = check.GlobalTenantID();
  p->logger_ = logger.With({{"prober", "http"}});
  p->cache_busting_query_param_name_ = s.cachebustingqueryparamname();
  if (RunIndependent(s)) {
    // A failure here is left to every run, which reports it.
    if (auto m = p->BuildProbeConfig(base::Background()); m.Ok()) {
      // The order matters: BuildProbeConfig has just read settings_ and static_config_, so they
      // are replaced only now. Afterwards both config pointers share one module, and the settings
      // are no longer needed.
      p->run_config_ = std::make_shared<const config::Module>(std::move(*m));
      p->static_config_ = p->run_config_;
      p->settings_.reset();
    }
  }
  return p;
}

base::Result<config::Module> Prober::BuildProbeConfig(const base::ContextPtr& ctx) const {
  // This must come first, because settings_ is null once the run config exists.
  if (run_config_) return *run_config_;
  const watchmere::HttpSettings& settings = *settings_;
  // Each call fills in its own copy, so resolved secrets do not end up in the shared static
  // config.
  config::Module m = *static_config_;
  auto client = BuildPrometheusHttpClientConfig(ctx, settings, secret_store_.get(), tenant_id_, logger_);
  if (!client.Ok()) return base::Wrap("failed to build HTTP client config", client.Error());
  m.http.http_client_config = std::move(*client);
  if (!m.http.http_client_config.proxy_url.empty()) m.http.skip_resolve_phase_with_proxy = true;
  // OAuth2 settings with an empty client id count as not set, and their other fields are then not
  // looked at, not even a malformed proxy URL.
  if (settings.has_oauth2config() && !settings.oauth2config().clientid().empty()) {
    auto oauth = ConvertOAuth2Config(settings.oauth2config());
    if (!oauth.Ok()) return base::Wrap("parsing OAuth2 settings", oauth.Error());
    m.http.http_client_config.oauth2 = std::move(*oauth);
  }
  return m;
}

ProbeResult Prober::Probe(const base::ContextPtr& ctx, const std::string& target_in, metrics::Registerer& registry,
                          probelog::Logger& logger, const std::string&) {
  auto slog = probelog::ToSlog(&logger);
  std::string target = target_in;
  // The target also serves as the salt, so different targets feed different input to the hash even
  // at the same clock reading.
  if (!cache_busting_query_param_name_.empty())
    target = AddCacheBustParam(target, cache_busting_query_param_name_, target);
  if (run_config_) return {.success = engine::prober::ProbeHTTP(ctx, target, registry, slog, *run_config_)};
  // Reached when a secret has to be resolved, or when building the config failed at construction.
  // Resolving on each run lets a changed secret take effect without a new prober.
  auto module = BuildProbeConfig(ctx);
  if (!module.Ok()) {
    // The message goes to the prober's own logger, not to the log of this run, and the run fails
    // without a request being sent.
    logger_.Error("failed to resolve secrets for HTTP probe", {{"error", module.Error()}});
    return {.success = false};
  }
  return {.success = engine::prober::ProbeHTTP(ctx, target, registry, slog, *module)};
}

// The reserved headers are computed once here, from the probe id and the check, and become part of
// the static config. The probe target is the check's target as written; a cache-busting parameter
// is added later, on each run.
base::Result<NewProberResult> NewFromArgs(const NewProberArgs& args) {
  auto p =
      NewProber(args.ctx, args.check, args.logger, GetReservedHeaders(args.probe_id, args.check), args.secret_store);
  if (!p.Ok()) return p.Error();
  return NewProberResult{std::move(*p), args.check->target()};
}

}  // namespace prober::http
