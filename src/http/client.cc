/*
 * Sends single HTTP requests through libcurl and collects status, headers and a size-limited body.
 * Perform takes a handle from a process-wide pool, points its callbacks at a Transfer on the
 * stack, and waits for the transfer or the context's end; OnHeader and OnBody fill that Transfer
 * meanwhile. The handle returns to the pool only after a complete reply, so that its open
 * connections can serve later requests. CurlClient adds method and URL to Perform's errors, while
 * RedactedUrl and JoinPath work on URL text alone.
 */
#include "http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <string_view>

#include "base/idle_pool.h"
#include "http/curl.h"

namespace http {
namespace {

struct Handle {
  std::unique_ptr<CURL, void (*)(CURL*)> easy{nullptr, curl_easy_cleanup};
  std::shared_ptr<CURLM> multi;
};

// Idle handles keep their connections open for the next request.
class HandlePool {
 public:
  static HandlePool& Get() {
    static auto* pool = new HandlePool();  // lives for the process
    return *pool;
  }
  std::unique_ptr<Handle> Acquire() {
    if (auto h = idle_.Take()) {
      // The last request left pointers to its own stack objects in the options; the reset clears
      // them and keeps the open connections.
      curl_easy_reset(h->easy.get());
      return h;
    }
    auto h = std::make_unique<Handle>();
    h->easy.reset(curl_easy_init());
    // A shared_ptr given a deleter calls it even on null, so it is attached only to a handle that
    // exists.
    if (CURLM* m = curl_multi_init()) h->multi.reset(m, curl_multi_cleanup);
    if (!h->easy || !h->multi) return nullptr;
    return h;
  }
  void Release(std::unique_ptr<Handle> h) { idle_.Give(std::move(h)); }

 private:
  base::IdlePool<Handle> idle_{32};
};

struct Transfer {
  ClientResponse resp;
  size_t max_body = 0;
};

size_t OnBody(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  // The body never grows beyond max_body, so the subtraction cannot wrap. With max_body 10 and 8
  // bytes held, a chunk of 5 adds 2 and sets the flag; a chunk of 2 fits exactly and is no
  // truncation.
  if (t->resp.body.size() + n > t->max_body) {
    t->resp.body.append(data, t->max_body - t->resp.body.size());
    t->resp.body_truncated = true;
    return 0;  // ends the transfer; the status is already known
  }
  t->resp.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new reply (after 1xx): its headers replace the earlier ones.
    t->resp.headers.clear();
    auto sp = line.find(' ');
    t->resp.status_line = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    return n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over; returning n keeps the
  // transfer going.
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->resp.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return n;
}

class CurlClient : public Client {
 public:
  base::Result<ClientResponse> Do(const base::ContextPtr& ctx, const ClientRequest& req) override {
    auto resp = Perform(ctx, req);
    if (!resp.Ok()) {
      return base::WrapText(fmt::format("{} \"{}\": {}", req.method, RedactedUrl(req.url), resp.Error().Text()),
                            resp.Error());
    }
    return resp;
  }
};

}  // namespace

std::shared_ptr<Client> DefaultClient() {
  static auto* client = new std::shared_ptr<Client>(std::make_shared<CurlClient>());  // lives for the process
  return *client;
}

base::Result<ClientResponse> Perform(const base::ContextPtr& ctx, const ClientRequest& req) {
  InitCurlOnce();
  if (ctx->Done()) return ctx->Err();
  auto h = HandlePool::Get().Acquire();
  if (!h) return base::New("cannot create HTTP handle");
  CURL* e = h->easy.get();

  // A header name with no value tells libcurl to leave that header out, here the "Expect:
  // 100-continue" it may add for larger bodies.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& line : req.headers) {
    if (headers) headers = curl_slist_append(headers, line.c_str());
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);
  if (!header_list) return base::New("out of memory");

  Transfer t;
  t.max_body = req.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // Changing the method name alone would leave libcurl waiting for a body that a HEAD reply never
  // has.
  if (req.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  if (req.body) {
    // libcurl keeps this pointer without copying the data, so req must outlive the transfer. The
    // explicit size lets the body hold zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  if (req.decode_content) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!req.keep_alive) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

  auto [finished, result] = PerformUntilDone(ctx, h->multi, e);
  // The handle is destroyed here rather than pooled, as its transfer had not finished.
  if (!finished) return ctx->Err() ? ctx->Err() : base::Canceled();
  // OnBody's refusal at the limit surfaces as a write error; with the flag set it counts as
  // success and the shortened body is returned.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.resp.body_truncated)) {
    return base::New(errbuf[0] ? errbuf : curl_easy_strerror(result));
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  t.resp.status = static_cast<int>(code);
  // A transfer cut short leaves its connection unusable; drop the handle.
  if (!t.resp.body_truncated) HandlePool::Get().Release(std::move(h));
  return std::move(t.resp);
}

// Credentials u:pw@h come out as u:xxxxx@h. A URL without a password comes back as given, not as
// libcurl would rebuild it.
std::string RedactedUrl(const std::string& url) {
  InitCurlOnce();
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  char* password = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PASSWORD, &password, 0) != CURLUE_OK) return url;
  curl_free(password);
  curl_url_set(u.get(), CURLUPART_PASSWORD, "xxxxx", 0);
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return url;
  std::string s = out;
  curl_free(out);
  return s;
}

// Only the path is replaced, so a query in base stays: path /a with query x=1 and segments {"",
// "b"} gives /a/b?x=1, the empty segment being skipped.
base::Result<std::string> JoinPath(const std::string& base, const std::vector<std::string>& segments) {
  InitCurlOnce();
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::New("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0);
  if (rc != CURLUE_OK) return base::New(fmt::format("parse \"{}\": {}", base, curl_url_strerror(rc)));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return base::New(fmt::format("parse \"{}\": no scheme", base));
  }
  std::string sch = scheme;
  curl_free(scheme);
  if (sch != "http" && sch != "https") {
    return base::New(fmt::format("parse \"{}\": unsupported scheme \"{}\"", base, sch));
  }
  char* raw_path = nullptr;
  std::string path;
  if (curl_url_get(u.get(), CURLUPART_PATH, &raw_path, 0) == CURLUE_OK && raw_path) {
    path = raw_path;
    curl_free(raw_path);
  }
  for (const auto& seg : segments) {
    const std::string& s = seg;
    if (s.empty()) continue;
    if (path.empty() || path.back() != '/') path += '/';
    // Each segment stays one path segment: '/' and dot segments are
    // escaped so that a peer's identifier cannot move the request elsewhere.
    if (s == "." || s == "..") {
      path += s == "." ? "%2E" : "%2E%2E";
      continue;
    }
    char* esc = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
    if (!esc) return base::New("out of memory");
    path += esc;
    curl_free(esc);
  }
  // Without CURLU_URLENCODE the path is stored as given, so a %2F made above is not escaped again.
  rc = curl_url_set(u.get(), CURLUPART_PATH, path.c_str(), 0);
  if (rc != CURLUE_OK) return base::New(fmt::format("parse \"{}\": {}", base, curl_url_strerror(rc)));
  char* out = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) return base::New(fmt::format("parse \"{}\": {}", base, curl_url_strerror(rc)));
  std::string joined = out;
  curl_free(out);
  return joined;
}

}  // namespace http
