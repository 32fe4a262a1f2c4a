/*
 * Turns a target string into one gRPC health call, a set of gauges and a verdict. ProbeGRPCInto
 * registers its gauges, parses the target, loads TLS material and resolves the host; a failure in
 * one of these steps is logged and ends the run before a call is made. It then passes a Dial to
 * CheckHealth, which reduces the call to a CheckResult. If the call was answered over TLS,
 * HandshakeVersion opens a second connection to learn the protocol version. The run succeeds only
 * when the server answers SERVING.
 */
#include "engine/grpc/grpc.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <algorithm>

#include "base/format.h"
#include "base/hostport.h"
#include "engine/prober/http.h"
#include "engine/prober/tls_info.h"
#include "engine/prober/utils.h"
#include "engine/tcp/conn.h"
#include "grpc/health/v1/health.grpc.pb.h"

namespace engine::grpc {

namespace health = ::grpc::health::v1;
namespace logger = ::probelog;
using prober::MetricSet;

namespace {

// These label values get a gauge in every run that reaches the health call, so a status that does
// not apply reads 0 instead of being absent.
constexpr const char* kServingStatuses[] = {"UNKNOWN", "SERVING", "NOT_SERVING", "SERVICE_UNKNOWN"};

// "[::1]" becomes "::1"; a name, or a text with only one of the brackets, comes back unchanged.
std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool HasPrefix(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// The host part of an absolute URL, with the parse errors operators know.
base::Result<std::string> URLHost(const std::string& url) {
  auto fail = [&](const std::string& why) { return base::New("parse " + base::Quote(url) + ": " + why); };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  size_t start = url.find("://") + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // The last '@' ends the user information, so "u:p@host:80" leaves "host:80".
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return fail("missing ']' in host");
    // The port keeps its colon: "[::1]:80" gives ":80", and "[::1]" gives an empty string. Text
    // after the bracket that does not start with a colon is no port.
    port = authority.substr(close + 1);
    if (!port.empty() && port[0] != ':') return fail("invalid port " + base::Quote(port) + " after host");
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    port = authority.substr(colon);
  }
  // The search starts at 1 to skip the colon, so ":" alone passes as an empty port while ":abc" is
  // refused.
  if (!port.empty() && port.find_first_not_of("0123456789", 1) != std::string::npos) {
    return fail("invalid port " + base::Quote(port) + " after host");
  }
  for (char c : authority) {
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' ||
        c == '}') {
      return fail("invalid character " + base::Quote(std::string(1, c)) + " in host name");
    }
  }
  return authority;
}

// What the answered call's peer showed of its TLS connection: the
// certificates as the server presented them.
std::optional<PeerTLS> PeerTLSOf(const ::grpc::ClientContext& cc) {
  auto auth = cc.auth_context();
  if (!auth) return std::nullopt;
  auto type = auth->FindPropertyValues(GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME);
  std::string kind = type.empty() ? "" : std::string(type[0].data(), type[0].size());
  // Credentials makes either of two kinds of TLS channel and each names its own security type, so
  // both are accepted. A plaintext connection has another type or none and reports no TLS.
  if (kind != GRPC_SSL_TRANSPORT_SECURITY_TYPE && kind != GRPC_TLS_TRANSPORT_SECURITY_TYPE) return std::nullopt;
  PeerTLS out;
  auto chain = auth->FindPropertyValues(GRPC_X509_PEM_CERT_CHAIN_PROPERTY_NAME);
  // Falls back to the peer's single certificate when the connection carries no chain property.
  // With neither, the result still says TLS was used, with no certificates.
  if (chain.empty()) chain = auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
  if (!chain.empty())
    out.state.peer_certificates = tcp::ParsePEMCertificates(std::string(chain[0].data(), chain[0].size()));
  return out;
}

std::shared_ptr<::grpc::ChannelCredentials> Credentials(const Dial& dial) {
  if (!dial.tls) return ::grpc::InsecureChannelCredentials();
  if (dial.verify) {
    ::grpc::SslCredentialsOptions o;
    // An empty root bundle makes grpc++ use its default roots.
    o.pem_root_certs = dial.ca_pem;
    o.pem_private_key = dial.key_pem;
    o.pem_cert_chain = dial.cert_pem;
    return ::grpc::SslCredentials(o);
  }
  // Verification off: only the experimental TLS credentials can skip it.
  namespace exp = ::grpc::experimental;
  exp::TlsChannelCredentialsOptions o;
  // The client certificate is offered only when there is one.
  if (!dial.cert_pem.empty()) {
    o.set_certificate_provider(std::make_shared<exp::StaticDataCertificateProvider>(
        std::vector<exp::IdentityKeyCertPair>{{dial.key_pem, dial.cert_pem}}));
    o.watch_identity_key_cert_pairs();
  }
  // Three separate checks have to be switched off: the chain, the verifier and the host of each
  // call. The default verifier would still compare the host name.
  o.set_verify_server_certs(false);
  o.set_certificate_verifier(std::make_shared<exp::NoOpCertificateVerifier>());
  o.set_check_call_host(false);
  return exp::TlsCredentials(o);
}

// The negotiated protocol version, which grpc++ keeps to itself: a handshake
// of our own with the same address, server name, ALPN and version range.
int HandshakeVersion(const base::ContextPtr& ctx, const prober::IPAddr& ip, const std::string& port,
                     const config::TLSConfig& cfg, const std::string& server_name) {
  // Each failure in here gives 0 instead of an error: the health call has already been answered,
  // and its verdict must not depend on this second connection.
  auto ssl_ctx = tcp::NewTLSClientContext(cfg);
  if (!ssl_ctx.Ok()) return 0;
  SSL_CTX_set_max_proto_version(ssl_ctx->get(), TLS1_3_VERSION);
  auto conn = tcp::Conn::Dial(ctx, ip, port, nullptr);
  if (!conn.Ok()) return 0;
  (*conn)->SetDeadline(ctx->Deadline());
  // ALPN names are sent with a length byte in front, so "h2" is the three bytes 02, 'h', '2'. The
  // length is passed explicitly to the view.
  if ((*conn)->Handshake(*ssl_ctx, server_name, !cfg.insecure_skip_verify, std::string_view("\x02h2", 3))) return 0;
  return (*conn)->TlsState().version;
}

}  // namespace

std::string CodeName(int code) {
  // A name's position is its status code, so the order must not change: index 5 is NotFound, index
  // 14 Unavailable.
  static const char* k_names[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(k_names))) return k_names[code];
  return "Code(" + std::to_string(code) + ")";
}

Dial DialFor(const std::string& host, const std::string& port, const prober::IPAddr& ip, const GRPCProbe& cfg) {
  Dial dial;
  // The two branches have different types, so the result is a temporary string; binding it to a
  // const reference keeps it alive to the end of the function.
  const std::string& p = port.empty() ? (cfg.tls ? "443" : "80") : port;
  // The scheme tells grpc++ that this is a literal address, so it does no name lookup of its own.
  // An IPv6 address gets brackets: "ipv6:[2001:db8::7]:443".
  dial.address = (ip.Is4() ? "ipv4:" : "ipv6:") + base::JoinHostPort(ip.String(), p);
  dial.authority = base::JoinHostPort(host, p);
  dial.server_name = cfg.tls_config.server_name;
  dial.tls = cfg.tls;
  dial.verify = !cfg.tls_config.insecure_skip_verify;
  return dial;
}

CheckResult CheckHealth(const base::ContextPtr& ctx, const Dial& dial, const std::string& service) {
  CheckResult out;
  ::grpc::ChannelArguments args;
  // A connection of this call's own: never one shared with another channel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // One probe is one attempt; a retry could hide the failure being measured.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // Straight to the address resolution chose, never through a proxy named
  // in the environment.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Nothing of a one-call channel is worth tracing or tuning.
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // A connection attempt outlives its channel until its own time-out: keep
  // that within the run.
  if (auto d = ctx->Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now()).count();
    // With 300 ms left the value is about 300. A deadline already past gives a negative number,
    // raised to 100, and the upper bound of 2^30 keeps a distant deadline within an int.
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(std::clamp<int64_t>(left, 100, 1 << 30)));
  }
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, dial.authority);
  // grpc++ verifies (and sends as SNI unless it is an address) the host of
  // the authority; a configured server name overrides it, and then grpc++
  // sends it as the authority too.
  if (dial.tls && !dial.server_name.empty()) args.SetSslTargetNameOverride(dial.server_name);
  auto channel = ::grpc::CreateCustomChannel(dial.address, Credentials(dial), args);
  auto stub = health::Health::NewStub(channel);
  ::grpc::ClientContext cc;
  // The context counts on the steady clock, grpc++ is given wall-clock time, hence the conversion.
  if (auto d = ctx->Deadline()) cc.set_deadline(base::ToWall(*d));
  health::HealthCheckRequest req;
  req.set_service(service);
  health::HealthCheckResponse resp;
  ::grpc::Status st;
  // A context that has already ended makes no call. It gets a status of its own instead, so that
  // the failure path below handles both cases.
  if (auto e = ctx->Err()) {
    st = ::grpc::Status(
        base::Is(e, base::DeadlineExceeded()) ? ::grpc::StatusCode::DEADLINE_EXCEEDED : ::grpc::StatusCode::CANCELLED,
        e.Text());
  } else {
    // The deadline is grpc++'s own (DEADLINE_EXCEEDED); only a cancellation
    // cancels the call.
    auto hook = ctx->OnCancel([&cc, c = ctx.get()] {
      // TryCancel may run on another thread while Check blocks this one. An expired deadline is
      // left alone, or the call could end as Canceled (1) instead of DeadlineExceeded (4).
      if (!base::Is(c->Err(), base::DeadlineExceeded())) cc.TryCancel();
    });
    st = stub->Check(&cc, req, &resp);
  }
  if (!st.ok()) {
    out.code = static_cast<int>(st.error_code());
    out.err = base::New("rpc error: code = " + CodeName(out.code) + " desc = " + st.error_message());
    return out;
  }
  // Any answer counts, NOT_SERVING too: code stays 0 and err stays empty, and only serving tells
  // the difference.
  out.answered = true;
  out.serving = resp.status() == health::HealthCheckResponse::SERVING;
  out.status = health::HealthCheckResponse::ServingStatus_Name(resp.status());
  // The enum is open, so a server may send a number without a name; 7 would be reported as "7".
  if (out.status.empty()) out.status = std::to_string(static_cast<int>(resp.status()));
  out.tls = PeerTLSOf(cc);
  return out;
}

bool ProbeGRPCInto(const base::ContextPtr& ctx, const std::string& target, MetricSet& metrics,
                   const logger::StructuredLogger& log, const Module& module) {
  const GRPCProbe& cfg = module.grpc;
  metrics.Register("probe_grpc_duration_seconds", "Duration of gRPC request by phase", {"phase"});
  // Set before anything can fail, so the resolve phase is reported even by a run that stops at
  // parsing. The check phase appears only once a call was made.
  metrics.With("probe_grpc_duration_seconds", {"resolve"}) = 0;
  metrics.Register("probe_grpc_ssl", "Indicates if SSL was used for the connection");
  metrics.Register("probe_grpc_status_code", "Response gRPC status code");
  metrics.Register("probe_grpc_healthcheck_response", "Response HealthCheck response", {"serving_status"});

  std::string url = target;
  if (!HasPrefix(url, "http://") && !HasPrefix(url, "https://")) url = "http://" + url;
  auto host_part = URLHost(url);
  if (!host_part.Ok()) {
    log.Error("Could not parse target URL", {{"err", host_part.Error()}});
    return false;
  }
  std::string host = *host_part, port;
  // Without a port the split fails and host keeps the whole text, brackets included.
  if (auto hp = base::SplitHostPort(*host_part); hp.Ok()) {
    host = hp->first;
    port = hp->second;
  }
  // Loaded before the lookup, so unusable TLS settings end the run without any network traffic.
  auto material = tcp::LoadTLSMaterial(cfg.tls_config);
  if (!material.Ok()) {
    log.Error("Error creating TLS configuration", {{"err", material.Error()}});
    return false;
  }
  // A bracketed IPv6 literal without a port resolves as the address it is.
  const std::string name = StripBrackets(host);
  prober::IPAddr ip;
  double lookup = 0;
  if (auto err = prober::ChooseProtocol(ctx, cfg.preferred_ip_protocol, cfg.ip_protocol_fallback, name, metrics, log,
                                        &ip, &lookup)) {
    log.Error("Error resolving address", {{"err", err}});
    return false;
  }
  metrics.With("probe_grpc_duration_seconds", {"resolve"}) += lookup;

  auto check_start = std::chrono::steady_clock::now();
  // DialFor would fill in the same default, but HandshakeVersion below takes the port directly.
  if (port.empty()) port = cfg.tls ? "443" : "80";
  Dial dial = DialFor(name, port, ip, cfg);
  dial.ca_pem = std::move(material->ca_pem);
  dial.cert_pem = std::move(material->cert_pem);
  dial.key_pem = std::move(material->key_pem);
  if (!cfg.tls) log.Debug("Dialing GRPC without TLS");
  CheckResult result = CheckHealth(ctx, dial, cfg.service);
  // Covers connecting, the TLS handshake and the call. It is read before HandshakeVersion runs, so
  // the second connection does not count.
  metrics.With("probe_grpc_duration_seconds", {"check"}) +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - check_start).count();

  for (const char* s : kServingStatuses) metrics.With("probe_grpc_healthcheck_response", {s}) = 0;
  // A failed call has no status and leaves all four at 0. NOT_SERVING gives 0, 0, 1, 0.
  if (!result.status.empty()) metrics.With("probe_grpc_healthcheck_response", {result.status}) = 1;
  if (result.answered && result.tls) {
    result.tls->state.version =
        HandshakeVersion(ctx, ip, port, cfg.tls_config, tcp::ServerNameFor(cfg.tls_config, name));
    prober::SetTLSMetrics(
        result.tls->state, metrics,
        {prober::TLSGauge::kEarliestCertExpiry, prober::TLSGauge::kVersion, prober::TLSGauge::kLastChainInfo});
    metrics.Set("probe_grpc_ssl", 1);
  }
  metrics.Set("probe_grpc_status_code", result.code);
  if (result.serving && !result.err) {
    log.Debug("connect the grpc server successfully");
    return true;
  }
  // An answer other than SERVING carries no error, so the record says "<nil>".
  log.Error("can't connect grpc server:", {{"err", result.err ? result.err.Text() : std::string("<nil>")}});
  return false;
}

bool ProbeGRPC(const base::ContextPtr& ctx, const std::string& target, metrics::Registerer& registry,
               const logger::StructuredLogger& log, const Module& module) {
  MetricSet set;
  bool ok = ProbeGRPCInto(ctx, target, set, log, module);
  // Registered whatever the verdict, so a failed run still exports the gauges it reached.
  prober::RegisterMetricSet(std::move(set), registry);
  return ok;
}

}  // namespace engine::grpc
