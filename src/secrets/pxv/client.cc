/*
 * Client for the secrets manager's REST API, built in layers. Request builders resolve an
 * operation's path below the server URL, Client::Send runs the editors over the request and hands
 * it to an HttpRequestDoer, and the Parse functions turn the reply into a typed record.
 * ClientWithResponses joins the raw calls to their parsers. An HTTP error status is not an Error
 * at any layer: it comes back as a reply whose decoded member is unset, so callers must look at
 * the status. Errors stand for requests that could not be built or sent and for replies that could
 * not be read or decoded.
 */
#include "secrets/pxv/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_writer.h"
#include "base/strings.h"
#include "http/client.h"
#include "http/curl.h"

namespace secrets::pxv {
namespace {

using nlohmann::json;

// ---- JSON records ----

// Reads one member into out; absent and null members leave the zero value,
// a member of the wrong type is an error.
base::Error Read(const json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // The message names the member but not its value, which for "plaintext" would put the secret
  // into an error text.
  if (!it->is_string()) return base::New(fmt::format("json: member \"{}\" is not a string", key));
  *out = it->get<std::string>();
  return {};
}

base::Error Read(const json& j, const char* key, int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // Fractions fail here, 1.0 included. So do integers too large for 64 bits, which the JSON
  // library stores as floating point.
  if (!it->is_number_integer()) return base::New(fmt::format("json: member \"{}\" is not an integer", key));
  // Values from 2^63 up to 2^64 - 1 are stored as unsigned; 9223372036854775808 would turn
  // negative in the cast below, so it is refused.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return base::New(fmt::format("json: member \"{}\" overflows int64", key));
  }
  *out = it->get<int64_t>();
  return {};
}

// Accepts an absent, null or empty uuid as the empty string. Anything else must have the
// 36-character form 8-4-4-4-12, with hex digits in either case.
base::Error ReadUuid(const json& j, std::string* out) {
  if (auto err = Read(j, "uuid", out)) return err;
  if (out->empty()) return {};
  bool ok = out->size() == 36;
  // A wrong length skips the loop, and the first bad character ends it. The hyphens stand at 8,
  // 13, 18 and 23, the ends of the first four groups counting the hyphens before them.
  for (size_t i = 0; ok && i < out->size(); ++i) {
    char c = (*out)[i];
    ok = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
  }
  if (!ok) return base::New(fmt::format("json: member \"uuid\": invalid UUID \"{}\"", *out));
  return {};
}

// Appends to out without clearing it, so callers pass a fresh record. A label without a name or
// value is kept with that part empty; one bad label fails the whole list.
base::Error Read(const json& j, const char* key, std::vector<Label>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return base::New(fmt::format("json: member \"{}\" is not a list", key));
  for (const auto& item : *it) {
    if (!item.is_object()) return base::New(fmt::format("json: member \"{}\" holds a non-object", key));
    Label l;
    if (auto err = Read(item, "name", &l.name)) return err;
    if (auto err = Read(item, "value", &l.value)) return err;
    out->push_back(std::move(l));
  }
  return {};
}

base::Error Decode(const json& j, SecretWithMetadata* s) {
  if (!j.is_object()) return base::New("json: want an object");
  // The braced list runs all the reads before the loop starts, so a bad member does not stop the
  // later ones; the error returned is the first in list order.
  for (auto err : {Read(j, "created_at", &s->created_at), Read(j, "created_by", &s->created_by),
                   Read(j, "description", &s->description), Read(j, "labels", &s->labels),
                   Read(j, "modified_at", &s->modified_at), Read(j, "name", &s->name), Read(j, "org_id", &s->org_id),
                   Read(j, "stack_id", &s->stack_id), ReadUuid(j, &s->uuid)}) {
    if (err) return err;
  }
  return {};
}

// Same members as SecretWithMetadata plus the plaintext. A reply without one decodes without error
// to an empty plaintext, so callers can't tell it from a secret that is empty.
base::Error Decode(const json& j, DecryptedSecret* s) {
  if (!j.is_object()) return base::New("json: want an object");
  for (auto err : {Read(j, "created_at", &s->created_at), Read(j, "created_by", &s->created_by),
                   Read(j, "description", &s->description), Read(j, "labels", &s->labels),
                   Read(j, "modified_at", &s->modified_at), Read(j, "name", &s->name), Read(j, "org_id", &s->org_id),
                   Read(j, "plaintext", &s->plaintext), Read(j, "stack_id", &s->stack_id), ReadUuid(j, &s->uuid)}) {
    if (err) return err;
  }
  return {};
}

base::Error Decode(const json& j, SecretsWithMetadata* s) {
  if (!j.is_object()) return base::New("json: want an object");
  auto it = j.find("secrets");
  // No "secrets" member, or null, means an empty list rather than an error.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return base::New("json: member \"secrets\" is not a list");
  for (const auto& item : *it) {
    SecretWithMetadata one;
    // One undecodable secret fails the whole reply; Parse then drops the partly filled record.
    if (auto err = Decode(item, &one)) return err;
    s->secrets.push_back(std::move(one));
  }
  return {};
}

base::Error Decode(const json& j, ApiResponse* r) {
  if (!j.is_object()) return base::New("json: want an object");
  if (auto err = Read(j, "code", &r->code)) return err;
  return Read(j, "message", &r->message);
}

// Fills ResponseBase and, for `status` with a JSON content type, the
// decoded member.
template <typename Typed, typename Record>
base::Result<Typed> Parse(HttpResponse resp, int status, std::optional<Record> Typed::*member) {
  Typed out;
  // The body lives on in out.body alone. A moved-from string has no guaranteed content, hence the
  // explicit clear before resp is stored as http_response.
  out.body = std::move(resp.body);
  resp.body.clear();
  // A substring test, so that "application/json; charset=utf-8" and types ending in "+json" count
  // too. A missing header gives "" and so no decoding.
  const bool is_json = resp.GetHeader("Content-Type").find("json") != std::string::npos;
  // Any other status or content type skips decoding and still returns a result, with the member
  // unset. Callers must test the member before reading it.
  if (is_json && resp.status_code == status) {
    // With exceptions off, malformed input yields a discarded value instead of a throw. The error
    // below leaves the body out, since it may hold a plaintext.
    json j = json::parse(out.body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return base::New("decoding JSON reply: invalid JSON");
    Record rec;
    if (auto err = Decode(j, &rec)) return base::Wrap("decoding JSON reply", err);
    out.*member = std::move(rec);
  }
  out.http_response = std::move(resp);
  return out;
}

// ---- requests ----

struct UrlDeleter {
  // Lets unique_ptr free the libcurl URL handle on each return path of Resolve.
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The operation's path resolved below the server URL: "./" keeps the
// server's own path in front of it.
base::Result<std::string> Resolve(const std::string& server, const std::string& path) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return base::New("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, server.c_str(), 0);
  if (rc != CURLUE_OK) {
    return base::New(fmt::format("parsing server URL \"{}\": {}", server, curl_url_strerror(rc)));
  }
  const std::string relative = "." + path;
  rc = curl_url_set(u.get(), CURLUPART_URL, relative.c_str(), 0);
  if (rc != CURLUE_OK) return base::New(fmt::format("resolving \"{}\": {}", relative, curl_url_strerror(rc)));
  char* out = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) return base::New(fmt::format("resolving \"{}\": {}", relative, curl_url_strerror(rc)));
  // libcurl allocated the text, so it is copied and then released with curl_free.
  std::string url = out;
  curl_free(out);
  return url;
}

base::Result<Request> Build(const std::string& server, std::string method, const std::string& path,
                            std::optional<std::string> body = std::nullopt, const std::string& content_type = "") {
  auto url = Resolve(server, path);
  if (!url.Ok()) return url.Error();
  Request r;
  r.method = std::move(method);
  r.url = std::move(*url);
  r.body = std::move(body);
  // An empty body still counts as a body and gets its content type; only nullopt, as for GET and
  // DELETE, leaves the header out.
  if (r.body) r.SetHeader("Content-Type", content_type);
  return r;
}

// ---- transport ----

std::string MethodName(const std::string& method) {
  // Makes the verb for error texts: "DELETE" gives "Delete". An empty method reads as "Get"
  // because Do sends it as GET.
  if (method.empty()) return "Get";
  std::string out = method;
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// The transport over libcurl. It keeps nothing between calls but the body limit, and reports any
// completed exchange as a reply, whatever its status.
class CurlDoer : public HttpRequestDoer {
 public:
  // libcurl needs its global set-up before the first transfer.
  explicit CurlDoer(size_t max_body) : max_body_(max_body) { http::InitCurlOnce(); }

  base::Result<HttpResponse> Do(const base::ContextPtr& ctx, const Request& req) override {
    // Puts the method and the redacted URL in front of the cause's text and keeps the cause
    // itself, so that a caller can still recognise an expired deadline.
    auto fail = [&](const base::Error& cause) {
      return base::WrapText(
          fmt::format("{} \"{}\": {}", MethodName(req.method), http::RedactedUrl(req.url), cause.Text()), cause);
    };
    http::ClientRequest out;
    out.method = req.method.empty() ? "GET" : req.method;
    out.url = req.url;
    out.body = req.body;
    out.max_body_bytes = max_body_;
    out.decode_content = true;
    for (const auto& h : req.headers) out.headers.push_back(h.name + ": " + h.value);
    auto got = http::Perform(ctx, out);
    if (!got.Ok()) return fail(got.Error());
    // A body cut off at the limit is an error, so that a partial reply never reaches the JSON
    // parser.
    if (got->body_truncated) {
      return fail(base::New(fmt::format("reading body: reply body longer than {} bytes", max_body_)));
    }
    HttpResponse resp;
    resp.status_code = got->status;
    // Falls back to the bare number, such as "404", when there is no status line.
    resp.status = got->status_line.empty() ? std::to_string(got->status) : std::move(got->status_line);
    resp.headers = std::move(got->headers);
    resp.body = std::move(got->body);
    return resp;
  }

 private:
  size_t max_body_;
};

}  // namespace

// Writes the body for add and update. Labels are written even when there are none, as []. The
// plaintext is left out when unset but written as "" when set and empty, so the two cases stay
// distinct.
std::string ToJson(const Secret& secret) {
  std::string out;
  base::JsonWriter w(&out, /*escape_html=*/true);
  w.BeginObject().Member("description", secret.description).Key("labels").BeginArray();
  for (const auto& l : secret.labels) w.BeginObject().Member("name", l.name).Member("value", l.value).EndObject();
  w.EndArray().Member("name", secret.name);
  if (secret.plaintext) w.Member("plaintext", *secret.plaintext);
  w.EndObject();
  return out;
}

void Request::SetHeader(std::string name, std::string value) {
  // Removes all headers of that name, ignoring case, so an editor can replace a value set earlier.
  // This must come before the push, which moves name away.
  std::erase_if(headers, [&](const Header& h) { return base::EqualFold(h.name, name); });
  headers.push_back({std::move(name), std::move(value)});
}

std::string HttpResponse::GetHeader(std::string_view name) const {
  // The first match wins. An absent header and one with an empty value both give "".
  for (const auto& h : headers) {
    if (base::EqualFold(h.name, name)) return h.value;
  }
  return "";
}

std::shared_ptr<HttpRequestDoer> NewCurlDoer(size_t max_body_bytes) {
  return std::make_shared<CurlDoer>(max_body_bytes);
}

// Built on first use and shared by clients that were given no doer of their own; C++ makes this
// initialisation happen once even with several threads.
std::shared_ptr<HttpRequestDoer> DefaultHttpClient() {
  static const std::shared_ptr<HttpRequestDoer> kDoer = NewCurlDoer();
  return kDoer;
}

// The option copies the pointer when applied, so clients made with the same option share one doer.
// A null doer has the same effect as leaving the option out, as Client::New then fills in the
// default.
ClientOption WithHttpClient(std::shared_ptr<HttpRequestDoer> doer) {
  return [doer = std::move(doer)](Client& c) {
    c.client = doer;
    return base::Error();
  };
}

// Editors add up rather than replace each other, and run in the order in which their options were
// given.
ClientOption WithRequestEditorFn(RequestEditorFn editor) {
  return [editor = std::move(editor)](Client& c) {
    c.request_editors.push_back(editor);
    return base::Error();
  };
}

// Encodes an id so that it stays one path segment: "a/b c" becomes "a%2Fb%20c". Without this a '/'
// in an id would address a different path.
std::string EscapePathSegment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto escape = [&](unsigned char c) {
    // The high four bits give the first digit and the low four the second: '/' is 0x2F, so "%2F".
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  // These two ids would read as path steps rather than names. A dot is kept elsewhere, so here it
  // is escaped by hand: ".." gives "%2E%2E".
  if (id == "." || id == "..") {
    for (unsigned char c : id) escape(c);
    return out;
  }
  for (unsigned char c : id) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                c == ':' || c == '=' || c == '@';
    // isalnum may accept bytes above 0x7F in some locales; the second test has them escaped
    // regardless, so "é" in UTF-8 becomes "%C3%A9".
    if (keep && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      escape(c);
    }
  }
  return out;
}

base::Result<Request> NewListSecretsRequest(const std::string& server) { return Build(server, "GET", "/secrets"); }

base::Result<Request> NewAddSecretRequest(const std::string& server, const Secret& body) {
  return NewAddSecretRequestWithBody(server, "application/json", ToJson(body));
}

base::Result<Request> NewAddSecretRequestWithBody(const std::string& server, const std::string& content_type,
                                                  std::string body) {
  return Build(server, "POST", "/secrets", std::move(body), content_type);
}

base::Result<Request> NewFindSecretsByLabelsRequest(const std::string& server) {
  return Build(server, "GET", "/secrets/find_by_labels");
}

base::Result<Request> NewDeleteSecretRequest(const std::string& server, const std::string& id) {
  return Build(server, "DELETE", "/secrets/" + EscapePathSegment(id));
}

base::Result<Request> NewGetSecretByIdRequest(const std::string& server, const std::string& id) {
  return Build(server, "GET", "/secrets/" + EscapePathSegment(id));
}

base::Result<Request> NewUpdateSecretRequest(const std::string& server, const std::string& id, const Secret& body) {
  return NewUpdateSecretRequestWithBody(server, id, "application/json", ToJson(body));
}

base::Result<Request> NewUpdateSecretRequestWithBody(const std::string& server, const std::string& id,
                                                     const std::string& content_type, std::string body) {
  return Build(server, "PUT", "/secrets/" + EscapePathSegment(id), std::move(body), content_type);
}

base::Result<Request> NewDecryptSecretByIdRequest(const std::string& server, const std::string& id) {
  // Only the id is escaped; the slashes around it must remain separators. For "db-pass" the path
  // is "/secrets/db-pass/decrypt", put below the server's own path.
  return Build(server, "GET", "/secrets/" + EscapePathSegment(id) + "/decrypt");
}

base::Result<Client> Client::New(std::string server, const std::vector<ClientOption>& options) {
  Client c;
  c.server = std::move(server);
  // Options run before the defaults are filled in, so what they set is kept. The first one to fail
  // ends construction with its error.
  for (const auto& option : options) {
    if (auto err = option(c)) return err;
  }
  // Resolve needs this slash to keep the last segment of the server's path.
  if (c.server.empty() || c.server.back() != '/') c.server += '/';
  if (!c.client) c.client = DefaultHttpClient();
  return c;
}

base::Result<HttpResponse> Client::Send(const base::ContextPtr& ctx, base::Result<Request> req,
                                        const RequestEditors& editors) const {
  // Taking the builder's Result lets the calls below pass it straight on: a request that could not
  // be built returns its error here and nothing is sent.
  if (!req.Ok()) return req.Error();
  // Client-wide editors run before those of the call, so a call can override what the client set.
  // Each sees the changes of those before it, and a failing one stops the request before it is
  // sent.
  for (const auto* list : {&request_editors, &editors}) {
    for (const auto& edit : *list) {
      if (auto err = edit(ctx, *req)) return err;
    }
  }
  return client->Do(ctx, *req);
}

// This and the raw calls below pair a builder with Send and return the reply undecoded, whatever
// its status.
base::Result<HttpResponse> Client::ListSecrets(const base::ContextPtr& ctx, const RequestEditors& editors) const {
  return Send(ctx, NewListSecretsRequest(server), editors);
}
base::Result<HttpResponse> Client::AddSecretWithBody(const base::ContextPtr& ctx, const std::string& content_type,
                                                     std::string body, const RequestEditors& editors) const {
  return Send(ctx, NewAddSecretRequestWithBody(server, content_type, std::move(body)), editors);
}
base::Result<HttpResponse> Client::AddSecret(const base::ContextPtr& ctx, const Secret& body,
                                             const RequestEditors& editors) const {
  return Send(ctx, NewAddSecretRequest(server, body), editors);
}
base::Result<HttpResponse> Client::FindSecretsByLabels(const base::ContextPtr& ctx,
                                                       const RequestEditors& editors) const {
  return Send(ctx, NewFindSecretsByLabelsRequest(server), editors);
}
base::Result<HttpResponse> Client::DeleteSecret(const base::ContextPtr& ctx, const std::string& id,
                                                const RequestEditors& editors) const {
  return Send(ctx, NewDeleteSecretRequest(server, id), editors);
}
base::Result<HttpResponse> Client::GetSecretById(const base::ContextPtr& ctx, const std::string& id,
                                                 const RequestEditors& editors) const {
  return Send(ctx, NewGetSecretByIdRequest(server, id), editors);
}
base::Result<HttpResponse> Client::UpdateSecretWithBody(const base::ContextPtr& ctx, const std::string& id,
                                                        const std::string& content_type, std::string body,
                                                        const RequestEditors& editors) const {
  return Send(ctx, NewUpdateSecretRequestWithBody(server, id, content_type, std::move(body)), editors);
}
base::Result<HttpResponse> Client::UpdateSecret(const base::ContextPtr& ctx, const std::string& id, const Secret& body,
                                                const RequestEditors& editors) const {
  return Send(ctx, NewUpdateSecretRequest(server, id, body), editors);
}
base::Result<HttpResponse> Client::DecryptSecretById(const base::ContextPtr& ctx, const std::string& id,
                                                     const RequestEditors& editors) const {
  return Send(ctx, NewDecryptSecretByIdRequest(server, id), editors);
}

base::Result<ListSecretsResponse> ParseListSecretsResponse(HttpResponse resp) {
  return Parse(std::move(resp), 200, &ListSecretsResponse::json200);
}
base::Result<AddSecretResponse> ParseAddSecretResponse(HttpResponse resp) {
  // Adding decodes on 201 and updating on 202, the other operations on 200. A reply with a
  // different success status still parses, but its member stays unset.
  return Parse(std::move(resp), 201, &AddSecretResponse::json201);
}
base::Result<FindSecretsByLabelsResponse> ParseFindSecretsByLabelsResponse(HttpResponse resp) {
  return Parse(std::move(resp), 200, &FindSecretsByLabelsResponse::json200);
}
base::Result<DeleteSecretResponse> ParseDeleteSecretResponse(HttpResponse resp) {
  return Parse(std::move(resp), 200, &DeleteSecretResponse::json200);
}
base::Result<GetSecretByIdResponse> ParseGetSecretByIdResponse(HttpResponse resp) {
  return Parse(std::move(resp), 200, &GetSecretByIdResponse::json200);
}
base::Result<UpdateSecretResponse> ParseUpdateSecretResponse(HttpResponse resp) {
  // Tied to 202: the status and the json202 member must change together.
  return Parse(std::move(resp), 202, &UpdateSecretResponse::json202);
}
base::Result<DecryptSecretByIdResponse> ParseDecryptSecretByIdResponse(HttpResponse resp) {
  return Parse(std::move(resp), 200, &DecryptSecretByIdResponse::json200);
}

namespace {

// A raw call's reply through its parser; transport errors pass unchanged.
template <typename Typed>
base::Result<Typed> ParseRaw(base::Result<HttpResponse> raw, base::Result<Typed> (*parse)(HttpResponse)) {
  // Only a failed exchange stops here; a 401 or 404 is a reply and goes on to the parser, which
  // keeps its status and body.
  if (!raw.Ok()) return raw.Error();
  return parse(std::move(*raw));
}

}  // namespace

// Takes the same options as Client::New and fails as it does; the finished client is moved in and
// owned by value.
base::Result<ClientWithResponses> ClientWithResponses::New(std::string server,
                                                           const std::vector<ClientOption>& options) {
  auto c = Client::New(std::move(server), options);
  if (!c.Ok()) return c.Error();
  return ClientWithResponses(std::move(*c));
}

// The typed calls from here on share one pattern: make the raw call, which runs the client's
// editors and then the call's own, and pass the outcome through ParseRaw.
base::Result<ListSecretsResponse> ClientWithResponses::ListSecretsWithResponse(const base::ContextPtr& ctx,
                                                                               const RequestEditors& editors) const {
  return ParseRaw(client_.ListSecrets(ctx, editors), ParseListSecretsResponse);
}
base::Result<AddSecretResponse> ClientWithResponses::AddSecretWithBodyWithResponse(
    const base::ContextPtr& ctx, const std::string& content_type, std::string body,
    const RequestEditors& editors) const {
  return ParseRaw(client_.AddSecretWithBody(ctx, content_type, std::move(body), editors), ParseAddSecretResponse);
}
base::Result<AddSecretResponse> ClientWithResponses::AddSecretWithResponse(const base::ContextPtr& ctx,
                                                                           const Secret& body,
                                                                           const RequestEditors& editors) const {
  return ParseRaw(client_.AddSecret(ctx, body, editors), ParseAddSecretResponse);
}
base::Result<FindSecretsByLabelsResponse> ClientWithResponses::FindSecretsByLabelsWithResponse(
    const base::ContextPtr& ctx, const RequestEditors& editors) const {
  return ParseRaw(client_.FindSecretsByLabels(ctx, editors), ParseFindSecretsByLabelsResponse);
}
base::Result<DeleteSecretResponse> ClientWithResponses::DeleteSecretWithResponse(const base::ContextPtr& ctx,
                                                                                 const std::string& id,
                                                                                 const RequestEditors& editors) const {
  return ParseRaw(client_.DeleteSecret(ctx, id, editors), ParseDeleteSecretResponse);
}
base::Result<GetSecretByIdResponse> ClientWithResponses::GetSecretByIdWithResponse(
    const base::ContextPtr& ctx, const std::string& id, const RequestEditors& editors) const {
  return ParseRaw(client_.GetSecretById(ctx, id, editors), ParseGetSecretByIdResponse);
}
base::Result<UpdateSecretResponse> ClientWithResponses::UpdateSecretWithBodyWithResponse(
    const base::ContextPtr& ctx, const std::string& id, const std::string& content_type, std::string body,
    const RequestEditors& editors) const {
  return ParseRaw(client_.UpdateSecretWithBody(ctx, id, content_type, std::move(body), editors),
                  ParseUpdateSecretResponse);
}
base::Result<UpdateSecretResponse> ClientWithResponses::UpdateSecretWithResponse(const base::ContextPtr& ctx,
                                                                                 const std::string& id,
                                                                                 const Secret& body,
                                                                                 const RequestEditors& editors) const {
  return ParseRaw(client_.UpdateSecret(ctx, id, body, editors), ParseUpdateSecretResponse);
}
// The result's body and json200 both hold the plaintext on success, so neither belongs in a log or
// an error. json200 is unset for a refusal such as 401 and for a 200 reply that is not JSON.
base::Result<DecryptSecretByIdResponse> ClientWithResponses::DecryptSecretByIdWithResponse(
    const base::ContextPtr& ctx, const std::string& id, const RequestEditors& editors) const {
  return ParseRaw(client_.DecryptSecretById(ctx, id, editors), ParseDecryptSecretByIdResponse);
}

}  // namespace secrets::pxv
