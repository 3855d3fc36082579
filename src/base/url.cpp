#include "base/url.hpp"

#include "base/text.hpp"

namespace tandem {

namespace {

enum class Mode { path, host, userPassword, fragment };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a byte must be percent-encoded in that part of a URL.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::host) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::path: return c == '?';
        case Mode::userPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::fragment: return false;
        case Mode::host: return true;
      }
  }
  if (mode == Mode::fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  return true;
}

std::string escapeError(std::string_view s, size_t i) {
  return "invalid URL escape " + quoteGo(s.substr(i, 3));
}

// Decodes the %XX escapes of `s`; the part's own rules say which bytes may stand there.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return fail(Error(escapeError(s, i)));
      int hi = unhex(static_cast<unsigned char>(s[i + 1]));
      int lo = unhex(static_cast<unsigned char>(s[i + 2]));
      if (hi < 0 || lo < 0) return fail(Error(escapeError(s, i)));
      // In a host, only bytes outside ASCII may be escaped (and %25, the zone's percent sign).
      if (mode == Mode::host && hi < 8 && s.substr(i, 3) != "%25") return fail(Error(escapeError(s, i)));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    if (mode == Mode::host && c < 0x80 && shouldEscape(c, mode))
      return fail(Error("invalid character " + quoteGo(s.substr(i, 1)) + " in host name"));
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string escape(std::string_view s, Mode mode) {
  return percentEncode(s, [mode](unsigned char c) { return shouldEscape(c, mode); });
}

// `s` as written where it is a valid encoding already, each other byte escaped.
std::string escapeKeepingValid(std::string_view s, Mode mode) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool keep = c == '%' ? i + 2 < s.size() && unhex(static_cast<unsigned char>(s[i + 1])) >= 0 &&
                               unhex(static_cast<unsigned char>(s[i + 2])) >= 0
                         : !shouldEscape(c, mode) || c == '/' ||
                               (mode == Mode::path &&
                                std::string_view("!$&'()*+,;=:@[]").find(static_cast<char>(c)) != std::string_view::npos);
    if (keep)
      out.push_back(static_cast<char>(c));
    else
      appendPercentEncoded(out, c);
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with("[")) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return failf("missing ']' in host");
    auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return failf("invalid port {} after host", quoteGo(colonPort));
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return failf("invalid port {} after host", quoteGo(colonPort));
  }
  return unescape(host, Mode::host);
}

Status parseAuthority(std::string_view authority, Url& url) {
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return fail(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  auto userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return failf("net/url: invalid userinfo");
  auto colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), Mode::userPassword);
  if (!user) return fail(user.error());
  url.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Mode::userPassword);
    if (!password) return fail(password.error());
    url.password = std::move(*password);
  }
  return {};
}

// Splits off "scheme:" when the text starts with one.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return failf("missing protocol scheme");
      return std::pair{s.substr(0, i), s.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), s};
}

Result<Url> parseReference(std::string_view raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return failf("net/url: invalid control character in URL");
  Url url;
  auto split = splitScheme(raw);
  if (!split) return fail(split.error());
  auto [scheme, rest] = *split;
  for (char c : scheme) url.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);

  if (rest.ends_with("?") && rest.find('?') == rest.size() - 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with("/")) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return failf("first path segment in URL cannot contain colon");
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parseAuthority(authority, url); !st) return fail(st.error());
  } else if (!url.scheme.empty() && rest.starts_with("/")) {
    url.omitHost = true;
  }
  if (auto decoded = unescape(rest, Mode::path); !decoded) return fail(decoded.error());
  url.path = std::string(rest);
  return url;
}

std::string render(const Url& url, bool redact) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (!url.opaque.empty()) {
    out += url.opaque;
  } else {
    if (!url.scheme.empty() || !url.host.empty() || url.user) {
      if (!url.omitHost || !url.host.empty() || url.user) {
        if (!url.host.empty() || !url.path.empty() || url.user) out += "//";
        if (url.user) {
          out += escape(*url.user, Mode::userPassword);
          if (url.password) out += ":" + (redact ? std::string("xxxxx") : escape(*url.password, Mode::userPassword));
          out += "@";
        }
        if (!url.host.empty()) out += escape(url.host, Mode::host);
      }
    }
    std::string path = urlEscapePath(url.path);
    if (!path.empty() && path[0] != '/' && !url.host.empty()) out += "/";
    if (out.empty()) {
      // A first segment with a colon would read as a scheme.
      auto segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (url.forceQuery || !url.rawQuery.empty()) out += "?" + url.rawQuery;
  if (!url.fragment.empty()) out += "#" + escapeKeepingValid(url.fragment, Mode::fragment);
  return out;
}

}  // namespace

std::string Url::hostname() const {
  std::string_view h = host;
  if (h.starts_with("[")) {
    auto close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::port() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (h.starts_with("[")) {
    auto close = h.find(']');
    if (close == std::string_view::npos || colon < close) return "";
  }
  return std::string(h.substr(colon + 1));
}

std::string Url::decodedPath() const {
  // A parsed path has valid escapes only; a path set by hand is given back as it stands.
  auto decoded = unescape(path, Mode::path);
  return decoded ? std::move(*decoded) : path;
}

Result<Url> parseUrl(std::string_view text) {
  auto hash = text.find('#');
  std::string_view main = text.substr(0, hash);
  auto url = parseReference(main);
  if (!url) return failf("parse {}: {}", quoteGo(main), url.error());
  if (hash != std::string_view::npos) {
    auto fragment = text.substr(hash + 1);
    if (auto decoded = unescape(fragment, Mode::fragment); !decoded)
      return failf("parse {}: {}", quoteGo(text), decoded.error());
    url->fragment = std::string(fragment);
  }
  return url;
}

std::string urlString(const Url& url) { return render(url, false); }
std::string urlRedacted(const Url& url) { return render(url, true); }

std::string urlEscapePath(std::string_view s) { return escapeKeepingValid(s, Mode::path); }

}  // namespace tandem
