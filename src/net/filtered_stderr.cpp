/*
 * Keeps routine connection noise out of the error log: a line is dropped only if it reports a TLS
 * handshake or client preface failure and also carries a listed phrase; all others go to the error
 * logger.
 */
#include "net/filtered_stderr.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "base/text.hpp"

namespace tandem {
namespace {

struct NoisePhrase {
  std::string_view text;
  bool contains;  // else: the line ends with it
};

// The count must equal the entries: a spare slot would hold an empty suffix, which matches every
// candidate line.
constexpr std::array<NoisePhrase, 19> noisePhrases = {{
    {": EOF", false},
    {": unexpected EOF", false},
    {": unexpected message", false},
    {": user canceled", false},
    {": no route to host", false},
    {": first record does not look like a TLS handshake", false},
    {": bad record MAC", false},
    {": unknown certificate", false},
    {": use of closed network connection", false},
    {": unsupported SSLv2 handshake received", false},
    {": no cipher suite supported by both client and server", true},
    {": received record with version 301 when expecting version 303", false},
    {": bogus greeting ", true},
    {": received unexpected handshake message ", true},
    {": client requested unsupported application protocols ", true},
    {": client offered only unsupported versions: ", true},
    {": client sent an HTTP request to an HTTPS server", false},
    {": connection reset by peer", false},
    {": connection timed out", false},
}};

}  // namespace

bool FilteredStderr::drops(std::string_view line) const {
  if (fullLog_) return false;
  // Callers end their lines with a newline, which would defeat the suffix matches below.
  std::string_view text = trimSpace(line);
  // The phrases alone are too general: "http: Accept error: x: connection timed out" ends with
  // one, yet is kept because it fails this test.
  bool candidate = text.starts_with("http: TLS handshake error") ||
                   text.find("server: error reading preface from client") != std::string_view::npos;
  if (!candidate) return false;
  return std::any_of(noisePhrases.begin(), noisePhrases.end(), [&](const NoisePhrase& p) {
    return p.contains ? text.find(p.text) != std::string_view::npos : text.ends_with(p.text);
  });
}

void FilteredStderr::write(std::string_view line) const {
  if (!drops(line)) errorLogger().print(line);
}

}  // namespace tandem
