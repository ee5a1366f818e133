// The one error value of staffsync: a human-readable text and, optionally, the
// error it wraps. Operations return std::expected<T, Error>; nothing is thrown
// across our functions.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace staffsync {

// What went wrong, for callers that act on the kind of failure rather than its
// text; most errors are kOther.
//   kTimeout: a time limit passed (a connection, a handshake, a whole exchange);
//   kUnknownOutcome: a write went out and no answer came back, so whether it
//     was carried out is not known (reading the target back settles it);
//   kLocked: another process holds a lock that this one needs.
enum class ErrorKind { kOther, kTimeout, kUnknownOutcome, kLocked };

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther) : text_(std::move(text)), kind_(kind) {}

  // Wraps `cause`: the text is `format` with its first "%w" replaced by the
  // cause's text (or the format unchanged when it holds no "%w"); the cause
  // stays attached and is returned by Cause(). The wrapper's own kind is
  // kOther; the cause keeps its kind (read it as Root().Kind()).
  static Error Wrap(std::string_view format, Error cause);

  const std::string& Text() const { return text_; }
  ErrorKind Kind() const { return kind_; }
  // Whether this error or one it wraps is of `kind`.
  bool Is(ErrorKind kind) const;
  // The HTTP status of the answer that caused the error, searched through the
  // wrapped errors; 0 when no answer came (or none was HTTP).
  long HttpStatus() const;
  Error&& WithHttpStatus(long status) && {
    httpStatus_ = status;
    return std::move(*this);
  }
  // Gives this error a kind of its own, e.g. a wrapper of kind
  // kUnknownOutcome around a cause of kind kTimeout: Is() finds both.
  Error&& WithKind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain (this error when nothing is wrapped).
  const Error& Root() const;

 private:
  std::string text_;
  ErrorKind kind_;
  long httpStatus_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
// Success carries nothing.
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
[[nodiscard]] inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace staffsync
