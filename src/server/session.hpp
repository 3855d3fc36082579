// A builder client's WebSocket session: the upgrade, the packet loop, and the rule that tells
// routine network failures from those worth a log line.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "server/connection.hpp"
#include "server/state.hpp"

namespace tandem {

// Accepts the upgrade of `req` on `conn` (a request that is no upgrade gets 426), runs the
// session to its end and closes with 1000 "end".
boost::asio::awaitable<void> acceptWebSocket(State& state, std::shared_ptr<ClientConnection> conn,
                                             UpgradeRequest req);

// Serves one upgraded connection from its first message to the end of its session; a joined
// client's "leave" is sent and its record removed on every way out.
boost::asio::awaitable<void> handleConnection(State& state, std::shared_ptr<ClientConnection> conn,
                                              const UpgradeRequest& req);

// Writes `bytes` as one text message on `conn` within `timeout`; a late write is a time-out
// error and leaves the connection closed. Only the connection's writer calls it.
boost::asio::awaitable<Status> writeWithTimeout(ClientConnection& conn, const std::string& bytes,
                                                std::chrono::steady_clock::duration timeout);

// Builds the "users" packet for `client` and writes it on its own connection, waiting for that
// write; the encoding or write error.
boost::asio::awaitable<Status> sendClientsInfo(State& state, const Client& client);

// The ClientData JSON of a collaborator: "id" as decimal text, "name", "color", then "isAdmin"
// (only with `withAdmin`) and "isAi", each only when true.
std::string encodeClientData(const Client& client, bool withAdmin);

enum class FailureOp { read, write };

// Whether a failed read or write is routine network noise (a peer that closed or went away, a
// time-out, a message over the limit, bad compression or TLS records), logged only with FullLog.
bool isExpectedFailure(const Error& err, FailureOp op);

}  // namespace tandem
