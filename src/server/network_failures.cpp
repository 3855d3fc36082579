#include "server/network_failures.hpp"

#include <array>
#include <cerrno>
#include <string_view>

#include "base/text.hpp"

namespace tandem {
namespace {

// errnos of a peer or a network that went away.
constexpr std::array<int, 5> expectedErrnos = {ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, ETIMEDOUT,
                                               ECONNRESET};
constexpr std::array<ErrorKind, 4> expectedKinds = {ErrorKind::closed, ErrorKind::timeout,
                                                    ErrorKind::eof, ErrorKind::unexpectedEof};
// Read failures by their text: a message over the limit, badly compressed data. Our inflate
// errors read "flate: corrupt input (...)", which covers the longer phrase as well.
constexpr std::array<std::string_view, 2> expectedReadPhrases = {"read: read limited at ",
                                                                 "flate: corrupt input"};
constexpr std::array<std::string_view, 2> expectedTlsEndings = {"tls: bad record MAC",
                                                                "tls: protocol version not supported"};

}  // namespace

bool isExpectedFailure(const Error& err, FailureOp op) {
  for (ErrorKind k : expectedKinds)
    if (err.is(k)) return true;
  for (const Error* e = &err; e; e = e->cause())
    if (e->kind() == ErrorKind::system)
      for (int code : expectedErrnos)
        if (e->code() == code) return true;
  const std::string& text = err.text();
  if (op == FailureOp::read)
    for (std::string_view p : expectedReadPhrases)
      if (text.find(p) != std::string::npos) return true;
  std::string_view trimmed = trimSpace(text);
  for (std::string_view p : expectedTlsEndings)
    if (trimmed.ends_with(p)) return true;
  return false;
}

}  // namespace tandem
