// Errors as values: a message, an optional kind and the wrapped cause, as Go's wrapped errors read.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace tandem {

// Kinds that callers tell apart, and the kinds that the expected-failure rules look for.
enum class ErrorKind {
  plain,             // a message and nothing else
  wrapped,           // a message in front of a cause
  noRows,            // "sql: no rows in result set"
  needDelay,         // an element whose parent is not stored yet
  loginHashUnknown,  // an MCP login hash with no auth row
  mediaPenalty,      // blocks a session's downloads
  system,            // an errno from the operating system
  sqlite,            // an SQLite result code
  mysql,             // a MySQL client or server error
  eof,               // end of stream
  unexpectedEof,     // end of stream in the middle of a message
  timeout,           // a deadline that passed
  closed,            // a WebSocket close frame received from the peer
  canceled,          // an operation aborted by a close of ours
  tls,               // a TLS layer failure
  json,              // a JSON syntax or type error
  http,              // an HTTP protocol failure
};

// The Go-like name of a kind, as error type chains print it.
std::string_view errorKindName(ErrorKind kind);

class Error {
 public:
  Error() : Error(std::string{}) {}
  explicit Error(std::string message, ErrorKind kind = ErrorKind::plain)
      : message_(std::move(message)), kind_(kind) {}

  // "prefix: cause", the cause kept and reachable through cause().
  static Error wrap(std::string prefix, Error cause);
  // An operating-system error with Go's lower-case text ("no such file or directory").
  static Error fromErrno(int err);
  // "op: <errno text>", the errno kept as the cause.
  static Error fromErrno(int err, std::string_view op);
  static Error noRows();

  // The whole text, outermost first, as %v prints it.
  const std::string& text() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // The first error in the chain of that kind, or null.
  const Error* find(ErrorKind kind) const;
  bool is(ErrorKind kind) const { return find(kind) != nullptr; }

  // Extra data of some kinds: the errno of `system`, the extended result code of `sqlite`, the
  // server error number of `mysql`, the close code of `closed`.
  int code() const { return code_; }
  Error& withCode(int code) {
    code_ = code;
    return *this;
  }
  // Free text carried with the error (the missing element id of `needDelay`).
  const std::string& detail() const { return detail_; }
  Error& withDetail(std::string detail) {
    detail_ = std::move(detail);
    return *this;
  }

 private:
  std::string message_;
  ErrorKind kind_;
  int code_ = 0;
  std::string detail_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// wrapf(cause, "failed opening DB '{}'", path) reads "failed opening DB 'x': cause".
template <class... Args>
Error wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

// Go's lower-case text of an errno ("connection reset by peer").
std::string errnoText(int err);

// The kind chain that logs print after "::": "/" and a kind name per error, outermost first;
// "nil" for no error.
std::string buildErrorTypeChain(const Error* err);

}  // namespace tandem

template <>
struct fmt::formatter<tandem::Error> : fmt::formatter<std::string_view> {
  auto format(const tandem::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
