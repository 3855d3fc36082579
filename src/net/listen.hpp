// The listen and TLS set-up that every listener of the service shares.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tandem {

// An acceptor on `endpoint` whose accepts run on `executor`: socket, address reuse, bind,
// listen. A failure reads "listen tcp <where>: <step>: <system text>", the step being one of
// socket, setsockopt, bind and listen, the errno kept as the cause.
Result<boost::asio::ip::tcp::acceptor> openAcceptor(const boost::asio::any_io_executor& executor,
                                                    const boost::asio::ip::tcp::endpoint& endpoint,
                                                    std::string_view where);

// Which step of a TLS set-up failed; each listener words the failure its own way.
enum class TlsStep { readFile, context, certificate, privateKey };

struct TlsSetupError {
  TlsStep step;
  // readFile: the file's own error; otherwise the library's reason.
  Error error;
};

// A TLS server context (TLS 1.2 and later) with the PEM certificate chain at `certPath` and the
// PEM private key at `keyPath`, the certificate file read first.
std::expected<std::shared_ptr<boost::asio::ssl::context>, TlsSetupError> loadTlsServerContext(
    const std::string& certPath, const std::string& keyPath);

}  // namespace tandem
