#include "app/run.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/heap.hpp"
#include "base/log.hpp"
#include "mcp/endpoint.hpp"
#include "mcp/mcp_stores.hpp"
#include "net/io_pool.hpp"
#include "server/admin_console.hpp"
#include "server/state.hpp"
#include "server/website_writers.hpp"
#include "server/websocket_server.hpp"

namespace tandem {

Status run(const Config& config, const std::string& programDir) {
  // Everything here lives until the process ends with _exit: tasks may still be running on the
  // I/O threads and the blocking pool when run() returns, so nothing they use is ever destroyed.
  // run() is called once per process.
  //
  // Without the release thread the heap only keeps more of what it freed: no reason to stop.
  (void)startHeapRelease(std::chrono::seconds(2));
  static McpStores stores;
  static State state(config, StateHooks{[](const std::string& domain) { return stores.templateDrafts.holds(domain); }});
  if (auto loaded = stores.templateDrafts.load(); !loaded)
    errorLogger().printf("failed reading template drafts: {}\n", loaded.error());

  static boost::asio::io_context io;
  static auto work = boost::asio::make_work_guard(io);
  unsigned threads = std::max(2u, std::min(16u, std::thread::hardware_concurrency()));
  static std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([] { runIoThread(io); });

  // Builder connections are spread over loops of one thread each: a relay to many recipients
  // then wakes each thread at most once, with no strands between them.
  static IoContextPool relayLoops(threads);
  static WebSocketServer ws(io, relayLoops, state, config);
  static std::atomic<bool> stopping{false};
  static std::atomic<std::shared_ptr<McpHttpServer>> mcpServer;  // published to the stop watcher
  static std::atomic<std::shared_ptr<AdminListener>> adminListener;  // likewise
  static std::atomic<IoContextPool*> mcpLoopsUsed{nullptr};           // likewise

  // The stop watcher: the first signal closes what exists; later ones are caught and ignored.
  static boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  static std::function<void(const boost::system::error_code&, int)> ignoreMore =
      [&](const boost::system::error_code& ec, int) {
        if (!ec) signals.async_wait(ignoreMore);
      };
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    infoLogger().print("Shutting down service...");
    stopping = true;
    if (auto admin = adminListener.load()) {
      infoLogger().print("Shutting down admin service...");
      admin->close();
    }
    if (auto mcp = mcpServer.load()) {
      infoLogger().print("Shutting down MCP service...");
      mcp->close();
    }
    ws.close();
    // Builder and MCP connections end where they stand: their loops run the socket closes just
    // asked for and nothing more, so nothing read later is stored, answered or relayed. The
    // listeners close on `io`.
    relayLoops.stopAfterQueued();
    if (auto* loops = mcpLoopsUsed.load()) loops->stopAfterQueued();
    signals.async_wait(ignoreMore);
  });

  if (config.adminPort != 0) {
    auto admin = AdminListener::listen(io.get_executor(), config.adminPort);
    if (!admin) {
      errorLogger().printf("Failed listening for Admin connections: {}\n", admin.error());
    } else {
      adminListener.store(*admin);
      if (stopping) (*admin)->close();  // a signal during start-up stops what exists by then
      boost::asio::co_spawn((*admin)->executor(),
                            acceptAdminConnections((*admin)->address(), *admin, stopping, state),
                            boost::asio::detached);
    }
  }

  if (config.mcpPort != 0) {
    // MCP connections live on loops of one thread each too, apart from the builders': on the
    // shared io_context every completion of a request's read and answer woke a second thread
    // before its own went on (about a sixth of a small tool call here).
    static IoContextPool mcpLoops(std::max(2u, threads / 2));
    mcpLoopsUsed = &mcpLoops;
    if (stopping) mcpLoops.stop();  // a signal during start-up
    auto mcp = newMcpHttpServer(io, state, stores, config);
    mcp->connectionLoops = &mcpLoops;
    mcpServer.store(mcp);
    if (stopping) mcp->close();  // a signal during start-up stops what exists by then
    boost::asio::co_spawn(mcp->executor(), serveMcp(config, mcp), boost::asio::detached);
  }

  infoLogger().printf("Listening on {}://0.0.0.0:{} ...", config.tls() ? "wss" : "ws", config.port);
  Status served = ws.serve();
  // What the service read before the signal, it stores: the writes already queued run before
  // the exit (a write that waits on another process's lock may take up to its busy wait).
  if (!state.writers.waitIdle(writerBusyTimeout + std::chrono::seconds(10)))
    errorLogger().print("stopped with writes still queued\n");
  if (stopping) return {};
  return served;
}

}  // namespace tandem
