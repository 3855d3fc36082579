// The collaboration endpoint: every request on 0.0.0.0:Port goes to the WebSocket upgrade.
#pragma once
#include <memory>

#include "base/error.hpp"
#include "server/config.hpp"
#include "server/state.hpp"

namespace boost::asio {
class io_context;
}

namespace tandem {

class IoContextPool;

class WebSocketServer {
 public:
  // The listener runs on `io`; each accepted connection is pinned to one loop of `loops`.
  WebSocketServer(boost::asio::io_context& io, IoContextPool& loops, State& state, const Config& config);
  ~WebSocketServer();

  // Binds and accepts connections until close(), blocking the calling thread; the io_context is
  // run by other threads. Returns the bind or TLS set-up error; after close() it returns at once.
  Status serve();
  // Closes the listener and the connections not yet upgraded, at once; upgraded sessions go on.
  // Safe from any thread, also before serve().
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tandem
