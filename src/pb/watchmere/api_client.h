// Client stubs of the checks API's five services over one shared gRPC
// connection.
//
// Calls are generic grpc++ calls over raw byte buffers: requests are encoded
// and replies decoded only by the project codec (codec.h), so a reply that
// does not decode fails the call with the codec's text instead of the
// runtime's own verdict. Every call carries "authorization: Bearer <token>"
// as call metadata, on TLS and plaintext connections alike. Deadlines and
// cancellation come only from the caller's context.
//
// Failed calls return an RpcError (code and message of the gRPC status, found
// with base::As<RpcError>); the application status inside replies is left to
// the callers.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "pb/watchmere/checks.pb.h"

namespace watchmere {

// The gRPC status of a failed call. Its text is the runtime's usual form,
// "rpc error: code = Unimplemented desc = <message>". A call ended by the
// caller's context carries Canceled/DeadlineExceeded with the context's
// error as cause; an undecodable reply carries Internal with the codec's
// error as cause.
class RpcError : public base::ErrorNode {
 public:
  RpcError(grpc::StatusCode code, std::string message, base::Error cause = {})
      : code_(code), message_(std::move(message)), cause_(std::move(cause)) {}
  grpc::StatusCode Code() const { return code_; }
  const std::string& Message() const { return message_; }
  std::string Text() const override;
  const base::Error* Unwrap() const override { return cause_ ? &cause_ : nullptr; }

 private:
  grpc::StatusCode code_;
  std::string message_;
  base::Error cause_;
};

// "OK", "Canceled", ..., "Unauthenticated"; the decimal number otherwise.
std::string RpcCodeName(grpc::StatusCode code);

// The status code carried by err's chain, if any.
std::optional<grpc::StatusCode> RpcCode(const base::Error& err);

// True when err is a CANCELLED that the caller's context did not cause and
// whose text is grpc++'s own: the API's side cut the call off (it was killed
// or restarted with the call in flight), as opposed to answering CANCELLED.
bool CancelledByPeer(const base::Error& err);

// What Recv returns once the server has ended a stream normally ("EOF").
const base::Error& EndOfStream();

struct CallOptions {
  // Fail at once when the connection is not ready instead of waiting for it.
  bool fail_fast = true;
};

// The TLS server name for an API address: everything before its last ":",
// the whole address when it has none.
std::string GrpcApiHost(std::string_view address);

// The one client connection to the API, shared by every stub and safe to use
// from many threads. Creating it does not contact the server; connection
// problems show in the calls.
class Connection {
 public:
  // TLS with the system's trusted roots and GrpcApiHost(address) as server
  // name, or plaintext when insecure. Keep-alive pings after 90 s without
  // activity (also while no call is open); an unanswered ping closes the
  // transport after 30 s.
  static base::Result<std::shared_ptr<Connection>> Dial(const std::string& address, const std::string& token,
                                                        bool insecure);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  class ServerStream;

  // The channel's connectivity state in gRPC's names ("IDLE", "CONNECTING",
  // "READY", "TRANSIENT_FAILURE", "SHUTDOWN"), for log lines.
  std::string State() const;

  // One unary call: encodes request, decodes the reply into *reply (expected
  // empty).
  base::Error Unary(const base::ContextPtr& ctx, const std::string& method, const google::protobuf::Message& request,
                    google::protobuf::Message* reply, const CallOptions& opts);

  // Opens a server-streaming call: sends request, closes the sending side.
  base::Result<std::unique_ptr<ServerStream>> OpenServerStream(const base::ContextPtr& ctx, const std::string& method,
                                                               const google::protobuf::Message& request,
                                                               const CallOptions& opts);

 private:
  Connection(std::shared_ptr<grpc::Channel> channel, std::string token);
  std::shared_ptr<grpc::ClientContext> NewClientContext(const base::ContextPtr& ctx, const CallOptions& opts) const;
  void WatchTransports();

  std::shared_ptr<grpc::Channel> channel_;
  std::string token_;
  std::unique_ptr<grpc::GenericStub> stub_;
  std::atomic<bool> closing_{false};
  base::Thread watcher_;
};

// An open server-streaming call, read by one thread. Destroying it cancels
// the call if it has not ended.
class Connection::ServerStream {
 public:
  ~ServerStream();
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  // Decodes the next message into *m (expected empty). Errors: EndOfStream()
  // after a normal end, otherwise the stream's failure; once the stream has
  // ended every later call returns the same error.
  base::Error RecvMsg(google::protobuf::Message* m);
  // Ends when the stream ends (or the caller's context does).
  const base::ContextPtr& Context() const { return stream_ctx_; }

 private:
  friend class Connection;
  ServerStream(const base::ContextPtr& ctx, std::shared_ptr<grpc::ClientContext> cctx);
  bool Await();
  base::Error Finish();
  base::Error Open(grpc::GenericStub& stub, const std::string& method, const google::protobuf::Message& request);

  base::ContextPtr caller_ctx_;
  base::ContextPtr stream_ctx_;
  std::function<void()> end_stream_ctx_;
  std::shared_ptr<grpc::ClientContext> cctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  base::CallbackHandle on_cancel_;
  bool started_ = false;
  bool finished_ = false;
  base::Error final_;
};

// ---- Checks ----

// GetChanges' stream of change batches.
class ChecksGetChangesClient {
 public:
  virtual ~ChecksGetChangesClient() = default;
  // The next batch, EndOfStream(), or the stream's failure.
  virtual base::Result<Changes> Recv() = 0;
  // Ends when the stream ends.
  virtual base::ContextPtr Context() const = 0;
};

class ChecksClient {
 public:
  virtual ~ChecksClient() = default;
  virtual base::Result<RegisterProbeResult> RegisterProbe(const base::ContextPtr& ctx, const ProbeInfo& in,
                                                          const CallOptions& opts = {}) = 0;
  virtual base::Result<std::unique_ptr<ChecksGetChangesClient>> GetChanges(const base::ContextPtr& ctx,
                                                                           const ProbeState& in,
                                                                           const CallOptions& opts = {}) = 0;
  virtual base::Result<PongResponse> Ping(const base::ContextPtr& ctx, const PingRequest& in,
                                          const CallOptions& opts = {}) = 0;
};
std::unique_ptr<ChecksClient> NewChecksClient(std::shared_ptr<Connection> cc);

// ---- AdHocChecks ----

class AdHocChecksGetAdHocChecksClient {
 public:
  virtual ~AdHocChecksGetAdHocChecksClient() = default;
  // The next request, EndOfStream(), or the stream's failure.
  virtual base::Result<AdHocRequest> Recv() = 0;
  virtual base::ContextPtr Context() const = 0;
};

class AdHocChecksClient {
 public:
  virtual ~AdHocChecksClient() = default;
  virtual base::Result<RegisterProbeResult> RegisterProbe(const base::ContextPtr& ctx, const ProbeInfo& in,
                                                          const CallOptions& opts = {}) = 0;
  virtual base::Result<std::unique_ptr<AdHocChecksGetAdHocChecksClient>> GetAdHocChecks(
      const base::ContextPtr& ctx, const Void& in, const CallOptions& opts = {}) = 0;
};
std::unique_ptr<AdHocChecksClient> NewAdHocChecksClient(std::shared_ptr<Connection> cc);

// ---- Tenants ----

class TenantsClient {
 public:
  virtual ~TenantsClient() = default;
  virtual base::Result<Tenant> GetTenant(const base::ContextPtr& ctx, const TenantInfo& in,
                                         const CallOptions& opts = {}) = 0;
};
std::unique_ptr<TenantsClient> NewTenantsClient(std::shared_ptr<Connection> cc);

// ---- Telemetry ----

class TelemetryClient {
 public:
  virtual ~TelemetryClient() = default;
  virtual base::Result<PushTelemetryResponse> PushTelemetry(const base::ContextPtr& ctx, const RegionTelemetry& in,
                                                            const CallOptions& opts = {}) = 0;
};
std::unique_ptr<TelemetryClient> NewTelemetryClient(std::shared_ptr<Connection> cc);

// ---- Vexa ----

class VexaClient {
 public:
  virtual ~VexaClient() = default;
  virtual base::Result<RegisterVexaVersionResponse> RegisterVexaVersion(const base::ContextPtr& ctx,
                                                                        const RegisterVexaVersionRequest& in,
                                                                        const CallOptions& opts = {}) = 0;
};
std::unique_ptr<VexaClient> NewVexaClient(std::shared_ptr<Connection> cc);

// Full method paths as they go on the wire.
namespace methods {
inline constexpr const char* kChecksRegisterProbe = "/watchmere.Checks/RegisterProbe";
inline constexpr const char* kChecksGetChanges = "/watchmere.Checks/GetChanges";
inline constexpr const char* kChecksPing = "/watchmere.Checks/Ping";
inline constexpr const char* kAdHocChecksRegisterProbe = "/watchmere.AdHocChecks/RegisterProbe";
inline constexpr const char* kAdHocChecksGetAdHocChecks = "/watchmere.AdHocChecks/GetAdHocChecks";
inline constexpr const char* kTenantsGetTenant = "/watchmere.Tenants/GetTenant";
inline constexpr const char* kTelemetryPushTelemetry = "/watchmere.Telemetry/PushTelemetry";
inline constexpr const char* kVexaRegisterVexaVersion = "/watchmere.Vexa/RegisterVexaVersion";
}  // namespace methods

}  // namespace watchmere
