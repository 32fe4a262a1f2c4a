#include "prober/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/format.h"
#include "engine/prober/client.h"
#include "engine/prober/http.h"
#include "pb/watchmere/enums.h"
#include "probelog/logger.h"
#include "tls/tls.h"
#include "version/version.h"

namespace prober::http {

namespace config = engine::config;

const base::Error& errUnsupportedCheck() {
  static const base::Error e = base::New("unsupported check");
  return e;
}

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Go's url.Parse rejects control characters; so do we, and anything curl
// cannot make sense of.
base::Error ParseURL(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return base::New("parse " + base::Quote(text) + ": net/url: invalid control character in URL");
  }
  if (!text.empty() && text[0] == ':') return base::New("parse " + base::Quote(text) + ": missing protocol scheme");
  if (text.find("://") == std::string::npos) return {};
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return base::New("parse " + base::Quote(text) + ": " + Lower(curl_url_strerror(rc)));
  return {};
}

base::Result<std::string> resolveSecretValue(const base::ContextPtr& ctx, const std::string& value,
                                             interpolation::SecretProvider* provider, int64_t tenant,
                                             const base::Logger& logger) {
  if (value.empty()) return std::string();
  if (!interpolation::HasSecretRef(value)) return value;
  if (!provider) return base::New("no secret provider");
  return interpolation::Resolver(provider, tenant, logger).Resolve(ctx, value);
}

base::Result<std::string> resolveSecretBytes(const base::ContextPtr& ctx, const std::string& value,
                                             interpolation::SecretProvider* provider, int64_t tenant,
                                             const base::Logger& logger) {
  if (!interpolation::HasSecretRef(value)) return value;
  return resolveSecretValue(ctx, value, provider, tenant, logger);
}

base::Result<config::TLSConfig> buildTLSConfig(const base::ContextPtr& ctx, const watchmere::TLSConfig& in,
                                               interpolation::SecretProvider* provider, int64_t tenant,
                                               const base::Logger& logger) {
  watchmere::TLSConfig resolved;
  resolved.set_insecureskipverify(in.insecureskipverify());
  resolved.set_servername(in.servername());
  auto ca = resolveSecretBytes(ctx, in.cacert(), provider, tenant, logger);
  if (!ca.ok()) return base::Wrap("failed to resolve CA cert", ca.error());
  auto cert = resolveSecretBytes(ctx, in.clientcert(), provider, tenant, logger);
  if (!cert.ok()) return base::Wrap("failed to resolve client cert", cert.error());
  auto key = resolveSecretBytes(ctx, in.clientkey(), provider, tenant, logger);
  if (!key.ok()) return base::Wrap("failed to resolve client key", key.error());
  resolved.set_cacert(*ca);
  resolved.set_clientcert(*cert);
  resolved.set_clientkey(*key);
  return tls::WMtoProm(ctx, logger, resolved);
}

base::Result<config::HTTPClientConfig> buildPrometheusHTTPClientConfig(const base::ContextPtr& ctx,
                                                                       const watchmere::HttpSettings& s,
                                                                       interpolation::SecretProvider* provider,
                                                                       int64_t tenant, const base::Logger& logger) {
  config::HTTPClientConfig cfg;
  cfg.EnableHTTP2 = true;
  cfg.FollowRedirects = !s.nofollowredirects();
  if (s.has_tlsconfig()) {
    auto tls = buildTLSConfig(ctx, s.tlsconfig(), provider, tenant, logger);
    if (!tls.ok()) return tls.error();
    cfg.TLSConfig = *tls;
  }
  auto token = resolveSecretValue(ctx, s.bearertoken(), provider, tenant, logger);
  if (!token.ok()) return base::Wrap("failed to resolve bearer token", token.error());
  cfg.BearerToken = *token;
  if (s.has_basicauth()) {
    auto password = resolveSecretValue(ctx, s.basicauth().password(), provider, tenant, logger);
    if (!password.ok()) return base::Wrap("failed to resolve basic auth password", password.error());
    cfg.BasicAuth = config::BasicAuth{s.basicauth().username(), *password};
  }
  if (!s.proxyurl().empty()) {
    if (auto e = ParseURL(s.proxyurl())) return base::Wrap("parsing proxy URL", e);
    cfg.ProxyURL = s.proxyurl();
    for (const auto& h : s.proxyconnectheaders()) {
      auto [name, value] = strToHeaderNameValue(h);
      cfg.ProxyConnectHeader[name] = value;
    }
  }
  return cfg;
}

base::Result<config::OAuth2> convertOAuth2Config(const base::ContextPtr& ctx, const watchmere::OAuth2Config& in,
                                                 const base::Logger& logger) {
  config::OAuth2 out;
  out.ClientID = in.clientid();
  out.ClientSecret = in.clientsecret();
  out.TokenURL = in.tokenurl();
  out.Scopes.assign(in.scopes().begin(), in.scopes().end());
  for (const auto& p : in.endpointparams()) out.EndpointParams[p.name()] = p.value();
  if (!in.proxyurl().empty()) {
    if (auto e = ParseURL(in.proxyurl())) return base::Wrap("parsing proxy URL", e);
    out.ProxyURL = in.proxyurl();
  }
  if (in.has_tlsconfig()) {
    auto tls = tls::WMtoProm(ctx, logger, in.tlsconfig());
    if (!tls.ok()) return base::Wrap("parsing TLS config", tls.error());
    out.TLSConfig = *tls;
  }
  return out;
}

// Settings whose run module is the same on every run: no secret to
// resolve, no TLS material to write to files.
bool RunIndependent(const watchmere::HttpSettings& s) {
  if (s.has_tlsconfig()) return false;
  if (interpolation::HasSecretRef(s.bearertoken())) return false;
  if (s.has_basicauth() && interpolation::HasSecretRef(s.basicauth().password())) return false;
  if (s.has_oauth2config() && s.oauth2config().has_tlsconfig()) return false;
  return true;
}

// Query text decoding and encoding as HTML forms do.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool QueryUnescape(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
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

std::string QueryEscape(const std::string& in) {
  std::string out;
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

std::pair<std::string, std::string> strToHeaderNameValue(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return {text, ""};
  std::string value = text.substr(colon + 1);
  value.erase(0, value.find_first_not_of(' ') == std::string::npos ? value.size() : value.find_first_not_of(' '));
  return {text.substr(0, colon), value};
}

std::map<std::string, std::string> buildHttpHeaders(const std::vector<std::string>& headers) {
  std::map<std::string, std::string> out{{"user-agent", version::UserAgent()}};
  for (const auto& h : headers) {
    auto [name, value] = strToHeaderNameValue(h);
    if (Lower(name) == "user-agent") out.erase("user-agent");
    out[name] = value;
  }
  return out;
}

std::vector<std::string> augmentHttpHeaders(const std::vector<std::string>& headers, const ReservedHeaders& reserved) {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    auto name = engine::prober::CanonicalHeaderKey(strToHeaderNameValue(h).first);
    if (reserved.count(name) == 0) out.push_back(h);
  }
  for (const auto& [name, values] : reserved) {
    for (const auto& v : values) out.push_back(name + ":" + v);
  }
  return out;
}

std::string hashString(const std::string& salt, const std::string& text) {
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

std::string addCacheBustParam(const std::string& target, const std::string& param_name, const std::string& salt) {
  if (ParseURL(target)) return target;
  size_t hash_pos = target.find('#');
  std::string before = target.substr(0, hash_pos);
  std::string fragment = hash_pos == std::string::npos ? "" : target.substr(hash_pos);
  size_t q = before.find('?');
  std::string base = before.substr(0, q);
  std::string query = q == std::string::npos ? "" : before.substr(q + 1);

  std::map<std::string, std::vector<std::string>> values;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    start = amp == std::string::npos ? query.size() + 1 : amp + 1;
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    auto eq = pair.find('=');
    std::string k, v;
    if (!QueryUnescape(pair.substr(0, eq), &k)) continue;
    if (eq != std::string::npos && !QueryUnescape(pair.substr(eq + 1), &v)) continue;
    values[k].push_back(v);
  }
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  values[param_name] = {hashString(salt, std::to_string(now))};
  std::string encoded;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!encoded.empty()) encoded += "&";
      encoded += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return base + "?" + encoded + fragment;
}

base::Result<config::Module> buildStaticConfig(const watchmere::HttpSettings& s,
                                               const std::vector<std::string>& headers) {
  config::Module m;
  m.Prober = "http";
  auto& h = m.HTTP;
  auto proto = watchmere::ToIpProtocol(s.ipversion());
  h.IPProtocol = proto.name;
  h.IPProtocolFallback = proto.fallback;
  h.Body = s.body();
  h.Method = watchmere::String(s.method());
  h.FailIfSSL = s.failifssl();
  h.FailIfNotSSL = s.failifnotssl();
  h.Headers = buildHttpHeaders(headers);
  if (s.compression() != watchmere::none) h.Compression = watchmere::String(s.compression());
  h.ValidStatusCodes.assign(s.validstatuscodes().begin(), s.validstatuscodes().end());
  h.ValidHTTPVersions.assign(s.validhttpversions().begin(), s.validhttpversions().end());
  for (const auto& p : s.failifbodymatchesregexp()) {
    auto re = config::NewRegexp(p);
    if (!re.ok()) return re.error();
    h.FailIfBodyMatchesRegexp.push_back(*re);
  }
  for (const auto& p : s.failifbodynotmatchesregexp()) {
    auto re = config::NewRegexp(p);
    if (!re.ok()) return re.error();
    h.FailIfBodyNotMatchesRegexp.push_back(*re);
  }
  for (const auto& c : s.failifheadermatchesregexp()) {
    auto re = config::NewRegexp(c.regexp());
    if (!re.ok()) return re.error();
    h.FailIfHeaderMatchesRegexp.push_back({c.header(), *re, c.allowmissing()});
  }
  for (const auto& c : s.failifheadernotmatchesregexp()) {
    auto re = config::NewRegexp(c.regexp());
    if (!re.ok()) return re.error();
    h.FailIfHeaderNotMatchesRegexp.push_back({c.header(), *re, c.allowmissing()});
  }
  return m;
}

base::Result<std::unique_ptr<Prober>> NewProber(const base::ContextPtr&, const model::Check& check,
                                                base::Logger logger, const ReservedHeaders& reserved_headers,
                                                std::shared_ptr<interpolation::SecretProvider> secret_store) {
  if (!check->settings().has_http()) return errUnsupportedCheck();
  const auto& s = check->settings().http();
  std::vector<std::string> headers(s.headers().begin(), s.headers().end());
  if (!reserved_headers.empty()) headers = augmentHttpHeaders(headers, reserved_headers);
  auto module = buildStaticConfig(s, headers);
  if (!module.ok()) return module.error();
  std::unique_ptr<Prober> p(new Prober());
  p->staticConfig_ = std::move(*module);
  p->staticConfig_.HTTP.Cache = engine::prober::NewTargetCache();
  p->staticConfig_.Timeout = std::chrono::milliseconds(check->timeout());
  p->settings_ = s;
  p->timeout_ = std::chrono::milliseconds(check->timeout());
  p->secretStore_ = std::move(secret_store);
  p->tenantID_ = check.GlobalTenantID();
  p->logger_ = logger.With({{"prober", "http"}});
  p->cacheBustingQueryParamName_ = s.cachebustingqueryparamname();
  if (RunIndependent(s)) {
    // A failure here is left to every run, which reports it.
    if (auto m = p->buildProbeConfig(base::Background()); m.ok()) {
      p->runConfig_ = std::make_shared<const config::Module>(std::move(*m));
    }
  }
  return p;
}

base::Result<config::Module> Prober::buildProbeConfig(const base::ContextPtr& ctx) const {
  config::Module m = staticConfig_;
  auto client = buildPrometheusHTTPClientConfig(ctx, settings_, secretStore_.get(), tenantID_, logger_);
  if (!client.ok()) return base::Wrap("failed to build HTTP client config", client.error());
  m.HTTP.HTTPClientConfig = std::move(*client);
  if (!m.HTTP.HTTPClientConfig.ProxyURL.empty()) m.HTTP.SkipResolvePhaseWithProxy = true;
  if (settings_.has_oauth2config() && !settings_.oauth2config().clientid().empty()) {
    auto oauth = convertOAuth2Config(ctx, settings_.oauth2config(), logger_);
    if (!oauth.ok()) return base::Wrap("parsing OAuth2 settings", oauth.error());
    m.HTTP.HTTPClientConfig.OAuth2 = std::move(*oauth);
  }
  return m;
}

ProbeResult Prober::Probe(const base::ContextPtr& ctx, const std::string& target_in, metrics::Registerer& registry,
                          probelog::Logger& logger, const std::string&) {
  auto slog = probelog::ToSlog(&logger);
  std::string target = target_in;
  if (!cacheBustingQueryParamName_.empty()) target = addCacheBustParam(target, cacheBustingQueryParamName_, target);
  if (runConfig_) return {.success = engine::prober::ProbeHTTP(ctx, target, registry, slog, *runConfig_)};
  auto module = buildProbeConfig(ctx);
  if (!module.ok()) {
    logger_.Error("failed to resolve secrets for HTTP probe", {{"error", module.error()}});
    return {.success = false};
  }
  return {.success = engine::prober::ProbeHTTP(ctx, target, registry, slog, *module)};
}

base::Result<NewProberResult> NewFromArgs(const NewProberArgs& args) {
  auto p = NewProber(args.ctx, args.check, args.logger, GetReservedHeaders(args.probe_id, args.check),
                     args.secret_store);
  if (!p.ok()) return p.error();
  return NewProberResult{std::move(*p), args.check->target()};
}

}  // namespace prober::http
