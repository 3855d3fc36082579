// The action step of a joined client's edit packet: apply it, relay it, run what it released.
#pragma once
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "server/state.hpp"

namespace tandem {

// What an action did: the request it released, whether it was parked, and its error.
struct ActionOutcome {
  std::optional<ClientReq> released;
  bool parked = false;
  std::optional<Error> error;
};

// Applies the packet to the website's project database directly, not through its writer, and
// hands back the request it released. It does database work: run it on the blocking pool.
ActionOutcome handleAction(State& state, const std::shared_ptr<Client>& client, const Req& req);

// One of the six action types that change the project database; any other is only relayed.
bool isEditAction(std::string_view actionType);

// Applies the packet to the website's project database (on the blocking pool), logs its error
// unless routine, relays it with sendToOthers unless it was parked, and handles every request it
// released in turn, as if that request's own client had sent it.
boost::asio::awaitable<void> actionStep(State& state, std::shared_ptr<Client> client, Req req);

// The outcome of an edit packet that writes nothing (an unstored element, no properties, a blog
// reload, only the site's page list, undecodable "add" data, an unknown module), decided
// without the database; empty when the action writes. handleAction settles these before it
// opens the write transaction, so they never wait for another writer's lock.
std::optional<ActionOutcome> actionWithoutWrite(const Req& req);

// Whether an action's error is routine (a missing row, file or parent, a damaged, locked or
// read-only database), logged only with full logging on.
bool isRoutineActionError(const Error& err);

}  // namespace tandem
