// The MCP endpoint's connection guard: the registry of tracked connections, the flood guard and the ban listener.
#pragma once
#include <any>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "mcp/request_context.hpp"

namespace tandem {

class HttpConnection;
class HttpListener;
class McpConnections;
class McpFailedAttemptStore;

// The host part of "host:port" ("[v6]:port" gives the bare v6 address); the whole text when it
// does not split.
std::string mcpHostPart(std::string_view hostPort);

// One accepted connection of the endpoint, filed under its client address.
class McpTrackedConn {
 public:
  McpTrackedConn(std::weak_ptr<HttpConnection> conn, std::string address, McpConnections& connections,
                 McpClock::time_point accepted);
  McpTrackedConn(const McpTrackedConn&) = delete;
  McpTrackedConn& operator=(const McpTrackedConn&) = delete;

  // Leaves the registry, then closes the network connection. Safe from any thread, repeatable.
  void close();
  void touch(McpClock::time_point time);
  McpClock::time_point lastActivity() const;
  // Notes an MCP session id seen on this connection; an empty id is ignored. Only the latest
  // maxSessionsPerConnection are kept: a client can send ids of its own making without end.
  void rememberSession(const std::string& id);
  static constexpr size_t maxSessionsPerConnection = 64;
  // The session ids seen so far, in no fixed order.
  std::vector<std::string> knownSessions() const;

  const std::string& address() const { return address_; }
  // Whether this tracks `conn`.
  bool tracks(const HttpConnection& conn) const;

 private:
  const std::weak_ptr<HttpConnection> conn_;  // the server owns the connection
  const HttpConnection* const connId_;
  const std::string address_;
  McpConnections& connections_;

  mutable std::mutex lock_;
  std::deque<std::string> sessions_;  // guarded by lock_; the oldest first
  McpClock::time_point activity_;   // guarded by lock_
};

// Every open tracked connection by client address, and the limit of open connections.
class McpConnections {
 public:
  // 0 or less: no limit.
  void setLimit(int64_t limit);
  int64_t connectionLimit() const;
  // An empty address is ignored.
  void add(const std::string& address, std::shared_ptr<McpTrackedConn> conn);
  // An empty address is ignored; the address goes once its last connection has.
  void remove(const std::string& address, const McpTrackedConn& conn);
  // Closes the connections quiet longest while more than the limit are open, never `fresh`;
  // returns those closed.
  std::vector<std::shared_ptr<McpTrackedConn>> evict(const McpTrackedConn& fresh);

  struct Counts {
    int64_t closed = 0;
    int64_t kept = 0;
  };
  using KeepTest = std::function<bool(const McpTrackedConn&)>;
  // Closes the address's connections but those `keep` accepts (all of them without a test).
  Counts disconnect(const std::string& address, const KeepTest& keep = {});

  // The tracked connection of `conn`, or null when it is not (or no longer) tracked.
  std::shared_ptr<McpTrackedConn> find(const std::string& address, const HttpConnection& conn) const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::map<const McpTrackedConn*, std::shared_ptr<McpTrackedConn>>> conns_;  // guarded by lock_
  int64_t limit_ = 0;                                                                             // guarded by lock_
};

// Counts new connections; when `rate` of them arrive within one window, the endpoint shuts for
// the lockdown.
class McpDDoSGuard {
 public:
  static constexpr std::chrono::seconds window{60};

  void setLimits(int64_t rate, std::chrono::nanoseconds lockdown);
  int64_t rateLimit() const;
  // Counts a new connection at `time`; whether it started a lockdown.
  bool record(McpClock::time_point time);
  // What is left of the lockdown at `time`; zero when none (a passed one is cleared).
  std::chrono::nanoseconds lockdownRemaining(McpClock::time_point time);

 private:
  mutable std::mutex lock_;
  std::deque<McpClock::time_point> times_;                  // guarded by lock_, oldest first
  int64_t rate_ = 200;                                       // guarded by lock_
  std::chrono::nanoseconds lockdown_{std::chrono::seconds(600)};  // guarded by lock_
  std::optional<McpClock::time_point> until_;               // guarded by lock_
};

// Wraps the endpoint's TCP listener: counts each new connection against the flood rate of `ddos`
// (failing with mcpLockdownError() when it starts a lockdown), drops those of addresses `bans`
// holds banned, and files the others in `conns`, evicting the quietest over the limit.
std::shared_ptr<HttpListener> mcpBanListener(std::shared_ptr<HttpListener> inner, McpDDoSGuard& ddos,
                                             McpFailedAttemptStore& bans, McpConnections& conns);

// The HTTP server's connection-context hook: puts the connection's McpTrackedConn of `conns` under
// mcpClientConnKey. The hook gets the TCP connection also when TLS runs on top of it.
void mcpConnContext(McpConnections& conns, HttpConnection& conn);

// The request's tracked connection, or null.
std::shared_ptr<McpTrackedConn> mcpClientConn(const std::map<std::string, std::any>& context);
// The request's client address without port; "" when unknown.
std::string mcpClientAddress(const std::map<std::string, std::any>& context);

}  // namespace tandem
