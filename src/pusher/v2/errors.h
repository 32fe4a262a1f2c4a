// What a push outcome means for the push loop and the tenant's handler
// chain: each answer of a store is mapped to one error kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pusher::v2 {

enum class ErrKind : uint8_t {
  kNoError = 0,
  kNetwork = 1,
  kPayload = 2,
  kWait = 3,
  kTenant = 4,
  kFatal = 5,
  kTerminated = 6,
  kLimit = 7,
};

// "no error", "network error", ..., "unknown error" for other values.
std::string_view KindText(ErrKind kind);

class PushError : public base::ErrorNode {
 public:
  PushError(ErrKind kind, base::Error inner) : kind_(kind), inner_(std::move(inner)) {}
  std::string Text() const override { return std::string(KindText(kind_)) + ": " + inner_.Text(); }
  const base::Error* Unwrap() const override { return &inner_; }
  ErrKind Kind() const { return kind_; }
  bool IsRetriable() const { return kind_ == ErrKind::kNetwork; }

 private:
  ErrKind kind_;
  base::Error inner_;
};

inline base::Error MakePushError(ErrKind kind, base::Error inner) {
  return base::Make<PushError>(kind, std::move(inner));
}

struct Outcome {
  int status = 0;  // HTTP status; 200 for success, 0 when none is known
  ErrKind kind = ErrKind::kNoError;
  base::Error err;
};

// Classifies the result of one store exchange.
Outcome ParsePublishError(const base::Error& err);

}  // namespace pusher::v2
