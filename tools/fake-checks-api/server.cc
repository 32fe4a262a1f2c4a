/*
 * Runs a gRPC server on the generic async API, so requests arrive as raw bytes and answers come
 * from the Scenario. Start binds the port and launches the dispatcher thread, which keeps one call
 * request pending and gives each accepted call a worker thread. Serve reads and records the
 * request, then checks the token, injected errors and raw replies before the method's normal
 * answer. mu_ guards what calls use up or advance, and record_mu_ guards the log; the rest of the
 * scenario is read without a lock because it stays unchanged once serving starts. Shutdown stops
 * the server, then joins the dispatcher, then the workers.
 */
#include "fake-checks-api/server.h"

#include <google/protobuf/util/json_util.h>
#include <grpc/support/time.h>
#include <nlohmann/json.hpp>

#include "pb/watchmere/api_client.h"
#include "pb/watchmere/codec.h"

namespace fake_checks_api {
namespace {

// Queue tags, compared but never dereferenced. One kOp value is enough because a call waits for
// each operation before starting the next.
void* const kOp = reinterpret_cast<void*>(1);
void* const kDone = reinterpret_cast<void*>(2);

// A message may be spread over several slices. A buffer that cannot be dumped gives an empty
// string, just as a zero-length message does.
std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The slice copies the bytes, so the buffer stays valid after the caller's string is gone.
grpc::ByteBuffer ToBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

grpc::Status ToStatus(const StatusRule& rule) { return grpc::Status(rule.code, rule.message); }

// A new, empty request message for method; nullptr when no service has it.
std::unique_ptr<google::protobuf::Message> NewRequest(const std::string& method) {
  namespace m = watchmere::methods;
  // A method added here also needs a branch at the end of Serve, whose chain has no final else and
  // would send no answer.
  if (method == m::kChecksRegisterProbe || method == m::kAdHocChecksRegisterProbe)
    return std::make_unique<watchmere::ProbeInfo>();
  if (method == m::kChecksGetChanges) return std::make_unique<watchmere::ProbeState>();
  if (method == m::kChecksPing) return std::make_unique<watchmere::PingRequest>();
  if (method == m::kAdHocChecksGetAdHocChecks) return std::make_unique<watchmere::Void>();
  if (method == m::kTenantsGetTenant) return std::make_unique<watchmere::TenantInfo>();
  if (method == m::kTelemetryPushTelemetry) return std::make_unique<watchmere::RegionTelemetry>();
  if (method == m::kVexaRegisterVexaVersion) return std::make_unique<watchmere::RegisterVexaVersionRequest>();
  return nullptr;
}

}  // namespace

// One accepted call, driven by its own thread: every operation waits on the
// call's own queue, which also reports the end of the call (kDone) when the
// client cancels or the server shuts down.
struct Server::Call {
  // Declared before stream, which is built from its address.
  grpc::GenericServerContext ctx;
  grpc::GenericServerAsyncReaderWriter stream{&ctx};
  grpc::CompletionQueue cq;
  // Set once kDone has been taken off the queue. That tag arrives a single time, so later waits
  // must look here instead.
  bool done = false;

  // Waits for the one pending operation and returns its ok flag: false means no message for a
  // read, or a dead call for a write. A kDone that comes first is noted and skipped, because the
  // operation's own tag must still be collected.
  bool Op() {
    void* tag;
    bool ok;
    while (cq.Next(&tag, &ok)) {
      if (tag == kDone) {
        done = true;
        continue;
      }
      return ok;
    }
    return false;
  }
  // False when the call ended before the time was up.
  bool Sleep(int64_t ms) {
    // On the monotonic clock: a wall-clock step must not cut or stretch the wait.
    const gpr_timespec deadline = gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(ms, GPR_TIMESPAN));
    // No operation is pending during a sleep, so the expected event is kDone, which ends the loop
    // early. Reaching the deadline is the successful outcome.
    while (!done) {
      void* tag;
      bool ok;
      switch (cq.AsyncNext(&tag, &ok, deadline)) {
        case grpc::CompletionQueue::TIMEOUT:
          return true;
        case grpc::CompletionQueue::SHUTDOWN:
          return false;
        case grpc::CompletionQueue::GOT_EVENT:
          if (tag == kDone) done = true;
          break;
      }
    }
    return false;
  }
  void Hold() {
    void* tag;
    bool ok;
    // Testing done first matters: with kDone already consumed and nothing pending, Next would
    // block for good.
    while (!done && cq.Next(&tag, &ok)) {
      if (tag == kDone) done = true;
    }
  }
  bool Write(const std::string& bytes) {
    stream.Write(ToBuffer(bytes), kOp);
    return Op();
  }
  void Reply(const google::protobuf::Message& m) {
    // Sends the message and the OK status as one operation, so a single tag comes back. Its result
    // is ignored because nothing is left to do if the client has gone.
    stream.WriteAndFinish(ToBuffer(watchmere::Marshal(m)), grpc::WriteOptions(), grpc::Status::OK, kOp);
    Op();
  }
  void Finish(const grpc::Status& status) {
    stream.Finish(status, kOp);
    Op();
  }
  void Drain() {
    // gRPC requires a completion queue to be shut down and emptied before it is destroyed. The
    // loop discards what is left, such as a kDone not yet seen.
    cq.Shutdown();
    void* tag;
    bool ok;
    while (cq.Next(&tag, &ok)) {
    }
  }
};

std::string RecordedCall::ToJsonLine() const {
  nlohmann::ordered_json line;
  line["method"] = method;
  line["metadata"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : metadata) line["metadata"][k] = v;
  line["requestBytes"] = request_bytes;
  line["clientClosed"] = client_closed;
  if (!request_json.empty()) {
    // Parses with exceptions off, so bad text gives a discarded value instead of a throw.
    line["request"] = nlohmann::ordered_json::parse(request_json, nullptr, false);
  } else {
    line["error"] = error;
  }
  // Indent -1 keeps the record on one line. The replace handler substitutes invalid UTF-8, which
  // binary metadata can contain, where the default would throw.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Server::Server(Scenario scenario) : scenario_(std::move(scenario)) {}

base::Result<std::unique_ptr<Server>> Server::Start(Scenario scenario, const std::string& listen_address,
                                                    const std::string& record_path) {
  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<Server> s(new Server(std::move(scenario)));
  if (!record_path.empty()) {
    s->record_file_.open(record_path, std::ios::app);
    if (!s->record_file_) return base::New("opening record file " + record_path);
  }
  grpc::ServerBuilder builder;
  // BuildAndStart fills in port_; it stays 0 when the address cannot be bound, which is tested
  // below.
  builder.AddListeningPort(listen_address, grpc::InsecureServerCredentials(), &s->port_);
  // The agent pings every 90 s, also between calls; let it.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // With gRPC's default minimum of five minutes, pings every 90 s would count as too many and get
  // the connection closed.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10 * 1000);
  // A busy address must fail rather than share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterAsyncGenericService(&s->service_);
  s->server_cq_ = builder.AddCompletionQueue();
  s->server_ = builder.BuildAndStart();
  if (!s->server_ || s->port_ == 0) {
    s->Shutdown();
    return base::New("cannot listen on " + listen_address);
  }
  // Splitting at the last colon keeps IPv6 hosts whole: "[::]:0" gives "[::]". Wildcard hosts are
  // replaced by loopback so that the address can be dialled.
  std::string host = listen_address.substr(0, listen_address.rfind(':'));
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]") host = "[::1]";
  s->address_ = host + ":" + std::to_string(s->port_);
  // Started last, when the fields the thread uses are set. The raw pointer stays valid because the
  // destructor joins the thread through Shutdown.
  s->dispatcher_ = std::thread([srv = s.get()] { srv->Dispatch(); });
  return s;
}

Server::~Server() { Shutdown(); }

void Server::Shutdown() {
  {
    // Makes the destructor's call after an explicit Shutdown return at once. The lock must be
    // released before the joins below, since the dispatcher and workers take mu_ too.
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  // Open calls (held streams) are cancelled at once.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(50));
  // The dispatcher shuts the queue down itself once its pending request has
  // failed: a request made on a queue already shut down aborts the process.
  if (dispatcher_.joinable()) {
    dispatcher_.join();
  } else if (server_cq_) {
    // Reached when Start failed before launching the dispatcher, so the queue has to be emptied
    // here.
    server_cq_->Shutdown();
    void* tag;
    bool ok;
    while (server_cq_->Next(&tag, &ok)) {
    }
  }
  std::list<Worker> workers;
  {
    // Takes the list under the lock but joins outside it, because a worker may still need mu_ to
    // finish.
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

void Server::Dispatch() {
  for (;;) {
    auto call = std::make_unique<Call>();
    // Must come before the call is requested, or gRPC will not deliver the tag.
    call->ctx.AsyncNotifyWhenDone(kDone);
    // The arrival is reported on server_cq_, while the call's later operations go to its own
    // queue, where its worker waits.
    service_.RequestCall(&call->ctx, &call->stream, &call->cq, server_cq_.get(), call.get());
    void* tag;
    bool ok = false;
    if (!server_cq_->Next(&tag, &ok) || !ok) {
      call->Drain();
      break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Joins finished workers on each arrival, so the list does not grow with the total number of
    // calls.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (*it->finished) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // Shared by the thread and its list entry, since the thread may finish before the entry is
    // stored.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    Call* raw = call.release();
    workers_.push_back(Worker{std::thread([this, raw, finished] {
                                std::unique_ptr<Call> c(raw);
                                Serve(*c);
                                c->Drain();
                                *finished = true;
                              }),
                              finished});
  }
  server_cq_->Shutdown();
  void* tag;
  bool ok;
  while (server_cq_->Next(&tag, &ok)) {
  }
}

void Server::Record(RecordedCall rec) {
  std::lock_guard<std::mutex> lock(record_mu_);
  // Written before rec is moved into calls_. The flush makes the line readable while the server is
  // still running.
  if (record_file_.is_open()) {
    record_file_ << rec.ToJsonLine() << '\n';
    record_file_.flush();
  }
  calls_.push_back(std::move(rec));
  record_cv_.notify_all();
}

std::vector<RecordedCall> Server::Calls() const {
  std::lock_guard<std::mutex> lock(record_mu_);
  return calls_;
}

std::vector<RecordedCall> Server::Calls(const std::string& method) const {
  std::lock_guard<std::mutex> lock(record_mu_);
  std::vector<RecordedCall> out;
  for (const auto& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

bool Server::WaitForCalls(const std::string& method, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(record_mu_);
  // Counts from the server's start, so calls recorded before the wait began also count towards n.
  return record_cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& c : calls_) count += c.method == method;
    return count >= n;
  });
}

bool Server::NextInjectedError(const std::string& method, StatusRule* status, bool* hold) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = scenario_.errors.find(method);
  if (it == scenario_.errors.end() || it->second.empty()) return false;
  InjectedError& e = it->second.front();
  *status = e.status;
  *hold = e.hold;
  // Entries are used from the front: with UNIMPLEMENTED times 2, then INTERNAL times 1, calls one
  // and two get the first, call three the second, and call four is answered normally. A forever
  // entry is never removed, so entries behind it are not reached. The outputs are copied first
  // because erasing invalidates e.
  if (!e.forever && --e.times == 0) it->second.erase(it->second.begin());
  return true;
}

const StreamScript* Server::NextScript(const std::string& method, const std::vector<StreamScript>& scripts) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = stream_calls_[method]++;
  if (scripts.empty()) return nullptr;
  // With two scripts, successive calls get indexes 0, 1, 1, 1. The pointer stays valid without the
  // lock because the script vectors do not change while serving.
  return &scripts[std::min(n, scripts.size() - 1)];
}

// Records the call before sending any answer, so a client holding its reply can already find the
// call in Calls().
void Server::Serve(Call& call) {
  namespace m = watchmere::methods;
  RecordedCall rec;
  rec.method = call.ctx.method();
  for (const auto& [k, v] : call.ctx.client_metadata()) {
    std::string key(k.data(), k.size());
    std::string value(v.data(), v.size());
    auto [it, inserted] = rec.metadata.emplace(key, value);
    if (!inserted) it->second += "," + value;
  }

  grpc::ByteBuffer buffer;
  call.stream.Read(&buffer, kOp);
  if (!call.Op()) {
    rec.error = "no request message";
    Record(std::move(rec));
    call.Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
    return;
  }
  std::string bytes = Flatten(buffer);
  rec.request_bytes = bytes.size();
  // Every method takes exactly one request; a conforming client closes its
  // sending side right after it.
  grpc::ByteBuffer extra;
  call.stream.Read(&extra, kOp);
  // A failed second read is the expected case: no further message will come. The wait lasts until
  // the client closes its side, sends more or the call ends, so no answer goes out before that.
  rec.client_closed = !call.Op();

  auto request = NewRequest(rec.method);
  if (!request) {
    rec.error = "unknown method";
    Record(std::move(rec));
    call.Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + call.ctx.method()));
    return;
  }
  if (auto err = watchmere::Unmarshal(bytes, request.get())) {
    rec.error = err.Text();
    Record(std::move(rec));
    call.Finish(grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request: " + err.Text()));
    return;
  }
  google::protobuf::util::JsonPrintOptions print;
  if (!google::protobuf::util::MessageToJsonString(*request, &rec.request_json, print).ok()) {
    // Must not stay empty, because ToJsonLine takes an empty request_json to mean a failed decode.
    rec.request_json = "{}";
  }
  auto auth = rec.metadata.find("authorization");
  // Worked out before Record, which moves rec and the metadata that auth points into. The match is
  // exact, so a repeated authorization header, joined by a comma, is refused when a token is set.
  bool authorized =
      scenario_.token.empty() || (auth != rec.metadata.end() && auth->second == "Bearer " + scenario_.token);
  Record(std::move(rec));
  const std::string& method = call.ctx.method();

  if (!authorized) {
    call.Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid probe token"));
    return;
  }
  StatusRule injected;
  bool hold = false;
  // Comes after the token check, so refused calls use up neither injected errors nor stream
  // scripts.
  if (NextInjectedError(method, &injected, &hold)) {
    if (hold) {
      call.Hold();
      // The call is already over when Hold returns; the status just completes it on this side.
      injected = StatusRule{grpc::StatusCode::CANCELLED, ""};
    }
    call.Finish(ToStatus(injected));
    return;
  }

  // Streaming methods skip raw replies and go to their scripts, even when the scenario lists one
  // for their path.
  if (auto raw = scenario_.raw_replies.find(method);
      raw != scenario_.raw_replies.end() && method != m::kChecksGetChanges && method != m::kAdHocChecksGetAdHocChecks) {
    call.stream.WriteAndFinish(ToBuffer(raw->second), grpc::WriteOptions(), grpc::Status::OK, kOp);
    call.Op();
  } else if (method == m::kChecksRegisterProbe || method == m::kAdHocChecksRegisterProbe) {
    call.Reply(scenario_.register_result);
  } else if (method == m::kChecksPing) {
    watchmere::PongResponse pong;
    // The cast holds because NewRequest chose the message type from the same method name.
    pong.set_sequence(static_cast<const watchmere::PingRequest&>(*request).sequence());
    call.Reply(pong);
  } else if (method == m::kChecksGetChanges) {
    RunStream(call, NextScript(method, scenario_.changes));
  } else if (method == m::kAdHocChecksGetAdHocChecks) {
    RunStream(call, NextScript(method, scenario_.ad_hoc));
  } else if (method == m::kTenantsGetTenant) {
    auto id = static_cast<const watchmere::TenantInfo&>(*request).id();
    auto it = scenario_.tenants.find(id);
    if (it == scenario_.tenants.end()) {
      call.Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "tenant not found"));
    } else {
      call.Reply(it->second);
    }
  } else if (method == m::kTelemetryPushTelemetry) {
    call.Reply(scenario_.telemetry_reply);
  } else if (method == m::kVexaRegisterVexaVersion) {
    call.Reply(scenario_.vexa_reply);
  }
}

void Server::RunStream(Call& call, const StreamScript* script) {
  if (script) {
    for (const auto& msg : script->messages) {
      // Delays count from the previous message: 5 then 10 sends the second about 15 ms into the
      // stream. Without a delay, the write itself notices an ended call.
      if (msg.delay_ms > 0 && !call.Sleep(msg.delay_ms)) {
        call.Finish(grpc::Status::CANCELLED);
        return;
      }
      if (!call.Write(msg.bytes)) {
        call.Finish(grpc::Status::CANCELLED);
        return;
      }
    }
  }
  // A missing script behaves like one with no messages that ends in kHold.
  if (!script || script->end == StreamScript::End::kHold) {
    call.Hold();
    call.Finish(grpc::Status::CANCELLED);
  } else if (script->end == StreamScript::End::kClose) {
    call.Finish(grpc::Status::OK);
  } else {
    call.Finish(ToStatus(script->error));
  }
}

}  // namespace fake_checks_api
