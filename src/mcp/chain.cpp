#include "mcp/chain.hpp"

#include <array>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/duration.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/timefmt.hpp"
#include "mcp/guard.hpp"

namespace tandem {
namespace {

constexpr int mcpUnauthorizedCode = -32001;
constexpr int mcpSessionExpiredCode = -32002;
constexpr size_t initializeSniffBytes = 65536;
constexpr uint64_t pruneEvery = 256;
constexpr size_t maxSessionIdBytes = 128;
constexpr auto pruneAge = std::chrono::hours(1);

// The fields of `text` between runs of Unicode white space, as Go's strings.Fields splits.
std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0, start = -1;
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start >= 0) {
      fields.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  if (start >= 0) fields.push_back(text.substr(static_cast<size_t>(start)));
  return fields;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// The endpoint's own refusals: {"jsonrpc":"2.0","id":null,"error":{...}} and a line feed.
void writeMcpError(HttpResponse& response, int status, int code, std::string message) {
  OrderedJson error = OrderedJson::object();
  error["code"] = code;
  error["message"] = std::move(message);
  OrderedJson body = OrderedJson::object();
  body["jsonrpc"] = "2.0";
  body["id"] = nullptr;
  body["error"] = std::move(error);
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = writeJson(body) + "\n";
}

}  // namespace

// ---- Token link ----------------------------------------------------------------------------

std::string mcpRequestToken(const HttpRequest& request) {
  std::string header = request.headers.get("Authorization");
  auto fields = splitFields(header);
  if (fields.size() != 2 || !equalFold(fields[0], "Bearer")) return {};
  return std::string(fields[1]);
}

bool mcpAuthorized(const HttpRequest& request, std::string_view token) {
  std::string given = mcpRequestToken(request);
  if (given.empty() || token.empty()) return false;
  auto a = sha256(given);
  auto b = sha256(token);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void writeMcpUnauthorized(HttpResponse& response) {
  response.headers.set("WWW-Authenticate", fmt::format("{} realm=\"{}\"", "Bearer", "builder-tandem"));
  writeMcpError(response, 401, mcpUnauthorizedCode, "unauthorized: a valid bearer token is required");
}

HttpHandler mcpAuthHandler(std::string token, HttpHandler next) {
  return [token = std::move(token), next = std::move(next)](HttpRequest& request) {
    if (mcpAuthorized(request, token)) return next(request);
    infoLogger().printf("{} MCP request rejected: unauthorized {} {} from {}\n", localTimestampNow(),
                        request.method, request.path, request.remoteAddress);
    HttpResponse response;
    writeMcpUnauthorized(response);
    return response;
  };
}

// ---- Checks on the header alone ------------------------------------------------------------

namespace {

constexpr int mcpForbiddenOriginCode = -32000;

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The host of "scheme://host[:port][/...]" or of "host[:port]", without brackets; "" when none.
std::string hostOf(std::string_view text) {
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  text = text.substr(0, text.find_first_of("/?#"));
  if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  if (text.starts_with('[')) {
    auto close = text.find(']');
    return close == std::string_view::npos ? std::string() : lowerAscii(text.substr(1, close - 1));
  }
  return lowerAscii(text.substr(0, text.rfind(':')));
}

bool isLoopbackHost(const std::string& host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

}  // namespace

bool mcpOriginAllowed(std::string_view origin, std::string_view host) {
  std::string originHost = hostOf(origin);
  if (originHost.empty()) return false;
  if (originHost == "localhost" || isLoopbackHost(originHost)) return true;
  std::string configured = hostOf(host);
  return !configured.empty() && originHost == configured;
}

std::function<std::optional<HttpResponse>(const HttpRequest&)> mcpHeaderCheck(std::string path, std::string token,
                                                                              std::string host) {
  return [path = std::move(path), token = std::move(token),
          host = std::move(host)](const HttpRequest& request) -> std::optional<HttpResponse> {
    if (request.path != path) {
      // The HTTP server's plain not-found answer.
      HttpResponse response;
      response.status = 404;
      response.headers.set("Content-Type", "text/plain; charset=utf-8");
      response.headers.set("X-Content-Type-Options", "nosniff");
      response.body = "404 page not found\n";
      return response;
    }
    if (!token.empty()) {
      if (mcpAuthorized(request, token)) return std::nullopt;
      infoLogger().printf("{} MCP request rejected: unauthorized {} {} from {}\n", localTimestampNow(),
                          request.method, request.path, request.remoteAddress);
      HttpResponse response;
      writeMcpUnauthorized(response);
      return response;
    }
    if (!request.headers.has("Origin")) return std::nullopt;
    std::string origin = request.headers.get("Origin");
    if (mcpOriginAllowed(origin, host)) return std::nullopt;
    infoLogger().printf("{} MCP request rejected: Origin not allowed {} {} from {}\n", localTimestampNow(),
                        request.method, request.path, request.remoteAddress);
    HttpResponse response;
    writeMcpError(response, 403, mcpForbiddenOriginCode, "forbidden: Origin not allowed");
    return response;
  };
}

// ---- Session tracker -----------------------------------------------------------------------

McpSessionTracker::McpSessionTracker(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return McpClock::now(); })) {}

void McpSessionTracker::touch(const std::string& id) { touchAt(id, clock_()); }

void McpSessionTracker::touchAt(const std::string& id, McpClock::time_point time) {
  if (id.empty()) return;
  std::scoped_lock l(lock_);
  recordLocked(id, time);
}

void McpSessionTracker::recordLocked(const std::string& id, McpClock::time_point time) {
  seen_[id] = time;
  if (++touches_ % pruneEvery == 0) pruneLocked(time);
}

void McpSessionTracker::refresh(const std::string& id) {
  auto now = clock_();
  std::scoped_lock l(lock_);
  if (auto it = seen_.find(id); it != seen_.end()) it->second = now;
}

bool McpSessionTracker::touchCarried(const std::string& id) {
  if (id.empty()) return false;
  auto now = clock_();
  std::scoped_lock l(lock_);
  // The closed ids count too: each was a carried id once, and closing one makes room in `seen_`.
  if (!seen_.contains(id) && seen_.size() + closed_.size() >= maxCarriedIds) {
    pruneLocked(now);
    if (seen_.size() + closed_.size() >= maxCarriedIds) return false;
  }
  recordLocked(id, now);
  return true;
}

McpSessionState McpSessionTracker::stateOf(const std::string& id, std::chrono::nanoseconds ttl) const {
  auto now = clock_();
  std::scoped_lock l(lock_);
  if (closed_.contains(id)) return McpSessionState::closed;
  auto it = seen_.find(id);
  if (it == seen_.end()) return McpSessionState::unknown;
  return now - it->second >= ttl ? McpSessionState::idle : McpSessionState::active;
}

void McpSessionTracker::closeByIdle(const std::string& id) {
  auto now = clock_();
  std::scoped_lock l(lock_);
  closed_[id] = now;
  seen_.erase(id);
}

void McpSessionTracker::forget(const std::string& id) {
  std::scoped_lock l(lock_);
  seen_.erase(id);
  closed_.erase(id);
}

void McpSessionTracker::prune(McpClock::time_point time) {
  std::scoped_lock l(lock_);
  pruneLocked(time);
}

void McpSessionTracker::pruneLocked(McpClock::time_point time) {
  auto old = [&](const auto& entry) { return time - entry.second > pruneAge; };
  std::erase_if(seen_, old);
  std::erase_if(closed_, old);
}

// ---- Session gate --------------------------------------------------------------------------

bool mcpValidSessionId(std::string_view id) {
  if (id.size() > maxSessionIdBytes) return false;
  for (char c : id)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

bool mcpIsInitializeRequest(const HttpRequest& request) {
  if (request.bodyError) return true;
  if (request.body.empty()) return false;
  if (request.body.size() >= initializeSniffBytes) return true;
  return request.body.find("\"initialize\"") != std::string::npos;
}

void writeMcpSessionExpired(HttpResponse& response, std::chrono::nanoseconds ttl) {
  writeMcpError(response, 404, mcpSessionExpiredCode,
                fmt::format("MCP session does not exist any more: this service closes a session that is "
                            "idle for {}. Reconnect (send a new initialize request) and open the project again.",
                            formatDuration(ttl)));
}

HttpHandler mcpSessionGate(std::shared_ptr<McpSessionTracker> tracker, std::chrono::nanoseconds ttl,
                           McpSessionGone gone, HttpHandler next) {
  return [tracker = std::move(tracker), ttl, gone = std::move(gone), next = std::move(next)](HttpRequest& request) {
    std::string id = request.headers.get("Mcp-Session-Id");
    auto expired = [&] {
      HttpResponse response;
      writeMcpSessionExpired(response, ttl);
      return response;
    };
    // No session of ours has such an id, and the tracker never keeps one.
    if (!id.empty() && !mcpValidSessionId(id)) return expired();
    if (request.method == "DELETE") {
      HttpResponse response = next(request);
      tracker->forget(id);
      return response;
    }
    if (!id.empty()) {
      bool recorded = true;
      switch (tracker->stateOf(id, ttl)) {
        case McpSessionState::idle:
          tracker->closeByIdle(id);
          if (gone) gone(id, "MCP client session timed out");
          return expired();
        case McpSessionState::closed:
          return expired();
        case McpSessionState::unknown:
          if (!mcpIsInitializeRequest(request)) return expired();
          recorded = tracker->touchCarried(id);
          break;
        case McpSessionState::active:
          tracker->touch(id);
          break;
      }
      HttpResponse response = next(request);
      // Idle from the end of its last request: a call longer than the time-to-live does not
      // expire its own session. A DELETE answered meanwhile has ended it for good.
      if (recorded) tracker->refresh(id);
      return response;
    }
    HttpResponse response = next(request);
    tracker->touch(response.headers.get("Mcp-Session-Id"));
    return response;
  };
}

// ---- Connection links ----------------------------------------------------------------------

HttpHandler mcpClientAddressHandler(HttpHandler next) {
  return [next = std::move(next)](HttpRequest& request) {
    request.context[std::string(mcpClientAddressKey)] = request.remoteAddress;
    return next(request);
  };
}

HttpHandler mcpClientConnHandler(HttpHandler next) {
  return [next = std::move(next)](HttpRequest& request) {
    if (auto conn = mcpClientConn(request.context)) {
      conn->touch(McpClock::now());
      conn->rememberSession(request.headers.get("Mcp-Session-Id"));
    }
    return next(request);
  };
}

// ---- Body limit ----------------------------------------------------------------------------

HttpHandler mcpRequestBodyHandler(int64_t limit, HttpHandler next) {
  return [limit, next = std::move(next)](HttpRequest& request) {
    if (limit > 0 && !request.bodyError && request.body.size() > static_cast<uint64_t>(limit)) {
      request.body.resize(static_cast<size_t>(limit));
      request.bodyError = Error("http: request body too large", ErrorKind::http);
    }
    HttpResponse response = next(request);
    // The rest of an over-long body was never read, so the stream cannot carry another request.
    if (request.bodyError) response.closeConnection = true;
    return response;
  };
}

}  // namespace tandem
