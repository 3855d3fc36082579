// The admin console: a plain-text monitoring console for administrators on the loopback address.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "base/error.hpp"
#include "server/state.hpp"

namespace tandem {

// The console's TCP listener on 127.0.0.1. Made by the starting task, closed by the stop watcher
// from any thread.
class AdminListener {
 public:
  // Listens on "127.0.0.1:<port>"; the error reads as "listen tcp4 127.0.0.1:<port>: bind: ...".
  static Result<std::shared_ptr<AdminListener>> listen(const boost::asio::any_io_executor& ex,
                                                       uint64_t port);

  // "127.0.0.1:<port>", the port actually bound.
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  // The listener's own strand: the accept task runs there.
  const boost::asio::strand<boost::asio::any_io_executor>& executor() const { return strand_; }
  boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  // Ends the pending accept with an error; safe from any thread.
  void close();

  AdminListener(boost::asio::strand<boost::asio::any_io_executor> strand,
                boost::asio::ip::tcp::acceptor acceptor, std::string address, uint16_t port);

 private:
  const boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;  // used on strand_ only
  const std::string address_;
  const uint16_t port_;
};

// Logs "Admin listening on tcp://<address> ...", then accepts connections one after the other and
// serves each in a task of its own. Ends at the first accept error: silently once `stopping` is
// set, else with "Failed accepting Admin connections: ..." on the error log. Run it on the
// listener's strand.
boost::asio::awaitable<void> acceptAdminConnections(std::string address,
                                                    std::shared_ptr<AdminListener> listener,
                                                    const std::atomic<bool>& stopping,
                                                    State& state);

// Serves one console connection until "exit" or a read error, then closes it.
boost::asio::awaitable<void> handleAdminConnection(boost::asio::ip::tcp::socket socket,
                                                   State& state);

// The login hash as the console shows it: its length and a short digest, never any of its text.
std::string maskLoginHash(std::string_view lh);

}  // namespace tandem
