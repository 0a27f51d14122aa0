#pragma once
// The error value that every operation of the library returns beside its result.
// An error that wraps a cause keeps it: its text is "context: cause", and the cause
// stays reachable so that a caller can examine it. A kind says what went wrong in
// terms a program can act on, so that nobody has to compare texts.

#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace kolvi {

enum class ErrorKind {
  None,            // no kind of its own: see the cause
  Timeout,         // no answer (or the write did not end) within the time allowed
  Closed,          // the connection was closed, by Close() or by its end
  NotConnected,    // no connection was ever opened
  InvalidAddress,  // the address or URL was refused before anything was sent
  DialFailed,      // the connection could not be opened
  WriteFailed,     // the request could not be written
  EncodeFailed,    // the request could not be encoded
  DecodeFailed,    // the reply arrived but its data is not the message expected
  WouldBlock,      // a blocking call from the connection's own thread, which it would wait for
  QueueFull,       // the write queue holds as many bytes as it may
  Cancelled,       // the request's stop token was triggered
};

class Error {
 public:
  // A leaf error with a text of its own and no cause.
  explicit Error(std::string text, ErrorKind kind = ErrorKind::None)
      : context_(std::move(text)), kind_(kind) {}

  // A leaf error that carries a system or library error code.
  Error(std::string text, std::error_code code, ErrorKind kind = ErrorKind::None)
      : context_(std::move(text)), code_(code), kind_(kind) {}

  // An error that wraps a cause under a short context text.
  Error(std::string context, Error cause, ErrorKind kind = ErrorKind::None)
      : context_(std::move(context)),
        kind_(kind),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  // Wraps an error code as the cause: its message becomes the cause's text.
  static Error Wrap(std::string context, std::error_code code, ErrorKind kind = ErrorKind::None) {
    return Error(std::move(context), Error(code.message(), code), kind);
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

  // The error code of the innermost error, if it carries one: the system's or
  // the WebSocket layer's own reason.
  std::error_code code() const { return root().code_; }

  // The outermost kind in the chain: what the operation that failed reports.
  ErrorKind kind() const {
    if (kind_ != ErrorKind::None || !cause_) return kind_;
    return cause_->kind();
  }

 private:
  std::string context_;
  std::error_code code_;
  ErrorKind kind_ = ErrorKind::None;
  std::shared_ptr<const Error> cause_;
};

}  // namespace kolvi
