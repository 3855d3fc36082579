// The listen and TLS set-up that every listener of the service shares.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tandem {

// An acceptor on `endpoint` whose accepts run on `executor`: socket, address reuse, bind,
// listen. A failure reads "listen <network> <where>: <step>: <system text>", the step being one of
// socket, setsockopt, bind and listen, the errno kept as the cause; `network` is the name Go's
// listeners give it ("tcp", or "tcp4" for a listener bound to IPv4 only). A "tcp" listener on
// 0.0.0.0 takes IPv6 connections too, as Go's does: it listens on [::] for both families, or on
// 0.0.0.0 alone where the machine has no IPv6.
Result<boost::asio::ip::tcp::acceptor> openAcceptor(const boost::asio::any_io_executor& executor,
                                                    const boost::asio::ip::tcp::endpoint& endpoint,
                                                    std::string_view where, std::string_view network = "tcp");

// Which step of a TLS set-up failed.
// keyMismatch: a key of the certificate's type but not its pair; keyTypeMismatch: a key of
// another type.
enum class TlsStep { readFile, context, certificate, privateKey, keyMismatch, keyTypeMismatch };

struct TlsSetupError {
  TlsStep step;
  // readFile: the file's own error; otherwise the library's reason.
  Error error;
};

// A TLS server context (TLS 1.2 and later) with the PEM certificate chain at `certPath` and the
// PEM private key at `keyPath`, the certificate file read first.
std::expected<std::shared_ptr<boost::asio::ssl::context>, TlsSetupError> loadTlsServerContext(
    const std::string& certPath, const std::string& keyPath);

// The same context, failing in the words a serve call of Go's TLS package uses: a file's own
// error ("open <path>: no such file or directory"), "tls: failed to find any PEM data in
// certificate input" / "... in key input", "tls: private key does not match public key",
// "tls: private key type does not match public key type". Both ports load it this way.
Result<std::shared_ptr<boost::asio::ssl::context>> loadServeTls(const std::string& certPath,
                                                                const std::string& keyPath);

// "127.0.0.1:8080", "[::1]:8080".
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

// A failed TLS handshake in the words Go's TLS stack uses, so that the error-line filter
// recognises the same noise on every listener; `local` and `remote` name a socket error.
std::string tlsHandshakeErrorText(const boost::system::error_code& ec, std::string_view local,
                                  std::string_view remote);
// Whether the peer spoke plain HTTP to a TLS listener, which is then answered so.
bool isHttpRequestToTls(const boost::system::error_code& ec);
inline constexpr std::string_view httpRequestToTlsAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

}  // namespace tandem
