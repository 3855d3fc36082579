// A builder client's WebSocket session: the upgrade, the packet loop, and the rule that tells
// routine network failures from those worth a log line.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "server/connection.hpp"
#include "server/network_failures.hpp"
#include "server/state.hpp"

namespace tandem {

// Accepts the upgrade of `req` on `conn` (a request that is no upgrade gets 426), runs the
// session to its end and closes with 1000 "end".
boost::asio::awaitable<void> acceptWebSocket(State& state, std::shared_ptr<ClientConnection> conn,
                                             UpgradeRequest req);

// Serves one upgraded connection from its first message to the end of its session; a joined
// client's "leave" is sent and its record removed on every way out. Nothing of the upgrade
// request is needed any more: the connection bounds its own writes.
boost::asio::awaitable<void> handleConnection(State& state, std::shared_ptr<ClientConnection> conn);

// Builds the "users" packet for `client` and writes it on its own connection, waiting for that
// write; the encoding or write error.
boost::asio::awaitable<Status> sendClientsInfo(State& state, const Client& client);

}  // namespace tandem
