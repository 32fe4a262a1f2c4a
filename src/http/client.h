// A small HTTP client for JSON services the agent talks to (remote runner,
// browser pool instances): one request, the status and the body read up to
// a limit. Requests are bounded only by the caller's context; connections
// are kept for reuse across requests; proxies come from the standard
// environment variables.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  // Body bytes kept at most; a longer body ends the transfer and sets
  // ClientResponse::body_truncated. 0 reads nothing.
  size_t max_body_bytes = 1 << 20;
  // Offers the encodings curl decodes and keeps the decoded body, so the
  // limit counts decoded bytes.
  bool decode_content = false;
  // False closes the connection after this request instead of keeping it
  // for the next.
  bool keep_alive = true;
};

struct Header {
  std::string name;
  std::string value;
};

struct ClientResponse {
  int status = 0;
  // The final reply's status line after the version ("404 Not Found") and
  // its headers in order, values without leading blanks.
  std::string status_line;
  std::vector<Header> headers;
  std::string body;
  bool body_truncated = false;
};

class Client {
 public:
  virtual ~Client() = default;
  // Fails on transport errors (the text says what failed) and when ctx ends
  // (its error is among the causes).
  virtual base::Result<ClientResponse> Do(const base::ContextPtr& ctx, const ClientRequest& req) = 0;
};

// The process-wide client over libcurl.
std::shared_ptr<Client> DefaultClient();

// One request over the process's pool of libcurl connections. Its errors say
// only what failed (ctx's error when ctx ended first): the clients on top
// name the request in their own form.
base::Result<ClientResponse> Perform(const base::ContextPtr& ctx, const ClientRequest& req);

// The URL as error texts show it: its password, if any, as "xxxxx".
std::string RedactedUrl(const std::string& url);

// base with path segments appended, each escaped as one segment:
// ("http://h/a/", {"b", "c/d"}) -> "http://h/a/b/c%2Fd". Fails when base is
// not an absolute http(s) URL.
base::Result<std::string> JoinPath(const std::string& base, const std::vector<std::string>& segments);

}  // namespace http
