// Errors are values. An Error is either empty (no error) or points at an
// immutable error node that may wrap a cause, so callers can test for a
// sentinel (Is) or a kind (As) anywhere along the wrapping chain.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  std::string Text() const { return node_ ? node_->Text() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }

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

}  // namespace internal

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

// True when target (a sentinel) is err or anywhere in err's chain. An empty
// target matches only an empty err.
inline bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  const Error* e = &err;
  while (e && *e) {
    if (e->node() == target.node()) return true;
    e = e->node()->Unwrap();
  }
  return false;
}

// The first node of kind T along err's chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  const Error* e = &err;
  while (e && *e) {
    if (auto* t = dynamic_cast<const T*>(e->node())) return t;
    e = e->node()->Unwrap();
  }
  return nullptr;
}

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
