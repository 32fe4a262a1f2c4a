/*
 * Builds the registration record and turns registration replies and failed calls into values that
 * a session can act on. Classify looks for an RpcError in the error's chain, lets FailureOf pick
 * the meaning, logs in the requested style and returns the meaning with the message. Nothing here
 * keeps state between calls.
 */
#include "checks/session/session.h"

#include "pb/watchmere/api_client.h"
#include "version/version.h"

namespace checks::session {

watchmere::ProbeInfo NewProbeInfo(bool supports_protocol_secrets, bool is_cluster_enabled) {
  watchmere::ProbeInfo info;
  info.set_version(version::Short());
  info.set_commit(version::Commit());
  info.set_buildstamp(version::Buildstamp());
  info.set_supportsprotocolsecrets(supports_protocol_secrets);
  info.set_isclusterenabled(is_cluster_enabled);
  return info;
}

base::Error ReplyError(const watchmere::RegisterProbeResult& reply, const std::string& action,
                       base::Error not_authorized) {
  switch (reply.status().code()) {
    case watchmere::OK:
      return {};
    case watchmere::NOT_AUTHORIZED:
      return not_authorized;
    default:
      // The API's message goes into the text alone, so this error does not match not_authorized.
      return base::New(action + ", response: " + reply.status().message());
  }
}

namespace {

Failure FailureOf(const watchmere::RpcError& rpc, const base::Error& err) {
  // grpc++ never says "transport is closing": an API killed or restarted
  // with a call in flight cuts it off as a CANCELLED of its own, which must
  // not read as the API (or our context) ending the session for good.
  if (watchmere::CancelledByPeer(err)) return Failure::kCancelledByPeer;
  if (rpc.Code() == grpc::StatusCode::CANCELLED) return Failure::kCancelled;
  // Must come before the switch: UNAVAILABLE with this text is kTransportClosing, not
  // kUnavailable.
  if (rpc.Message() == "transport is closing") return Failure::kTransportClosing;
  switch (rpc.Code()) {
    case grpc::StatusCode::UNAVAILABLE:
      return Failure::kUnavailable;
    case grpc::StatusCode::PERMISSION_DENIED:
      return Failure::kNotAuthorized;
    case grpc::StatusCode::UNIMPLEMENTED:
      return Failure::kNotSupported;
    case grpc::StatusCode::OK:
      return Failure::kNone;
    default:
      return Failure::kOther;
  }
}

bool EndsTransport(Failure f) {
  return f == Failure::kCancelledByPeer || f == Failure::kCancelled || f == Failure::kTransportClosing ||
         f == Failure::kUnavailable;
}

}  // namespace

Classified Classify(const std::string& action, const base::Error& err, const base::Logger& logger, LogStyle style,
                    base::SourceLocation loc) {
  const auto* rpc = base::As<watchmere::RpcError>(err);
  // Without a status there is no code to judge, so the error's own text serves as the message and
  // kNoStatus leaves the meaning to the caller.
  if (!rpc) {
    if (style == LogStyle::kEveryFailure) {
      logger.Log(base::Level::kError, err.Text(), {{"error", err}, {"action", action}, {"code", "Unknown"}}, loc);
    } else {
      logger.Log(base::Level::kError, "unknown error", {{"error", err}, {"ok", false}, {"action", action}}, loc);
    }
    return {Failure::kNoStatus, err.Text()};
  }
  // The whole err goes along with rpc because a CANCELLED from our own context can differ from the
  // peer's just in its cause.
  const Failure failure = FailureOf(*rpc, err);
  const std::string code = watchmere::RpcCodeName(rpc->Code());
  if (style == LogStyle::kEveryFailure) {
    logger.Log(base::Level::kError, rpc->Message(), {{"error", err}, {"action", action}, {"code", code}}, loc);
  } else if (!EndsTransport(failure)) {
    logger.Log(base::Level::kError, rpc->Message(), {{"error", err}, {"ok", true}, {"action", action}, {"code", code}},
               loc);
  }
  return {failure, rpc->Message()};
}

std::string ConnectionStateName(const std::function<std::string()>& connection_state) {
  // Calling an empty std::function would throw std::bad_function_call, hence the test.
  return connection_state ? connection_state() : std::string("UNKNOWN");
}

}  // namespace checks::session
