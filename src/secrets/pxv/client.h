// Client of the tenant's secrets manager (pxv) REST API. Every operation has
// a request builder, a raw call returning the HTTP reply and a typed call
// that decodes the reply's JSON body. HTTP error statuses are answers, not
// errors: the caller reads the status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace secrets::pxv {

struct Label {
  std::string name;
  std::string value;
};

// The request body of add and update.
struct Secret {
  std::string description;
  std::vector<Label> labels;
  std::string name;
  std::optional<std::string> plaintext;
};

struct SecretWithMetadata {
  int64_t created_at = 0;
  std::string created_by;
  std::string description;
  std::vector<Label> labels;
  int64_t modified_at = 0;
  std::string name;
  int64_t org_id = 0;
  int64_t stack_id = 0;
  std::string uuid;  // canonical text form; empty when absent
};

// The reply of the decrypt operation; plaintext is the secret's value.
struct DecryptedSecret {
  int64_t created_at = 0;
  std::string created_by;
  std::string description;
  std::vector<Label> labels;
  int64_t modified_at = 0;
  std::string name;
  int64_t org_id = 0;
  std::string plaintext;
  int64_t stack_id = 0;
  std::string uuid;
};

struct SecretsWithMetadata {
  std::vector<SecretWithMetadata> secrets;
};

struct ApiResponse {
  std::string code;
  std::string message;
};

// JSON forms (members left out when empty where the API omits them).
std::string ToJson(const Secret& secret);

using Header = http::Header;

struct Request {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // absent for GET and DELETE

  // Replaces every header of that name (case-insensitive).
  void SetHeader(std::string name, std::string value);
};

struct HttpResponse {
  int status_code = 0;
  std::string status;  // the status line's code and reason, "404 Not Found"
  std::vector<Header> headers;
  std::string body;

  // The first header of that name (case-insensitive); empty when none.
  std::string GetHeader(std::string_view name) const;
};

// Sends one request and reads the whole reply.
class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  virtual base::Result<HttpResponse> Do(const base::ContextPtr& ctx, const Request& req) = 0;
};

// Reply bodies longer than this end the request with an error.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// libcurl over a process-wide pool of connections, proxies from the standard
// environment variables, no time limit of its own (the caller's context
// bounds every request), redirects not followed.
std::shared_ptr<HttpRequestDoer> NewCurlDoer(size_t max_body_bytes = kMaxBodyBytes);
std::shared_ptr<HttpRequestDoer> DefaultHttpClient();

using RequestEditorFn = std::function<base::Error(const base::ContextPtr&, Request&)>;
using RequestEditors = std::vector<RequestEditorFn>;

class Client;
using ClientOption = std::function<base::Error(Client&)>;
ClientOption WithHttpClient(std::shared_ptr<HttpRequestDoer> doer);
ClientOption WithRequestEditorFn(RequestEditorFn editor);

// The identifier escaped as one URL path segment ("/" is "%2F", a blank
// "%20"); "." and ".." are escaped whole so they never step out of the path.
std::string EscapePathSegment(std::string_view id);

// Request builders: server is the base URL; the operation's path is
// resolved below it.
base::Result<Request> NewListSecretsRequest(const std::string& server);
base::Result<Request> NewAddSecretRequest(const std::string& server, const Secret& body);
base::Result<Request> NewAddSecretRequestWithBody(const std::string& server, const std::string& content_type,
                                                  std::string body);
base::Result<Request> NewFindSecretsByLabelsRequest(const std::string& server);
base::Result<Request> NewDeleteSecretRequest(const std::string& server, const std::string& id);
base::Result<Request> NewGetSecretByIdRequest(const std::string& server, const std::string& id);
base::Result<Request> NewUpdateSecretRequest(const std::string& server, const std::string& id, const Secret& body);
base::Result<Request> NewUpdateSecretRequestWithBody(const std::string& server, const std::string& id,
                                                     const std::string& content_type, std::string body);
base::Result<Request> NewDecryptSecretByIdRequest(const std::string& server, const std::string& id);

class Client {
 public:
  // server gets a trailing "/" when it lacks one; options apply in order,
  // the first error is returned.
  static base::Result<Client> New(std::string server, const std::vector<ClientOption>& options = {});

  base::Result<HttpResponse> ListSecrets(const base::ContextPtr& ctx, const RequestEditors& editors = {}) const;
  base::Result<HttpResponse> AddSecretWithBody(const base::ContextPtr& ctx, const std::string& content_type,
                                               std::string body, const RequestEditors& editors = {}) const;
  base::Result<HttpResponse> AddSecret(const base::ContextPtr& ctx, const Secret& body,
                                       const RequestEditors& editors = {}) const;
  base::Result<HttpResponse> FindSecretsByLabels(const base::ContextPtr& ctx, const RequestEditors& editors = {}) const;
  base::Result<HttpResponse> DeleteSecret(const base::ContextPtr& ctx, const std::string& id,
                                          const RequestEditors& editors = {}) const;
  base::Result<HttpResponse> GetSecretById(const base::ContextPtr& ctx, const std::string& id,
                                           const RequestEditors& editors = {}) const;
  base::Result<HttpResponse> UpdateSecretWithBody(const base::ContextPtr& ctx, const std::string& id,
                                                  const std::string& content_type, std::string body,
                                                  const RequestEditors& editors = {}) const;
  base::Result<HttpResponse> UpdateSecret(const base::ContextPtr& ctx, const std::string& id, const Secret& body,
                                          const RequestEditors& editors = {}) const;
  base::Result<HttpResponse> DecryptSecretById(const base::ContextPtr& ctx, const std::string& id,
                                               const RequestEditors& editors = {}) const;

  std::string server;
  std::shared_ptr<HttpRequestDoer> client;
  RequestEditors request_editors;

 private:
  // Applies the client's editors, then the call's, and sends the request.
  base::Result<HttpResponse> Send(const base::ContextPtr& ctx, base::Result<Request> req,
                                  const RequestEditors& editors) const;
};

// What every typed reply has: the body, the HTTP reply (its body moved to
// body) and its status.
struct ResponseBase {
  std::string body;
  std::optional<HttpResponse> http_response;
  // "" and 0 without an HTTP reply.
  std::string Status() const { return http_response ? http_response->status : ""; }
  int StatusCode() const { return http_response ? http_response->status_code : 0; }
};

// The decoded member is set only for its status with a JSON content type.
struct ListSecretsResponse : ResponseBase {
  std::optional<SecretsWithMetadata> json200;
};
struct AddSecretResponse : ResponseBase {
  std::optional<SecretWithMetadata> json201;
};
struct FindSecretsByLabelsResponse : ResponseBase {
  std::optional<SecretsWithMetadata> json200;
};
struct DeleteSecretResponse : ResponseBase {
  std::optional<ApiResponse> json200;
};
struct GetSecretByIdResponse : ResponseBase {
  std::optional<SecretWithMetadata> json200;
};
struct UpdateSecretResponse : ResponseBase {
  std::optional<SecretWithMetadata> json202;
};
struct DecryptSecretByIdResponse : ResponseBase {
  std::optional<DecryptedSecret> json200;
};

base::Result<ListSecretsResponse> ParseListSecretsResponse(HttpResponse resp);
base::Result<AddSecretResponse> ParseAddSecretResponse(HttpResponse resp);
base::Result<FindSecretsByLabelsResponse> ParseFindSecretsByLabelsResponse(HttpResponse resp);
base::Result<DeleteSecretResponse> ParseDeleteSecretResponse(HttpResponse resp);
base::Result<GetSecretByIdResponse> ParseGetSecretByIdResponse(HttpResponse resp);
base::Result<UpdateSecretResponse> ParseUpdateSecretResponse(HttpResponse resp);
base::Result<DecryptSecretByIdResponse> ParseDecryptSecretByIdResponse(HttpResponse resp);

class ClientWithResponses {
 public:
  static base::Result<ClientWithResponses> New(std::string server, const std::vector<ClientOption>& options = {});
  explicit ClientWithResponses(Client client) : client_(std::move(client)) {}

  base::Result<ListSecretsResponse> ListSecretsWithResponse(const base::ContextPtr& ctx,
                                                            const RequestEditors& editors = {}) const;
  base::Result<AddSecretResponse> AddSecretWithBodyWithResponse(const base::ContextPtr& ctx,
                                                                const std::string& content_type, std::string body,
                                                                const RequestEditors& editors = {}) const;
  base::Result<AddSecretResponse> AddSecretWithResponse(const base::ContextPtr& ctx, const Secret& body,
                                                        const RequestEditors& editors = {}) const;
  base::Result<FindSecretsByLabelsResponse> FindSecretsByLabelsWithResponse(const base::ContextPtr& ctx,
                                                                            const RequestEditors& editors = {}) const;
  base::Result<DeleteSecretResponse> DeleteSecretWithResponse(const base::ContextPtr& ctx, const std::string& id,
                                                              const RequestEditors& editors = {}) const;
  base::Result<GetSecretByIdResponse> GetSecretByIdWithResponse(const base::ContextPtr& ctx, const std::string& id,
                                                                const RequestEditors& editors = {}) const;
  base::Result<UpdateSecretResponse> UpdateSecretWithBodyWithResponse(const base::ContextPtr& ctx,
                                                                      const std::string& id,
                                                                      const std::string& content_type, std::string body,
                                                                      const RequestEditors& editors = {}) const;
  base::Result<UpdateSecretResponse> UpdateSecretWithResponse(const base::ContextPtr& ctx, const std::string& id,
                                                              const Secret& body,
                                                              const RequestEditors& editors = {}) const;
  base::Result<DecryptSecretByIdResponse> DecryptSecretByIdWithResponse(const base::ContextPtr& ctx,
                                                                        const std::string& id,
                                                                        const RequestEditors& editors = {}) const;

  const Client& RawClient() const { return client_; }

 private:
  Client client_;
};

}  // namespace secrets::pxv
