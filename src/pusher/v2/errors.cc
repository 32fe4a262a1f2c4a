/*
 * Sorts a push error into the kind that tells a caller how to react. ParsePublishError checks for
 * cancellation, then for a timeout, then for an HTTP status, which it looks up in a table by exact
 * code and then by class. Texts in the error can override a row's kind.
 */
#include "pusher/v2/errors.h"

#include <map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "pusher/client.h"

namespace pusher::v2 {
namespace {

struct Row {
  ErrKind kind;
  // Tried in order: a text found in the error selects its kind.
  std::vector<std::pair<std::string, ErrKind>> alternatives;
};

// What the stores mean by their answers, by status code and by status class
// (the code divided by 100).
const std::map<int, Row>& HttpCodeMappings() {
  // Built on first use and never freed, so it stays usable while the process exits.
  static const auto* m = new std::map<int, Row>{
      {1, {ErrKind::kNetwork, {}}},
      {2, {ErrKind::kNoError, {}}},
      {3, {ErrKind::kFatal, {}}},
      {4, {ErrKind::kPayload, {}}},
      {5, {ErrKind::kNetwork, {}}},
      {400, {ErrKind::kPayload, {{"err-tovik-max-series-per-user", ErrKind::kFatal}}}},
      {401, {ErrKind::kTenant, {}}},
      {403, {ErrKind::kFatal, {}}},
      {404, {ErrKind::kFatal, {}}},
      {405, {ErrKind::kFatal, {}}},
      {408, {ErrKind::kNetwork, {}}},
      {429,
       {ErrKind::kWait, {{"limit: 0 ", ErrKind::kFatal}, {"Maximum active stream limit exceeded", ErrKind::kLimit}}}},
      {500, {ErrKind::kNetwork, {{"looks like there is an issue with this instance", ErrKind::kTenant}}}},
  };
  return *m;
}

}  // namespace

std::string_view KindText(ErrKind kind) {
  switch (kind) {
    case ErrKind::kNoError:
      return "no error";
    case ErrKind::kNetwork:
      return "network error";
    case ErrKind::kPayload:
      return "payload error";
    case ErrKind::kWait:
      return "waitable error";
    case ErrKind::kTenant:
      return "tenant error";
    case ErrKind::kFatal:
      return "fatal error";
    case ErrKind::kTerminated:
      return "terminate error";
    case ErrKind::kLimit:
      return "limit error";
  }
  // Reached only by a value outside the listed kinds.
  return "unknown error";
}

Outcome ParsePublishError(const base::Error& err) {
  if (!err) return {200, ErrKind::kNoError, {}};
  // The recoverable marker stops these walks on purpose.
  if (base::Is(err, base::Canceled())) return {0, ErrKind::kTerminated, base::Canceled()};
  // Tested before the status, so a timeout is a network error with status 0 whatever else the
  // error carries.
  if (base::Is(err, base::DeadlineExceeded())) return {0, ErrKind::kNetwork, err};
  if (auto status = GetHttpStatusCode(err)) {
    const auto& table = HttpCodeMappings();
    auto it = table.find(*status);
    // Codes without a row of their own use their class: 502 / 100 = 5 gives a network error, 422 /
    // 100 = 4 a payload error.
    if (it == table.end()) it = table.find(*status / 100);
    // A class without a row, such as 6 for 600, is fatal.
    if (it == table.end()) return {*status, ErrKind::kFatal, err};
    std::string text = err.Text();
    // The first match wins: a 429 whose text has both "limit: 0 " and the stream limit message is
    // fatal, not a limit error.
    for (const auto& [substr, kind] : it->second.alternatives) {
      if (text.find(substr) != std::string::npos) return {*status, kind, err};
    }
    return {*status, it->second.kind, err};
  }
  // No HTTP status was found, so the failure is put down to the network.
  return {0, ErrKind::kNetwork, err};
}

}  // namespace pusher::v2
