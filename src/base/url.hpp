// A URL reference read the way Go's net/url reads one (RFC 3986), and its standard text form.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tandem {

struct Url {
  std::string scheme;    // lower-cased; "" for a reference without one
  std::string opaque;    // the rest of "scheme:rest" when rest does not start with "/"
  std::optional<std::string> user;      // decoded; present when the authority had a user part
  std::optional<std::string> password;  // decoded; present when the user part had a ":"
  std::string host;      // decoded host with its port, IPv6 literals in brackets
  std::string path;      // as written (escaped); validated
  std::string rawQuery;  // as written, without the "?"
  bool forceQuery = false;  // a "?" with nothing after it
  std::string fragment;  // as written (escaped), without the "#"
  // "scheme:/path" was written without the "//" of an authority; the text form leaves it out
  // too, where "scheme:///path" keeps its empty authority.
  bool omitHost = false;

  // The host without its port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  // The port after the host, "" when none.
  std::string port() const;
  // The path with its escapes decoded.
  std::string decodedPath() const;
};

// Parses a URL or a relative reference; the error reads `parse "<text>": <reason>`.
Result<Url> parseUrl(std::string_view text);

// The standard text form of a URL.
std::string urlString(const Url& url);
// The standard text form with the password of a user part replaced by "xxxxx".
std::string urlRedacted(const Url& url);

// `s` with every byte that may not stand in a path percent-encoded (a valid %XX stays).
std::string urlEscapePath(std::string_view s);

// Appends `c` as "%XX" with upper-case hex digits.
inline void appendPercentEncoded(std::string& out, unsigned char c) {
  constexpr char hex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}

// `s` with every byte for which `escaped(c)` holds percent-encoded, the others as they are.
template <class Escaped>
std::string percentEncode(std::string_view s, Escaped escaped) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (escaped(c))
      appendPercentEncoded(out, c);
    else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace tandem
