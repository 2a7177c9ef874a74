// Errors as values. An error has a text and, when it wraps another error,
// keeps that error attached as its cause so callers can still ask what it
// was (for example the plain end of a stream).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace lunvo {

// What an error is, for callers that must tell failures apart. Most errors
// are kOther; the code of a wrapped error is found by walking its causes.
enum class ErrorCode {
  kOther,
  kEof,            // the stream ended cleanly before anything was read
  kUnexpectedEof,  // the stream ended in the middle of a unit
  kSystem,         // an operating-system call failed; sys_errno() says why
  kClosed,         // the object was closed
  kTimeout,
  kPeerClosedSession,     // the remote side ended a WebTransport session
  kPeerClosedConnection,  // the remote side closed its QUIC connection
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorCode code = ErrorCode::kOther, int sys_errno = 0)
      : text_(std::move(text)), code_(code), errno_(sys_errno) {}

  // "prefix: cause", with the cause kept attached.
  static Error Wrap(std::string_view prefix, Error cause);
  // The text of errno as strerror gives it, e.g. "bind /x: No such file or directory".
  static Error FromErrno(std::string_view what, int sys_errno);

  const std::string& text() const { return text_; }
  ErrorCode code() const { return code_; }
  int sys_errno() const { return errno_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any of its causes has the given code.
  bool Is(ErrorCode code) const;

 private:
  std::string text_;
  ErrorCode code_ = ErrorCode::kOther;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
// An operation that only succeeds or fails.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorCode code = ErrorCode::kOther) {
  return std::unexpected<Error>(Error(std::move(text), code));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace lunvo
