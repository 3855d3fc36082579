#include "base/error.hpp"

#include <cstring>

namespace tandem {

std::string_view errorKindName(ErrorKind kind) {
  static constexpr std::string_view names[] = {
      "*errors.errorString", "*fmt.wrapError",       "*errors.errorString", "*main.errorNeedDelay",
      "*mcp.loginHashUnknown", "*mcp.mediaPenalty",  "syscall.Errno",       "sqlite3.Error",
      "*mysql.MySQLError",   "*errors.errorString",  "*errors.errorString", "*net.timeoutError",
      "websocket.CloseError", "*errors.errorString", "*tls.alert",          "*json.SyntaxError",
      "*http.ProtocolError",
  };
  auto i = static_cast<size_t>(kind);
  return i < std::size(names) ? names[i] : "*errors.errorString";
}

Error Error::wrap(std::string prefix, Error cause) {
  Error e(prefix + ": " + cause.text(), ErrorKind::wrapped);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::fromErrno(int err) { return Error(errnoText(err), ErrorKind::system).withCode(err); }

Error Error::fromErrno(int err, std::string_view op) {
  return wrap(std::string(op), fromErrno(err));
}

Error Error::noRows() { return Error("sql: no rows in result set", ErrorKind::noRows); }

const Error* Error::find(ErrorKind kind) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ == kind) return e;
  return nullptr;
}

std::string errnoText(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  // glibc capitalises the first word; Go's syscall table does not.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string buildErrorTypeChain(const Error* err) {
  if (!err) return "nil";
  std::string out;
  for (const Error* e = err; e; e = e->cause()) {
    out += "/";
    out += errorKindName(e->kind());
  }
  return out;
}

}  // namespace tandem
