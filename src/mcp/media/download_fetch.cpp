/*
 * Downloads one media file over HTTP or HTTPS and returns the facts from the answer's header with
 * a body still to be read. For each request it resolves the host, tests an address, dials it
 * itself and has curl speak over exactly that socket, so the address tested is the address used.
 * Redirects are followed here and not by curl, because each target needs the same checks and a
 * dial of its own. One deadline spans the whole chain, and the returned body keeps the last
 * connection alive until it is destroyed. A bad status or an unusable content type is marked as a
 * media penalty, which callers can test for.
 */
#include "mcp/media/download_fetch.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/curl.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "mcp/media_kinds.hpp"

namespace tandem {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// An IPv6 address has colons of its own, so brackets keep the port apart from it.
std::string addressText(const McpIpAddress& a, uint16_t port) {
  return a.v6 ? fmt::format("[{}]:{}", a.text(), port) : fmt::format("{}:{}", a.text(), port);
}

// Returns each address once, in the resolver's order. No service is passed, so the entries carry
// no port; the dial fills it in.
Result<std::vector<McpIpAddress>> systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return failf("lookup {}: no such host", host);
    return failf("lookup {}: {}", host, gai_strerror(rc));
  }
  std::vector<McpIpAddress> out;
  for (addrinfo* i = list; i; i = i->ai_next) {
    auto a = McpIpAddress::fromSockaddr(i->ai_addr);
    // Entries that give no address are skipped, so the list can end up empty although the lookup
    // succeeded.
    if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  freeaddrinfo(list);
  if (out.empty()) return failf("lookup {}: no such host", host);
  return out;
}

Error canceledError() { return Error("context canceled", ErrorKind::canceled); }

// One connection attempt, bounded by `deadline`.
Result<UniqueFd> connectOnce(const McpIpAddress& a, uint16_t port, SteadyClock::time_point deadline,
                             const McpMediaCancelled& cancelled) {
  std::string where = addressText(a, port);
  // Large enough for either family, and zeroed so that the fields not set below stay 0.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (a.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, a.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, a.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
  // Non-blocking, so that connect returns at once and the loop below can watch the deadline and
  // the cancel check. Close-on-exec keeps the socket out of child processes.
  UniqueFd fd(socket(a.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return fail(Error::fromErrno(errno, fmt::format("dial tcp {}: socket", where)));
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return fd;
  if (errno != EINPROGRESS) return fail(Error::fromErrno(errno, fmt::format("dial tcp {}: connect", where)));
  for (;;) {
    if (cancelled && cancelled()) return fail(canceledError());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return fail(Error(fmt::format("dial tcp {}: i/o timeout", where), ErrorKind::timeout));
    pollfd p{fd.get(), POLLOUT, 0};
    // Waits in slices of at most 100 ms so that a cancel is noticed soon: with 3000 ms left it
    // waits 100, with 40 left it waits 40.
    int rc = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (rc < 0 && errno != EINTR) return fail(Error::fromErrno(errno, fmt::format("dial tcp {}: poll", where)));
    // The slice ran out or a signal interrupted it: go round and test cancel and deadline again.
    if (rc <= 0) continue;
    // A writable socket only means that the attempt has ended. SO_ERROR tells whether it ended in
    // a connection.
    int err = 0;
    socklen_t errLen = sizeof err;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) err = errno;
    if (err != 0) return fail(Error::fromErrno(err, fmt::format("dial tcp {}: connect", where)));
    return fd;
  }
}

// What curl may connect through: the one socket that was dialed to a checked address. Outlives
// the curl handle that uses it.
struct DialedSocket {
  // Owns the descriptor until it is handed to curl, so an exchange that fails earlier still closes
  // it.
  McpMediaConnection conn;
  McpMediaAddressTest allowed;
  // Set when curl has taken the socket; a second request for one is then refused.
  bool handed = false;
  // The callback can only answer curl with CURL_SOCKET_BAD, so the reason is kept here for
  // exchangeOnce to report.
  std::optional<Error> refusal;
};

// curl calls this in place of socket(). It opens nothing: it hands over the connection
// mcpMediaDial made, provided curl asks for that same address and port.
curl_socket_t openDialedSocket(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto* d = static_cast<DialedSocket*>(data);
  auto ip = McpIpAddress::fromSockaddr(&address->addr);
  uint16_t port = 0;
  if (address->family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_port);
  if (address->family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_port);
  // A last check of every socket curl opens: only the dialed connection, and only once.
  if (purpose != CURLSOCKTYPE_IPCXN || d->handed || !ip || !(*ip == d->conn.address) || port != d->conn.port ||
      !d->allowed(*ip)) {
    d->refusal = Error(fmt::format("refused a connection to {} that was not checked",
                                   ip ? addressText(*ip, port) : std::string("an unknown address")));
    return CURL_SOCKET_BAD;
  }
  d->handed = true;
  // Releasing gives up ownership: curl closes the socket from here on.
  return d->conn.fd.release();
}

// Makes curl go straight on to TLS or HTTP; otherwise it would call connect on a socket that is
// already connected.
int alreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// One request and the header of its answer; the body stays unread in `transfer`.
struct Exchange {
  // Members are destroyed in reverse order, so the transfer goes first, while the URL handle, the
  // lists and the socket record it points to still exist. Keep transfer last.
  std::unique_ptr<DialedSocket> dialed;  // declared first: outlives the transfer
  CurlUrl curlUrl;
  Slist resolve;
  Slist headers;
  std::unique_ptr<CurlTransfer> transfer;
};

// Other 3xx codes, such as 304, are not followed and end as a refused status in mcpMediaFetch.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string defaultPort(const Url& url) { return url.scheme == "https" ? "443" : "80"; }

// Escapes only controls, spaces and bytes outside ASCII. Escapes already present and separators
// stay: "a b%20c&d" becomes "a%20b%20c&d".
std::string escapeQuery(std::string_view q) {
  return percentEncode(q, [](unsigned char c) { return c <= 0x20 || c >= 0x7f; });
}

// The URL handed to curl part by part, so that curl never reads another host than ours.
Result<CurlUrl> curlUrlOf(const Url& url) {
  CurlUrl u(curl_url());
  if (!u) return failf("curl initialisation failed");
  std::string host = url.hostname();
  // The host part of a curl URL takes an IPv6 literal only in brackets.
  if (McpIpAddress::parse(host) && host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string path = urlEscapePath(url.path);
  if (path.empty()) path = "/";
  // Each later part is set only while the status is good, so the first failure is the one
  // returned.
  auto set = [&](CURLUPart part, const std::string& value, unsigned flags = 0) -> Status {
    CURLUcode rc = curl_url_set(u.get(), part, value.c_str(), flags);
    if (rc != CURLUE_OK) return failf("{}", curl_url_strerror(rc));
    return {};
  };
  Status st = set(CURLUPART_SCHEME, url.scheme);
  if (st) st = set(CURLUPART_HOST, host);
  if (st && !url.port().empty()) st = set(CURLUPART_PORT, url.port());
  if (st) st = set(CURLUPART_PATH, path);
  if (st && !url.rawQuery.empty()) st = set(CURLUPART_QUERY, escapeQuery(url.rawQuery));
  // Encoded, so that a ':' or '@' inside a user name or password is not read as a separator.
  if (st && url.user) st = set(CURLUPART_USER, *url.user, CURLU_URLENCODE);
  if (st && url.password) st = set(CURLUPART_PASSWORD, *url.password, CURLU_URLENCODE);
  if (!st) return fail(st.error());
  return u;
}

// The target of the request line: the path and query as written. curl writes the escapes of a
// path or query set as a part in lower case, and a server that checks a signed URL byte for
// byte refuses the request it then gets.
std::string requestTargetOf(const Url& url) {
  std::string target = urlEscapePath(url.path);
  if (target.empty()) target = "/";
  // forceQuery keeps a bare question mark: path "/a" with an empty query then gives "/a?".
  if (url.forceQuery || !url.rawQuery.empty()) target += "?" + escapeQuery(url.rawQuery);
  return target;
}

// Sets every option of the transfer. The dialed connection, the curl URL and the transfer must
// already be in the exchange, since curl is given pointers to them and not copies.
Status configure(Exchange& ex, const Url& url, SteadyClock::time_point deadline, const McpMediaCancelled& cancelled) {
  auto& t = *ex.transfer;
  // What remains of the deadline shared by the whole chain, after the dial took its part.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  // The request names only what a plain HTTP client sends: no "Accept" of curl's own.
  ex.headers.reset(curl_slist_append(curl_slist_append(nullptr, "Accept-Encoding: gzip"), "Accept:"));
  std::string host = url.hostname();
  if (!McpIpAddress::parse(host)) {
    // curl's own resolution is pinned to the address that was checked and dialed.
    const auto& a = ex.dialed->conn.address;
    // The form is host:port:address. The port must be the dialed one, or curl would not use the
    // entry and would look the host up itself.
    std::string entry = fmt::format("{}:{}:{}", host, ex.dialed->conn.port, a.v6 ? "[" + a.text() + "]" : a.text());
    ex.resolve.reset(curl_slist_append(nullptr, entry.c_str()));
  }
  t.setCancelCheck(cancelled);
  Status st = t.set(CURLOPT_CURLU, ex.curlUrl.get());
  if (st) st = t.set(CURLOPT_REQUEST_TARGET, requestTargetOf(url).c_str());
  // Keeps the first failure. The argument is evaluated before the call, so later options are still
  // set after one has failed, but their status is dropped.
  auto chain = [&](Status next) {
    if (st) st = std::move(next);
  };
  chain(t.set(CURLOPT_PROTOCOLS_STR, "http,https"));
  // curl must not follow redirects: mcpMediaFetch checks and dials each target first.
  chain(t.set(CURLOPT_FOLLOWLOCATION, 0L));
  chain(t.set(CURLOPT_PROXY, ""));
  // Exempts every host from proxies. A socket to a proxy would not match the dialed address, and
  // openDialedSocket would refuse it.
  chain(t.set(CURLOPT_NOPROXY, "*"));
  // With the next option, ties one connection to one exchange: none is kept for later and none is
  // taken from earlier.
  chain(t.set(CURLOPT_FORBID_REUSE, 1L));
  chain(t.set(CURLOPT_FRESH_CONNECT, 1L));
  // Keeps curl from adding credentials out of a .netrc file.
  chain(t.set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)));
  chain(t.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  chain(t.set(CURLOPT_SSL_VERIFYPEER, 1L));
  chain(t.set(CURLOPT_SSL_VERIFYHOST, 2L));
  chain(t.set(CURLOPT_USERAGENT, std::string(mcpMediaUserAgent).c_str()));
  chain(t.set(CURLOPT_HTTPHEADER, ex.headers.get()));
  // Leaves the body as sent, because ExchangeBody unpacks gzip itself.
  chain(t.set(CURLOPT_HTTP_CONTENT_DECODING, 0L));
  // curl reads 0 as no time limit, so a deadline already used up becomes 1 ms. The limit covers
  // reading the body too.
  chain(t.set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1))));
  chain(t.set(CURLOPT_OPENSOCKETFUNCTION, &openDialedSocket));
  chain(t.set(CURLOPT_OPENSOCKETDATA, ex.dialed.get()));
  chain(t.set(CURLOPT_SOCKOPTFUNCTION, &alreadyConnected));
  if (ex.resolve) chain(t.set(CURLOPT_RESOLVE, ex.resolve.get()));
  return st;
}

// One request of the chain: dial, send, read the answer's header.
Result<std::unique_ptr<Exchange>> exchangeOnce(const McpMediaNet& net, const Url& url,
                                               SteadyClock::time_point deadline,
                                               const McpMediaCancelled& cancelled) {
  auto ex = std::make_unique<Exchange>();
  // The dial first: a port out of range or a host no resolver knows fails there, in the words
  // of a dial, before curl would refuse the URL in its own.
  std::string port = url.port().empty() ? defaultPort(url) : url.port();
  auto conn = mcpMediaDial(net, url.hostname(), port, deadline, cancelled);
  if (!conn) return fail(conn.error());
  auto curlUrl = curlUrlOf(url);
  if (!curlUrl) return fail(curlUrl.error());
  ex->curlUrl = std::move(*curlUrl);
  ex->dialed = std::make_unique<DialedSocket>();
  ex->dialed->conn = std::move(*conn);
  ex->dialed->allowed = net.addressAllowed;
  ex->transfer = std::make_unique<CurlTransfer>();
  if (auto st = configure(*ex, url, deadline, cancelled); !st) return fail(st.error());
  if (auto st = ex->transfer->start(); !st) {
    // The recorded refusal says more than curl's general connection error, so it goes first.
    if (ex->dialed->refusal) return fail(*ex->dialed->refusal);
    return fail(st.error());
  }
  return ex;
}

// The target of a redirect, resolved against the URL that answered it.
Result<Url> redirectTarget(const Url& base, const std::string& location) {
  // Setting a URL on a handle that already holds one resolves the new text against the old: base
  // path /a/b with Location "c" gives /a/c, and an absolute Location replaces the base.
  CurlUrl u(curl_url());
  if (!u) return failf("curl initialisation failed");
  std::string baseText = urlString(base);
  // Lets schemes curl does not support and plain spaces through the parsing, which leaves judging
  // the target to mcpMediaRedirectCheck.
  unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
  if (curl_url_set(u.get(), CURLUPART_URL, baseText.c_str(), flags) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), flags) != CURLUE_OK)
    return failf("failed to parse Location header {}", quoteGo(location));
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text)
    return failf("failed to parse Location header {}", quoteGo(location));
  // Copied before the release, as curl allocated the text and it must go back through curl_free.
  std::string resolved(text);
  curl_free(text);
  auto url = parseUrl(resolved);
  if (!url) return fail(wrapf(url.error(), "failed to parse Location header {}", quoteGo(location)));
  return url;
}

Error requestError(const Url& url, const Error& cause) {
  return wrapf(cause, "Get {}", quoteGo(mcpMediaUrlText(url)));
}

// The body as sent, or unpacked from gzip while it is read.
class ExchangeBody final : public McpMediaBody {
 public:
  ExchangeBody(std::unique_ptr<Exchange> ex, bool gzip) : ex_(std::move(ex)), gzip_(gzip) {}
  ~ExchangeBody() override {
    // Only a stream whose setup succeeded may be ended.
    if (zReady_) inflateEnd(&z_);
  }

  // Returns the number of bytes placed in buffer, and 0 only at the end of the body. When
  // unpacking it therefore loops until there is output, since input such as a gzip header yields
  // none. n must be above zero, or inflate has no room to produce anything.
  Result<size_t> read(char* buffer, size_t n) override {
    if (!gzip_) return ex_->transfer->read(buffer, n);
    // Set up on the first read, where a failure can be returned; a constructor could not report
    // it.
    if (!zReady_) {
      z_ = {};
      // Adding 16 to the window bits makes zlib expect a gzip header and trailer, not its own
      // format.
      if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return failf("gzip: out of memory");
      zReady_ = true;
    }
    for (;;) {
      // Refills only once the input is used up: next_in points into input_, and an earlier read
      // would overwrite bytes not yet unpacked.
      if (z_.avail_in == 0 && !inputEnded_) {
        auto got = ex_->transfer->read(input_.data(), input_.size());
        if (!got) return fail(got.error());
        if (*got == 0) {
          inputEnded_ = true;
        } else {
          z_.next_in = reinterpret_cast<Bytef*>(input_.data());
          z_.avail_in = static_cast<uInt>(*got);
        }
      }
      if (z_.avail_in == 0 && inputEnded_) {
        // Input that stops inside a member was cut short. Between members, or with no input at
        // all, it is a normal end.
        if (inMember_) return fail(Error("unexpected EOF", ErrorKind::unexpectedEof));
        return 0;
      }
      inMember_ = true;
      z_.next_out = reinterpret_cast<Bytef*>(buffer);
      // The cap keeps the size within uInt: a buffer of 4 MiB is filled with at most 1 MiB per
      // call.
      z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1 << 20));
      uInt room = z_.avail_out;
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t produced = room - z_.avail_out;
      if (rc == Z_STREAM_END) {
        // A gzip stream may hold several members, one after the other.
        inMember_ = false;
        // Input left in the buffer is kept, and the next round reads it as the start of another
        // member.
        inflateReset(&z_);
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(Error(fmt::format("gzip: {}", z_.msg ? z_.msg : "invalid data")));
      }
      if (produced > 0) return produced;
    }
  }

 private:
  std::unique_ptr<Exchange> ex_;
  const bool gzip_;
  z_stream z_{};
  bool zReady_ = false;
  bool inMember_ = false;
  bool inputEnded_ = false;
  std::array<char, 16384> input_{};
};

}  // namespace

McpMediaNet mcpMediaNet() { return McpMediaNet{mcpMediaAddressAllowed(), &systemResolve}; }

Error mcpMediaPenalty(std::string text) { return Error(std::move(text), ErrorKind::mediaPenalty); }

bool mcpMediaPenalised(const Error& error) { return error.is(ErrorKind::mediaPenalty); }

// Takes an address literal as it is or resolves the name, then tries the permitted addresses one
// by one until a connection stands. The address is returned with the socket so that
// openDialedSocket can compare it later.
Result<McpMediaConnection> mcpMediaDial(const McpMediaNet& net, const std::string& host, const std::string& port,
                                        SteadyClock::time_point deadline, const McpMediaCancelled& cancelled) {
  unsigned portNumber = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  // The whole text must be a number: "80x" stops before the x, and "70000" is above 65535; both
  // are refused.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || portNumber > 65535)
    return failf("dial tcp: address {}: invalid port", port);
  std::vector<McpIpAddress> addresses;
  if (auto literal = McpIpAddress::parse(host)) {
    addresses.push_back(*literal);
  } else {
    auto resolved = net.resolve(host);
    if (!resolved) return fail(resolved.error());
    addresses = std::move(*resolved);
  }
  std::optional<Error> last;
  bool anyPassed = false;
  for (const auto& a : mcpMediaDialOrder(addresses)) {
    // Tested per address: a host with one permitted and one forbidden address is still reachable
    // through the permitted one.
    if (!net.addressAllowed(a)) continue;
    anyPassed = true;
    // Each attempt has its own limit, so one silent address cannot use up all the time, but it
    // never passes the shared deadline.
    auto each = std::min(deadline, SteadyClock::now() + mcpMediaDialTimeout);
    auto fd = connectOnce(a, static_cast<uint16_t>(portNumber), each, cancelled);
    if (fd) return McpMediaConnection{std::move(*fd), a, static_cast<uint16_t>(portNumber)};
    // A cancel ends the dial at once, while other failures move on to the next address.
    if (fd.error().is(ErrorKind::canceled)) return fail(fd.error());
    last = fd.error();
  }
  if (!anyPassed)
    return failf(
        "host '{}' resolves to addresses of this machine or of a network around it only: this service downloads "
        "only from the public internet",
        host);
  // last is set here: an address passed the test, and its attempt did not return, so it stored its
  // error.
  return fail(*last);
}

Status mcpMediaRedirectCheck(const Url& next, size_t made, const McpMediaAddressTest& allowed) {
  // made counts the requests already sent, so a redirect is refused once that many have gone out.
  // With a limit of 10, the tenth answer may not redirect again.
  if (made >= static_cast<size_t>(mcpMediaMaxRequests)) return failf("stopped after {} redirects", mcpMediaMaxRequests);
  return mcpMediaSourceCheck(next, allowed);
}

// Drops the parameters and the case: "Image/PNG; q=1" becomes "image/png". Without a semicolon the
// whole value is kept.
std::string mcpMediaContentType(std::string_view value) {
  return toLower(trimSpace(value.substr(0, value.find(';'))));
}

Error mcpMediaContentTypeRefusal(const Url& url, std::string_view mediaType) {
  if (mediaType.empty())
    return mcpMediaPenalty(fmt::format(
        "'{}' names no type of the file it serves, and the media library holds only the files of the kinds it knows",
        mcpMediaUrlText(url)));
  return mcpMediaPenalty(fmt::format("'{}' serves a file of the type '{}', and the media library holds no file of that kind",
                                     mcpMediaUrlText(url), mediaType));
}

// An empty text stands for a type with no known extension, and mcpMediaFetch refuses the file on
// it.
std::string mcpMediaServedExtension(std::string_view mediaType) {
  auto extension = mcpMediaServedExtensionOf(mediaType);
  return extension ? std::string(*extension) : std::string();
}

// The limit is compared with a declared length only. An answer without declaredLength has not been
// measured, so whoever reads the body must count its bytes.
Result<McpMediaAnswer> mcpMediaFetch(const McpMediaNet& net, const Url& url, int64_t limit,
                                     const McpMediaCancelled& cancelled) {
  std::string shown = mcpMediaUrlText(url);
  auto deadline = SteadyClock::now() + mcpMediaTotalTimeout;
  // Names the URL first asked for, even after redirects; requestError adds the one that failed.
  auto failed = [&](const Error& cause) { return fail(wrapf(cause, "failed downloading '{}'", shown)); };

  Url current = url;
  size_t made = 0;
  std::unique_ptr<Exchange> ex;
  for (;;) {
    auto once = exchangeOnce(net, current, deadline, cancelled);
    // Counted before the redirect check, which needs the number including this request.
    ++made;
    if (!once) return failed(requestError(current, once.error()));
    ex = std::move(*once);
    const auto& t = *ex->transfer;
    std::string location = t.header("Location");
    // A redirect status without a Location leaves the loop too, and is then refused as not being
    // 2xx.
    if (!isRedirect(t.status()) || location.empty()) break;
    auto next = redirectTarget(current, location);
    if (!next) return failed(requestError(current, next.error()));
    if (auto st = mcpMediaRedirectCheck(*next, made, net.addressAllowed); !st) return failed(requestError(*next, st.error()));
    // Drops the old connection before the next dial. t refers into this exchange and must not be
    // used afterwards.
    ex.reset();
    current = std::move(*next);
  }

  const auto& t = *ex->transfer;
  if (t.status() < 200 || t.status() > 299)
    return fail(mcpMediaPenalty(
        fmt::format("'{}' answered '{}', and this service takes files only from a URL that serves one", shown, t.statusText())));
  std::string mediaType = mcpMediaContentType(t.header("Content-Type"));
  std::string extension = mcpMediaServedExtension(mediaType);
  // The served type alone decides the extension; the name in the URL plays no part.
  if (extension.empty()) return fail(mcpMediaContentTypeRefusal(url, mediaType));

  bool gzip = equalFold(trimSpace(t.header("Content-Encoding")), "gzip");
  std::optional<int64_t> declared;
  // The length is used only where it counts the file's own bytes: under gzip it counts packed
  // ones, and Transfer-Encoding overrides it.
  if (!gzip && !t.hasHeader("Transfer-Encoding") && t.hasHeader("Content-Length")) {
    std::string text(trimSpace(t.header("Content-Length")));
    int64_t n = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars accepts a minus sign for a signed number, so negative values need their own test;
    // "12a" fails because text is left over.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0)
      return failed(requestError(current, Error(fmt::format("bad Content-Length {}", quoteGo(text)))));
    declared = n;
  }
  // A file of exactly the limit passes. The message shows whole megabytes: 52428800 gives 50.
  if (declared && *declared > limit)
    return failf("the file '{}' serves is {} bytes, larger than the {} MB this service takes ('maxMediaFileDownloadSize')",
                 shown, *declared, limit / 1048576);

  McpMediaAnswer answer;
  // The URL that finally answered, which differs from the one asked for after a redirect.
  answer.url = current;
  answer.status = t.status();
  answer.statusText = t.statusText();
  answer.mediaType = mediaType;
  answer.declaredLength = declared;
  answer.extension = extension;
  // The body takes over the exchange, and with it the open connection.
  answer.body = std::make_unique<ExchangeBody>(std::move(ex), gzip);
  return answer;
}

}  // namespace tandem
