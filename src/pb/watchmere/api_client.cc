/*
 * Carries typed requests to the API as raw byte buffers over a gRPC channel and turns the outcome
 * into base errors. The stubs go through CallUnary or CallStream to Connection, where Unary
 * completes a call within one function and OpenServerStream hands back a ServerStream to be read
 * message by message. Each call has its own completion queue, which must be drained before it is
 * destroyed. A context that has already ended fails the call before anything is sent, and one that
 * ends later cancels it through a callback. A background thread follows the channel's state just
 * to write a log line.
 */
#include "pb/watchmere/api_client.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include <grpc/support/time.h>
#include <grpcpp/generic/generic_stub.h>

#include "pb/watchmere/codec.h"

namespace watchmere {
namespace {

// Every operation of a call runs on its own completion queue and is awaited
// at once, so one tag serves them all.
void* const kTag = reinterpret_cast<void*>(1);

// The slice copies the encoded bytes, so the temporary string may go before the buffer is sent.
grpc::ByteBuffer ToBuffer(const google::protobuf::Message& m) {
  grpc::Slice slice(Marshal(m));
  return grpc::ByteBuffer(&slice, 1);
}

// Joins the received slices, which may split a message at any byte, into the one contiguous string
// that Unmarshal is given.
std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Decodes a received message; the failure is the runtime's status error with
// the codec's error as cause.
base::Error Decode(const grpc::ByteBuffer& buffer, google::protobuf::Message* m) {
  base::Error err = Unmarshal(Flatten(buffer), m);
  if (!err) return {};
  return base::Make<RpcError>(grpc::StatusCode::INTERNAL,
                              "grpc: failed to unmarshal the received message: " + err.Text(), err);
}

// A call that ended because the caller's context did reports the context's
// error, as the caller asked for it; anything else is the server's status.
base::Error StatusError(const grpc::Status& status, const base::ContextPtr& ctx) {
  auto code = status.error_code();
  // Only these two codes can stem from the caller's context. Any other code keeps the server's
  // message, even if the context has ended in the meantime.
  if (code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED) {
    base::Error ctx_err = ctx->Err();
    // The call runs on a wall-clock copy of the context's deadline, so gRPC can report the expiry
    // before the context has set its own error. If the steady clock agrees that the deadline has
    // passed, the context's error is filled in here.
    if (!ctx_err && code == grpc::StatusCode::DEADLINE_EXCEEDED && ctx->Deadline() &&
        std::chrono::steady_clock::now() >= *ctx->Deadline()) {
      ctx_err = base::DeadlineExceeded();
    }
    if (ctx_err) {
      // The code follows the context's error and not the status: a CANCELLED status under an
      // expired context is reported as DEADLINE_EXCEEDED.
      auto ctx_code = base::Is(ctx_err, base::DeadlineExceeded()) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                                  : grpc::StatusCode::CANCELLED;
      return base::Make<RpcError>(ctx_code, ctx_err.Text(), ctx_err);
    }
  }
  // No cause is attached, and CancelledByPeer relies on that to tell this error from one the
  // caller's context brought about.
  return base::Make<RpcError>(code, status.error_message());
}

// Used for calls refused before they start. The error has the same shape as the one StatusError
// builds for a context that ends during the call, so callers need not tell the two apart.
base::Error ContextError(const base::Error& ctx_err) {
  auto code =
      base::Is(ctx_err, base::DeadlineExceeded()) ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED;
  return base::Make<RpcError>(code, ctx_err.Text(), ctx_err);
}

// gRPC requires a completion queue to be shut down and emptied before it is destroyed. Next
// returns false once both are done. No operation may be started on the queue after this.
void Drain(grpc::CompletionQueue& cq) {
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
}

// The line the process's standard text logger writes whenever the transport
// asks the call credentials whether they need a secure transport.
void LogRequireTransportSecurity() {
  time_t now = time(nullptr);
  struct tm tm {};
  // Watcher threads of several connections may be here at once, so the result goes into a local
  // struct and not into the static one that localtime shares.
  localtime_r(&now, &tm);
  char line[64];
  // With a four-digit year the line takes 19 characters of date and time, a space, 24 of text and
  // a newline, 45 in all, which fits the 64 bytes with its terminator.
  size_t n = strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S RequireTransportSecurity\n", &tm);
  fwrite(line, 1, n, stderr);
  fflush(stderr);
}

}  // namespace

// The names are not the enum's spellings: CANCELLED becomes "Canceled" with one l. A value without
// a case, such as 42, becomes "42".
std::string RpcCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return std::to_string(static_cast<int>(code));
  }
}

// A cancellation by the caller's context has that context's error as cause, and a server that
// answers CANCELLED with words of its own fails the text comparison. The comparison is exact, so
// it depends on the text the gRPC library itself produces.
bool CancelledByPeer(const base::Error& err) {
  const auto* rpc = base::As<RpcError>(err);
  return rpc && rpc->Code() == grpc::StatusCode::CANCELLED && !rpc->Unwrap() && rpc->Message() == "CANCELLED";
}

std::string RpcError::Text() const { return "rpc error: code = " + RpcCodeName(code_) + " desc = " + message_; }

std::optional<grpc::StatusCode> RpcCode(const base::Error& err) {
  if (const auto* rpc = base::As<RpcError>(err)) return rpc->Code();
  return std::nullopt;
}

// Built once on first use, which the language makes thread-safe for a local static. Open
// recognises a normal end by comparing with it.
const base::Error& EndOfStream() {
  static const base::Error kEof = base::New("EOF");
  return kEof;
}

// For example, "host:443" gives "host", and a plain "host" is returned as it is.
std::string GrpcApiHost(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, colon));
}

// ---- Connection ----

base::Result<std::shared_ptr<Connection>> Connection::Dial(const std::string& address, const std::string& token,
                                                           bool insecure) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 90 * 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 30 * 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Without this the transport stops pinging an idle connection after two
  // pings, which would defeat pinging while no call is open.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (insecure) {
    creds = grpc::InsecureChannelCredentials();
    // A plaintext connection checks once, at dial time, that the call
    // credentials do not insist on a secure transport.
    LogRequireTransportSecurity();
  } else {
    creds = grpc::SslCredentials(grpc::SslCredentialsOptions());
    args.SetSslTargetNameOverride(GrpcApiHost(address));
  }
  auto channel = grpc::CreateCustomChannel(address, creds, args);
  if (!channel) return base::New("cannot create channel to " + address);
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<Connection>(new Connection(std::move(channel), token));
}

// Members are initialised in the order the class declares them. watcher_ is declared last because
// its thread uses channel_ and closing_ at once, so new members belong before it.
Connection::Connection(std::shared_ptr<grpc::Channel> channel, std::string token)
    : channel_(std::move(channel)),
      token_(std::move(token)),
      stub_(std::make_unique<grpc::GenericStub>(channel_)),
      watcher_("api-transports", [this] { WatchTransports(); }) {}

// The flag must be set before the join, or the watcher would never leave its loop. Destruction can
// block for about 100 ms, the longest the watcher waits before it looks at the flag again. The
// join comes before any member is destroyed, so the thread cannot touch a dead channel.
Connection::~Connection() {
  closing_ = true;
  watcher_.Join();
}

// Each new transport asks the call credentials once more after its
// handshake; a transport is new when the channel turns ready.
void Connection::WatchTransports() {
  // Passing false only reads the state and does not make an idle channel connect.
  auto state = channel_->GetState(false);
  while (!closing_) {
    // The 100 ms limit exists so that closing_ is looked at regularly. A timeout returns false and
    // leaves the remembered state as it was.
    if (!channel_->WaitForStateChange(
            state, gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(100, GPR_TIMESPAN)))) {
      continue;
    }
    auto next = channel_->GetState(false);
    if (next == GRPC_CHANNEL_READY && state != GRPC_CHANNEL_READY) LogRequireTransportSecurity();
    state = next;
  }
}

// A ClientContext serves a single call, so each call gets a new one. It is shared because the
// cancel callback holds it as well as the call's owner.
std::shared_ptr<grpc::ClientContext> Connection::NewClientContext(const base::ContextPtr& ctx,
                                                                  const CallOptions& opts) const {
  auto cctx = std::make_shared<grpc::ClientContext>();
  // Plain metadata works on both kinds of channel, whereas gRPC's call credentials are not
  // accepted on an insecure one.
  cctx->AddMetadata("authorization", "Bearer " + token_);
  cctx->set_wait_for_ready(!opts.fail_fast);
  // The context's deadline is a steady-clock time, which set_deadline does not take, hence the
  // conversion to wall time.
  if (auto deadline = ctx->Deadline()) cctx->set_deadline(base::ToWall(*deadline));
  return cctx;
}

std::string Connection::State() const {
  switch (channel_->GetState(false)) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

// Blocks the calling thread until the call is over. Cancelling comes from another thread through
// TryCancel, which makes the pending Finish complete with a status that StatusError then
// translates.
base::Error Connection::Unary(const base::ContextPtr& ctx, const std::string& method,
                              const google::protobuf::Message& request, google::protobuf::Message* reply,
                              const CallOptions& opts) {
  if (auto err = ctx->Err()) return ContextError(err);
  auto cctx = NewClientContext(ctx, opts);
  grpc::CompletionQueue cq;
  grpc::ByteBuffer response;
  grpc::Status status;
  {
    // The call and its cancel hook live only in this block, so both are gone before the queue is
    // shut down and the status is read.
    auto call = stub_->PrepareUnaryCall(cctx.get(), method, ToBuffer(request), &cq);
    // Registered before the call starts, so that a running call can be cancelled from its first
    // moment. The lambda holds its own reference to the ClientContext, which therefore outlives a
    // callback still running.
    auto on_cancel = ctx->OnCancel([cctx] { cctx->TryCancel(); });
    call->StartCall();
    call->Finish(&response, &status, kTag);
    void* tag;
    bool ok;
    // Finish is the only operation here that posts a tag, so one Next is enough. The value of ok
    // is not needed: a client-side Finish reports its outcome through status.
    cq.Next(&tag, &ok);
  }
  Drain(cq);
  if (!status.ok()) return StatusError(status, ctx);
  return Decode(response, reply);
}

base::Result<std::unique_ptr<Connection::ServerStream>> Connection::OpenServerStream(
    const base::ContextPtr& ctx, const std::string& method, const google::protobuf::Message& request,
    const CallOptions& opts) {
  if (auto err = ctx->Err()) return ContextError(err);
  std::unique_ptr<ServerStream> stream(new ServerStream(ctx, NewClientContext(ctx, opts)));
  // On failure the stream is destroyed on return, and its destructor drains the queue.
  if (auto err = stream->Open(*stub_, method, request)) return err;
  return stream;
}

// ---- ServerStream ----

Connection::ServerStream::ServerStream(const base::ContextPtr& ctx, std::shared_ptr<grpc::ClientContext> cctx)
    : caller_ctx_(ctx), cctx_(std::move(cctx)) {
  std::tie(stream_ctx_, end_stream_ctx_) = base::WithCancel(ctx);
  // The hook hangs on the caller's context and not on stream_ctx_, which the stream ends by itself
  // in Finish. It captures the ClientContext and not this, so it never touches the stream object.
  on_cancel_ = ctx->OnCancel([cctx = cctx_] { cctx->TryCancel(); });
}

// An open call is cancelled first, as Finish could otherwise wait for a server that keeps the
// stream going. After that the call is released, and only then is its queue drained.
Connection::ServerStream::~ServerStream() {
  if (started_ && !finished_) {
    cctx_->TryCancel();
    base::IgnoreError(Finish(), "the caller has let the stream go; its end is cancelled");
  }
  // Finish has already done this for a finished stream. The call here covers one that never
  // started.
  end_stream_ctx_();
  call_.reset();
  Drain(cq_);
}

// Waits for the single outstanding operation; without one it would block for good. False from a
// read means that no more messages come, and from a send that the call has ended.
bool Connection::ServerStream::Await() {
  void* tag;
  bool ok = false;
  if (!cq_.Next(&tag, &ok)) return false;
  return ok;
}

// Fetches the call's status and stores it as the stream's lasting result, with an OK status turned
// into EndOfStream(). gRPC allows one Finish per call, which is why finished_ is checked before
// coming here again.
base::Error Connection::ServerStream::Finish() {
  grpc::Status status;
  call_->Finish(&status, kTag);
  Await();
  finished_ = true;
  final_ = status.ok() ? EndOfStream() : StatusError(status, caller_ctx_);
  // The hook is released only once the status is in, so the caller's context can still cut short a
  // Finish that is waiting.
  on_cancel_.Release();
  end_stream_ctx_();
  return final_;
}

// Sends the one request and closes the sending side. A send that fails
// because the call has already ended leaves the outcome to the call's
// status: a failure is returned here, a normal end is left for RecvMsg.
base::Error Connection::ServerStream::Open(grpc::GenericStub& stub, const std::string& method,
                                           const google::protobuf::Message& request) {
  call_ = stub.PrepareCall(cctx_.get(), method, &cq_);
  if (!call_) return base::Make<RpcError>(grpc::StatusCode::INTERNAL, "grpc: cannot create call " + method);
  // From here on the call has to be finished even if the start itself fails, and the destructor
  // goes by this flag. It stays false when no call was created, so call_ is not used then.
  started_ = true;
  call_->StartCall(kTag);
  bool ok = Await();
  if (ok) {
    call_->Write(ToBuffer(request), kTag);
    ok = Await();
  }
  if (ok) {
    call_->WritesDone(kTag);
    ok = Await();
  }
  if (ok) return {};
  base::Error err = Finish();
  // finished_ is set by now, so the first RecvMsg returns the stored end without trying to read.
  if (base::Is(err, EndOfStream())) return {};
  return err;
}

base::Error Connection::ServerStream::RecvMsg(google::protobuf::Message* m) {
  // This must come before Read, because no operation may be started on a call after its Finish.
  if (finished_) return final_;
  grpc::ByteBuffer buffer;
  call_->Read(&buffer, kTag);
  // A failed read does not say why the messages stopped; the status fetched by Finish tells a
  // normal end from a failure.
  if (!Await()) return Finish();
  if (auto err = Decode(buffer, m)) {
    // The stream is unusable after a message it cannot read.
    cctx_->TryCancel();
    base::IgnoreError(Finish(), "the cancelled end would hide the decode error, which is what is returned");
    // Finish has just stored the result of the cancellation in final_, so this assignment must
    // follow it. Later calls then repeat the decode error.
    final_ = err;
    return err;
  }
  return {};
}

// ---- stubs ----

namespace {

// Gives the untyped Connection::Unary an empty reply of the stub's type. Reply cannot be deduced
// from the arguments, so callers name it. On an error the reply is dropped, however much of it was
// filled.
template <typename Reply, typename Request>
base::Result<Reply> CallUnary(Connection& cc, const base::ContextPtr& ctx, const char* method, const Request& in,
                              const CallOptions& opts) {
  Reply reply;
  if (auto err = cc.Unary(ctx, method, in, &reply, opts)) return err;
  return reply;
}

// Adapts the untyped stream to an abstract client, with Message as the type that Recv returns. It
// owns the stream, so dropping the client cancels a call that is still open.
template <typename Interface, typename Message>
class StreamClient final : public Interface {
 public:
  explicit StreamClient(std::unique_ptr<Connection::ServerStream> stream) : stream_(std::move(stream)) {}
  base::Result<Message> Recv() override {
    // Each call starts with a new message, since RecvMsg expects an empty one.
    Message m;
    if (auto err = stream_->RecvMsg(&m)) return err;
    return m;
  }
  base::ContextPtr Context() const override { return stream_->Context(); }

 private:
  std::unique_ptr<Connection::ServerStream> stream_;
};

template <typename Interface, typename Message>
base::Result<std::unique_ptr<Interface>> CallStream(Connection& cc, const base::ContextPtr& ctx, const char* method,
                                                    const google::protobuf::Message& in, const CallOptions& opts) {
  auto stream = cc.OpenServerStream(ctx, method, in, opts);
  if (!stream.Ok()) return stream.Error();
  // The stream has a single owner, so it is moved out of the result and into the adapter.
  return std::unique_ptr<Interface>(new StreamClient<Interface, Message>(std::move(stream).Value()));
}

// Like the other stubs below, it only pairs a method path with a reply type and keeps no state
// between calls. Its shared pointer keeps the connection, and with it the watcher thread, alive as
// long as the stub exists.
class ChecksClientImpl final : public ChecksClient {
 public:
  explicit ChecksClientImpl(std::shared_ptr<Connection> cc) : cc_(std::move(cc)) {}
  base::Result<RegisterProbeResult> RegisterProbe(const base::ContextPtr& ctx, const ProbeInfo& in,
                                                  const CallOptions& opts) override {
    return CallUnary<RegisterProbeResult>(*cc_, ctx, methods::kChecksRegisterProbe, in, opts);
  }
  base::Result<std::unique_ptr<ChecksGetChangesClient>> GetChanges(const base::ContextPtr& ctx, const ProbeState& in,
                                                                   const CallOptions& opts) override {
    return CallStream<ChecksGetChangesClient, Changes>(*cc_, ctx, methods::kChecksGetChanges, in, opts);
  }
  base::Result<PongResponse> Ping(const base::ContextPtr& ctx, const PingRequest& in,
                                  const CallOptions& opts) override {
    return CallUnary<PongResponse>(*cc_, ctx, methods::kChecksPing, in, opts);
  }

 private:
  std::shared_ptr<Connection> cc_;
};

// RegisterProbe has the same request and reply types as in ChecksClientImpl, and only the service
// in the path differs, so the two path constants must not be swapped.
class AdHocChecksClientImpl final : public AdHocChecksClient {
 public:
  explicit AdHocChecksClientImpl(std::shared_ptr<Connection> cc) : cc_(std::move(cc)) {}
  base::Result<RegisterProbeResult> RegisterProbe(const base::ContextPtr& ctx, const ProbeInfo& in,
                                                  const CallOptions& opts) override {
    return CallUnary<RegisterProbeResult>(*cc_, ctx, methods::kAdHocChecksRegisterProbe, in, opts);
  }
  base::Result<std::unique_ptr<AdHocChecksGetAdHocChecksClient>> GetAdHocChecks(const base::ContextPtr& ctx,
                                                                                const Void& in,
                                                                                const CallOptions& opts) override {
    return CallStream<AdHocChecksGetAdHocChecksClient, AdHocRequest>(*cc_, ctx, methods::kAdHocChecksGetAdHocChecks, in,
                                                                     opts);
  }

 private:
  std::shared_ptr<Connection> cc_;
};

class TenantsClientImpl final : public TenantsClient {
 public:
  explicit TenantsClientImpl(std::shared_ptr<Connection> cc) : cc_(std::move(cc)) {}
  base::Result<Tenant> GetTenant(const base::ContextPtr& ctx, const TenantInfo& in, const CallOptions& opts) override {
    return CallUnary<Tenant>(*cc_, ctx, methods::kTenantsGetTenant, in, opts);
  }

 private:
  std::shared_ptr<Connection> cc_;
};

class TelemetryClientImpl final : public TelemetryClient {
 public:
  explicit TelemetryClientImpl(std::shared_ptr<Connection> cc) : cc_(std::move(cc)) {}
  base::Result<PushTelemetryResponse> PushTelemetry(const base::ContextPtr& ctx, const RegionTelemetry& in,
                                                    const CallOptions& opts) override {
    return CallUnary<PushTelemetryResponse>(*cc_, ctx, methods::kTelemetryPushTelemetry, in, opts);
  }

 private:
  std::shared_ptr<Connection> cc_;
};

class VexaClientImpl final : public VexaClient {
 public:
  explicit VexaClientImpl(std::shared_ptr<Connection> cc) : cc_(std::move(cc)) {}
  base::Result<RegisterVexaVersionResponse> RegisterVexaVersion(const base::ContextPtr& ctx,
                                                                const RegisterVexaVersionRequest& in,
                                                                const CallOptions& opts) override {
    return CallUnary<RegisterVexaVersionResponse>(*cc_, ctx, methods::kVexaRegisterVexaVersion, in, opts);
  }

 private:
  std::shared_ptr<Connection> cc_;
};

}  // namespace

// As in the factories below, cc must not be null: the stub dereferences it at the first call, not
// here. Pass a copy of the pointer to build several stubs on one connection.
std::unique_ptr<ChecksClient> NewChecksClient(std::shared_ptr<Connection> cc) {
  return std::make_unique<ChecksClientImpl>(std::move(cc));
}
std::unique_ptr<AdHocChecksClient> NewAdHocChecksClient(std::shared_ptr<Connection> cc) {
  return std::make_unique<AdHocChecksClientImpl>(std::move(cc));
}
std::unique_ptr<TenantsClient> NewTenantsClient(std::shared_ptr<Connection> cc) {
  return std::make_unique<TenantsClientImpl>(std::move(cc));
}
std::unique_ptr<TelemetryClient> NewTelemetryClient(std::shared_ptr<Connection> cc) {
  return std::make_unique<TelemetryClientImpl>(std::move(cc));
}
std::unique_ptr<VexaClient> NewVexaClient(std::shared_ptr<Connection> cc) {
  return std::make_unique<VexaClientImpl>(std::move(cc));
}

}  // namespace watchmere
