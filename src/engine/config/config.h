// Module records: what one probe of the HTTP engine works from, and the
// settings (regular expressions, TLS, HTTP client) that other engines share.
// The probers fill them from a check's settings; the engine only reads them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace engine::config {

// An RE2 expression together with the text it was compiled from.
class Regexp {
 public:
  Regexp() = default;
  // True when the expression matches anywhere in text.
  bool Match(std::string_view text) const;
  const std::string& String() const { return original; }
  bool valid() const { return re_ != nullptr; }
  // The compiled expression, for callers that need its groups.
  const re2::RE2* re() const { return re_.get(); }

 private:
  friend base::Result<Regexp> NewRegexp(const std::string& text);
  std::shared_ptr<const re2::RE2> re_;
  std::string original;
};

// Compiles with the RE2 syntax (\d, \s, \w, leftmost-first, unanchored); the
// compiler's error text comes back unchanged.
base::Result<Regexp> NewRegexp(const std::string& text);

struct HeaderMatch {
  std::string Header;
  config::Regexp Regexp;
  bool AllowMissing = false;
};

// TLS settings of the HTTP-client configuration: PEM material by file path.
struct TLSConfig {
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  std::string ServerName;
  bool InsecureSkipVerify = false;
};

struct BasicAuth {
  std::string Username;
  std::string Password;
};

struct OAuth2 {
  std::string ClientID;
  std::string ClientSecret;
  std::string TokenURL;
  std::vector<std::string> Scopes;
  std::map<std::string, std::string> EndpointParams;
  config::TLSConfig TLSConfig;
  std::string ProxyURL;
};

// Settings of the HTTP client used by a probe.
struct HTTPClientConfig {
  std::optional<config::BasicAuth> BasicAuth;
  std::string BearerToken;
  std::optional<config::OAuth2> OAuth2;
  config::TLSConfig TLSConfig;
  std::string ProxyURL;
  // Headers for the proxy's CONNECT request, one value per name.
  std::map<std::string, std::string> ProxyConnectHeader;
  bool FollowRedirects = true;
  bool EnableHTTP2 = true;
};

// What an engine derives from one check's target and keeps across the
// check's runs, in the engine's own type; the copies of a check's module
// share it.
class TargetCache {
 public:
  virtual ~TargetCache() = default;
};

struct HTTPProbe {
  std::vector<int> ValidStatusCodes;
  std::vector<std::string> ValidHTTPVersions;
  std::string IPProtocol;
  bool IPProtocolFallback = false;
  bool SkipResolvePhaseWithProxy = false;
  std::optional<bool> NoFollowRedirects;
  bool FailIfSSL = false;
  bool FailIfNotSSL = false;
  std::string Method;
  // Header name as written -> value.
  std::map<std::string, std::string> Headers;
  std::vector<Regexp> FailIfBodyMatchesRegexp;
  std::vector<Regexp> FailIfBodyNotMatchesRegexp;
  std::vector<HeaderMatch> FailIfHeaderMatchesRegexp;
  std::vector<HeaderMatch> FailIfHeaderNotMatchesRegexp;
  std::string Body;
  config::HTTPClientConfig HTTPClientConfig;
  std::string Compression;
  // Optional (engine::prober::NewTargetCache): without it every run
  // derives everything afresh.
  std::shared_ptr<TargetCache> Cache;
};

// The HTTP engine's module. The other probers keep their own module records
// in their own components.
struct Module {
  std::string Prober;
  std::chrono::nanoseconds Timeout{0};
  HTTPProbe HTTP;
};

}  // namespace engine::config
