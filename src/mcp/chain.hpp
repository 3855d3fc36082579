// The links in front of the MCP transport: bearer token, session gate, client address,
// connection activity and body limit.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "mcp/request_context.hpp"

namespace tandem {


// ---- Token link ----------------------------------------------------------------------------

// The token of an "Authorization: Bearer <token>" header (scheme in any letter case, exactly two
// fields); "" otherwise.
std::string mcpRequestToken(const HttpRequest& request);
// Whether the request carries `token`. An empty token on either side never matches. The
// comparison runs over SHA-256 digests of both values in constant time, so neither the bytes
// nor the length of the configured token leak through timing.
bool mcpAuthorized(const HttpRequest& request, std::string_view token);
// 401 with the Bearer challenge and the JSON-RPC error -32001.
void writeMcpUnauthorized(HttpResponse& response);
// Lets only requests with `token` through; the others are logged (never the token) and get 401.
HttpHandler mcpAuthHandler(std::string token, HttpHandler next);

// ---- Checks on the header alone ------------------------------------------------------------

// Whether an Origin header names `host` (the configured public host), localhost or a loopback
// address; any other origin, "null" and unreadable ones included, is a web page elsewhere.
bool mcpOriginAllowed(std::string_view origin, std::string_view host);

// What the endpoint refuses before a byte of the body is read: a path other than `path` (404),
// with `token` a request without it (401, logged, connection closed), and without a token a
// request carrying an Origin that mcpOriginAllowed refuses (403), since with nothing else in the
// way a page reached through DNS rebinding could drive the endpoint. Empty: the request goes on.
std::function<std::optional<HttpResponse>(const HttpRequest&)> mcpHeaderCheck(std::string path, std::string token,
                                                                              std::string host);

// ---- Session gate --------------------------------------------------------------------------

enum class McpSessionState { unknown, active, idle, closed };

// What passed the gate, per MCP session id: the time of its last request, or of its closing for
// idleness. Thread-safe.
class McpSessionTracker {
 public:
  using Clock = std::function<McpClock::time_point()>;

  // `clock` defaults to the steady clock; tests pass their own.
  explicit McpSessionTracker(Clock clock = {});

  // Records a request of `id` now (touchAt with the clock's time).
  void touch(const std::string& id);
  // touch for an id still recorded: one that was forgotten or closed meanwhile stays so.
  void refresh(const std::string& id);
  // Records a request of `id` at `time`; an empty id is ignored. Every 256th record prunes.
  void touchAt(const std::string& id, McpClock::time_point time);
  // touch for an id that no answer of ours announced (a client's own, sent with an initialize):
  // recorded only while the tracker holds fewer than `maxCarriedIds` entries, as anyone can send
  // any number of them. Whether it was recorded.
  bool touchCarried(const std::string& id);
  static constexpr size_t maxCarriedIds = 65536;
  // closed, idle (last request `ttl` or longer ago), active, or unknown.
  McpSessionState stateOf(const std::string& id, std::chrono::nanoseconds ttl) const;
  // Marks `id` closed now; it leaves the active entries.
  void closeByIdle(const std::string& id);
  // Drops every trace of `id`.
  void forget(const std::string& id);
  // Drops entries more than one hour older than `time`, active and closed alike.
  void prune(McpClock::time_point time);

 private:
  // Sets the entry of `id` and counts the record; every 256th one prunes.
  void recordLocked(const std::string& id, McpClock::time_point time);
  void pruneLocked(McpClock::time_point time);

  const Clock clock_;
  mutable std::mutex lock_;
  std::map<std::string, McpClock::time_point> seen_;    // guarded by lock_
  std::map<std::string, McpClock::time_point> closed_;  // guarded by lock_
  uint64_t touches_ = 0;                                // guarded by lock_
};

// Whether `id` can be an MCP session id at all: 1 to 128 visible ASCII characters (0x21-0x7E).
bool mcpValidSessionId(std::string_view id);
// Whether the request may be an initialize request: yes when its body could not be read whole
// or is 65536 bytes or longer, else whether it holds the JSON string "initialize".
bool mcpIsInitializeRequest(const HttpRequest& request);
// 404 with the JSON-RPC error -32002 that tells the client to initialize again.
void writeMcpSessionExpired(HttpResponse& response, std::chrono::nanoseconds ttl);

// Called when the gate finds a session idle: unbinds its project (session id, reason).
using McpSessionGone = std::function<void(const std::string& sessionId, std::string_view reason)>;

// Answers requests of idle, closed or unknown sessions, and of ids that mcpValidSessionId
// refuses, with the expired answer and records the
// sessions that pass, including the one a session-less request was answered with.
HttpHandler mcpSessionGate(std::shared_ptr<McpSessionTracker> tracker, std::chrono::nanoseconds ttl,
                           McpSessionGone gone, HttpHandler next);

// ---- Connection links ----------------------------------------------------------------------

// Puts the request's remote address under mcpClientAddressKey.
HttpHandler mcpClientAddressHandler(HttpHandler next);
// Notes the request's activity and session on its tracked connection (once connections are
// tracked); passes every request on.
HttpHandler mcpClientConnHandler(HttpHandler next);

// ---- Body limit ----------------------------------------------------------------------------

// Fails a body longer than `limit` bytes with "http: request body too large" and closes the
// connection after any answer to a body that failed.
HttpHandler mcpRequestBodyHandler(int64_t limit, HttpHandler next);

}  // namespace tandem
