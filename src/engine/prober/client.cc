#include "engine/prober/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/idle_pool.h"
#include "base/strings.h"
#include "engine/prober/memo.h"
#include "engine/prober/tls_info.h"
#include "tls/material.h"

namespace engine::prober {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Header lines lose these at either end (not \v or \f). Run for every
// header line: a plain loop, not a search of a cut set.
constexpr bool IsHeaderBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimHeaderBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsHeaderBlank(s[b])) ++b;
  while (e > b && IsHeaderBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Header names are read for every response line: a table, not a search.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

// Writes the canonical form of name into *out, reusing its storage.
void AssignCanonicalHeaderKey(std::string* out, std::string_view name) {
  out->assign(name);
  bool upper = true;
  for (auto& c : *out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!kTokenChars[u]) {
      out->assign(name);
      return;
    }
    if (upper && u >= 'a' && u <= 'z') {
      c = static_cast<char>(u - 'a' + 'A');
    } else if (!upper && u >= 'A' && u <= 'Z') {
      c = static_cast<char>(u - 'A' + 'a');
    }
    upper = c == '-';
  }
}

// Go's url.Error operation name: "GET" -> "Get".
std::string ErrorOp(const std::string& method) {
  if (method.empty()) return "Get";
  return method.substr(0, 1) + base::AsciiLower(method.substr(1));
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* p = nullptr;
    if (curl_url_get(h, part, &p, flags) != CURLUE_OK || !p) return "";
    std::string s(p);
    curl_free(p);
    return s;
  }
};

std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string Bracket(const std::string& addr) { return addr.find(':') != std::string::npos ? "[" + addr + "]" : addr; }

// dest is host or a subdomain of it, without letter case.
bool IsDomainOrSubdomain(std::string dest, std::string host) {
  dest = base::AsciiLower(StripBrackets(dest));
  host = base::AsciiLower(StripBrackets(host));
  if (dest == host) return true;
  if (dest.size() <= host.size()) return false;
  return dest.compare(dest.size() - host.size(), host.size(), host) == 0 && dest[dest.size() - host.size() - 1] == '.';
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

std::string FormEscape(CURL* curl, const std::string& s) {
  char* e = curl_easy_escape(curl, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// Ends a run's transfers when its context ends: the open socket is shut
// down (curl wakes at once and fails), and no new socket is opened.
struct Canceller {
  std::mutex mu;
  bool cancelled = false;
  curl_socket_t fd = CURL_SOCKET_BAD;

  void Cancel() {
    std::lock_guard<std::mutex> l(mu);
    cancelled = true;
    if (fd != CURL_SOCKET_BAD) shutdown(fd, SHUT_RDWR);
  }
};

curl_socket_t OnOpenSocket(void* userdata, curlsocktype, struct curl_sockaddr* addr) {
  auto* c = static_cast<Canceller*>(userdata);
  std::lock_guard<std::mutex> l(c->mu);
  if (c->cancelled) return CURL_SOCKET_BAD;
  curl_socket_t fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  // One connection at a time: curl's happy-eyeballs may open a second one,
  // which then is not reachable by Cancel, but the deadline still bounds it.
  if (fd != CURL_SOCKET_BAD && c->fd == CURL_SOCKET_BAD) c->fd = fd;
  return fd;
}

int OnCloseSocket(void* userdata, curl_socket_t fd) {
  auto* c = static_cast<Canceller*>(userdata);
  std::lock_guard<std::mutex> l(c->mu);
  if (c->fd == fd) c->fd = CURL_SOCKET_BAD;
  return close(fd);
}

// One transfer's live state, reachable from curl's callbacks.
struct Transfer {
  Response resp;
  bool headers_done = false;
  BodySink* sink = nullptr;
  bool want_tls = false;
  bool insecure = false;
  bool saw_set_cookie = false;  // libcurl may have stored a cookie
  CURL* curl = nullptr;
};

void CaptureTLS(Transfer* t) {
  const curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(t->curl, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
    return;
  }
  t->resp.tls = TLSStateOf(static_cast<SSL*>(info->internals), !t->insecure);
}

size_t OnHeader(char* data, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nitems;
  std::string_view line(data, n);
  if (line.size() >= 5 && line.compare(0, 5, "HTTP/") == 0) {
    // A new response (interim 1xx responses come first).
    t->resp.headers.clear();
    t->headers_done = false;
    std::string_view rest = line.substr(5);
    size_t sp = rest.find(' ');
    std::string ver(rest.substr(0, sp));
    if (ver.find('.') == std::string::npos) ver += ".0";
    t->resp.proto = "HTTP/" + ver;
    t->resp.status = 0;
    if (sp != std::string_view::npos) {
      std::string_view code = rest.substr(sp + 1);
      int s = 0;
      for (size_t i = 0; i < code.size() && i < 3 && std::isdigit(static_cast<unsigned char>(code[i])); ++i) {
        s = s * 10 + (code[i] - '0');
      }
      t->resp.status = s;
    }
    if (t->want_tls && !t->resp.tls) CaptureTLS(t);
    return n;
  }
  std::string_view trimmed = TrimHeaderBlanks(line);
  if (trimmed.empty()) {
    if (t->resp.status >= 200 || t->resp.status == 0) t->headers_done = true;
    return n;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    if (t->resp.headers.empty()) t->resp.headers.reserve(16);
    Header& h = t->resp.headers.emplace_back();
    AssignCanonicalHeaderKey(&h.name, trimmed.substr(0, colon));
    h.value.assign(TrimHeaderBlanks(trimmed.substr(colon + 1)));
    if (std::string_view(h.name) == "Set-Cookie") t->saw_set_cookie = true;
  }
  return n;
}

size_t OnWrite(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  t->resp.body_bytes += static_cast<int64_t>(n);
  if (t->sink && !t->sink->Write(std::string_view(data, n))) return 0;
  return n;
}

// Easy handles outlive runs: a fresh handle costs a new internal multi
// handle with its wake-up socket pair on every perform. Each run starts from
// a reset handle with an empty cookie jar.
class HandlePool {
 public:
  static HandlePool& Get() {
    static HandlePool* pool = new HandlePool();  // lives for the process
    return *pool;
  }
  // *fresh tells whether the handle is new (its cookie engine not started).
  CURL* Acquire(bool* fresh) {
    if (auto c = idle_.Take()) {
      *fresh = false;
      return c.release();
    }
    *fresh = true;
    return curl_easy_init();
  }
  // Options are reset before every round trip; only the cookies must go.
  // Clearing an empty jar still costs a pass over libcurl's option code, so
  // it is skipped when the run cannot have stored any.
  void Release(CURL* c, bool may_hold_cookies) {
    if (may_hold_cookies) curl_easy_setopt(c, CURLOPT_COOKIELIST, "ALL");
    idle_.Give(Handle(c));
  }

 private:
  struct Cleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  using Handle = std::unique_ptr<CURL, Cleanup>;
  base::IdlePool<CURL, Cleanup> idle_{64};
};

bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

probelog::Time AtOffset(base::TimePoint start, curl_off_t us) {
  return probelog::Time::At(start + std::chrono::microseconds(us));
}

// What the first round trip of a request is made of: the same for every
// run of a check, so derived (and its URL parsed) once.
struct FirstHop {
  bool parsed = false;
  std::string url;
  std::string host_header;
  std::string logical_host;  // host[:port] the request addresses, an address after resolution
  std::string connect_to;
  bool connect_to_noop = false;  // the entry maps the host to itself
  std::string first_hostname;
  std::string shown_url;   // the resolved address in the URL
  std::string shown_host;  // the target's host
};

FirstHop MakeFirstHop(const std::string& req_url, const std::string& req_host, const std::string& connect_address,
                      const std::string& server_name) {
  FirstHop f;
  UrlHandle url;
  if (curl_url_set(url.h, CURLUPART_URL, req_url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return f;
  f.parsed = true;
  const std::string port = url.Get(CURLUPART_PORT);
  const std::string url_host = url.Get(CURLUPART_HOST);
  const std::string host_port = url_host + (port.empty() ? "" : ":" + port);
  std::string hostname = StripBrackets(url_host);
  f.url = req_url;
  f.host_header = req_host;
  if (!connect_address.empty()) {
    f.logical_host = Bracket(connect_address) + (port.empty() ? "" : ":" + port);
    std::string effective_port = url.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // The TLS server name travels in the URL's host; the Host header keeps
    // the target's own host.
    if (!server_name.empty() && server_name != hostname) {
      if (f.host_header.empty()) f.host_header = host_port;
      UrlHandle copy;
      curl_url_set(copy.h, CURLUPART_URL, req_url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      curl_url_set(copy.h, CURLUPART_HOST, server_name.c_str(), 0);
      f.url = copy.Get(CURLUPART_URL);
      hostname = server_name;
    }
    f.connect_to = Bracket(hostname) + ":" + effective_port + ":" + Bracket(connect_address) + ":" + effective_port;
    f.connect_to_noop = Bracket(hostname) == Bracket(connect_address);
  } else {
    f.logical_host = host_port;
  }
  f.first_hostname = connect_address.empty() ? hostname : connect_address;
  // What the first request looks like from outside: the resolved address
  // in the URL, the target's host in Host.
  f.shown_url = req_url;
  if (!f.connect_to.empty()) {
    UrlHandle shown;
    curl_url_cleanup(shown.h);
    shown.h = curl_url_dup(url.h);
    curl_url_set(shown.h, CURLUPART_HOST, Bracket(connect_address).c_str(), 0);
    f.shown_url = shown.Get(CURLUPART_URL);
  }
  f.shown_host = !f.host_header.empty() ? f.host_header : host_port;
  return f;
}

// A header list for libcurl built in one buffer: libcurl only reads the
// list during the transfer, so its nodes and lines need no allocation each.
class HeaderLines {
 public:
  HeaderLines() {
    text_.reserve(256);
    starts_.reserve(16);
  }
  HeaderLines(const HeaderLines&) = delete;
  HeaderLines& operator=(const HeaderLines&) = delete;

  // One line: the parts joined.
  void Add(std::initializer_list<std::string_view> parts) {
    starts_.push_back(text_.size());
    for (auto part : parts) text_.append(part);
    text_.push_back('\0');
  }
  // The list, valid until the next Add; null when empty.
  curl_slist* List() {
    nodes_.resize(starts_.size());
    for (size_t i = 0; i < nodes_.size(); ++i) {
      nodes_[i].data = text_.data() + starts_[i];
      nodes_[i].next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
    }
    return nodes_.empty() ? nullptr : nodes_.data();
  }

 private:
  std::string text_;
  std::vector<size_t> starts_;
  std::vector<curl_slist> nodes_;
};

}  // namespace

class FirstHopCache {
 public:
  // Keyed by the request's URL, Host header, address and TLS server name.
  LastValue<FirstHop, std::tuple<std::string, std::string, std::string, std::string>> last;
};

std::shared_ptr<FirstHopCache> NewFirstHopCache() { return std::make_shared<FirstHopCache>(); }

namespace {

std::shared_ptr<const FirstHop> FirstHopOf(const Request& req, const std::string& server_name) {
  auto make = [&] { return MakeFirstHop(req.url, req.host, req.connect_address, server_name); };
  if (!req.first_hop_cache) return std::make_shared<const FirstHop>(make());
  return req.first_hop_cache->last.Get(std::tie(req.url, req.host, req.connect_address, server_name), make);
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  AssignCanonicalHeaderKey(&out, name);
  return out;
}

std::vector<std::string> Response::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (base::EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

std::string Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualFold(h.name, name)) return h.value;
  }
  return "";
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  static const char* k_forms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  std::string s(text);
  for (const char* form : k_forms) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

struct Client::Impl {
  const config::HTTPClientConfig& settings;
  std::string server_name;  // TLS server name of the first host
  probelog::StructuredLogger log;
  CURL* curl = nullptr;
  bool fresh_handle = true;
  bool may_hold_cookies = false;
  curl_slist* proxy_headers = nullptr;
  std::optional<std::string> oauth_token;

  Impl(const config::HTTPClientConfig& s, std::string sn, const probelog::StructuredLogger& l)
      : settings(s), server_name(std::move(sn)), log(l) {
    GlobalInit();
    curl = HandlePool::Get().Acquire(&fresh_handle);
    for (const auto& [k, v] : settings.proxy_connect_header) {
      proxy_headers = curl_slist_append(proxy_headers, (k + ": " + v).c_str());
    }
    // What a proxy answers is not seen here: its cookies cannot be ruled out.
    may_hold_cookies = !settings.proxy_url.empty();
  }
  ~Impl() {
    curl_slist_free_all(proxy_headers);
    if (curl) HandlePool::Get().Release(curl, may_hold_cookies);
  }

  void ApplyTLS(CURL* c, const config::TLSConfig& tls) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, tls.insecure_skip_verify ? 0L : 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, tls.insecure_skip_verify ? 0L : 2L);
    if (!tls.ca_file.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, tls.ca_file.c_str());
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    if (!tls.cert_file.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, tls.cert_file.c_str());
    if (!tls.key_file.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, tls.key_file.c_str());
    if (!tls.pem) return;
    // libcurl copies each blob, so the handle never points into settings that
    // go before it does.
    auto blob = [](const std::string& pem) {
      return curl_blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    };
    if (!tls.pem->ca.empty()) {
      curl_blob ca = blob(tls.pem->ca);
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    if (!tls.pem->cert.empty()) {
      curl_blob cert = blob(tls.pem->cert);
      curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!tls.pem->key.empty()) {
      curl_blob key = blob(tls.pem->key);
      curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
    }
  }

  void ApplyDeadline(CURL* c, const base::ContextPtr& ctx) {
    if (auto d = ctx->Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now()).count();
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left > 1 ? left : 1));
    }
  }

  // Client-credentials token for this run, fetched once.
  base::Result<std::string> OAuthToken(const base::ContextPtr& ctx) {
    if (oauth_token) return *oauth_token;
    const auto& o = *settings.oauth2;
    if (o.client_secret.empty()) return base::New("oauth2 client secret is required");
    CURL* c = curl_easy_init();
    std::string body = "grant_type=client_credentials";
    if (!o.scopes.empty()) {
      std::string scopes;
      for (const auto& s : o.scopes) scopes += (scopes.empty() ? "" : " ") + s;
      body += "&scope=" + FormEscape(c, scopes);
    }
    for (const auto& [k, v] : o.endpoint_params) body += "&" + FormEscape(c, k) + "=" + FormEscape(c, v);
    std::string auth =
        "Authorization: Basic " + Base64(FormEscape(c, o.client_id) + ":" + FormEscape(c, o.client_secret));
    curl_slist* hdrs = curl_slist_append(nullptr, auth.c_str());
    hdrs = curl_slist_append(hdrs, "Content-Type: application/x-www-form-urlencoded");
    hdrs = curl_slist_append(hdrs, "Accept:");
    std::string out;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, o.token_url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_PROXY, o.proxy_url.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    ApplyTLS(c, o.tls_config);
    ApplyDeadline(c, ctx);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) {
      return base::New("oauth2: cannot fetch token: " + std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    }
    if (status < 200 || status > 299) {
      return base::New("oauth2: cannot fetch token: " + std::to_string(status) + "\nResponse: " + out);
    }
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("access_token") || !j["access_token"].is_string() ||
        j["access_token"].get<std::string>().empty()) {
      return base::New("oauth2: server response missing access_token");
    }
    oauth_token = j["access_token"].get<std::string>();
    return *oauth_token;
  }

  // One round trip's request. Its texts are the first hop's (kept for the
  // check) or the redirect loop's, both of which outlive the round trip.
  struct Hop {
    std::string method;
    const std::string* url = nullptr;
    const std::string* logical_host = nullptr;  // host[:port] the request addresses, an address after resolution
    const std::string* host_header = nullptr;
    const std::string* connect_to = nullptr;  // curl CONNECT_TO entry, empty for a plain connection
    bool connect_to_noop = false;             // connect_to names the address of the URL's own host
    std::string_view body;
    const std::vector<Header>* headers = nullptr;
  };

  // One round trip. Returns the response (possibly with a body error) or an error.
  // credential, when set, replaces any Authorization header of the hop.
  std::pair<std::optional<Response>, base::Error> RoundTrip(const base::ContextPtr& ctx, const Hop& hop,
                                                            const Header* credential, BodySink* sink,
                                                            bool use_server_name, Canceller* canceller,
                                                            RoundTripTrace* trace) {
    CURL* c = curl;
    curl_easy_reset(c);
    Transfer t;
    t.curl = c;
    t.sink = sink;
    if (sink) sink->Reset();
    t.insecure = settings.tls_config.insecure_skip_verify;
    const std::string& url = *hop.url;
    bool https = url.size() >= 8 && base::EqualFold(std::string_view(url).substr(0, 8), "https://");
    t.want_tls = https;
    trace->tls = https;

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, settings.enable_htt_p2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    // The cookie engine, once started, survives resets. Starting it with a
    // (rejected) cookie line rather than an empty cookie file leaves no file
    // list behind for a reset to drop.
    if (fresh_handle) {
      curl_easy_setopt(c, CURLOPT_COOKIELIST, "Set-Cookie:");
      fresh_handle = false;
    }
    // Nothing learnt in one run may shape the next: no cached names, no
    // resumed TLS sessions.
    curl_easy_setopt(c, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, settings.proxy_url.c_str());
    // The proxy's answer to CONNECT is not the response.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (proxy_headers) {
      curl_easy_setopt(c, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
      curl_easy_setopt(c, CURLOPT_PROXYHEADER, proxy_headers);
    }
    ApplyTLS(c, settings.tls_config);
    // An entry that maps an address to itself changes nothing but costs
    // curl a parse per transfer.
    curl_slist connect_to{};
    if (use_server_name && !hop.connect_to->empty() && !hop.connect_to_noop) {
      connect_to.data = const_cast<char*>(hop.connect_to->c_str());  // only read
      curl_easy_setopt(c, CURLOPT_CONNECT_TO, &connect_to);
    }
    if (hop.method == "GET" && hop.body.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD" && hop.body.empty()) {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      bool sends_length = !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
      if (sends_length) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body.data());
      }
      if (hop.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    // curl's own defaults that the probe must not send.
    HeaderLines lines;
    lines.Add({"Accept:"});
    lines.Add({"Expect:"});
    bool has_ct = false;
    for (const auto& h : *hop.headers) has_ct = has_ct || base::EqualFold(h.name, "Content-Type");
    if (!has_ct) lines.Add({"Content-Type:"});
    if (!hop.host_header->empty()) lines.Add({"Host: ", *hop.host_header});
    for (const auto& h : *hop.headers) {
      if (credential && base::EqualFold(h.name, credential->name)) continue;
      if (h.value.empty()) {
        lines.Add({h.name, ";"});
      } else {
        lines.Add({h.name, ": ", h.value});
      }
    }
    if (credential) lines.Add({credential->name, ": ", credential->value});
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, lines.List());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, canceller);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, canceller);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    ApplyDeadline(c, ctx);

    base::TimePoint start = std::chrono::system_clock::now();
    CURLcode rc = curl_easy_perform(c);

    curl_off_t namelookup = 0, connect = 0, appconnect = 0, pretransfer = 0, starttransfer = 0, total = 0;
    curl_easy_getinfo(c, CURLINFO_NAMELOOKUP_TIME_T, &namelookup);
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect);
    curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &appconnect);
    curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(c, CURLINFO_STARTTRANSFER_TIME_T, &starttransfer);
    curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &total);
    curl_off_t cl = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    // A cookie may be stored before its header reaches OnHeader, so a
    // failed transfer counts as one that may have stored one.
    if (t.saw_set_cookie || rc != CURLE_OK) may_hold_cookies = true;

    trace->start = probelog::Time::At(start);
    trace->dns_done = AtOffset(start, namelookup);
    if (connect > 0) trace->connect_done = AtOffset(start, connect);
    if (https && connect > 0) trace->tls_start = trace->connect_done;
    if (https && appconnect > 0) trace->tls_done = AtOffset(start, appconnect);
    if (pretransfer > 0) trace->got_conn = AtOffset(start, std::max(pretransfer, appconnect));
    if (starttransfer > 0) trace->response_start = AtOffset(start, starttransfer);
    t.resp.content_length = cl;
    (void)total;

    if (rc == CURLE_OK && t.resp.status > 0) return {std::optional<Response>(std::move(t.resp)), base::Error()};
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (ctx->Done()) {
      why = ctx->Err().Text();
    } else if (rc == CURLE_OPERATION_TIMEDOUT && ctx->Deadline()) {
      why = "context deadline exceeded";
    }
    if (rc == CURLE_OK) why = "malformed HTTP response";
    base::Error cause = base::New(why);
    if (t.headers_done && t.resp.status > 0) {
      t.resp.body_error = cause;
      return {std::optional<Response>(std::move(t.resp)), base::Error()};
    }
    return {std::nullopt, base::WrapText(ErrorOp(hop.method) + " " + base::Quote(url) + ": " + why, cause)};
  }
};

base::Result<std::unique_ptr<Client>> Client::New(const config::HTTPClientConfig& settings, std::string server_name,
                                                  const probelog::StructuredLogger& log) {
  const config::TLSConfig& t = settings.tls_config;
  if (auto err = tls::CheckFiles(t.ca_file, t.cert_file, t.key_file)) return err;
  if (t.pem && t.pem->problem) return t.pem->problem;
  return std::make_unique<Client>(settings, std::move(server_name), log);
}

Client::Client(const config::HTTPClientConfig& settings, std::string server_name, const probelog::StructuredLogger& log)
    : impl_(std::make_unique<Impl>(settings, std::move(server_name), log)) {}
Client::~Client() = default;

ClientResult Client::Do(const base::ContextPtr& ctx, const Request& req, const CheckRedirectFn& check_redirect) {
  static const std::string kNone;
  ClientResult out;
  auto canceller = std::make_shared<Canceller>();
  auto handle = ctx->OnCancel([canceller] { canceller->Cancel(); });
  auto& s = impl_->settings;
  auto& log = impl_->log;

  auto first = FirstHopOf(req, impl_->server_name);
  if (!first->parsed) {
    out.err = base::New("parse " + base::Quote(req.url) + ": invalid URL");
    return out;
  }
  // What the hops after a redirect address and send; the first hop's come
  // from `first`.
  std::string next_url, next_logical_host, next_shown_url, next_shown_host;
  std::vector<Header> kept_headers;
  Impl::Hop hop;
  hop.method = req.method;
  hop.url = &first->url;
  hop.host_header = &first->host_header;
  hop.logical_host = &first->logical_host;
  hop.connect_to = &first->connect_to;
  hop.connect_to_noop = first->connect_to_noop;
  hop.body = req.body;
  hop.headers = &req.headers;
  const std::string& first_host = first->logical_host;
  const std::string& first_hostname = first->first_hostname;
  bool crossed = false;

  for (size_t n = 0;; ++n) {
    bool use_server_name = true;
    const std::string* shown_url = n == 0 ? &first->shown_url : hop.url;
    const std::string* shown_host = n == 0 ? &first->shown_host : hop.host_header;
    if (n > 0 && !hop.connect_to->empty() && *hop.logical_host == first_host) {
      UrlHandle shown;
      curl_url_set(shown.h, CURLUPART_URL, hop.url->c_str(), CURLU_NON_SUPPORT_SCHEME);
      curl_url_set(shown.h, CURLUPART_HOST, Bracket(req.connect_address).c_str(), 0);
      next_shown_url = shown.Get(CURLUPART_URL);
      shown_url = &next_shown_url;
    }
    if (shown_host->empty()) {
      UrlHandle h;
      curl_url_set(h.h, CURLUPART_URL, hop.url->c_str(), CURLU_NON_SUPPORT_SCHEME);
      std::string p = h.Get(CURLUPART_PORT);
      next_shown_host = h.Get(CURLUPART_HOST) + (p.empty() ? "" : ":" + p);
      shown_host = &next_shown_host;
    }
    log.Debug("Making HTTP request", {{"url", *shown_url}, {"host", *shown_host}});
    if (n > 0 && *hop.logical_host != first_host) {
      log.Debug("Address does not match first address, not sending TLS ServerName",
                {{"first", first_host}, {"address", *hop.logical_host}});
      use_server_name = false;
    }

    if (auto e = ctx->Err()) {
      out.err = base::WrapText(ErrorOp(hop.method) + " " + base::Quote(*shown_url) + ": " + e.Text(), e);
      return out;
    }
    // Credentials, unless the chain has left the first host.
    std::optional<Header> credential;
    bool has_auth = false;
    for (const auto& h : *hop.headers) has_auth = has_auth || base::EqualFold(h.name, "Authorization");
    if (!crossed) {
      if (s.oauth2) {
        auto tok = impl_->OAuthToken(ctx);
        if (!tok.Ok()) {
          out.err = base::WrapText(ErrorOp(hop.method) + " " + base::Quote(*shown_url) + ": " + tok.Error().Text(),
                                   tok.Error());
          return out;
        }
        credential = Header{"Authorization", "Bearer " + *tok};
      } else if (!has_auth && s.basic_auth) {
        credential = Header{"Authorization", "Basic " + Base64(s.basic_auth->username + ":" + s.basic_auth->password)};
      } else if (!has_auth && !s.bearer_token.empty()) {
        credential = Header{"Authorization", "Bearer " + s.bearer_token};
      }
    }
    RoundTripTrace trace;
    auto [resp, err] = impl_->RoundTrip(ctx, hop, credential ? &*credential : nullptr, req.body_sink, use_server_name,
                                        canceller.get(), &trace);
    out.traces.push_back(trace);
    if (!resp) {
      out.err = err;
      return out;
    }
    std::string location = resp->Get("Location");
    if (!IsRedirectStatus(resp->status) || location.empty() || resp->body_error) {
      out.response = std::move(resp);
      return out;
    }
    if (auto e = check_redirect(n + 1, *resp)) {
      out.err = base::WrapText(ErrorOp(hop.method) + " " + base::Quote(*shown_url) + ": " + e.Text(), e);
      out.response = std::move(resp);
      return out;
    }
    // Next hop: resolve the location against this URL.
    UrlHandle next;
    curl_url_set(next.h, CURLUPART_URL, hop.url->c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (curl_url_set(next.h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      out.err = base::New(ErrorOp(hop.method) + " " + base::Quote(*shown_url) + ": failed to parse Location header " +
                          base::Quote(location));
      return out;
    }
    bool relative = location.find("://") == std::string::npos && location.rfind("//", 0) != 0;
    next_url = next.Get(CURLUPART_URL);
    hop.url = &next_url;
    if (!relative) {
      std::string p = next.Get(CURLUPART_PORT);
      next_logical_host = next.Get(CURLUPART_HOST) + (p.empty() ? "" : ":" + p);
      hop.logical_host = &next_logical_host;
      hop.host_header = &kNone;
      std::string dest = StripBrackets(next.Get(CURLUPART_HOST));
      if (!IsDomainOrSubdomain(dest, first_hostname)) {
        crossed = true;
        if (hop.headers != &kept_headers) {
          kept_headers = *hop.headers;
          hop.headers = &kept_headers;
        }
        std::erase_if(kept_headers, [](const Header& h) {
          return base::EqualFold(h.name, "Authorization") || base::EqualFold(h.name, "Www-Authenticate") ||
                 base::EqualFold(h.name, "Cookie") || base::EqualFold(h.name, "Cookie2");
        });
      }
    }
    if (resp->status == 301 || resp->status == 302 || resp->status == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body = std::string_view("", 0);
    }
  }
}

}  // namespace engine::prober
