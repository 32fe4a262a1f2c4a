// The script a fake checks API follows: what it answers to each method, in
// which order and with which delays, and which calls it fails.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/error.h"
#include "pb/watchmere/checks.pb.h"

namespace fake_checks_api {

// A gRPC status to answer with.
struct StatusRule {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
};

// An error answered to the next `times` calls of a method, or to every call
// from then on. A held call gets no answer at all: it stays open until the
// client gives up or the server stops.
struct InjectedError {
  StatusRule status;
  int times = 1;
  bool forever = false;
  bool hold = false;
};

// One message of a server stream: its encoded bytes (or raw bytes that need
// not decode at all) sent after a delay.
struct StreamMessage {
  int64_t delay_ms = 0;
  std::string bytes;
};

// One server-streaming call: its messages, then how the stream ends.
struct StreamScript {
  enum class End { kClose, kHold, kError };
  std::vector<StreamMessage> messages;
  End end = End::kHold;
  StatusRule error;  // for kError
};

struct Scenario {
  std::string token;  // empty: any token is accepted
  watchmere::RegisterProbeResult register_result;
  std::map<int64_t, watchmere::Tenant> tenants;
  // The n-th call of a stream method follows the n-th script (the last one
  // again once they run out; with none, the stream is held open).
  std::vector<StreamScript> changes;
  std::vector<StreamScript> ad_hoc;
  watchmere::PushTelemetryResponse telemetry_reply;
  watchmere::RegisterVexaVersionResponse vexa_reply;
  std::map<std::string, std::vector<InjectedError>> errors;  // by full method path
  // Reply bytes sent as they are (need not decode) by unary methods, by path.
  std::map<std::string, std::string> raw_replies;
};

// Parses the JSON scenario format of README.md.
base::Result<Scenario> ParseScenario(std::string_view json);
base::Result<Scenario> LoadScenario(const std::string& path);

// "UNIMPLEMENTED" -> grpc::StatusCode::UNIMPLEMENTED; also accepts numbers.
base::Result<grpc::StatusCode> ParseStatusCode(std::string_view name);

}  // namespace fake_checks_api
