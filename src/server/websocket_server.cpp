#include "server/websocket_server.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "net/http_read.hpp"
#include "net/io_pool.hpp"
#include "net/listen.hpp"
#include "server/connection.hpp"
#include "net/filtered_stderr.hpp"
#include "server/session.hpp"

namespace tandem {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Accept failures that pass: out of descriptors or memory, a connection aborted while queued.
constexpr std::array<int, 6> transientAcceptErrnos = {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED,
                                                      EPROTO};

bool transientAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  for (int e : transientAcceptErrnos)
    if (ec.value() == e) return true;
  return false;
}

}  // namespace

struct WebSocketServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, IoContextPool& loops, State& state, const Config& config)
      : io(io), loops(loops), state(state), config(config), errorLog(config.fullLog) {}

  asio::io_context& io;
  IoContextPool& loops;
  State& state;
  const Config config;
  const FilteredStderr errorLog;
  std::shared_ptr<asio::ssl::context> tls;  // set by serve() before the first accept

  std::mutex lock;
  bool closed = false;                           // guarded by lock
  std::shared_ptr<tcp::acceptor> acceptor;       // guarded by lock
  // Connections not yet handed to a WebSocket session, closed by close().
  std::map<uint64_t, std::weak_ptr<ClientConnection>> pending;  // guarded by lock
  uint64_t nextPending = 0;                                     // guarded by lock

  std::promise<Status> finished;
  std::atomic<bool> finishedSet{false};

  void finish(Status result) {
    if (!finishedSet.exchange(true)) finished.set_value(std::move(result));
  }

  bool isClosed() {
    std::scoped_lock guard(lock);
    return closed;
  }

  // Registers a connection that close() must end; 0 when the server is closed already.
  uint64_t track(const std::shared_ptr<ClientConnection>& conn) {
    std::scoped_lock guard(lock);
    if (closed) return 0;
    uint64_t key = ++nextPending;
    pending.emplace(key, conn);
    return key;
  }

  void untrack(uint64_t key) {
    std::scoped_lock guard(lock);
    pending.erase(key);
  }

  Status serve();
  void close();
  asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acc);
  template <class Conn>
  asio::awaitable<void> serveConnection(std::shared_ptr<Conn> conn, std::string remote);
};

Status WebSocketServer::Impl::serve() {
  if (isClosed()) return failf("server closed");
  if (config.tls()) {
    auto ctx = loadServeTls(config.certBundlePath, config.privateKeyPath);
    if (!ctx) return fail(ctx.error());
    tls = *ctx;
  }
  if (config.port > 65535) return failf("listen tcp: address {}: invalid port", config.port);
  tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(config.port));
  auto opened = openAcceptor(asio::make_strand(io), endpoint, fmt::format("0.0.0.0:{}", config.port));
  if (!opened) return fail(opened.error());
  auto acc = std::make_shared<tcp::acceptor>(std::move(*opened));
  {
    std::scoped_lock guard(lock);
    if (closed) return failf("server closed");
    acceptor = acc;
  }
  auto done = finished.get_future();
  asio::co_spawn(acc->get_executor(), acceptLoop(acc), [](std::exception_ptr e) {
    if (e) errorLogger().print("failed accepting connections: unexpected exception");
  });
  return done.get();
}

void WebSocketServer::Impl::close() {
  std::shared_ptr<tcp::acceptor> acc;
  std::vector<std::weak_ptr<ClientConnection>> conns;
  {
    std::scoped_lock guard(lock);
    if (closed) return;
    closed = true;
    acc = acceptor;
    for (auto& [key, conn] : pending) conns.push_back(conn);
    pending.clear();
  }
  if (acc) asio::post(acc->get_executor(), [acc] {
    error_code ec;
    acc->close(ec);
  });
  for (auto& weak : conns)
    if (auto conn = weak.lock()) conn->abort();
  finish(Status{});
}

asio::awaitable<void> WebSocketServer::Impl::acceptLoop(std::shared_ptr<tcp::acceptor> acc) {
  auto self = shared_from_this();
  std::chrono::milliseconds retry{0};
  for (;;) {
    // The peer's address as accept gives it: a peer that resets at once can no longer be asked.
    tcp::endpoint peer;
    auto [ec, sock] = co_await acc->async_accept(asio::any_io_executor(loops.next().get_executor()), peer,
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (isClosed()) co_return;
      if (transientAcceptError(ec)) {
        // As an HTTP server does: back off from 5 ms up to 1 s and go on.
        retry = retry.count() == 0 ? std::chrono::milliseconds(5) : std::min(retry * 2, std::chrono::milliseconds(1000));
        errorLog.write(fmt::format("http: Accept error: {}; retrying in {}",
                                   networkError(ec, "accept"), formatDuration(retry)));
        asio::steady_timer wait(acc->get_executor(), retry);
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      finish(fail(networkError(ec, "accept")));
      co_return;
    }
    retry = std::chrono::milliseconds(0);
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    sock.set_option(asio::socket_base::keep_alive(true), ignored);
    std::string remote = endpointText(peer);
    auto ex = sock.get_executor();
    auto onEnd = [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        errorLogger().printf("connection failed: {}\n", x.what());
      } catch (...) {
        errorLogger().print("connection failed\n");
      }
    };
    if (tls) {
      auto conn = std::make_shared<TlsConnection>(ex, config.fullLog, beast::tcp_stream(std::move(sock)), *tls);
      asio::co_spawn(ex, serveConnection(conn, std::move(remote)), onEnd);
    } else {
      auto conn = std::make_shared<PlainConnection>(ex, config.fullLog, std::move(sock));
      asio::co_spawn(ex, serveConnection(conn, std::move(remote)), onEnd);
    }
  }
}

// One TCP connection up to the upgrade: the TLS handshake, then the HTTP request.
template <class Conn>
asio::awaitable<void> WebSocketServer::Impl::serveConnection(std::shared_ptr<Conn> conn,
                                                             std::string remote) {
  auto self = shared_from_this();
  uint64_t key = track(conn);
  if (key == 0) co_return;
  if constexpr (std::is_same_v<Conn, TlsConnection>) {
    auto [ec] = co_await conn->nextLayer().async_handshake(asio::ssl::stream_base::server,
                                                           asio::as_tuple(asio::use_awaitable));
    if (ec) {
      auto& socket = conn->nextLayer().next_layer().socket();
      boost::system::error_code ignored;
      std::string local = endpointText(socket.local_endpoint(ignored));
      errorLog.write(fmt::format("http: TLS handshake error from {}: {}", remote,
                                 tlsHandshakeErrorText(ec, local, remote)));
      if (isHttpRequestToTls(ec))
        co_await asio::async_write(socket, asio::buffer(httpRequestToTlsAnswer),
                                   asio::as_tuple(asio::use_awaitable));
      untrack(key);
      co_return;
    }
  }
  beast::flat_buffer buffer = boundedReadBuffer();
  RequestParser parser;
  auto ec = co_await readRequestRest(conn->nextLayer(), buffer, parser);
  if (ec) {
    // A request that is not HTTP gets 400, with no log line; a peer that left gets nothing.
    Error err = networkError(ec, "read");
    if (!isClosed() && !isExpectedFailure(err, FailureOp::read) &&
        err.text().find("operation canceled") == std::string::npos) {
      http::response<http::string_body> res{http::status::bad_request, 11};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "400 Bad Request";
      res.keep_alive(false);
      co_await conn->writeResponse(std::move(res));
    }
    untrack(key);
    co_return;
  }
  // A client may send its first frames right behind the request, in the same reads.
  if (buffer.size() > 0) conn->setPreread(beast::buffers_to_string(buffer.data()));
  // The read buffer grew to the whole request; this frame lives as long as the session.
  buffer = beast::flat_buffer();
  // From here the connection belongs to its session, which the server's close leaves alone.
  untrack(key);
  co_await acceptWebSocket(state, conn, parser.release());
}

WebSocketServer::WebSocketServer(asio::io_context& io, IoContextPool& loops, State& state,
                                 const Config& config)
    : impl_(std::make_shared<Impl>(io, loops, state, config)) {}

WebSocketServer::~WebSocketServer() = default;

Status WebSocketServer::serve() { return impl_->serve(); }

void WebSocketServer::close() { impl_->close(); }

}  // namespace tandem
