// Errors are values. An Error is either empty (no error) or points at an
// immutable error node that may wrap a cause, so callers can test for a
// sentinel (Is) or a kind (As) anywhere along the wrapping chain. Error and
// Result are [[nodiscard]] and the build treats a dropped one as an error;
// IgnoreError drops one on purpose.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace base {

class Error;

// One link of an error chain. Subclass it for error kinds that callers
// recognise with As<T>().
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text, including the text of any wrapped cause.
  virtual std::string Text() const = 0;
  // The wrapped cause, or nullptr.
  virtual const Error* Unwrap() const { return nullptr; }
  // Nodes that join several causes list them all here; Is and As search
  // every one of them. By default the one cause of Unwrap, if any.
  virtual std::vector<const Error*> Causes() const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }
  std::string Text() const { return node_ ? node_->Text() : std::string(); }
  const ErrorNode* Node() const { return node_.get(); }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

namespace internal {

class TextError : public ErrorNode {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError : public ErrorNode {
 public:
  WrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  const Error* Unwrap() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string text_;
  Error cause_;
};

class JoinedError : public ErrorNode {
 public:
  JoinedError(std::string text, std::vector<Error> causes) : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Text() const override { return text_; }
  std::vector<const Error*> Causes() const override {
    std::vector<const Error*> out;
    for (const auto& c : causes_) out.push_back(&c);
    return out;
  }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

}  // namespace internal

inline std::vector<const Error*> ErrorNode::Causes() const {
  const Error* u = Unwrap();
  if (u && *u) return {u};
  return {};
}

// A plain error with a fixed text. Calling it once and keeping the result
// makes a sentinel that Is() recognises by identity.
inline Error New(std::string text) { return Error(std::make_shared<internal::TextError>(std::move(text))); }

// "context: cause", keeping cause reachable through the chain.
inline Error Wrap(const std::string& context, Error cause) {
  std::string text = context + ": " + cause.Text();
  return Error(std::make_shared<internal::WrappedError>(std::move(text), std::move(cause)));
}

// An error whose whole text is already formatted (the cause's text included
// wherever the caller put it) but whose cause stays reachable.
inline Error WrapText(std::string text, Error cause) {
  return Error(std::make_shared<internal::WrappedError>(std::move(text), std::move(cause)));
}

template <typename T, typename... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<T>(std::forward<Args>(args)...));
}

// Several errors as one, each reachable by Is and As; empty ones are left
// out. No error for none, the error itself for one; otherwise their texts
// one per line.
inline Error Join(std::vector<Error> errors) {
  std::vector<Error> kept;
  for (auto& e : errors) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept.front();
  std::string text;
  for (const auto& e : kept) {
    if (!text.empty()) text += "\n";
    text += e.Text();
  }
  return Error(std::make_shared<internal::JoinedError>(std::move(text), std::move(kept)));
}

// "first: second" with both causes reachable.
inline Error WrapBoth(const Error& first, const Error& second) {
  return Error(
      std::make_shared<internal::JoinedError>(first.Text() + ": " + second.Text(), std::vector<Error>{first, second}));
}

// True when target (a sentinel) is err or anywhere among the causes it
// wraps or joins. An empty target matches only an empty err.
inline bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  if (!err) return false;
  if (err.Node() == target.Node()) return true;
  for (const Error* c : err.Node()->Causes()) {
    if (Is(*c, target)) return true;
  }
  return false;
}

// The first node of kind T among err and its causes (depth first), or
// nullptr.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.Node())) return t;
  for (const Error* c : err.Node()->Causes()) {
    if (auto* t = As<T>(*c)) return t;
  }
  return nullptr;
}

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}        // NOLINT: implicit by design
  Result(base::Error err) : v_(std::move(err)) {}  // NOLINT
  bool Ok() const { return v_.index() == 0; }
  explicit operator bool() const { return Ok(); }
  T& Value() & { return std::get<0>(v_); }
  const T& Value() const& { return std::get<0>(v_); }
  T&& Value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  // Qualified: inside Result the name Error is this method.
  base::Error Error() const { return Ok() ? base::Error() : std::get<1>(v_); }

 private:
  std::variant<T, base::Error> v_;
};

// Drops an error on purpose; `why` says why losing it is right at this call.
// Error and Result are [[nodiscard]], and this is the one way past that, so
// every dropped error can be found and read by searching for IgnoreError.
inline void IgnoreError(const Error& /*err*/, const char* /*why*/) {}
template <typename T>
void IgnoreError(const Result<T>& /*result*/, const char* /*why*/) {}

}  // namespace base
