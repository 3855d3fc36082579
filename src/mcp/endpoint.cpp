#include "mcp/endpoint.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking.hpp"
#include "base/duration.hpp"
#include "base/log.hpp"
#include "mcp/bans.hpp"
#include "mcp/chain.hpp"
#include "mcp/guard.hpp"
#include "mcp/lockdown.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/mcp_stores.hpp"
#include "mcp/presence.hpp"
#include "mcp/projects.hpp"
#include "mcp/registry.hpp"
#include "mcp_server/mcp_transport.hpp"
#include "net/listen.hpp"
#include "server/state.hpp"

namespace tandem {

namespace asio = boost::asio;

namespace {

constexpr auto tupled = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view mcpEndpointPath = "/mcp";
constexpr auto floodWindow = std::chrono::seconds(60);

// The transport keeps a session a little longer than the gate does. The gate is the first to
// see a session go idle at a request, so that request unbinds the project as "timed out"; the
// transport's own expiry, and its session-end hook, follow shortly after.
constexpr auto transportGrace = std::chrono::seconds(1);

// A count setting: `fallback` when 0, capped so that it fits a signed count.
int64_t settingCount(uint64_t value, int64_t fallback) {
  return value == 0 ? fallback : static_cast<int64_t>(std::min<uint64_t>(value, INT64_MAX));
}

// A setting in seconds: `fallback` seconds when 0, capped where time arithmetic stays in range.
std::chrono::nanoseconds settingSeconds(uint64_t value, int64_t fallback) {
  return std::chrono::seconds(value == 0 ? fallback : static_cast<int64_t>(std::min<uint64_t>(value, INT32_MAX)));
}

}  // namespace

std::chrono::seconds mcpSessionTimeout(const Config& config) {
  return config.mcpSessionTimeout == 0 ? std::chrono::seconds(300)
                                       : std::chrono::seconds(static_cast<int64_t>(
                                             std::min<uint64_t>(config.mcpSessionTimeout, INT32_MAX)));
}

// ---- Handler chain -------------------------------------------------------------------------

McpHandler newMcpHandler(State& state, McpStores& stores, const Config& config) {
  auto ttl = mcpSessionTimeout(config);
  struct Parts {
    std::unique_ptr<McpServer> server;
    std::unique_ptr<McpStreamableHttp> transport;
  };
  auto parts = std::make_shared<Parts>();
  parts->server = newMcpServer(state, stores);
  // Our transport has no DNS-rebinding check: agents reach the endpoint by any host name.
  parts->transport = std::make_unique<McpStreamableHttp>(*parts->server, std::string(mcpEndpointPath),
                                                         ttl + transportGrace);

  HttpHandler link = [parts](HttpRequest& request) { return parts->transport->handle(request); };
  link = mcpRequestBodyHandler(state.requestBodyLimit(), std::move(link));
  link = mcpClientConnHandler(std::move(link));
  link = mcpClientAddressHandler(std::move(link));
  auto tracker = std::make_shared<McpSessionTracker>();
  McpSessionGone gone = [&state, &stores](const std::string& sessionId, std::string_view reason) {
    mcpClientGone(state, stores, sessionId, reason);
  };
  link = mcpSessionGate(tracker, ttl, std::move(gone), std::move(link));
  if (!config.mcpToken.empty()) link = mcpAuthHandler(config.mcpToken, std::move(link));

  McpHandler handler;
  handler.root = [link = std::move(link)](HttpRequest& request) {
    return request.path == mcpEndpointPath ? link(request) : httpNotFound();
  };
  handler.headerCheck = mcpHeaderCheck(std::string(mcpEndpointPath), config.mcpToken, config.host);
  handler.runsInline = [parts](const HttpRequest& request) { return parts->transport->runsInline(request); };
  handler.expireIdle = [parts] { parts->transport->expireIdle(); };
  handler.connContext = [&stores](HttpConnection& conn) { mcpConnContext(stores.trackedConns, conn); };
  return handler;
}

// ---- Server --------------------------------------------------------------------------------

McpHttpServer::McpHttpServer(asio::io_context& io, std::string address, McpHandler handler,
                             std::shared_ptr<const FilteredStderr> errorLog, int64_t bodyLimit,
                             std::chrono::nanoseconds idleCheck)
    : address_(std::move(address)),
      handler_(std::move(handler)),
      idleCheck_(idleCheck),
      executor_(asio::make_strand(io.get_executor())),
      lockdownTimer_(executor_),
      expiryTimer_(executor_) {
  HttpServerOptions options;
  options.handler = handler_.root;
  options.errorLog = std::move(errorLog);
  options.bodyLimit = bodyLimit;
  options.connContext = handler_.connContext;
  options.headerCheck = handler_.headerCheck;
  options.runsInline = handler_.runsInline;
  http_ = std::make_shared<HttpServer>(std::move(options));
}

void McpHttpServer::close() {
  http_->close();
  asio::dispatch(executor_, [self = shared_from_this()] {
    self->lockdownTimer_.cancel();
    self->expiryTimer_.cancel();
  });
}

asio::awaitable<void> McpHttpServer::sleep(std::chrono::nanoseconds d) {
  if (isClosed()) co_return;
  lockdownTimer_.expires_after(d);
  co_await lockdownTimer_.async_wait(tupled);
}

asio::awaitable<void> McpHttpServer::expireIdleSessions() {
  auto self = shared_from_this();
  // A failing session-end hook must not stop the expiry of the other sessions. (Named rather
  // than a temporary in the co_await: g++ 12 mishandles a prvalue argument with a non-trivial
  // capture there.)
  std::function<void()> expire = [self] {
    try {
      self->handler_.expireIdle();
    } catch (const std::exception& e) {
      errorLogger().printf("failed expiring MCP sessions: {}\n", e.what());
    }
  };
  while (!isClosed()) {
    expiryTimer_.expires_after(idleCheck_);
    co_await expiryTimer_.async_wait(tupled);
    if (isClosed() || !handler_.expireIdle) break;
    co_await runBlockingOn(mcpBlockingPool(), expire);
  }
}

std::shared_ptr<McpHttpServer> newMcpHttpServer(asio::io_context& io, State& state, McpStores& stores, const Config& config) {
  // 1. setBanDuration of the failed attempts with McpBanDuration seconds.
  stores.failedAttempts.setBanDuration(settingSeconds(config.mcpBanDuration, 3600));
  // 2. setLimit of the tracked connections with McpMaxConcurrentConnections.
  stores.trackedConns.setLimit(settingCount(config.mcpMaxConcurrentConnections, 50));
  // 3. setLimits of the flood guard with McpMaxNewConnectionsPerMinute and McpDDoSLockdownDuration.
  stores.ddos.setLimits(settingCount(config.mcpMaxNewConnectionsPerMinute, 200),
                        settingSeconds(config.mcpDDoSLockdownDuration, 600));
  // 4. setLimit of the media download quota with MaxMediaFileDownloadsPerMinute.
  // 5. sweep of the failed attempts every 60 seconds.
  stores.failedAttempts.sweep(std::chrono::seconds(60));
  // 6. sweep of the presences with the State and mcpSessionTimeout(config).
  stores.presences.sweep(state, mcpSessionTimeout(config));
  std::string address = fmt::format("{}:{}", "0.0.0.0", config.mcpPort);
  McpHandler handler = newMcpHandler(state, stores, config);
  auto ttl = std::chrono::duration_cast<std::chrono::nanoseconds>(mcpSessionTimeout(config) + transportGrace);
  auto idleCheck = std::clamp<std::chrono::nanoseconds>(ttl / 10, std::chrono::seconds(1), std::chrono::seconds(30));
  auto server = std::make_shared<McpHttpServer>(io, std::move(address), std::move(handler),
                                                std::make_shared<const FilteredStderr>(config.fullLog),
                                                state.requestBodyLimit(), idleCheck);
  server->guard.wrap = [&stores](std::shared_ptr<HttpListener> inner) {
    return mcpBanListener(std::move(inner), stores.ddos, stores.failedAttempts, stores.trackedConns);
  };
  // The guard counts on the steady clock, as every other MCP time does, whatever wall time the
  // loop passes.
  server->guard.lockdownRemaining = [&stores](std::chrono::system_clock::time_point) {
    return stores.ddos.lockdownRemaining(McpClock::now());
  };
  server->guard.rate = [&stores] { return stores.ddos.rateLimit(); };
  return server;
}

// ---- Serving -------------------------------------------------------------------------------

asio::awaitable<Status> mcpServe(McpHttpServer& server, std::shared_ptr<HttpListener> listener,
                                 const Config& config) {
  std::shared_ptr<asio::ssl::context> tls;
  if (config.tls()) {
    auto loaded = loadServeTls(config.certBundlePath, config.privateKeyPath);
    if (!loaded) co_return fail(loaded.error());
    tls = *loaded;
  }
  co_return co_await server.http().serve(std::move(listener), std::move(tls));
}

asio::awaitable<Status> mcpListenAndServe(std::shared_ptr<McpHttpServer> server, const Config& config) {
  if (server->startExpiry()) asio::co_spawn(server->executor(), server->expireIdleSessions(), asio::detached);
  for (;;) {
    if (server->isClosed()) co_return fail(httpServerClosedError());
    auto bound = listenTcp(server->executor(), server->address(), server->connectionLoops);
    if (!bound) co_return fail(bound.error());
    std::shared_ptr<HttpListener> tcp = *bound;
    std::shared_ptr<HttpListener> guarded = server->guard.wrap ? server->guard.wrap(tcp) : tcp;
    Status served = co_await mcpServe(*server, guarded, config);
    tcp->close();
    if (server->isClosed()) co_return fail(httpServerClosedError());
    if (served) co_return served;

    auto remaining = server->guard.lockdownRemaining
                         ? server->guard.lockdownRemaining(std::chrono::system_clock::now())
                         : std::chrono::nanoseconds(0);
    if (remaining <= std::chrono::nanoseconds(0)) {
      // A lockdown that ran out while serving wound down: listen again at once rather than
      // leave the endpoint shut for good.
      if (isMcpLockdownError(served.error())) continue;
      co_return served;
    }
    int64_t rate = server->guard.rate ? server->guard.rate() : 0;
    mcpLog("MCP endpoint under attack: {} connections within {}, not listening for {}", rate,
           formatDuration(floodWindow), formatDurationSeconds(remaining));
    co_await server->sleep(remaining);
    if (server->isClosed()) co_return fail(httpServerClosedError());
    mcpLog("MCP lockdown over: listening again on {}", server->address());
  }
}

asio::awaitable<void> serveMcp(Config config, std::shared_ptr<McpHttpServer> server) {
  infoLogger().printf("MCP listening on {}://{}{} ...", config.tls() ? "https" : "http", server->address(),
                      mcpEndpointPath);
  if (config.mcpToken.empty())
    infoLogger().print("MCP endpoint requires no authorization: no token is configured\n");
  Status served = co_await mcpListenAndServe(server, config);
  if (!served && !isHttpServerClosed(served.error()))
    errorLogger().printf("Failed serving MCP connections: {}\n", served.error());
}

}  // namespace tandem
