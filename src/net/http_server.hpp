// An HTTP/1.1 server on listeners of our own: keep-alive, a body limit, the handler on the blocking
// pool unless the request is known not to block.
#pragma once
#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "base/error.hpp"
#include "base/http.hpp"
#include "net/filtered_stderr.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tandem {

class IoContextPool;

using HttpExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;

// One accepted connection. Its socket lives on a strand of its own or on a one-thread loop;
// close() is safe from any thread at any time and ends a request in progress.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  explicit HttpConnection(boost::asio::ip::tcp::socket socket);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void close();
  bool isClosed() const { return closed_; }
  // "ip:port" of the peer and of our end, as the socket gave them at accept.
  const std::string& remoteAddress() const { return remote_; }
  const std::string& localAddress() const { return local_; }
  // Runs once, when the connection has ended for whatever reason. Set it before serving.
  void setOnClosed(std::function<void()> f) { onClosed_ = std::move(f); }

  // Values that every request on this connection starts its context with (the connection-context
  // hook fills them before the first request).
  std::map<std::string, std::any> context;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // Called by the server when the connection task ends.
  void finished();

 private:
  boost::asio::ip::tcp::socket socket_;
  const std::string remote_;
  const std::string local_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> finished_{false};
  std::function<void()> onClosed_;
};

// Where connections come from. accept() is awaited only from a coroutine running on the
// listener's executor.
class HttpListener {
 public:
  virtual ~HttpListener() = default;
  // The next connection to serve, or the error that ends serving.
  virtual boost::asio::awaitable<Result<std::shared_ptr<HttpConnection>>> accept() = 0;
  // Stops accepting; a pending accept ends with an error. Safe from any thread, repeatable.
  virtual void close() = 0;
  // The bound address, "ip:port".
  virtual std::string address() const = 0;
};

// A TCP listener bound to `address` ("host:port") whose accepts run on `executor`; each accepted
// socket gets a strand of its own, or with `connectionLoops` the next of those one-thread loops,
// where the completions of its reads and writes resume its task on the thread that saw them.
// Errors read like "listen tcp 0.0.0.0:80: bind: address already in use".
Result<std::shared_ptr<HttpListener>> listenTcp(HttpExecutor executor, const std::string& address,
                                                IoContextPool* connectionLoops = nullptr);

struct HttpServerOptions {
  HttpHandler handler;
  // The server's own error lines (TLS handshakes, accept retries, failed handlers).
  std::shared_ptr<const FilteredStderr> errorLog;
  // Bodies longer than this fail with "http: request body too large"; 0 or less: no limit.
  int64_t bodyLimit = 0;
  // Runs once per accepted connection, before its first request.
  std::function<void(HttpConnection&)> connContext;
  // Runs on each request's header (empty body) before the body is read. An answer given here is
  // sent at once and the body is never read; the connection then closes unless the request had
  // no body. Runs on the I/O thread: it must not block.
  std::function<std::optional<HttpResponse>(const HttpRequest&)> headerCheck;
  // Whether the handler does no blocking work for this request (its body read): such a request
  // is handled on the I/O thread, without the two thread hops of the blocking pool. Must not
  // block itself. Unset: every request is handled on the blocking pool.
  std::function<bool(const HttpRequest&)> runsInline;
};

// The error that serve() returns once close() has been called.
Error httpServerClosedError();
bool isHttpServerClosed(const Error& err);

// The plain not-found answer: 404, "404 page not found\n" as text/plain.
HttpResponse httpNotFound();

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Make it with std::make_shared: connection tasks keep it alive.
  explicit HttpServer(HttpServerOptions options);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves the connections of `listener` until its accept fails or the server is closed; with
  // `tls`, every connection does a TLS handshake first. Returns the accept error that ended it,
  // or httpServerClosedError(). Connections accepted before the end go on being served.
  boost::asio::awaitable<Status> serve(std::shared_ptr<HttpListener> listener,
                                       std::shared_ptr<boost::asio::ssl::context> tls);
  // Closes every listener being served and every connection at once; later serve() calls
  // return at once. Safe from any thread.
  void close();
  bool isClosed() const { return closed_; }
  size_t connectionCount() const;

 private:
  boost::asio::awaitable<void> session(std::shared_ptr<HttpConnection> conn,
                                       std::shared_ptr<boost::asio::ssl::context> tls);
  template <class Stream>
  boost::asio::awaitable<void> exchange(Stream& stream, HttpConnection& conn);
  HttpResponse runHandler(HttpRequest& request);
  bool runsInline(const HttpRequest& request) const;
  HttpResponse runHandlerFailed(const HttpRequest& request, std::string_view what);
  void forget(const std::shared_ptr<HttpConnection>& conn);

  const HttpServerOptions options_;
  std::atomic<bool> closed_{false};

  mutable std::mutex lock_;
  std::set<std::shared_ptr<HttpConnection>> conns_;       // guarded by lock_
  std::set<std::shared_ptr<HttpListener>> listeners_;     // guarded by lock_
};

}  // namespace tandem
