#include "net/http_server.hpp"
#include "net/io_pool.hpp"

#include <poll.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/blocking.hpp"
#include "base/duration.hpp"
#include "base/url.hpp"
#include "net/http_read.hpp"
#include "net/listen.hpp"

namespace tandem {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tupled = asio::as_tuple(asio::use_awaitable);

std::string endpointOf(const tcp::socket& s, bool remote) {
  error_code ec;
  auto ep = remote ? s.remote_endpoint(ec) : s.local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

// Accept failures that pass (the process is out of descriptors or memory for a moment): Go's
// server waits and accepts again instead of giving up.
bool isTemporaryAcceptError(const Error& err) {
  const Error* sys = err.find(ErrorKind::system);
  if (!sys) return false;
  int c = sys->code();
  return c == EMFILE || c == ENFILE || c == ENOBUFS || c == ENOMEM;
}

class TcpListener final : public HttpListener, public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(HttpExecutor ex, tcp::acceptor acceptor, std::string address, IoContextPool* loops)
      : ex_(ex), acceptor_(std::move(acceptor)), address_(std::move(address)), loops_(loops) {}

  asio::awaitable<Result<std::shared_ptr<HttpConnection>>> accept() override {
    for (;;) {
      tcp::socket socket = loops_ ? tcp::socket(loops_->next().get_executor())
                                  : tcp::socket(asio::make_strand(ex_.get_inner_executor()));
      auto [ec] = co_await acceptor_.async_accept(socket, tupled);
      if (!ec) co_return std::make_shared<HttpConnection>(std::move(socket));
      if (ec == asio::error::connection_aborted) continue;
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !acceptor_.is_open())
        co_return fail(Error(fmt::format("accept tcp {}: use of closed network connection", address_)));
      co_return fail(Error::fromErrno(ec.value(), fmt::format("accept tcp {}: accept4", address_)));
    }
  }

  // Inline when called on the listener's own strand, so the port is free again at once.
  void close() override {
    asio::dispatch(ex_, [self = shared_from_this()] {
      error_code ec;
      self->acceptor_.close(ec);
    });
  }

  std::string address() const override { return address_; }

 private:
  HttpExecutor ex_;
  tcp::acceptor acceptor_;  // used on ex_ only
  const std::string address_;
  IoContextPool* const loops_;  // where accepted connections live; null: strands of ex_
};

std::string requestPath(std::string_view target) {
  // An absolute-form target ("http://host/mcp") names the path after its authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      auto slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  // Routed and logged with its escapes decoded, as an HTTP router reads a path: "/m%63p" is
  // "/mcp". A path with a bad escape, or one that is no absolute path ("%2Fmcp"), stays as sent
  // and names nothing served.
  Url url;
  url.path = std::string(target.substr(0, target.find('?')));
  return url.path.starts_with('/') ? url.decodedPath() : url.path;
}

// After answering a request whose body was not read to its end: stop sending, and read what the
// client still sends for a moment before closing, so that the close does not reset the
// connection under an answer the client has not read yet. What is read in that moment is
// bounded too: past it the client's sending stalls on a full window until the moment ends, so a
// client pushing an unwanted body at full speed gets little of it taken.
constexpr size_t lingerMaxBytes = 4 << 20;
constexpr auto lingerTime = std::chrono::milliseconds(500);

asio::awaitable<void> lingerBeforeClose(HttpConnection& conn) {
  tcp::socket& socket = conn.socket();
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  const auto deadline = std::chrono::steady_clock::now() + lingerTime;
  asio::steady_timer timer(socket.get_executor(), deadline);
  // Holds the connection: the handler may run after this coroutine has returned.
  timer.async_wait([held = conn.shared_from_this()](const error_code& e) {
    error_code ignored;
    if (!e) held->socket().close(ignored);
  });
  std::array<char, 16384> scratch;
  size_t taken = 0;
  while (taken < lingerMaxBytes) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(scratch), tupled);
    if (rec) break;
    taken += n;
  }
  if (taken >= lingerMaxBytes) {
    asio::steady_timer rest(socket.get_executor(), deadline);
    co_await rest.async_wait(tupled);
  }
  timer.cancel();
}

// While a handler runs nobody reads the connection; a peer that hung up shows as POLLRDHUP.
void watchPeerClose(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<HttpConnection> conn,
                    std::shared_ptr<std::atomic<bool>> closed) {
  timer->expires_after(std::chrono::milliseconds(250));
  timer->async_wait([timer, conn, closed](const error_code& ec) {
    if (ec) return;
    pollfd p{conn->socket().native_handle(), POLLRDHUP, 0};
    if (conn->isClosed() || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))) {
      closed->store(true);
      return;
    }
    watchPeerClose(timer, conn, closed);
  });
}

HttpResponse plainText(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

}  // namespace

// ---- HttpConnection ------------------------------------------------------------------------

HttpConnection::HttpConnection(tcp::socket socket)
    : socket_(std::move(socket)), remote_(endpointOf(socket_, true)), local_(endpointOf(socket_, false)) {}

void HttpConnection::close() {
  closed_ = true;
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    error_code ec;
    self->socket_.shutdown(tcp::socket::shutdown_both, ec);
    self->socket_.close(ec);
  });
}

void HttpConnection::finished() {
  if (finished_.exchange(true)) return;
  if (onClosed_) onClosed_();
}

// ---- Listening -----------------------------------------------------------------------------

Result<std::shared_ptr<HttpListener>> listenTcp(HttpExecutor executor, const std::string& address,
                                                IoContextPool* connectionLoops) {
  auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string portText = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return failf("listen tcp: address {}: invalid port", portText);  // no address is resolved yet
  error_code ec;
  auto ip = host.empty() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(host, ec);
  if (ec) return failf("listen tcp: lookup {}: no such host", host);
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  auto opened = openAcceptor(executor, ep, address);
  if (!opened) return fail(opened.error());
  tcp::acceptor acceptor = std::move(*opened);
  auto bound = acceptor.local_endpoint(ec);
  if (ec) return fail(Error::fromErrno(ec.value(), fmt::format("listen tcp {}: getsockname", address)));
  return std::make_shared<TcpListener>(executor, std::move(acceptor), endpointText(bound), connectionLoops);
}

// ---- Server --------------------------------------------------------------------------------

Error httpServerClosedError() { return Error("http: Server closed", ErrorKind::canceled); }

bool isHttpServerClosed(const Error& err) {
  return err.kind() == ErrorKind::canceled && err.text() == "http: Server closed";
}

HttpResponse httpNotFound() { return plainText(404, "404 page not found\n"); }

HttpServer::HttpServer(HttpServerOptions options) : options_(std::move(options)) {}

size_t HttpServer::connectionCount() const {
  std::scoped_lock l(lock_);
  return conns_.size();
}

void HttpServer::close() {
  closed_ = true;
  std::vector<std::shared_ptr<HttpListener>> listeners;
  std::vector<std::shared_ptr<HttpConnection>> conns;
  {
    std::scoped_lock l(lock_);
    listeners.assign(listeners_.begin(), listeners_.end());
    conns.assign(conns_.begin(), conns_.end());
  }
  for (auto& l : listeners) l->close();
  for (auto& c : conns) c->close();
}

void HttpServer::forget(const std::shared_ptr<HttpConnection>& conn) {
  std::scoped_lock l(lock_);
  conns_.erase(conn);
}

asio::awaitable<Status> HttpServer::serve(std::shared_ptr<HttpListener> listener,
                                          std::shared_ptr<asio::ssl::context> tls) {
  {
    std::scoped_lock l(lock_);
    if (!closed_) listeners_.insert(listener);
  }
  auto unregister = [&] {
    std::scoped_lock l(lock_);
    listeners_.erase(listener);
  };
  if (closed_) {
    unregister();
    co_return fail(httpServerClosedError());
  }
  auto self = shared_from_this();
  std::chrono::milliseconds retryDelay{0};
  for (;;) {
    auto accepted = co_await listener->accept();
    if (closed_) {
      if (accepted) (*accepted)->close();
      unregister();
      co_return fail(httpServerClosedError());
    }
    if (!accepted) {
      if (isTemporaryAcceptError(accepted.error())) {
        retryDelay = retryDelay.count() == 0 ? std::chrono::milliseconds(5)
                                             : std::min(retryDelay * 2, std::chrono::milliseconds(1000));
        if (options_.errorLog)
          options_.errorLog->write(fmt::format("http: Accept error: {}; retrying in {}\n", accepted.error(),
                                               formatDuration(std::chrono::nanoseconds(retryDelay))));
        asio::steady_timer timer(co_await asio::this_coro::executor, retryDelay);
        co_await timer.async_wait(tupled);
        continue;
      }
      unregister();
      co_return fail(accepted.error());
    }
    retryDelay = std::chrono::milliseconds(0);
    auto conn = *accepted;
    {
      std::scoped_lock l(lock_);
      conns_.insert(conn);
    }
    if (closed_) conn->close();
    asio::co_spawn(conn->socket().get_executor(), self->session(conn, tls), asio::detached);
  }
}

asio::awaitable<void> HttpServer::session(std::shared_ptr<HttpConnection> conn,
                                          std::shared_ptr<asio::ssl::context> tls) {
  auto self = shared_from_this();
  try {
    if (options_.connContext) options_.connContext(*conn);
    if (!tls) {
      co_await exchange(conn->socket(), *conn);
    } else {
      asio::ssl::stream<tcp::socket&> stream(conn->socket(), *tls);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tupled);
      if (!ec) {
        co_await exchange(stream, *conn);
      } else if (!conn->isClosed()) {
        if (options_.errorLog)
          options_.errorLog->write(
              fmt::format("http: TLS handshake error from {}: {}\n", conn->remoteAddress(), tlsHandshakeErrorText(ec, conn->localAddress(), conn->remoteAddress())));
        if (isHttpRequestToTls(ec)) {
          co_await asio::async_write(conn->socket(), asio::buffer(httpRequestToTlsAnswer), tupled);
        }
      }
    }
  } catch (const std::exception&) {
    // A connection's failure ends that connection only.
  }
  conn->close();
  forget(conn);
  conn->finished();
}

HttpResponse HttpServer::runHandler(HttpRequest& request) {
  try {
    return options_.handler(request);
  } catch (const std::exception& e) {
    return runHandlerFailed(request, e.what());
  } catch (...) {
    return runHandlerFailed(request, "unknown exception");
  }
}

bool HttpServer::runsInline(const HttpRequest& request) const {
  if (!options_.runsInline) return false;
  try {
    return options_.runsInline(request);
  } catch (...) {
    return false;
  }
}

HttpResponse HttpServer::runHandlerFailed(const HttpRequest& request, std::string_view what) {
  if (options_.errorLog)
    options_.errorLog->write(fmt::format("http: panic serving {}: {}\n", request.remoteAddress, what));
  HttpResponse r = plainText(500, "Internal Server Error\n");
  r.closeConnection = true;
  return r;
}

namespace {

// The request as the handlers see it, from the parsed header and what was read of the body.
HttpRequest requestOf(const http::request<http::string_body>& msg, const HttpConnection& conn) {
  HttpRequest request;
  request.method = std::string(msg.method_string());
  request.target = std::string(msg.target());
  request.path = requestPath(request.target);
  for (const auto& f : msg) request.headers.add(std::string(f.name_string()), std::string(f.value()));
  request.remoteAddress = conn.remoteAddress();
  request.context = conn.context;
  return request;
}

template <class Stream>
asio::awaitable<error_code> writeAnswer(Stream& stream, HttpResponse answer, unsigned version, bool keepAlive,
                                        bool isHead) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(answer.status));
  for (const auto& [name, value] : answer.headers.fields()) {
    if (boost::beast::iequals(name, "Content-Length") || boost::beast::iequals(name, "Transfer-Encoding") ||
        boost::beast::iequals(name, "Connection"))
      continue;
    res.insert(name, value);
  }
  res.keep_alive(keepAlive);
  if (isHead) {
    res.content_length(answer.body.size());
  } else {
    res.body() = std::move(answer.body);
    res.prepare_payload();
  }
  http::response_serializer<http::string_body> serializer(res);
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    // What the socket takes at once is written here: an asynchronous write that completes at
    // once still posts its completion, and the coroutine waits for a turn of its loop (on a
    // strand of the shared pool, for another thread) to go on. The socket is
    // non-blocking for our own calls, so a full send buffer ends this with would_block and the
    // asynchronous write goes on from where it stopped.
    error_code ec;
    if (!stream.non_blocking()) stream.non_blocking(true, ec);
    if (!ec) {
      http::write(stream, serializer, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    }
  }
  auto [ec, n] = co_await http::async_write(stream, serializer, tupled);
  co_return ec;
}

}  // namespace

template <class Stream>
asio::awaitable<void> HttpServer::exchange(Stream& stream, HttpConnection& conn) {
  boost::beast::flat_buffer buffer = boundedReadBuffer();
  for (;;) {
    RequestParser parser;
    parser.body_limit(options_.bodyLimit > 0 ? static_cast<uint64_t>(options_.bodyLimit)
                                             : std::numeric_limits<uint64_t>::max());
    bool tooLarge = false;
    auto hec = co_await readRequestHeader(stream, buffer, parser);
    if (hec == http::error::body_limit) {
      tooLarge = true;  // the declared length is over the limit already
    } else if (hec) {
      if (conn.isClosed() || hec == http::error::end_of_stream || hec == asio::error::eof) co_return;
      if (hec.category() == boost::beast::http::make_error_code(http::error::bad_method).category()) {
        // A malformed request: answered as Go's server does, then the connection ends.
        std::string_view answer = hec == http::error::header_limit
                                      ? "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: "
                                        "text/plain; charset=utf-8\r\nConnection: close\r\n\r\n431 Request "
                                        "Header Fields Too Large"
                                      : "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                                        "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
        co_await asio::async_write(stream, asio::buffer(answer), tupled);
      }
      co_return;
    }
    HttpRequest request = requestOf(parser.get(), conn);
    bool wantsKeepAlive = parser.get().keep_alive();
    unsigned version = parser.get().version();
    bool isHead = request.method == "HEAD";

    // Refusals that need no body (an unauthorised request) are answered before a byte of it is read.
    if (options_.headerCheck) {
      std::optional<HttpResponse> early;
      try {
        early = options_.headerCheck(request);
      } catch (const std::exception& e) {
        early = runHandlerFailed(request, e.what());
      }
      if (early) {
        bool bodyless = !tooLarge && parser.is_done();
        bool keepAlive = wantsKeepAlive && bodyless && !early->closeConnection && !closed_;
        auto wec = co_await writeAnswer(stream, std::move(*early), version, keepAlive, isHead);
        if (!wec && !bodyless) co_await lingerBeforeClose(conn);
        if (wec || !keepAlive) co_return;
        continue;
      }
    }

    if (!tooLarge) {
      const auto& head = parser.get();
      auto expect = head[http::field::expect];
      if (head.version() >= 11 && boost::beast::iequals(expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, head.version()};
        auto [cec, cn] = co_await http::async_write(stream, cont, tupled);
        if (cec) co_return;
      }
      auto bec = co_await readRequestRest(stream, buffer, parser);
      if (bec == http::error::body_limit) tooLarge = true;
      else if (bec) co_return;  // cut off: the peer went away or the framing is broken
    }
    request.body = std::move(parser.get().body());
    if (tooLarge) request.bodyError = Error("http: request body too large", ErrorKind::http);

    HttpResponse answer;
    if (runsInline(request)) {
      answer = runHandler(request);
    } else {
      auto peerGone = std::make_shared<std::atomic<bool>>(false);
      request.cancelled = peerGone;
      auto watch = std::make_shared<asio::steady_timer>(conn.socket().get_executor());
      watchPeerClose(watch, conn.shared_from_this(), peerGone);
      answer = co_await runBlockingOn(mcpBlockingPool(), [this, &request] { return runHandler(request); });
      watch->cancel();
    }
    if (conn.isClosed()) co_return;

    // A body that was not read to its end leaves the stream mid-message: the connection ends.
    bool keepAlive = wantsKeepAlive && !answer.closeConnection && !tooLarge && !closed_;
    auto wec = co_await writeAnswer(stream, std::move(answer), version, keepAlive, isHead);
    if (!wec && tooLarge) co_await lingerBeforeClose(conn);
    if (wec || !keepAlive) co_return;
  }
}

}  // namespace tandem
