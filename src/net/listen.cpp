#include "net/listen.hpp"

#include <boost/asio/ssl/context.hpp>

#include "base/paths.hpp"

namespace tandem {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

Result<tcp::acceptor> openAcceptor(const asio::any_io_executor& executor, const tcp::endpoint& endpoint,
                                   std::string_view where) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  auto failed = [&](std::string_view step) {
    std::string op = fmt::format("listen tcp {}: {}", where, step);
    if (ec.category() == boost::system::system_category()) return fail(Error::fromErrno(ec.value(), op));
    return fail(Error::wrap(std::move(op), Error(ec.message())));
  };
  if (acceptor.open(endpoint.protocol(), ec); ec) return failed("socket");
  // As Go's listeners do, so a restart does not wait for old connections in TIME_WAIT.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return failed("setsockopt");
  if (acceptor.bind(endpoint, ec); ec) return failed("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return failed("listen");
  return acceptor;
}

std::expected<std::shared_ptr<asio::ssl::context>, TlsSetupError> loadTlsServerContext(
    const std::string& certPath, const std::string& keyPath) {
  auto refused = [](TlsStep step, Error error) {
    return std::unexpected(TlsSetupError{step, std::move(error)});
  };
  auto cert = readFile(certPath);
  if (!cert) return refused(TlsStep::readFile, cert.error());
  auto key = readFile(keyPath);
  if (!key) return refused(TlsStep::readFile, key.error());
  std::shared_ptr<asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return refused(TlsStep::context, Error(e.what()));
  }
  error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  if (ctx->use_certificate_chain(asio::buffer(*cert), ec); ec)
    return refused(TlsStep::certificate, Error(ec.message()));
  if (ctx->use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec); ec)
    return refused(TlsStep::privateKey, Error(ec.message()));
  return ctx;
}

}  // namespace tandem
