// The HTTP client that pushes snappy-compressed protobuf bodies to a
// tenant's metrics store (remote write) and log store (log push).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "pb/watchmere/checks.pb.h"
#include "prom/types.h"
#include "varn/push.h"

namespace pusher {

struct BasicAuth {
  std::string username;
  std::string password;
};

// Every member has a default, so initializers name only what they set.
struct TLSConfig {
  std::string ca_file{};
  std::string cert_file{};
  std::string key_file{};
  std::string server_name{};
  bool insecure_skip_verify = false;
};

struct HTTPClientConfig {
  std::optional<BasicAuth> basic_auth;
  TLSConfig tls_config;
};

struct ClientConfig {
  std::string url;  // already checked to parse
  base::Duration timeout = std::chrono::seconds(5);
  HTTPClientConfig http_client_config;
  std::string user_agent;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Builds a push configuration from a store's base address and credentials:
// "/push" appended to the address, 5 s per exchange, basic authentication
// when the user name is set.
base::Result<ClientConfig> ClientConfigFor(std::string_view base_url, std::string_view username,
                                           std::string_view password, std::string user_agent);

// The configuration for a tenant's store record, with the agent's user agent.
base::Result<ClientConfig> ClientFromRemoteInfo(const watchmere::RemoteInfo& remote);

// A request body read in pieces. Read returns the number of bytes written
// into out, 0 at the end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual base::Result<size_t> Read(char* out, size_t n) = 0;
  // The total length when known up front (sent as Content-Length; otherwise
  // the body is streamed chunked).
  virtual std::optional<size_t> Size() const { return std::nullopt; }
};

class BytesReader : public BodyReader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* out, size_t n) override;
  std::optional<size_t> Size() const override { return data_.size(); }

 private:
  std::string_view data_;
  size_t off_ = 0;
};

// The store answered with a status outside 200..299.
class HttpError : public base::ErrorNode {
 public:
  HttpError(int status_code, std::string status, base::Error err)
      : status_code_(status_code), status_(std::move(status)), err_(std::move(err)) {}
  std::string Text() const override { return err_.Text(); }
  const base::Error* Unwrap() const override { return &err_; }
  int StatusCode() const { return status_code_; }
  // "503 Service Unavailable"
  const std::string& Status() const { return status_; }

 private:
  int status_code_;
  std::string status_;
  base::Error err_;
};

// Marks a failure worth retrying (no response, or a 5xx answer). Chain
// walks stop here on purpose; only GetHttpStatusCode looks inside.
class RecoverableError : public base::ErrorNode {
 public:
  explicit RecoverableError(base::Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.Text(); }
  const base::Error& Cause() const { return cause_; }

 private:
  base::Error cause_;
};

bool IsRecoverable(const base::Error& err);

// The status of the first HttpError along err's chain, looking through the
// recoverable marker.
std::optional<int> GetHttpStatusCode(const base::Error& err);

// What the retry loop and the publishers need of a client.
class PrometheusClient {
 public:
  virtual ~PrometheusClient() = default;
  virtual void CountRetries(double n) = 0;
  virtual base::Error StoreBytes(const base::ContextPtr& ctx, std::string_view body) = 0;
  virtual base::Error StoreStream(const base::ContextPtr& ctx, BodyReader& body) = 0;
};

class Client : public PrometheusClient {
 public:
  // Fails only when the TLS settings cannot be used.
  // clock times how long connections sit idle.
  static base::Result<std::shared_ptr<Client>> New(std::string remote_name, const ClientConfig& config,
                                                   std::function<void(double)> count_retries,
                                                   base::Clock& clock = base::RealClock());
  ~Client() override;

  void CountRetries(double n) override;
  base::Error StoreBytes(const base::ContextPtr& ctx, std::string_view body) override;
  // One POST; the exchange is limited to the configured timeout.
  base::Error StoreStream(const base::ContextPtr& ctx, BodyReader& body) override;

  const std::string& RemoteName() const { return remote_name_; }
  const std::string& Url() const { return url_; }
  // Transfer handles (each with its cached connection) kept for reuse.
  size_t IdleHandles();

 private:
  struct Handle;
  struct IdleHandle {
    std::shared_ptr<Handle> handle;
    base::MonoTime since;
  };
  explicit Client(base::Clock& clock) : clock_(clock) {}
  std::shared_ptr<Handle> TakeHandle();
  void PutHandle(std::shared_ptr<Handle> h);
  // Moves the handles idle for kIdleConnTimeout or longer into *expired.
  void ExpireIdleLocked(std::vector<IdleHandle>* expired);
  // Starts the task that closes idle connections every kIdleSweepPeriod, so
  // a client no longer used does not keep them open; started with the first
  // idle handle.
  void StartSweeperLocked();

  std::string remote_name_;
  std::string url_;
  std::string logged_url_;  // url_ with any password in it masked
  base::Duration timeout_{};
  std::optional<BasicAuth> basic_auth_;
  TLSConfig tls_;
  std::vector<std::string> header_lines_;  // "Name: value"
  std::function<void(double)> count_retries_;
  base::Clock& clock_;

  std::mutex mu_;
  std::vector<IdleHandle> idle_;  // oldest first; reused from the back
  std::function<void()> stop_sweeper_;
  std::thread sweeper_;
};

// Connections idle this long are closed rather than kept for reuse, at the
// latest one kIdleSweepPeriod later.
inline constexpr base::Duration kIdleConnTimeout = std::chrono::minutes(5);
inline constexpr base::Duration kIdleSweepPeriod = std::chrono::seconds(30);

// Retry settings of WithBackoff.
inline constexpr int kMaxRetries = 10;
inline constexpr base::Duration kMinBackoff = std::chrono::milliseconds(30);
inline constexpr base::Duration kMaxBackoff = std::chrono::milliseconds(250);

// Runs store up to kMaxRetries times while it fails recoverably, sleeping
// 30 ms doubling to 250 ms between tries, and reports the number of
// recoverable failures to client.CountRetries.
base::Error WithBackoff(const base::ContextPtr& ctx, PrometheusClient& client,
                        const std::function<base::Error(const base::ContextPtr&)>& store,
                        base::Clock& clock = base::RealClock());

// Encode the series (or streams) as one request, compress it into *buf
// (reusing its capacity) and send it with WithBackoff. An encoding failure
// is returned without sending.
base::Error SendSamplesWithBackoff(const base::ContextPtr& ctx, PrometheusClient& client,
                                   const std::vector<prom::TimeSeries>& series, std::string* buf,
                                   base::Clock& clock = base::RealClock());
base::Error SendStreamsWithBackoff(const base::ContextPtr& ctx, PrometheusClient& client,
                                   const std::vector<varn::Stream>& streams, std::string* buf,
                                   base::Clock& clock = base::RealClock());

}  // namespace pusher
