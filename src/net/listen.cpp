#include "net/listen.hpp"

#include <array>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/paths.hpp"

namespace tandem {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// OpenSSL's handshake failures in the words Go's TLS stack uses, so that the error-line filter
// recognises the same noise whichever stack wrote the line.
struct TlsReasonText {
  int reason;
  std::string_view text;
};

constexpr std::array<TlsReasonText, 19> tlsReasonTexts = {{
    {SSL_R_HTTP_REQUEST, "client sent an HTTP request to an HTTPS server"},
    {SSL_R_HTTPS_PROXY_REQUEST, "client sent an HTTP request to an HTTPS server"},
    {SSL_R_WRONG_VERSION_NUMBER, "tls: first record does not look like a TLS handshake"},
    {SSL_R_UNKNOWN_PROTOCOL, "tls: first record does not look like a TLS handshake"},
    {SSL_R_PACKET_LENGTH_TOO_LONG, "tls: first record does not look like a TLS handshake"},
    {SSL_R_RECORD_LENGTH_MISMATCH, "tls: first record does not look like a TLS handshake"},
    {SSL_R_NO_SHARED_CIPHER, "tls: no cipher suite supported by both client and server"},
    {SSL_R_UNSUPPORTED_PROTOCOL, "tls: client offered only unsupported versions: []"},
    {SSL_R_VERSION_TOO_LOW, "tls: client offered only unsupported versions: []"},
    {SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, "local error: tls: bad record MAC"},
    {SSL_R_UNEXPECTED_MESSAGE, "local error: tls: unexpected message"},
    {SSL_R_UNEXPECTED_EOF_WHILE_READING, "EOF"},
    {SSL_R_SSLV3_ALERT_BAD_CERTIFICATE, "remote error: tls: bad certificate"},
    {SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN, "remote error: tls: unknown certificate"},
    {SSL_R_TLSV1_ALERT_UNKNOWN_CA, "remote error: tls: unknown certificate authority"},
    {SSL_R_TLSV1_ALERT_USER_CANCELLED, "remote error: tls: user canceled"},
    {SSL_R_SSLV3_ALERT_UNEXPECTED_MESSAGE, "remote error: tls: unexpected message"},
    {SSL_R_SSLV3_ALERT_BAD_RECORD_MAC, "remote error: tls: bad record MAC"},
    {SSL_R_TLSV1_ALERT_PROTOCOL_VERSION, "remote error: tls: protocol version not supported"},
}};

}  // namespace

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // An IPv4 peer of a listener for both families, as its own address.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string tlsHandshakeErrorText(const error_code& ec, std::string_view local, std::string_view remote) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  if (ec.category() == asio::error::get_ssl_category()) {
    int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    for (const auto& r : tlsReasonTexts)
      if (r.reason == reason) return std::string(r.text);
    const char* s = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return std::string("tls: ") + (s ? s : ec.message());
  }
  if (ec.category() == boost::system::system_category())
    return fmt::format("read tcp {}->{}: read: {}", local, remote,
                       errnoText(ec.value()));
  return ec.message();
}

bool isHttpRequestToTls(const error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return false;
  int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  return reason == SSL_R_HTTP_REQUEST || reason == SSL_R_HTTPS_PROXY_REQUEST;
}

Result<tcp::acceptor> openAcceptor(const asio::any_io_executor& executor, const tcp::endpoint& endpoint,
                                   std::string_view where, std::string_view network) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  auto failed = [&](std::string_view step) {
    std::string op = fmt::format("listen {} {}: {}", network, where, step);
    if (ec.category() == boost::system::system_category()) return fail(Error::fromErrno(ec.value(), op));
    return fail(Error::wrap(std::move(op), Error(ec.message())));
  };
  tcp::endpoint bindTo = endpoint;
  if (network == "tcp" && endpoint.address().is_v4() && endpoint.address().is_unspecified()) {
    tcp::endpoint both(asio::ip::address_v6::any(), endpoint.port());
    if (acceptor.open(both.protocol(), ec); !ec) {
      if (acceptor.set_option(asio::ip::v6_only(false), ec); !ec) bindTo = both;
      else acceptor.close(ec);
    }
    ec.clear();
  }
  if (!acceptor.is_open() && (acceptor.open(bindTo.protocol(), ec), ec)) return failed("socket");
  // As Go's listeners do, so a restart does not wait for old connections in TIME_WAIT.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return failed("setsockopt");
  if (acceptor.bind(bindTo, ec); ec) return failed("bind");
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
  // A key sealed with a pass phrase is refused at once: left to itself, OpenSSL would ask for the
  // phrase on the terminal, from both ports at the same time.
  SSL_CTX_set_default_passwd_cb(ctx->native_handle(), [](char*, int, int, void*) { return 0; });
  if (ctx->use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec); ec) {
    const auto code = static_cast<unsigned long>(ec.value());
    bool mismatch = ec.category() == asio::error::get_ssl_category() && ERR_GET_LIB(code) == ERR_LIB_X509 &&
                    ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH;
    ERR_clear_error();
    return refused(mismatch ? TlsStep::keyMismatch : TlsStep::privateKey, Error(ec.message()));
  }
  // A key of another type than the certificate's is kept beside it without a word, and every
  // handshake would then fail.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    ERR_clear_error();
    return refused(TlsStep::keyTypeMismatch, Error("the private key is of another type than the certificate's key"));
  }
  return ctx;
}

Result<std::shared_ptr<asio::ssl::context>> loadServeTls(const std::string& certPath, const std::string& keyPath) {
  auto ctx = loadTlsServerContext(certPath, keyPath);
  if (ctx) return *ctx;
  switch (ctx.error().step) {
    case TlsStep::certificate:
      return failf("tls: failed to find any PEM data in certificate input");
    case TlsStep::privateKey:
      return failf("tls: failed to find any PEM data in key input");
    case TlsStep::keyMismatch:
      return failf("tls: private key does not match public key");
    case TlsStep::keyTypeMismatch:
      return failf("tls: private key type does not match public key type");
    case TlsStep::context:
      return failf("tls: {}", ctx.error().error.text());
    case TlsStep::readFile:
      break;
  }
  return fail(ctx.error().error);
}

}  // namespace tandem
