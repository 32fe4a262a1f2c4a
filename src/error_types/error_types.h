// The three error kinds that steer the check updater: a plain error, a
// transient one (the session ends and the updater reconnects after its
// backoff) and a fatal one (the agent stops). Each is recognised by kind
// anywhere along a wrapping chain:
//   if (base::As<error_types::TransientError>(err)) ...
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace error_types {

// An error node whose text is its string, unchanged.
class KindError : public base::ErrorNode {
 public:
  explicit KindError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class BasicError : public KindError {
  using KindError::KindError;
};
class TransientError : public KindError {
  using KindError::KindError;
};
class FatalError : public KindError {
  using KindError::KindError;
};

inline base::Error Basic(std::string text) { return base::Make<BasicError>(std::move(text)); }
inline base::Error Transient(std::string text) { return base::Make<TransientError>(std::move(text)); }
inline base::Error Fatal(std::string text) { return base::Make<FatalError>(std::move(text)); }

// True when err's chain holds an error of kind T with exactly this text
// (the value comparison of two errors of one kind).
template <typename T>
bool IsKind(const base::Error& err, std::string_view text) {
  const base::Error* e = &err;
  while (e && *e) {
    if (auto* t = dynamic_cast<const T*>(e->Node()); t && t->Text() == text) return true;
    e = e->Node()->Unwrap();
  }
  return false;
}

}  // namespace error_types
