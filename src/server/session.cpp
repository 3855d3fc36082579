#include "server/session.hpp"

#include <array>
#include <cctype>
#include <exception>
#include <optional>
#include <string_view>

#include "base/blocking.hpp"
#include "base/duration.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/actions.hpp"

namespace tandem {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

struct ClientDataIn {
  std::string id, name, color;
  bool isAdmin = false, isAi = false;
};

Result<ClientDataIn> decodeClientData(std::string_view text) {
  ClientDataIn d;
  auto r = readJsonRecord(text, "ClientData",
                          {jsonField("id", d.id), jsonField("name", d.name),
                           jsonField("color", d.color), jsonField("isAdmin", d.isAdmin),
                           jsonField("isAi", d.isAi)});
  if (!r) return fail(r.error());
  return d;
}

std::string notUpgradeReason(const UpgradeRequest& req) {
  if (req.method() != http::verb::get)
    return fmt::format("WebSocket upgrade needs method GET, not {}",
                       std::string_view(req.method_string()));
  if (req.version() < 11) return "WebSocket upgrade needs HTTP/1.1";
  if (!http::token_list(req[http::field::connection]).exists("upgrade"))
    return fmt::format("Connection header \"{}\" does not contain Upgrade",
                       std::string_view(req[http::field::connection]));
  return fmt::format("Upgrade header \"{}\" does not contain websocket",
                     std::string_view(req[http::field::upgrade]));
}

// A list header given on several lines is one list, as HTTP reads it; the WebSocket layer reads
// only its first line.
void joinListLines(UpgradeRequest& req, http::field field) {
  if (req.count(field) < 2) return;
  std::string joined;
  auto [first, last] = req.equal_range(field);
  for (auto it = first; it != last; ++it) {
    if (!joined.empty()) joined += ", ";
    joined += std::string_view(it->value());
  }
  req.set(field, joined);
}

// One Sec-WebSocket-Key, the base64 of 16 bytes: the WebSocket layer itself only looks for a
// value of at most 24 characters.
bool oneValidKey(const UpgradeRequest& req) {
  if (req.count(http::field::sec_websocket_key) != 1) return false;
  std::string_view key = req[http::field::sec_websocket_key];
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (char c : key.substr(0, 22))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  return true;
}

// "join": register the client, answer "users", announce it. False ends the session.
asio::awaitable<bool> joinStep(State& state, const std::shared_ptr<Client>& client, const Req& req) {
  auto data = decodeClientData(req.data);
  if (!data) {
    errorLogger().printf("failed decoding client info: {}\n", data.error());
    co_return false;
  }
  client->website = req.domain;
  client->name = data->name;
  client->lh = req.lh;
  client->isAdmin = data->isAdmin;
  Result<Client> added = failf("no result");
  try {
    // A named function object: g++ 12 destroys a temporary one passed to a coroutine twice.
    auto add = [&state, joining = *client] { return state.addClient(joining); };
    added = co_await runBlocking(std::move(add));
  } catch (const std::exception& e) {
    added = failf("{}", e.what());
  }
  if (!added) {
    errorLogger().printf("add client failed: {}\n", added.error());
    co_return false;
  }
  *client = std::move(*added);
  if (auto sent = co_await sendClientsInfo(state, *client); !sent) {
    errorLogger().printf("failed sending clients response: {}\n", sent.error());
    co_return false;
  }
  state.sendToOthers(*client, serverPacket(client->website, "join", encodeClientData(*client, true)));
  co_return true;
}

using Recipients = std::vector<std::shared_ptr<ClientConnection>>;

// "select": only the element id and the sender's own id go on. False ends the session.
bool selectStep(State& state, const Client& client, Req req, Recipients& behind) {
  std::string id, userId;
  auto r = readJsonRecord(req.data, "selectTarget", {jsonField("id", id), jsonField("userId", userId)});
  if (!r) {
    errorLogger().printf("failed decoding select target: {}\n", r.error());
    return false;
  }
  OrderedJson target = OrderedJson::object();
  target["id"] = id;
  target["userId"] = std::to_string(client.id);
  req.data = writeJson(target);
  state.sendToOthers(client, req, &behind);
  return true;
}

// After a relay that left recipients far behind, the sender waits for each of them to catch up
// (at most writeTimeout) before it reads its next packet: fast senders are paced by their
// readers, and a reader that keeps reading is never dropped for being outrun. A recipient whose
// writer has not moved for writerStallGrace has stopped reading and is not waited for: its
// write time-out or the queue bound ends it, and it holds up nobody meanwhile.
asio::awaitable<void> waitForRecipients(ClientConnection* sender, const Recipients& behind) {
  if (behind.empty() || !sender) co_return;
  sender->releaseWakes();
  asio::steady_timer pause(sender->executor());
  for (const auto& recipient : behind) {
    auto deadline = std::chrono::steady_clock::now() + writeTimeout;
    while (!recipient->isClosed() && recipient->queuedBytes() > relayRoomBytes && recipient->writerMoving() &&
           std::chrono::steady_clock::now() < deadline) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

// The packet a read brought; none when the session ends here (the cause is logged).
std::optional<Req> requestOf(State& state, ClientConnection& conn, const Result<std::string_view>& message) {
  if (!message) {
    const Error& err = message.error();
    // After a failed write the read fails because the socket was closed; that is only worth a
    // line when everything is logged.
    if (state.fullLog || (!conn.closedAfterFailedWrite() && !isExpectedFailure(err, FailureOp::read)))
      errorLogger().printf("failed reading message: {} :: {}\n", err, buildErrorTypeChain(&err));
    return std::nullopt;
  }
  auto req = decodeReq(*message);
  if (!req) {
    errorLogger().printf("failed decoding request: {}\n", req.error());
    return std::nullopt;
  }
  if (req->domain.empty()) {
    errorLogger().print("invalid domain\n");
    return std::nullopt;
  }
  return std::move(*req);
}

// A packet the client asks to have relayed, or one that edits nothing, is only relayed.
bool onlyRelayed(const Req& req) { return req.relay || !isEditAction(req.actionType); }

// A relay and a "select" only enqueue for others, so their writer wake-ups wait until this
// connection's next read must wait for the peer; every other step releases them first.
void batchWakes(ClientConnection& conn, const Req& req) {
  bool enqueuesOnly = req.actionType == "select" || (req.actionType != "join" && onlyRelayed(req));
  if (enqueuesOnly)
    conn.holdWakes();
  else
    conn.releaseWakes();
}

// Handles one packet: "join", "select", a relay or an edit action. False ends the session.
asio::awaitable<bool> packetStep(State& state, const std::shared_ptr<Client>& client, Req req) {
  if (req.actionType == "join") {
    // One record per session: a repeated join changes nothing.
    if (client->id >= 1) co_return true;
    co_return co_await joinStep(state, client, req);
  }
  Recipients behind;
  if (req.actionType == "select") {
    if (!selectStep(state, *client, std::move(req), behind)) co_return false;
    co_await waitForRecipients(client->conn.get(), behind);
    co_return true;
  }
  if (client->lh.empty()) co_return false;
  // A packet that edits nothing is relayed at once, not queued behind the website's writes.
  if (onlyRelayed(req)) {
    state.sendToOthers(*client, req, &behind);
    co_await waitForRecipients(client->conn.get(), behind);
    co_return true;
  }
  co_await actionStep(state, client, std::move(req));
  co_return true;
}

asio::awaitable<void> sessionLoop(State& state, const std::shared_ptr<ClientConnection>& conn,
                                  const std::shared_ptr<Client>& client) {
  // Wake-ups still held when the session ends go out with it.
  struct Release {
    ClientConnection& conn;
    ~Release() { conn.releaseWakes(); }
  } release{*conn};
  for (;;) {
    auto message = co_await conn->readMessage();
    auto req = requestOf(state, *conn, message);
    if (!req) co_return;
    batchWakes(*conn, *req);
    if (!co_await packetStep(state, client, std::move(*req))) co_return;
  }
}

}  // namespace

asio::awaitable<void> handleConnection(State& state, std::shared_ptr<ClientConnection> conn) {
  auto client = std::make_shared<Client>();
  client->conn = conn;
  try {
    co_await sessionLoop(state, conn, client);
  } catch (const std::exception& e) {
    errorLogger().printf("session failed: {}\n", e.what());
  }
  if (client->id >= 1) {
    state.sendToOthers(*client, serverPacket(client->website, "leave", encodeClientData(*client, false)));
    state.removeClient(*client);
  }
}

asio::awaitable<Status> sendClientsInfo(State& state, const Client& client) {
  auto payload = state.clientsInfoPayload(client);
  if (!payload) co_return fail(payload.error());
  if (payload->empty()) co_return Status{};
  if (!client.conn) co_return failf("no connection");
  co_return co_await client.conn->writeAndWait(makeOutMessage(*payload, client.website));
}

asio::awaitable<void> acceptWebSocket(State& state, std::shared_ptr<ClientConnection> conn,
                                      UpgradeRequest req) {
  joinListLines(req, http::field::connection);
  joinListLines(req, http::field::upgrade);
  if (!websocket::is_upgrade(req)) {
    // Beast alone would answer 400; a request without the upgrade headers gets 426.
    std::string reason = notUpgradeReason(req);
    http::response<http::string_body> res{http::status::upgrade_required, req.version()};
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::sec_websocket_version, "13");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = reason + "\n";
    res.keep_alive(false);
    co_await conn->writeResponse(std::move(res));
    errorLogger().printf("failed accepting connection: {}\n", reason);
    co_await conn->closeEnd();
    co_return;
  }
  if (!oneValidKey(req)) {
    // Answered as the WebSocket layer answers a key it refuses.
    boost::system::error_code ec = websocket::error::bad_sec_key;
    http::response<http::string_body> res{http::status::bad_request, req.version()};
    res.body() = ec.message();
    co_await conn->writeResponse(std::move(res));
    errorLogger().printf("failed accepting connection: {}\n", networkError(ec, "accept"));
    conn->abort();
    co_return;
  }
  if (auto accepted = co_await conn->acceptUpgrade(req); !accepted) {
    errorLogger().printf("failed accepting connection: {}\n", accepted.error());
    // The WebSocket layer has answered; no WebSocket was opened, so there is nothing to close
    // with a close frame, and nothing to wait for.
    conn->abort();
    co_return;
  }
  // The request's header and body go before the session starts: a connection that never joins
  // would keep them (up to a megabyte each) for as long as it stays open.
  req = UpgradeRequest();
  co_await handleConnection(state, conn);
  co_await conn->closeEnd();
}

}  // namespace tandem
