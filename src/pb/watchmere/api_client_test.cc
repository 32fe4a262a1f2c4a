/*
 * Runs the watchmere clients against a scripted fake server on loopback and checks both sides of a
 * call: the reply or error the client gets, and the calls the server recorded. Most tests hand a
 * JSON scenario to the fixture, which starts the server and connects to it, and then build their
 * clients on that one shared connection. Streams are read by repeated Recv calls until the
 * scripted end, a failure or a cancelled context stops them. The last tests work without the
 * fixture: one dials a plaintext server with TLS, the others check error codes and host parsing
 * with no server at all.
 */
#include "pb/watchmere/api_client.h"

#include <thread>

#include <gtest/gtest.h>

#include "fake-checks-api/loopback.h"
#include "pb/watchmere/codec.h"

namespace watchmere {
namespace {

using namespace std::chrono_literals;

// Some scenarios and the expected authorization headers spell this token out again, so a change
// here must be made there too.
constexpr char kToken[] = "probe-token-1";

// A fake API on loopback and a connection to it that carries kToken.
class ApiClientTest : public ::testing::Test {
 protected:
  // Fills server_ and cc_, which are null until then, so a test calls this before it makes a
  // client. The token is the one the connection presents; the one the server expects comes from
  // the scenario.
  void Serve(const std::string& scenario_json, const std::string& token = kToken) {
    auto api = fake_checks_api::ServeOnLoopback(scenario_json, token);
    ASSERT_TRUE(api.Ok()) << api.Error().Text();
    server_ = std::move(api->server);
    cc_ = std::move(api->conn);
  }

  // Declared before cc_ because members are destroyed in reverse order: the fixture lets go of its
  // connection before the server goes away.
  std::unique_ptr<fake_checks_api::Server> server_;
  std::shared_ptr<Connection> cc_;
  base::ContextPtr ctx_ = base::Background();
};

// Two lower-case digits per byte, high half first, so the byte 0x0a becomes "0a". Scenarios use it
// to carry raw bytes inside JSON.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Reading each byte as unsigned keeps values from 0x80 up positive; with a signed char the shift
  // could give a negative index into digits.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The script sends two messages, the second after 20 ms, and then closes the stream normally.
TEST_F(ApiClientTest, AdHocStreamSendsEmptyVoidThenYieldsRequestsAndEnd) {
  Serve(R"({
    "token": "probe-token-1",
    "adHoc": [{"messages": [
        {"message": {"adHocCheck": {"id": "a1", "tenantId": "-1001", "target": "example.org"},
                     "tenant": {"id": "-1001"}}},
        {"delayMs": 20, "message": {"adHocCheck": {"id": "a2"}}}],
      "end": "close"}]
  })");
  auto client = NewAdHocChecksClient(cc_);
  auto stream = client->GetAdHocChecks(ctx_, Void());
  ASSERT_TRUE(stream.Ok()) << stream.Error().Text();

  auto first = (*stream)->Recv();
  ASSERT_TRUE(first.Ok()) << first.Error().Text();
  EXPECT_EQ(first->adhoccheck().id(), "a1");
  // The scenario quotes the id, which is how protobuf's JSON mapping writes 64-bit integers; it
  // must arrive as a number.
  EXPECT_EQ(first->adhoccheck().tenantid(), -1001);
  EXPECT_EQ(first->adhoccheck().target(), "example.org");
  // Presence matters here as well as the value: the second message has no tenant, and has_tenant()
  // must tell the two apart.
  ASSERT_TRUE(first->has_tenant());
  EXPECT_EQ(first->tenant().id(), -1001);

  auto second = (*stream)->Recv();
  ASSERT_TRUE(second.Ok()) << second.Error().Text();
  EXPECT_EQ(second->adhoccheck().id(), "a2");
  EXPECT_FALSE(second->has_tenant());

  for (int i = 0; i < 2; i++) {  // the end stays the end
    auto end = (*stream)->Recv();
    ASSERT_FALSE(end.Ok());
    EXPECT_TRUE(base::Is(end.Error(), EndOfStream())) << end.Error().Text();
  }
  // The stream has a context of its own that is done once the end is reached, although ctx_ is a
  // background context that nobody cancels.
  EXPECT_TRUE((*stream)->Context()->Done());

  auto calls = server_->Calls(methods::kAdHocChecksGetAdHocChecks);
  ASSERT_EQ(calls.size(), 1u);
  // A Void without fields encodes to zero bytes, yet the server still sees one call.
  EXPECT_EQ(calls[0].request_bytes, 0u);
  EXPECT_TRUE(calls[0].client_closed);
  EXPECT_EQ(calls[0].metadata["authorization"], "Bearer probe-token-1");
}

// Makes seven calls across five services, among them a stream and a call that fails, because the
// token must go out whatever the kind or outcome of the call.
TEST_F(ApiClientTest, EveryCallCarriesTheBearerToken) {
  Serve(R"({"token": "probe-token-1", "changes": [{"end": "close"}]})");
  auto checks = NewChecksClient(cc_);
  ASSERT_TRUE(checks->RegisterProbe(ctx_, ProbeInfo()).Ok());
  ASSERT_TRUE(checks->Ping(ctx_, PingRequest()).Ok());
  auto stream = checks->GetChanges(ctx_, ProbeState());
  ASSERT_TRUE(stream.Ok());
  EXPECT_TRUE(base::Is((*stream)->Recv().Error(), EndOfStream()));
  ASSERT_TRUE(NewAdHocChecksClient(cc_)->RegisterProbe(ctx_, ProbeInfo()).Ok());
  ASSERT_TRUE(NewTelemetryClient(cc_)->PushTelemetry(ctx_, RegionTelemetry()).Ok());
  ASSERT_TRUE(NewVexaClient(cc_)->RegisterVexaVersion(ctx_, RegisterVexaVersionRequest()).Ok());
  EXPECT_FALSE(NewTenantsClient(cc_)->GetTenant(ctx_, TenantInfo()).Ok());  // unknown tenant

  auto calls = server_->Calls();
  // The GetTenant call that failed counts too: the server records a call even when it answers with
  // an error.
  ASSERT_EQ(calls.size(), 7u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.metadata.at("authorization"), "Bearer probe-token-1") << call.method;
    EXPECT_TRUE(call.client_closed) << call.method;
  }
}

// A token mismatch fails the call itself with a gRPC status. That differs from a NOT_AUTHORIZED
// reply, which arrives in a successful call.
TEST_F(ApiClientTest, WrongTokenIsUnauthenticated) {
  Serve(R"({"token": "the-right-one"})", "the-wrong-one");
  auto reply = NewChecksClient(cc_)->RegisterProbe(ctx_, ProbeInfo());
  ASSERT_FALSE(reply.Ok());
  EXPECT_EQ(RpcCode(reply.Error()), grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(ApiClientTest, PingAnsweredUnimplementedSurfacesThatStatus) {
  Serve(R"({"errors": {"/watchmere.Checks/Ping": [
              {"code": "UNIMPLEMENTED", "message": "unknown method Ping", "forever": true}]}})");
  auto checks = NewChecksClient(cc_);
  // The injected error is marked "forever", so both rounds get it. The sequence numbers 0 and 1
  // are chosen for the size checks at the end.
  for (int i = 0; i < 2; i++) {
    PingRequest ping;
    ping.set_sequence(i);
    auto pong = checks->Ping(ctx_, ping);
    ASSERT_FALSE(pong.Ok());
    // Taking out the typed error lets the code and message be checked apart from the rendered
    // text, which joins them.
    const auto* rpc = base::As<RpcError>(pong.Error());
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->Code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(rpc->Message(), "unknown method Ping");
    EXPECT_EQ(pong.Error().Text(), "rpc error: code = Unimplemented desc = unknown method Ping");
  }
  // The requests went out as encoded: the first ping is an empty message.
  auto calls = server_->Calls(methods::kChecksPing);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request_bytes, 0u);
  // Sequence 1 takes one byte of tag and one byte of value. Sequence 0 is the field's default,
  // which is left out of the encoding.
  EXPECT_EQ(calls[1].request_bytes, 2u);
}

// With "times" at 2 the first two calls fail and the third is answered normally. The key is the
// full method path including the service, which keeps the error away from a method of the same
// name elsewhere.
TEST_F(ApiClientTest, InjectedErrorsAnswerOnlyTheirCalls) {
  Serve(R"({"errors": {"/watchmere.Checks/RegisterProbe": [
              {"code": "UNAVAILABLE", "message": "down", "times": 2}]}})");
  auto checks = NewChecksClient(cc_);
  for (int i = 0; i < 2; i++) {
    auto reply = checks->RegisterProbe(ctx_, ProbeInfo());
    ASSERT_FALSE(reply.Ok());
    EXPECT_EQ(RpcCode(reply.Error()), grpc::StatusCode::UNAVAILABLE);
  }
  EXPECT_TRUE(checks->RegisterProbe(ctx_, ProbeInfo()).Ok());
  // The other service's method of the same name is not affected.
  EXPECT_TRUE(NewAdHocChecksClient(cc_)->RegisterProbe(ctx_, ProbeInfo()).Ok());
}

// The API's refusal travels in the reply's status field, so Ok() is true and a caller has to look
// at status().code() as well. The probe is filled in even then.
TEST_F(ApiClientTest, RegisterProbeNotAuthorizedIsASuccessfulCall) {
  Serve(R"({
    "probe": {"id": "7", "name": "probe-a", "capabilities": {"disableScriptedChecks": true}},
    "registerStatus": {"code": "NOT_AUTHORIZED", "message": "probe disabled"}
  })");
  ProbeInfo info;
  info.set_version("v1.2.3");
  info.set_isclusterenabled(true);
  auto reply = NewChecksClient(cc_)->RegisterProbe(ctx_, info);
  ASSERT_TRUE(reply.Ok()) << reply.Error().Text();
  // This StatusCode belongs to the watchmere messages and is separate from grpc::StatusCode, which
  // describes failed calls.
  EXPECT_EQ(reply->status().code(), StatusCode::NOT_AUTHORIZED);
  EXPECT_EQ(reply->status().message(), "probe disabled");
  EXPECT_EQ(reply->probe().id(), 7);
  EXPECT_EQ(reply->probe().name(), "probe-a");
  EXPECT_TRUE(reply->probe().capabilities().disablescriptedchecks());

  auto calls = server_->Calls(methods::kChecksRegisterProbe);
  ASSERT_EQ(calls.size(), 1u);
  // Searching the recorded JSON for single fields lets the request gain other fields without
  // breaking this test.
  EXPECT_NE(calls[0].request_json.find("\"version\":\"v1.2.3\""), std::string::npos) << calls[0].request_json;
  EXPECT_NE(calls[0].request_json.find("\"isClusterEnabled\":true"), std::string::npos) << calls[0].request_json;
}

// Shows two kinds of failure side by side: an unknown tenant fails the call with NOT_FOUND, while
// telemetry and vexa return successful calls whose replies hold an error code.
TEST_F(ApiClientTest, UnaryRepliesOfEveryService) {
  Serve(R"({
    "tenants": [{"id": "-1001", "metricsRemote": {"url": "http://m"}, "limits": {"maxMetricLabels": "3"}}],
    "telemetryStatus": {"code": "INTERNAL_ERROR", "message": "busy"},
    "vexaStatus": {"code": "INVALID_ARGUMENT", "message": "bad version"}
  })");
  TenantInfo info;
  info.set_id(-1001);
  auto tenant = NewTenantsClient(cc_)->GetTenant(ctx_, info);
  ASSERT_TRUE(tenant.Ok()) << tenant.Error().Text();
  EXPECT_EQ(tenant->id(), -1001);
  EXPECT_EQ(tenant->metricsremote().url(), "http://m");
  EXPECT_EQ(tenant->limits().maxmetriclabels(), 3);

  // The scenario lists only -1001, so this id is unknown to the server.
  info.set_id(-2001);
  auto missing = NewTenantsClient(cc_)->GetTenant(ctx_, info);
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(RpcCode(missing.Error()), grpc::StatusCode::NOT_FOUND);

  auto telemetry = NewTelemetryClient(cc_)->PushTelemetry(ctx_, RegionTelemetry());
  ASSERT_TRUE(telemetry.Ok());
  EXPECT_EQ(telemetry->status().code(), StatusCode::INTERNAL_ERROR);
  EXPECT_EQ(telemetry->status().message(), "busy");

  auto vexa = NewVexaClient(cc_)->RegisterVexaVersion(ctx_, RegisterVexaVersionRequest());
  ASSERT_TRUE(vexa.Ok());
  EXPECT_EQ(vexa->status().code(), StatusCode::INVALID_ARGUMENT);
}

TEST_F(ApiClientTest, UndecodableChangeBatchFailsRecvWithTheCodecText) {
  // A batch whose first change claims more bytes than follow.
  const std::string bad = std::string("\x0a\x05\x08\x01", 4);
  // Decoding the same bytes directly supplies the expected text, so the test follows the codec's
  // wording instead of repeating it.
  Changes probe;
  base::Error codec_err = Unmarshal(bad, &probe);
  ASSERT_TRUE(codec_err) << "the fixture must not decode";

  // The script has a good batch, the undecodable one as raw hex, and then a valid empty batch. The
  // last one is there to catch a stream that skips the bad batch and carries on: the second Recv
  // in the loop below would then succeed.
  Serve(R"({"changes": [{"messages": [
      {"message": {"checks": [{"operation": "CHECK_ADD", "check": {"id": "-5", "job": "j"}}]}},
      {"raw": ")" +
        Hex(bad) + R"("},
      {"message": {}}], "end": "close"}]})");
  auto stream = NewChecksClient(cc_)->GetChanges(ctx_, ProbeState());
  ASSERT_TRUE(stream.Ok()) << stream.Error().Text();

  // The batch ahead of the bad one is still delivered; the failure belongs to the Recv that meets
  // the bad bytes.
  auto good = (*stream)->Recv();
  ASSERT_TRUE(good.Ok()) << good.Error().Text();
  ASSERT_EQ(good->checks_size(), 1);
  EXPECT_EQ(good->checks(0).check().job(), "j");

  for (int i = 0; i < 2; i++) {  // the stream stays failed
    auto failed = (*stream)->Recv();
    ASSERT_FALSE(failed.Ok());
    // The codec's text is searched for rather than compared whole, since the error also carries
    // its gRPC status.
    EXPECT_NE(failed.Error().Text().find(codec_err.Text()), std::string::npos) << failed.Error().Text();
    EXPECT_EQ(RpcCode(failed.Error()), grpc::StatusCode::INTERNAL);
    // A caller that treats EndOfStream as a normal finish must not mistake a decoding failure for
    // one.
    EXPECT_FALSE(base::Is(failed.Error(), EndOfStream()));
  }
}

TEST_F(ApiClientTest, UndecodableUnaryReplyFailsTheCallWithTheCodecText) {
  // A tenant whose metrics remote claims more bytes than follow.
  const std::string bad = std::string("\x1a\x09\x0a\x01x", 5);
  Tenant probe;
  base::Error codec_err = Unmarshal(bad, &probe);
  ASSERT_TRUE(codec_err) << "the fixture must not decode";

  // The raw reply is sent in place of a normal answer, so the scenario needs no tenant and the
  // call does not end in NOT_FOUND.
  Serve(R"({"rawReplies": {"/watchmere.Tenants/GetTenant": ")" + Hex(bad) + R"("}})");
  auto tenant = NewTenantsClient(cc_)->GetTenant(ctx_, TenantInfo());
  ASSERT_FALSE(tenant.Ok());
  EXPECT_EQ(RpcCode(tenant.Error()), grpc::StatusCode::INTERNAL);
  EXPECT_NE(tenant.Error().Text().find(codec_err.Text()), std::string::npos) << tenant.Error().Text();
}

TEST_F(ApiClientTest, StreamFailureStatusReachesRecv) {
  // Each entry of "changes" scripts one GetChanges session. The first delivers a batch and then
  // fails with a status, the second closes at once.
  Serve(R"({"changes": [
      {"messages": [{"message": {"isDeltaFirstBatch": true}}],
       "end": {"code": "PERMISSION_DENIED", "message": "go away"}},
      {"end": "close"}]})");
  auto checks = NewChecksClient(cc_);
  auto stream = checks->GetChanges(ctx_, ProbeState());
  ASSERT_TRUE(stream.Ok());
  auto batch = (*stream)->Recv();
  ASSERT_TRUE(batch.Ok());
  EXPECT_TRUE(batch->isdeltafirstbatch());
  // The failure comes out of Recv only after the batch sent before it, and with the server's code
  // and message instead of EndOfStream.
  auto failed = (*stream)->Recv();
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Error().Text(), "rpc error: code = PermissionDenied desc = go away");

  // The second session follows the next script.
  auto again = checks->GetChanges(ctx_, ProbeState());
  ASSERT_TRUE(again.Ok());
  EXPECT_TRUE(base::Is((*again)->Recv().Error(), EndOfStream()));
}

TEST_F(ApiClientTest, CancellationEndsABlockedRecv) {
  // A held stream sends nothing and does not end, so only the cancellation can release Recv.
  Serve(R"({"changes": [{"end": "hold"}]})");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto stream = NewChecksClient(cc_)->GetChanges(ctx, ProbeState());
  ASSERT_TRUE(stream.Ok()) << stream.Error().Text();
  // The init capture gives the thread its own copy of cancel, because before C++20 a lambda cannot
  // capture a structured binding directly.
  std::thread canceller([&, cancel = cancel] {
    // Waiting until the server has the call makes the cancellation meet an open stream; the five
    // seconds only bound a failing run.
    server_->WaitForCalls(methods::kChecksGetChanges, 1, 5s);
    std::this_thread::sleep_for(50ms);  // let Recv block first
    cancel();
  });
  auto result = (*stream)->Recv();
  // Joined before the first assertion that can return from the test, since destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(result.Ok());
  EXPECT_EQ(RpcCode(result.Error()), grpc::StatusCode::CANCELLED);
  // The error must answer to both checks, the gRPC code and the context's own error, so callers
  // can use either.
  EXPECT_TRUE(base::Is(result.Error(), base::Canceled())) << result.Error().Text();
  EXPECT_TRUE((*stream)->Context()->Done());
}

TEST_F(ApiClientTest, ContextDeadlineEndsTheCall) {
  Serve(R"({"adHoc": [{"end": "hold"}]})");
  // The timeout runs from here, so opening the stream also has to fit into the 100 ms. After that
  // the held stream leaves the deadline as the only thing that ends Recv.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 100ms);
  base::ScopedCancel scoped(cancel);
  auto stream = NewAdHocChecksClient(cc_)->GetAdHocChecks(ctx, Void());
  ASSERT_TRUE(stream.Ok()) << stream.Error().Text();
  auto result = (*stream)->Recv();
  ASSERT_FALSE(result.Ok());
  EXPECT_EQ(RpcCode(result.Error()), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(base::Is(result.Error(), base::DeadlineExceeded())) << result.Error().Text();
}

// The context is cancelled before any call is made, so both calls must fail on the client side;
// the server's empty call list proves that nothing reached it.
TEST_F(ApiClientTest, CancelledContextFailsWithoutACall) {
  Serve("{}");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  auto reply = NewChecksClient(cc_)->Ping(ctx, PingRequest());
  ASSERT_FALSE(reply.Ok());
  EXPECT_EQ(RpcCode(reply.Error()), grpc::StatusCode::CANCELLED);
  // With a context that is already cancelled, opening the stream fails, so there is no stream to
  // call Recv on.
  auto stream = NewChecksClient(cc_)->GetChanges(ctx, ProbeState());
  ASSERT_FALSE(stream.Ok());
  EXPECT_TRUE(base::Is(stream.Error(), base::Canceled()));
  EXPECT_TRUE(server_->Calls().empty());
}

TEST_F(ApiClientTest, DroppingAnOpenStreamCancelsIt) {
  Serve(R"({"changes": [{"end": "hold"}]})");
  {
    // The inner block destroys the stream while the server still holds it open, with neither Recv
    // nor a cancel before it.
    auto stream = NewChecksClient(cc_)->GetChanges(ctx_, ProbeState());
    ASSERT_TRUE(stream.Ok());
    // Without this wait the stream could be dropped before the server had seen the call.
    ASSERT_TRUE(server_->WaitForCalls(methods::kChecksGetChanges, 1, 5s));
  }
  // The connection is still good for other calls.
  EXPECT_TRUE(NewChecksClient(cc_)->Ping(ctx_, PingRequest()).Ok());
}

// Each thread asks for a tenant of its own, -1 to -4, and compares the id in the reply, so a reply
// handed to the wrong caller lowers the count. Four threads with 25 calls each give the expected
// 100.
TEST_F(ApiClientTest, ConcurrentCallsShareTheConnection) {
  Serve(R"({"tenants": [{"id": "-1"}, {"id": "-2"}, {"id": "-3"}, {"id": "-4"}]})");
  auto tenants = NewTenantsClient(cc_);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        TenantInfo info;
        info.set_id(-1 - t);
        auto tenant = tenants->GetTenant(ctx_, info);
        if (tenant.Ok() && tenant->id() == -1 - t) good++;
      }
    });
  }
  // The threads use locals of this test by reference, so they must finish before good is read and
  // before the test returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 100);
}

TEST(ApiClient, TlsConnectionToAPlaintextServerFails) {
  // Port 0 lets the system pick a free port, which is why the address is read back from the server
  // for dialling.
  auto server = fake_checks_api::Server::Start(fake_checks_api::Scenario(), "127.0.0.1:0");
  ASSERT_TRUE(server.Ok());
  auto cc = Connection::Dial((*server)->Address(), "t", /*insecure=*/false);
  // Dial does not report the TLS mismatch; it shows up as UNAVAILABLE in the first call.
  ASSERT_TRUE(cc.Ok());
  auto reply = NewChecksClient(*cc)->Ping(base::Background(), PingRequest());
  ASSERT_FALSE(reply.Ok());
  EXPECT_EQ(RpcCode(reply.Error()), grpc::StatusCode::UNAVAILABLE) << reply.Error().Text();
  EXPECT_TRUE((*server)->Calls().empty());
}

// RpcCode looks through wrapping: the prefix changes the text, but the inner status is still
// found. An error with no status inside gives nullopt rather than some default code.
TEST(ApiClient, ErrorsWithoutStatusHaveNoCode) {
  EXPECT_EQ(RpcCode(base::New("plain")), std::nullopt);
  auto wrapped = base::Wrap("sending ping", base::Make<RpcError>(grpc::StatusCode::UNAVAILABLE, "x"));
  EXPECT_EQ(RpcCode(wrapped), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(wrapped.Text(), "sending ping: rpc error: code = Unavailable desc = x");
}

// Only a port is cut off. The brackets of an IPv6 address stay, and the colons inside them do not
// count as the start of a port, so "[::1]:443" gives "[::1]".
TEST(ApiClient, GrpcApiHost) {
  struct Case {
    const char* address;
    const char* host;
  } cases[] = {
      {"api.example.com:443", "api.example.com"},
      {"api.example.com", "api.example.com"},
      {"10.0.0.1:9000", "10.0.0.1"},
      {"[::1]:443", "[::1]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GrpcApiHost(c.address), c.host) << c.address;
}

}  // namespace
}  // namespace watchmere
