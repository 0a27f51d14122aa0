#pragma once
// The error value that every operation of the library returns beside its result.
// An error that wraps a cause keeps it: its text is "context: cause", and the cause
// stays reachable so that a caller can examine it.

#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace kolvi {

class Error {
 public:
  // A leaf error with a text of its own and no cause.
  explicit Error(std::string text) : context_(std::move(text)) {}

  // A leaf error that carries a system or library error code.
  Error(std::string text, std::error_code code) : context_(std::move(text)), code_(code) {}

  // An error that wraps a cause under a short context text.
  Error(std::string context, Error cause)
      : context_(std::move(context)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // Wraps an error code as the cause: its message becomes the cause's text.
  static Error Wrap(std::string context, std::error_code code) {
    return Error(std::move(context), Error(code.message(), code));
  }

  // The whole text: the contexts and the innermost cause joined by ": ".
  std::string message() const {
    if (!cause_) return context_;
    return context_ + ": " + cause_->message();
  }

  // The text this error itself adds, without its cause.
  const std::string& context() const { return context_; }

  // The wrapped error, or null for a leaf.
  const Error* cause() const { return cause_.get(); }

  // The innermost error of the chain.
  const Error& root() const { return cause_ ? cause_->root() : *this; }

  // The error code of the innermost error, if it carries one.
  std::error_code code() const { return root().code_; }

 private:
  std::string context_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace kolvi
