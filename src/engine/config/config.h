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
  const std::string& String() const { return original_; }
  bool Valid() const { return re_ != nullptr; }
  // The compiled expression, for callers that need its groups.
  const re2::RE2* Re() const { return re_.get(); }

 private:
  friend base::Result<Regexp> NewRegexp(const std::string& text);
  std::shared_ptr<const re2::RE2> re_;
  std::string original_;
};

// Compiles with the RE2 syntax (\d, \s, \w, leftmost-first, unanchored); the
// compiler's error text comes back unchanged.
base::Result<Regexp> NewRegexp(const std::string& text);

struct HeaderMatch {
  std::string header;
  config::Regexp regexp;
  bool allow_missing = false;
};

// PEM material held in memory and handed to libcurl as blobs, shared by the
// copies of a check's module, so nothing is written, read or parsed per run.
struct PemMaterial {
  std::string ca;
  std::string cert;
  std::string key;
  // What is wrong with the material, found once when it was made; the
  // client built from it reports it.
  base::Error problem;
};

// TLS settings of the HTTP-client configuration: PEM material by file path,
// or in memory.
// Every member has a default, so initializers name only what they set.
struct TLSConfig {
  std::string ca_file{};
  std::string cert_file{};
  std::string key_file{};
  std::shared_ptr<const PemMaterial> pem{};
  std::string server_name{};
  bool insecure_skip_verify = false;
};

struct BasicAuth {
  std::string username;
  std::string password;
};

struct OAuth2 {
  std::string client_id;
  std::string client_secret;
  std::string token_url;
  std::vector<std::string> scopes;
  std::map<std::string, std::string> endpoint_params;
  config::TLSConfig tls_config;
  std::string proxy_url;
};

// Settings of the HTTP client used by a probe.
struct HTTPClientConfig {
  std::optional<config::BasicAuth> basic_auth;
  std::string bearer_token;
  std::optional<config::OAuth2> oauth2;
  config::TLSConfig tls_config;
  std::string proxy_url;
  // Headers for the proxy's CONNECT request, one value per name.
  std::map<std::string, std::string> proxy_connect_header;
  bool follow_redirects = true;
  bool enable_htt_p2 = true;
};

// What an engine derives from one check's target and keeps across the
// check's runs, in the engine's own type; the copies of a check's module
// share it.
class TargetCache {
 public:
  virtual ~TargetCache() = default;
};

struct HTTPProbe {
  std::vector<int> valid_status_codes;
  std::vector<std::string> valid_http_versions;
  std::string ip_protocol;
  bool ip_protocol_fallback = false;
  bool skip_resolve_phase_with_proxy = false;
  std::optional<bool> no_follow_redirects;
  bool fail_if_ssl = false;
  bool fail_if_not_ssl = false;
  std::string method;
  // Header name as written -> value.
  std::map<std::string, std::string> headers;
  std::vector<Regexp> fail_if_body_matches_regexp;
  std::vector<Regexp> fail_if_body_not_matches_regexp;
  std::vector<HeaderMatch> fail_if_header_matches_regexp;
  std::vector<HeaderMatch> fail_if_header_not_matches_regexp;
  std::string body;
  config::HTTPClientConfig http_client_config;
  std::string compression;
  // Optional (engine::prober::NewTargetCache): without it every run
  // derives everything afresh.
  std::shared_ptr<TargetCache> cache;
};

// The HTTP engine's module. The other probers keep their own module records
// in their own components.
struct Module {
  std::string prober;
  std::chrono::nanoseconds timeout{0};
  HTTPProbe http;
};

}  // namespace engine::config
