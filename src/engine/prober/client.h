// The HTTP client of the probing engine: one libcurl transfer per round trip
// and our own redirect loop, so every hop has its own phase timings, TLS
// facts and headers. Connections are never reused and proxies come only from
// the settings, never from the environment.
#pragma once

#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/config/config.h"
#include "probelog/logger.h"

namespace engine::prober {

using X509Ptr = std::shared_ptr<X509>;

// What the TLS connection of one round trip showed us.
struct TLSState {
  int version = 0;                                    // protocol version, such as 0x0303
  uint16_t cipher_id = 0;                             // IANA cipher suite number
  std::string cipher_name;                            // IANA name as the TLS library knows it, or empty
  std::vector<X509Ptr> peer_certificates;             // leaf first
  std::vector<std::vector<X509Ptr>> verified_chains;  // empty when not verified
};

struct Header {
  std::string name;
  std::string value;
};

// One round trip's trace: zero (unset) times were never reached.
struct RoundTripTrace {
  bool tls = false;
  ::probelog::Time start, dns_done, connect_done, got_conn, response_start, end, tls_start, tls_done;
};

struct Response {
  int status = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2.0"
  std::vector<Header> headers;
  int64_t content_length = -1;
  int64_t body_bytes = 0;  // raw bytes received
  base::Error body_error;  // the transfer broke after the headers
  std::optional<TLSState> tls;

  // All values of a header, matched without letter case.
  std::vector<std::string> Values(std::string_view name) const;
  std::string Get(std::string_view name) const;
};

// What a client derives from a request before its first round trip, kept
// for one check (NewFirstHopCache); see Request::first_hop_cache.
class FirstHopCache;
std::shared_ptr<FirstHopCache> NewFirstHopCache();

// Receives a response body as it arrives; the client keeps none of it.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // A round trip begins: what an earlier one (a followed redirect) wrote is
  // of no use.
  virtual void Reset() = 0;
  // The next bytes; false ends the transfer (it then fails as a body read).
  virtual bool Write(std::string_view raw) = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;              // as the target was given (host name kept)
  std::string host;             // Host header; empty means from the URL
  std::string connect_address;  // resolved address to connect to instead of the URL's host
  std::vector<Header> headers;  // canonical names; replace curl's own
  std::string body;
  BodySink* body_sink = nullptr;             // gets each response's body; null: bodies are only counted
  FirstHopCache* first_hop_cache = nullptr;  // optional, the check's own
};

// Asked before each redirect with the number of requests already made and
// the redirecting response; an error stops the chain (the response is kept).
using CheckRedirectFn = std::function<base::Error(size_t requests_made, const Response& resp)>;

struct ClientResult {
  std::optional<Response> response;  // present when any response arrived
  base::Error err;                   // request error (possibly with a response)
  std::vector<RoundTripTrace> traces;
};

// Built per run from the client settings, which it refers to (they must
// outlive it). server_name is the TLS server name for the first host, in
// place of the settings' own (which may leave it empty).
class Client {
 public:
  // Loads the TLS material the settings name (CA, client certificate and
  // key) and fails when it cannot be used.
  static base::Result<std::unique_ptr<Client>> New(const config::HTTPClientConfig& settings, std::string server_name,
                                                   const ::probelog::StructuredLogger& logger);
  Client(const config::HTTPClientConfig& settings, std::string server_name, const ::probelog::StructuredLogger& logger);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ClientResult Do(const base::ContextPtr& ctx, const Request& req, const CheckRedirectFn& check_redirect);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Go-style canonical header name ("content-type" -> "Content-Type"); names
// with characters outside the token set come back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Parses the three HTTP date forms; nullopt when none fits.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace engine::prober
