// Our MCP layer's streamable-HTTP transport: JSON-RPC messages over POST, sessions by id.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/http.hpp"
#include "mcp_server/mcp_server.hpp"

namespace tandem {

// Serves one McpServer at one path: POST carries one JSON-RPC message and gets one JSON answer
// (never an event stream), GET is refused (we send no server-initiated messages), DELETE ends a
// session. Sessions are made by initialize and end by DELETE or after `idleTtl` without a
// request; at most `maxSessions` live at once. Thread-safe: many handle() calls may run at once.
class McpStreamableHttp {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr size_t defaultMaxSessions = 10000;

  // `idleTtl` of zero or less: sessions never expire. `clock` defaults to steady_clock::now.
  McpStreamableHttp(McpServer& server, std::string endpointPath, std::chrono::nanoseconds idleTtl,
                    Clock clock = {}, size_t maxSessions = defaultMaxSessions);
  McpStreamableHttp(const McpStreamableHttp&) = delete;
  McpStreamableHttp& operator=(const McpStreamableHttp&) = delete;

  HttpResponse handle(HttpRequest& request);
  // Whether handle() of this request does no blocking work: a POST of one request (no batch, no
  // initialize) that the server's runsInline accepts. Itself never blocks.
  bool runsInline(const HttpRequest& request) const;
  // A handler that calls handle(); the transport must outlive it.
  HttpHandler handler();

  // Ends every session without a request for `idleTtl` up to `now` and fires the
  // session-unregistered hook for each. handle() also runs it now and then.
  void expireIdle(std::chrono::steady_clock::time_point now);
  void expireIdle();  // with the transport's clock
  size_t sessionCount() const;

 private:
  struct Session {
    std::chrono::steady_clock::time_point lastUsed;
    int active = 0;  // requests in progress; a busy session does not expire
  };
  enum class Touch { known, unknown };

  HttpResponse handlePost(HttpRequest& request);
  HttpResponse handleDelete(const HttpRequest& request);
  HttpResponse startSession(HttpRequest& request, const OrderedJson& message);
  // Takes a place for a new session, sweeping idle ones first when all are taken.
  bool reserveSession();
  // Marks the start of a request of the session; unknown when there is none or it had been
  // idle for the TTL (it ends then). Every known start is followed by endUse.
  Touch beginUse(const std::string& sessionId);
  void endUse(const std::string& sessionId);

  McpServer& server_;
  const std::string endpointPath_;
  const std::chrono::nanoseconds idleTtl_;
  const Clock clock_;
  const size_t maxSessions_;

  mutable std::mutex lock_;
  std::map<std::string, Session> sessions_;           // guarded by lock_
  size_t opening_ = 0;                                // initializes under way; guarded by lock_
  std::chrono::steady_clock::time_point lastSweep_;  // guarded by lock_
};

}  // namespace tandem
