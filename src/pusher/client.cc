/*
 * Posts snappy-compressed metric samples and log streams to a remote store over libcurl, and
 * repeats tries whose failure may pass. The two Send functions encode and compress once, then
 * WithBackoff sends the same buffer through StoreBytes until a try succeeds, fails for good or the
 * tries run out. Each try is one exchange in StoreStream, which borrows a handle from the idle
 * list and returns it after a clean end. Transport failures and 5xx answers become a
 * RecoverableError, which is what WithBackoff looks for. The idle list is shared between calls
 * under mu_, and a sweeper thread expires handles left unused.
 */
#include "pusher/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <snappy.h>

#include "base/strings.h"
#include "http/curl.h"
#include "tls/material.h"
#include "version/version.h"

namespace pusher {
namespace {

// Bounds the memory an error answer can take; the error text then uses just the first line of
// these bytes.
constexpr size_t kErrorBodyLimit = 256;
// A handle returned while the list is this long is closed instead of kept.
constexpr size_t kMaxIdleHandles = 1000;

// Reason phrases of the registered status codes, for answers that carry
// none (HTTP/2 has no reason phrase).
const char* ReasonPhrase(int code) {
  // Has to stay sorted by code, because the lookup below is a binary search.
  static constexpr std::pair<int, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = std::lower_bound(std::begin(kReasons), std::end(kReasons), code,
                             [](const auto& e, int c) { return e.first < c; });
  // lower_bound stops at the first entry not below code, so the unlisted 306 lands on 307 and the
  // equality check turns it away. The result is "" and not null, so callers can append it.
  return it != std::end(kReasons) && it->first == code ? it->second : "";
}

// Returns the 32 raw digest bytes, not hex text; they are just compared for equality.
std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// The address as error texts show it: a password inside it masked.
std::string MaskPassword(const std::string& url) {
  CURLU* u = curl_url();
  std::string out = url;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* pass = nullptr;
    // The password is fetched merely to learn whether there is one. Without this check, setting
    // the mask would add a password to an address that has none.
    if (curl_url_get(u, CURLUPART_PASSWORD, &pass, 0) == CURLUE_OK && pass) {
      curl_free(pass);
      char* masked = nullptr;
      if (curl_url_set(u, CURLUPART_PASSWORD, "xxxxx", 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_URL, &masked, 0) == CURLUE_OK && masked) {
        out = masked;
        curl_free(masked);
      }
    }
  }
  curl_url_cleanup(u);
  return out;
}

// Called by curl while it sets up a TLS connection. It makes OpenSSL match the certificate against
// the name in user instead of the host in the URL, and works together with the VERIFYHOST setting
// in StoreStream.
CURLcode SetServerName(CURL*, void* ssl_ctx, void* user) {
  auto* name = static_cast<const std::string*>(user);
  X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(static_cast<SSL_CTX*>(ssl_ctx)), name->c_str(), name->size());
  return CURLE_OK;
}

}  // namespace

base::Result<ClientConfig> ClientConfigFor(std::string_view base_url, std::string_view username,
                                           std::string_view password, std::string user_agent) {
  http::InitCurlOnce();
  ClientConfig cfg;
  cfg.url = std::string(base_url) + "/push";
  CURLU* u = curl_url();
  // Parsed just to reject a malformed address early; the parsed form is thrown away. The flag lets
  // through schemes that curl does not support, so those fail later, at the exchange.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, cfg.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return base::Wrap("parsing URL", base::New("parse \"" + MaskPassword(cfg.url) + "\": " + curl_url_strerror(rc)));
  }
  cfg.timeout = std::chrono::seconds(5);
  cfg.user_agent = std::move(user_agent);
  // An empty username means no basic authentication, even when a password is given.
  if (!username.empty()) cfg.http_client_config.basic_auth = BasicAuth{std::string(username), std::string(password)};
  cfg.headers.emplace_back("X-Prometheus-Remote-Write-Version", "0.1.0");
  return cfg;
}

base::Result<ClientConfig> ClientFromRemoteInfo(const watchmere::RemoteInfo& remote) {
  return ClientConfigFor(remote.url(), remote.username(), remote.password(), version::UserAgent());
}

base::Result<size_t> BytesReader::Read(char* out, size_t n) {
  // off_ does not pass data_.size(), so the subtraction cannot wrap. At the end k is 0, which
  // curl's read callback takes as the end of the body.
  size_t k = std::min(n, data_.size() - off_);
  std::memcpy(out, data_.data() + off_, k);
  off_ += k;
  return k;
}

// Looks at the outermost node alone: a RecoverableError wrapped inside another error does not
// count.
bool IsRecoverable(const base::Error& err) {
  return err && dynamic_cast<const RecoverableError*>(err.Node()) != nullptr;
}

// Walks from the outside in and returns the code of the first HttpError it meets. A
// RecoverableError is entered through Cause() and other nodes through Unwrap(); a chain without an
// HttpError, such as a failed connection, gives nullopt.
std::optional<int> GetHttpStatusCode(const base::Error& err) {
  const base::Error* e = &err;
  while (e && *e) {
    if (auto* h = dynamic_cast<const HttpError*>(e->Node())) return h->StatusCode();
    if (auto* r = dynamic_cast<const RecoverableError*>(e->Node())) {
      e = &r->Cause();
      continue;
    }
    e = e->Node()->Unwrap();
  }
  return std::nullopt;
}

// One reusable transfer: a multi handle with its single easy handle, so the
// connection the multi handle caches is kept for the next exchange.
struct Client::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Digest of the CA file this handle's connections were opened under; empty if no CA file was
  // configured.
  std::string ca_digest;
  ~Handle() {
    // The easy handle goes first; cleaning up the multi handle then closes the connections it
    // caches.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

base::Result<std::shared_ptr<Client>> Client::New(std::string remote_name, const ClientConfig& config,
                                                  std::function<void(double)> count_retries, base::Clock& clock) {
  http::InitCurlOnce();
  const TLSConfig& material = config.http_client_config.tls_config;
  if (auto err = tls::CheckFiles(material.ca_file, material.cert_file, material.key_file)) return err;
  std::shared_ptr<Client> c(new Client(clock));
  c->remote_name_ = std::move(remote_name);
  c->url_ = config.url;
  c->logged_url_ = MaskPassword(config.url);
  c->timeout_ = config.timeout;
  c->basic_auth_ = config.http_client_config.basic_auth;
  c->tls_ = config.http_client_config.tls_config;
  c->count_retries_ = std::move(count_retries);
  // User-Agent first; a configured header of the same name replaces it.
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("User-Agent", config.user_agent);
  for (const auto& [k, v] : config.headers) {
    const std::string& name = k;
    // Names are compared without regard to case. A repeated name keeps its first position and
    // takes the last value.
    auto it =
        std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return base::EqualFold(h.first, name); });
    if (it != headers.end()) {
      it->second = v;
    } else {
      headers.emplace_back(k, v);
    }
  }
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, "Authorization")) c->basic_auth_.reset();  // an explicit header wins
    c->header_lines_.push_back(k + ": " + v);
  }
  return c;
}

Client::~Client() {
  // The thread is moved out under the lock but joined after its release. The sweeper itself takes
  // mu_, so joining while holding it could wait forever.
  std::thread sweeper;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stop_sweeper_) stop_sweeper_();
    sweeper = std::move(sweeper_);
  }
  if (sweeper.joinable()) sweeper.join();
}

void Client::StartSweeperLocked() {
  // Called with mu_ held. The thread starts with the first PutHandle, so a client that never gives
  // back a handle has none.
  if (sweeper_.joinable()) return;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  stop_sweeper_ = cancel;
  // The thread uses this without owning the client, which is why the destructor has to stop and
  // join it.
  sweeper_ = std::thread([this, ctx = ctx] {
    base::Ticker ticker(clock_, kIdleSweepPeriod);
    while (ticker.Next(ctx)) {
      std::vector<IdleHandle> expired;  // closed outside the lock
      std::lock_guard<std::mutex> l(mu_);
      ExpireIdleLocked(&expired);
    }
  });
}

void Client::CountRetries(double n) {
  if (count_retries_) count_retries_(n);
}

void Client::ExpireIdleLocked(std::vector<IdleHandle>* expired) {
  base::MonoTime now = clock_.Mono();
  // Handles are appended with the current time and taken from the back, so since rises from front
  // to back. The expired ones therefore form a prefix, and the search can stop at the first one
  // young enough.
  auto first_kept =
      std::find_if(idle_.begin(), idle_.end(), [&](const IdleHandle& i) { return now - i.since < kIdleConnTimeout; });
  std::move(idle_.begin(), first_kept, std::back_inserter(*expired));
  idle_.erase(idle_.begin(), first_kept);
}

std::shared_ptr<Client::Handle> Client::TakeHandle() {
  std::vector<IdleHandle> expired;  // closed outside the lock
  {
    std::lock_guard<std::mutex> l(mu_);
    ExpireIdleLocked(&expired);
    if (!idle_.empty()) {
      // The most recently used handle is taken, as its connection is the likeliest to be open
      // still; the older ones are left to expire.
      auto h = std::move(idle_.back().handle);
      idle_.pop_back();
      return h;
    }
  }
  // Either curl call may return null, so StoreStream checks both pointers before it uses the
  // handle.
  auto h = std::make_shared<Handle>();
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  return h;
}

void Client::PutHandle(std::shared_ptr<Handle> h) {
  // Declared before the lock and so destroyed after it: expired handles close once mu_ is free. A
  // handle refused by a full list stays in h and is likewise released after the lock.
  std::vector<IdleHandle> expired;
  std::lock_guard<std::mutex> l(mu_);
  ExpireIdleLocked(&expired);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back({std::move(h), clock_.Mono()});
  StartSweeperLocked();
}

size_t Client::IdleHandles() {
  std::lock_guard<std::mutex> l(mu_);
  return idle_.size();
}

base::Error Client::StoreBytes(const base::ContextPtr& ctx, std::string_view body) {
  BytesReader r(body);
  return StoreStream(ctx, r);
}

namespace {

// What the curl callbacks of one transfer share with StoreStream, which keeps it on its stack and
// passes its address as their user pointer.
struct Exchange {
  BodyReader* body = nullptr;
  base::Error read_err;
  int status = 0;
  std::string status_text;
  bool answered = false;   // a final status line and its headers have arrived
  std::string error_body;  // first kErrorBodyLimit bytes
};

size_t ReadBody(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  auto r = x->body->Read(buf, size * n);
  if (!r.Ok()) {
    // The callback can tell curl no more than to abort, so the reader's own error is kept here for
    // StoreStream to report as the cause.
    x->read_err = r.Error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (x->error_body.size() < kErrorBodyLimit) {
    // With 200 bytes held, a block of 100 adds 56.
    x->error_body.append(data, std::min(len, kErrorBodyLimit - x->error_body.size()));
  }
  return len;  // the rest is read and discarded so the connection stays usable
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // An empty line ends a header block. It counts as the answer only from status 200 up, so the end
  // of a 100 Continue block does not.
  if ((line == "\r\n" || line == "\n") && x->status >= 200) x->answered = true;
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after 100 Continue, for instance): start over.
    x->error_body.clear();
    x->answered = false;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      // Reads up to three digits and takes what follows as the reason. "HTTP/1.1 503 Service
      // Unavailable" gives 503 with its own text; "HTTP/2 503" has none, so ReasonPhrase supplies
      // it and both yield the same status_text.
      int code = 0;
      size_t i = 0;
      while (i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])))
        code = code * 10 + (rest[i++] - '0');
      x->status = code;
      std::string reason(base::TrimAsciiSpace(rest.substr(i)));
      if (reason.empty()) reason = ReasonPhrase(code);
      x->status_text = std::to_string(code) + (reason.empty() ? std::string() : " " + reason);
    }
  }
  // Returning a number other than the length received would make curl fail the transfer.
  return size * n;
}

}  // namespace

base::Error Client::StoreStream(const base::ContextPtr& parent, BodyReader& body) {
  // The exchange ends at timeout_ or with the parent context, whichever comes first.
  auto [ctx, cancel] = base::WithTimeout(parent, timeout_);
  base::ScopedCancel scoped(cancel);

  std::string ca_digest;
  if (!tls_.ca_file.empty()) {
    // The CA file is read for every request so a replaced file takes effect
    // with the next connection.
    auto data = tls::ReadFile(tls_.ca_file);
    // This error and the next are not RecoverableError, so WithBackoff returns them without
    // another try.
    if (!data.Ok()) return data.Error();
    if (tls::CountCertificates(*data) == 0) return base::New("unable to use specified CA cert " + tls_.ca_file);
    ca_digest = Sha256(*data);
  }

  auto h = TakeHandle();
  if (!h->multi || !h->easy) return base::New("cannot create HTTP client handle");
  // A new handle has an empty digest, so its first use with a CA file comes through here too. The
  // handle taken is dropped along with its connections, which were verified under the earlier
  // file.
  if (h->ca_digest != ca_digest) {
    // Different trust: start from a fresh connection cache.
    auto fresh = std::make_shared<Handle>();
    fresh->multi = curl_multi_init();
    fresh->easy = curl_easy_init();
    h = fresh;
    if (!h->multi || !h->easy) return base::New("cannot create HTTP client handle");
    h->ca_digest = ca_digest;
  }
  CURL* e = h->easy;
  // Clears the options of the previous exchange, whose pointers led to that call's locals.
  // Connections live in the multi handle and are kept.
  curl_easy_reset(e);

  Exchange x;
  x.body = &body;
  curl_slist* hdrs = nullptr;
  hdrs = curl_slist_append(hdrs, "Content-Encoding: snappy");
  hdrs = curl_slist_append(hdrs, "Content-Type: application/x-protobuf");
  for (const auto& line : header_lines_) hdrs = curl_slist_append(hdrs, line.c_str());
  // A name with nothing after the colon tells curl to leave out the header it would add itself,
  // here Expect and Accept.
  hdrs = curl_slist_append(hdrs, "Expect:");
  hdrs = curl_slist_append(hdrs, "Accept:");

  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(e, CURLOPT_READDATA, &x);
  if (auto size = body.Size()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*size));
  } else {
    hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
  }
  // Set after the size is known, because the list may have grown just above. curl does not copy
  // the list, so it is freed after the transfer.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  // Keeps a proxy's CONNECT answer away from OnHeader, where its 200 would pass for the store's.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Stops curl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 300L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  // A redirect is not followed, so a 3xx answer ends below as an HttpError.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (basic_auth_) {
    std::string pass(base::TrimAsciiSpace(basic_auth_->password));
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(e, CURLOPT_USERNAME, basic_auth_->username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, pass.c_str());  // curl copies it
  }
  if (!tls_.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, tls_.ca_file.c_str());
    // By default curl may reuse a CA store it has already parsed, which would hide a replaced
    // file.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  if (tls_.insecure_skip_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!tls_.server_name.empty()) {
    // curl would compare the certificate with the URL's host, so that check is switched off and
    // SetServerName installs the one for the configured name. The two settings belong together;
    // the certificate chain is still verified.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, SetServerName);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &tls_.server_name);
  }
  if (!tls_.cert_file.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT, tls_.cert_file.c_str());
    curl_easy_setopt(e, CURLOPT_SSLKEY, tls_.key_file.c_str());
  }
  // Starts empty, so a first byte other than zero shows later that curl wrote a detailed message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

  // The shared_ptr points at the multi handle but owns the whole Handle, so whoever holds a copy
  // keeps both curl handles alive.
  auto [finished, result] = http::PerformUntilDone(ctx, std::shared_ptr<CURLM>(h, h->multi), e);
  curl_slist_free_all(hdrs);

  // Once the status line and headers are in, the store has answered; the
  // rest of the body is only drained, so a body cut short by the exchange
  // limit or a dropped connection does not change the outcome.
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);  // never a proxy's CONNECT answer
  bool answered = x.answered && code >= 200;
  if (!finished && !answered) {
    // The context ended first (the exchange limit or the caller's).
    base::Error cause = ctx->Err() ? ctx->Err() : base::Canceled();
    // Recoverable even if the caller's context has ended; WithBackoff checks that context before
    // it tries again.
    return base::Make<RecoverableError>(base::WrapText("Post \"" + logged_url_ + "\": " + cause.Text(), cause));
  }
  if (finished && result != CURLE_OK && !answered) {
    // The text comes from the body reader's error if there is one, then from curl's detailed
    // message, then from the general text for the result code.
    base::Error cause = x.read_err;
    std::string text = cause ? cause.Text() : (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result));
    if (!cause) cause = base::New(text);
    return base::Make<RecoverableError>(base::WrapText("Post \"" + logged_url_ + "\": " + text, cause));
  }
  std::string error_body = std::move(x.error_body);
  std::string status_text = x.status_text;
  if (status_text.empty()) status_text = std::to_string(code) + " " + ReasonPhrase(static_cast<int>(code));
  // Keep the connection cache only for handles that ended cleanly.
  if (finished && result == CURLE_OK) PutHandle(std::move(h));

  if (code >= 200 && code <= 299) return {};
  // Of a body such as "rate limited\r\ntry later" the error shows "rate limited".
  std::string_view first = error_body;
  if (auto nl = first.find('\n'); nl != std::string_view::npos) {
    first = first.substr(0, nl);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  }
  auto err = base::Make<HttpError>(static_cast<int>(code), status_text,
                                   base::New("server returned HTTP status " + status_text + ": " + std::string(first)));
  // Among the answers, 500 to 599 alone are marked for another try; a 429, for example, is
  // returned as a plain HttpError.
  if (code >= 500 && code <= 599) return base::Make<RecoverableError>(err);
  return err;
}

base::Error WithBackoff(const base::ContextPtr& ctx, PrometheusClient& client,
                        const std::function<base::Error(const base::ContextPtr&)>& store, base::Clock& clock) {
  int left = kMaxRetries;
  base::Duration wait = kMinBackoff;
  base::Error last;
  // Runs once on every way out and reports the recoverable failures so far: two failures followed
  // by a success give 2, and a success at once gives 0.
  auto report = [&] { client.CountRetries(static_cast<double>(kMaxRetries - left)); };
  while (left > 0) {
    if (ctx->Done()) {
      report();
      return ctx->Err();
    }
    base::Error err = store(ctx);
    // Success leaves here as well, with an empty error.
    if (!err || !IsRecoverable(err)) {
      report();
      return err;
    }
    last = err;
    --left;
    // There is no wait after the last failure, since no try follows it.
    if (left > 0) {
      // Not cut short by the context: the next try sees it has ended.
      clock.Sleep(base::Background(), wait);
      wait = std::min(wait * 2, kMaxBackoff);
    }
  }
  report();
  return last;
}

namespace {

void Compress(const std::string& encoded, std::string* buf) {
  // RawCompress needs room for the worst case, so the buffer is first sized for that and then cut
  // to the n bytes written.
  buf->resize(snappy::MaxCompressedLength(encoded.size()));
  size_t n = 0;
  snappy::RawCompress(encoded.data(), encoded.size(), buf->data(), &n);
  buf->resize(n);
}

base::Error SendBody(const base::ContextPtr& ctx, PrometheusClient& client, const std::string* buf,
                     base::Clock& clock) {
  // The lambda holds references, which is sound because WithBackoff calls it before returning.
  // StoreBytes makes a new reader for each try, so each one sends the body from its start.
  return WithBackoff(
      ctx, client, [&](const base::ContextPtr& c) { return client.StoreBytes(c, *buf); }, clock);
}

}  // namespace

base::Error SendSamplesWithBackoff(const base::ContextPtr& ctx, PrometheusClient& client,
                                   const std::vector<prom::TimeSeries>& series, std::string* buf, base::Clock& clock) {
  // Scratch space for each thread, kept between calls so that its memory can be reused. The
  // compressed body goes into the caller's buf.
  thread_local std::string encoded;
  encoded.clear();
  prom::AppendWriteRequest(series, &encoded);
  Compress(encoded, buf);
  return SendBody(ctx, client, buf, clock);
}

base::Error SendStreamsWithBackoff(const base::ContextPtr& ctx, PrometheusClient& client,
                                   const std::vector<varn::Stream>& streams, std::string* buf, base::Clock& clock) {
  thread_local std::string encoded;
  encoded.clear();
  // An encoding error returns before buf is changed, a request is sent or retries are counted.
  if (auto err = varn::AppendPushRequest(streams, &encoded)) return err;
  Compress(encoded, buf);
  return SendBody(ctx, client, buf, clock);
}

}  // namespace pusher
