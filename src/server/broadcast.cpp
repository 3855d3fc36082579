// The send paths of the collaboration protocol: relays among a website's builder clients,
// packets of the MCP side to a whole website, AI collaborators' arrivals and departures, and the
// "users" packet of a joining client.
#include <memory>

#include "base/json.hpp"
#include "base/log.hpp"
#include "server/connection.hpp"
#include "server/state.hpp"

namespace tandem {
namespace {

// ClientData of one collaborator in "users", "join" and "leave" ("isAdmin" only where asked).
OrderedJson clientData(const Client& c, bool withAdmin) {
  OrderedJson o = OrderedJson::object();
  o["id"] = std::to_string(c.id);
  o["name"] = c.name;
  o["color"] = c.color;
  if (withAdmin && c.isAdmin) o["isAdmin"] = true;
  if (c.isAi) o["isAi"] = true;
  return o;
}

// The packet encoded once for every recipient; every packet we write carries an empty "lh".
SharedMessage encodeOnce(const Req& req, const std::string& website) {
  return makeOutMessageInPlace(encodeReqWithoutLh(req, frameHeaderRoom), website);
}

}  // namespace

std::string encodeClientData(const Client& client, bool withAdmin) {
  return writeJson(clientData(client, withAdmin));
}

// Encoding cannot fail and needs no registry, so it happens before the lock is taken; the queue
// order under the lock is what gives every recipient the same order.
void State::sendToOthers(const Client& sender, const Req& req,
                         std::vector<std::shared_ptr<ClientConnection>>* behind) {
  SharedMessage message = encodeOnce(req, sender.website);
  std::scoped_lock guard(lock_);
  auto it = websites_.find(sender.website);
  if (it == websites_.end()) return;
  for (const auto& [id, c] : it->second.clients) {
    if (id == sender.id) continue;
    if (sender.isAdmin && !c.isAdmin) continue;
    if (!c.conn) continue;
    c.conn->enqueue(message);
    if (behind && c.conn->queuedBytes() > relayRoomBytes) behind->push_back(c.conn);
  }
}

void State::sendToWebsite(const std::string& domain, const Req& req) {
  // The draft store takes its own lock; it is asked before ours is taken. So is the observer,
  // which may itself send.
  if (hooks_.holdsWebsite && hooks_.holdsWebsite(domain)) return;
  std::shared_ptr<const PacketObserver> observer;
  {
    std::scoped_lock guard(observerLock_);
    observer = observer_;
  }
  if (observer) (*observer)(domain, req);
  {
    // A website without builder clients gets nothing: the packet is not even encoded.
    std::scoped_lock guard(lock_);
    auto it = websites_.find(domain);
    if (it == websites_.end() || it->second.clients.empty()) return;
  }
  SharedMessage message = encodeOnce(req, domain);
  std::scoped_lock guard(lock_);
  auto it = websites_.find(domain);
  if (it == websites_.end()) return;
  for (const auto& [id, c] : it->second.clients) {
    if (!c.conn) continue;
    c.conn->enqueue(message);
  }
}

Client State::mcpClientJoin(const std::string& domain, const std::string& name) {
  Client c = addMcpClient(domain, name);
  sendToWebsite(domain, serverPacket(domain, "join", encodeClientData(c, false)));
  return c;
}

void State::mcpClientLeave(const Client& client) {
  if (client.id <= 0 || client.website.empty()) return;
  // The draft store takes its own lock; it is asked before ours is taken.
  bool held = hooks_.holdsWebsite && hooks_.holdsWebsite(client.website);
  Req leave = serverPacket(client.website, "leave", encodeClientData(client, false));
  SharedMessage message = encodeOnce(leave, client.website);
  {
    std::scoped_lock guard(lock_);
    auto it = websites_.find(client.website);
    if (it == websites_.end()) return;
    Website& site = it->second;
    // Only the registration this record names leaves, once: a stale record or a reused id never
    // announces anyone.
    auto m = site.mcpClients.find(client.id);
    if (m == site.mcpClients.end() || m->second.serial != client.serial) return;
    // The "leave" goes out while the collaborator is still registered, and under the same hold of
    // the lock as its removal, so a builder client that joins meanwhile sees both or neither.
    if (!held)
      for (const auto& [id, c] : site.clients)
        if (c.conn) c.conn->enqueue(message);
    site.mcpClients.erase(m);
    if (site.isEmpty()) websites_.erase(it);
  }
  if (held) return;
  std::shared_ptr<const PacketObserver> observer;
  {
    std::scoped_lock guard(observerLock_);
    observer = observer_;
  }
  if (observer) (*observer)(client.website, leave);
}

Result<std::string> State::clientsInfoPayload(const Client& client) {
  OrderedJson info = OrderedJson::object();
  {
    std::scoped_lock guard(lock_);
    auto it = websites_.find(client.website);
    if (it == websites_.end()) return std::string();
    info["id"] = std::to_string(client.id);
    info["name"] = client.name;
    info["color"] = client.color;
    OrderedJson others = OrderedJson::array();
    for (const auto& [id, c] : it->second.clients) {
      if (id == client.id) continue;
      if (c.isAdmin && !client.isAdmin) continue;
      others.push_back(clientData(c, true));
    }
    for (const auto& [id, c] : it->second.mcpClients) others.push_back(clientData(c, true));
    info["clients"] = std::move(others);
  }
  return encodeReq(serverPacket(client.website, "users", writeJson(info)));
}

}  // namespace tandem
