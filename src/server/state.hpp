// The one server state: settings, the SQL connection manager, the registry of websites and
// their collaborators, and the table of parked builder requests.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "db/db_manager.hpp"
#include "server/config.hpp"
#include "server/req.hpp"

namespace tandem {

class ClientConnection;  // server/connection.hpp
class WebsiteWriters;    // server/website_writers.hpp

// One collaborator: a builder client (with its connection) or an AI collaborator.
struct Client {
  int64_t id = 0;
  std::string name;
  std::string color;
  std::string website;
  std::string lh;
  bool isAdmin = false;
  bool isAi = false;
  std::shared_ptr<ClientConnection> conn;  // builder clients only
  // Process-wide unique number of one registration, so that a record whose id was reused in a
  // new website entry is never mistaken for the one registered now.
  uint64_t serial = 0;
};

struct Website {
  std::string domain;
  int64_t lastId = 0;  // one counter for both maps
  std::map<int64_t, Client> clients;
  std::map<int64_t, Client> mcpClients;

  bool isEmpty() const { return clients.empty() && mcpClients.empty(); }
};

// A parked builder request: what it is run and relayed with later (the sender's website, id and
// admin flag, in a record of its own without the connection, which the table never keeps
// alive) and the packet.
struct ClientReq {
  std::shared_ptr<Client> client;
  Req req;
};

// Parked requests one website may have at once, and the bytes their packets may hold (a packet
// may be 786456 bytes); past either a new one is refused.
inline constexpr size_t maxParkedPerWebsite = 10000;
inline constexpr size_t maxParkedBytesPerWebsite = size_t{64} << 20;

// "%v %v" of a random adjective and animal.
std::string randomName();
// A random colour of the fourteen.
std::string randomColor();

// The ClientData JSON of a collaborator: "id" as decimal text, "name", "color", then "isAdmin"
// (only with `withAdmin`) and "isAi", each only when true.
std::string encodeClientData(const Client& client, bool withAdmin);

// What the side that builds the state gives it: the template drafts' question "is this website
// held back from the tools' packets?" (none: nothing is held).
struct StateHooks {
  std::function<bool(const std::string& domain)> holdsWebsite;
};

// Sees a packet that sendToWebsite lets through, before it is queued (tests capture packets
// with it, without sockets).
using PacketObserver = std::function<void(const std::string& domain, const Req& req)>;

class State {
 public:
  // Takes its settings from `config`; the SQL pools open on first use.
  explicit State(const Config& config, StateHooks hooks = {});
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Settings, fixed at construction and read without the lock.
  const std::vector<std::string> dataPath;  // BuilderPath/data, BuilderPath/tdata
  const bool fullLog;
  const std::string builderPath;
  const std::string serviceUser;
  const std::string serviceGroup;
  const std::chrono::seconds assetsCache{600};
  const int64_t mediaDownloadBytes;
  const int64_t mediaDownloadRate;
  const int64_t requestBodyBytes;

  DBManager dbMan;

 private:
  const std::unique_ptr<WebsiteWriters> writersOwned_;

 public:
  // Every write of a website's project database runs on its writer, one after another.
  WebsiteWriters& writers;

  int64_t requestBodyLimit() const;
  int64_t mediaDownloadLimit() const;
  int64_t mediaDownloadsPerMinute() const;

  // Registry. validateClient and addClient query MySQL: run them on the blocking pool.
  Status validateClient(const Client& client);
  Result<Client> addClient(Client client);
  void removeClient(const Client& client);
  Client addMcpClient(const std::string& domain, const std::string& name);
  // Removes that very registration (same serial); false when it is not registered.
  bool removeMcpClient(const Client& client);
  std::optional<Website> getWebsite(const std::string& domain);
  // Whether the website has an entry, without copying it.
  bool hasWebsite(const std::string& domain);
  // Runs `f` on the registry under the lock; `f` must not call out.
  void withWebsites(const std::function<void(const std::map<std::string, Website>&)>& f);

  // Broadcasts (server/broadcast.cpp). Both encode once and queue to each recipient under the
  // lock, so all recipients see one order. `behind`, when given, gets the recipients whose
  // queues then hold more than relayRoomBytes.
  void sendToOthers(const Client& sender, const Req& req,
                    std::vector<std::shared_ptr<ClientConnection>>* behind = nullptr);
  void sendToWebsite(const std::string& domain, const Req& req);
  Client mcpClientJoin(const std::string& domain, const std::string& name);
  void mcpClientLeave(const Client& client);
  // The encoded "users" packet for `client`, or "" when its website has no entry.
  Result<std::string> clientsInfoPayload(const Client& client);

  // Parking: a request waits here for the element it names until that element is added.
  Status addDelayed(const std::shared_ptr<Client>& client, const std::string& elementId,
                    const Req& req);
  std::optional<ClientReq> findDelayed(const Client& client, const std::string& elementId);

  // Installs (or with {} removes) the packet observer.
  void setPacketObserver(PacketObserver observer);

 private:
  const StateHooks hooks_;

  std::mutex observerLock_;
  std::shared_ptr<const PacketObserver> observer_;  // guarded by observerLock_

  std::mutex lock_;
  std::map<std::string, Website> websites_;   // guarded by lock_
  std::map<std::string, ClientReq> delayed_;  // guarded by lock_
  struct Parked {
    size_t count = 0;
    size_t bytes = 0;
  };
  std::map<std::string, Parked> delayedPerWebsite_;  // guarded by lock_
};

}  // namespace tandem
