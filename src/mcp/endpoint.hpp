// The MCP endpoint: the HTTP server for "/mcp", its handler chain and the listen loop.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.hpp"
#include "mcp/lockdown.hpp"
#include "net/http_server.hpp"
#include "server/config.hpp"

namespace tandem {

class State;
struct McpStores;

// McpSessionTimeout as a duration, 300 seconds when it is 0.
std::chrono::seconds mcpSessionTimeout(const Config& config);

// The root handler of the endpoint and the idle expiry of the transport's sessions.
struct McpHandler {
  HttpHandler root;
  // The refusals made on the header alone, before the body is read.
  std::function<std::optional<HttpResponse>(const HttpRequest&)> headerCheck;
  // Whether the chain does no blocking work for the request, which is then handled on the I/O
  // thread (the links only touch memory; the transport decides for itself).
  std::function<bool(const HttpRequest&)> runsInline;
  std::function<void()> expireIdle;
  // The HTTP server's connection-context hook (mcpConnContext over the stores' connections).
  std::function<void(HttpConnection&)> connContext;
};

// Builds the MCP server, its streamable-HTTP transport at "/mcp" and the chain of links in front
// of it; the root handler serves "/mcp" only and answers every other path with the plain 404.
McpHandler newMcpHandler(State& state, McpStores& stores, const Config& config);


// What the listen loop asks of the connection guard. Unset members admit everything.
struct McpListenGuard {
  // Wraps each freshly bound listener (the ban listener).
  std::function<std::shared_ptr<HttpListener>(std::shared_ptr<HttpListener>)> wrap;
  // The lockdown still to wait out at `now`; zero when there is none.
  std::function<std::chrono::nanoseconds(std::chrono::system_clock::time_point now)> lockdownRemaining;
  // New connections within the counting window that start a lockdown (for the log line).
  std::function<int64_t()> rate;
};

// The MCP HTTP server: address, HTTP server and the timers of the listen loop. Its coroutines
// run on executor().
class McpHttpServer : public std::enable_shared_from_this<McpHttpServer> {
 public:
  // Make it with std::make_shared.
  McpHttpServer(boost::asio::io_context& io, std::string address, McpHandler handler,
                std::shared_ptr<const FilteredStderr> errorLog, int64_t bodyLimit, std::chrono::nanoseconds idleCheck);
  McpHttpServer(const McpHttpServer&) = delete;
  McpHttpServer& operator=(const McpHttpServer&) = delete;

  const std::string& address() const { return address_; }
  HttpExecutor executor() const { return executor_; }
  HttpServer& http() { return *http_; }

  // Closes at once: the listener, every connection, a lockdown wait. Safe from any thread.
  void close();
  bool isClosed() const { return http_->isClosed(); }

  // Set before serving.
  McpListenGuard guard;
  // Set before serving: the one-thread loops the accepted connections are spread over, so that
  // a request's read, its hand-off to the blocking pool and its answer each wake one thread and
  // no more. None: strands of the server's io_context.
  IoContextPool* connectionLoops = nullptr;

  // Waits `d`, or less when the server is closed meanwhile. On executor() only.
  boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d);
  // Ends idle transport sessions every idleCheck until closed; started once by the listen loop.
  boost::asio::awaitable<void> expireIdleSessions();
  bool startExpiry() { return !expiryStarted_.exchange(true); }

 private:
  const std::string address_;
  const McpHandler handler_;
  const std::chrono::nanoseconds idleCheck_;
  HttpExecutor executor_;
  std::shared_ptr<HttpServer> http_;
  std::atomic<bool> expiryStarted_{false};
  boost::asio::steady_timer lockdownTimer_;  // on executor_ only
  boost::asio::steady_timer expiryTimer_;    // on executor_ only
};

// Applies the MCP settings to the stores and makes the server for 0.0.0.0:McpPort,
// not yet serving.
std::shared_ptr<McpHttpServer> newMcpHttpServer(boost::asio::io_context& io, State& state, McpStores& stores, const Config& config);

// Serves one listener, with TLS from CertBundlePath and PrivateKeyPath (read anew each time) when
// either is set.
boost::asio::awaitable<Status> mcpServe(McpHttpServer& server, std::shared_ptr<HttpListener> listener,
                                        const Config& config);

// Listens and serves until the server is closed or fails, waiting out flood lockdowns with the
// port closed; returns the error that ended it (httpServerClosedError() after close()). Runs on
// server->executor().
boost::asio::awaitable<Status> mcpListenAndServe(std::shared_ptr<McpHttpServer> server, const Config& config);

// The serving task: the start lines, the listen loop, and the failure line when it ends for any
// reason but a close.
boost::asio::awaitable<void> serveMcp(Config config, std::shared_ptr<McpHttpServer> server);

}  // namespace tandem
