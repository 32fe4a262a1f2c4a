// What the two API sessions on the one connection, the check updater's and
// the ad-hoc handler's, share: the record the probe registers with, the
// reading of the registration reply, and the reading of a failed API call.
// Each session turns what it learns here into its own error kinds.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "pb/watchmere/checks.pb.h"

namespace checks::session {

// The record both sessions register the probe with: this program's version,
// commit and build stamp and the two capabilities.
watchmere::ProbeInfo NewProbeInfo(bool supports_protocol_secrets, bool is_cluster_enabled);

// The registration reply's own status as the end of a session: no error for
// OK (the probe is registered), not_authorized for NOT_AUTHORIZED, and
// "<action>, response: <message>" of no known kind for any other code.
base::Error ReplyError(const watchmere::RegisterProbeResult& reply, const std::string& action,
                       base::Error not_authorized);

// What a failed API call means to a session. Classify tries the rules in
// this order and the first that holds wins.
enum class Failure {
  kCancelledByPeer,   // CANCELLED because the API's side cut the call off (killed or restarted)
  kCancelled,         // any other CANCELLED: the API said so, or our own context ended
  kTransportClosing,  // the status message is exactly "transport is closing"
  kUnavailable,       // UNAVAILABLE: the connection broke or the API is away
  kNotAuthorized,     // PERMISSION_DENIED
  kNotSupported,      // UNIMPLEMENTED
  kNone,              // OK: no failure at all
  kOther,             // any other status
  kNoStatus,          // the error carries no gRPC status
};

// How Classify logs at error level.
enum class LogStyle {
  // Every failure: the status message (the error's text when there is no
  // status) with "error", "action" and "code" ("Unknown" without a status).
  kEveryFailure,
  // The ends of the transport (both cancels, "transport is closing",
  // UNAVAILABLE) are not logged; the rest carry "ok" (whether the error had
  // a status), and an error without a status is logged as "unknown error".
  kRefusalsOnly,
};

struct Classified {
  Failure failure;
  // The status message; the error's own text when it carries no status.
  std::string message;
};

// Reads err, the failure of the API call named by action, and logs it in
// the given style; the log line's source position is the caller's.
Classified Classify(const std::string& action, const base::Error& err, const base::Logger& logger, LogStyle style,
                    base::SourceLocation loc = base::SourceLocation::current());

// The connection's state name for log lines: "UNKNOWN" when nothing reports it.
std::string ConnectionStateName(const std::function<std::string()>& connection_state);

}  // namespace checks::session
