// The streamable-HTTP transport: one JSON-RPC message per POST, sessions by Mcp-Session-Id.
#include <array>
#include <exception>
#include <optional>
#include <utility>

#include <openssl/rand.h>

#include "mcp_server/mcp_transport.hpp"

namespace tandem {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view sessionHeader = "Mcp-Session-Id";
constexpr std::string_view versionHeader = "MCP-Protocol-Version";
constexpr std::string_view allowedMethods = "POST, DELETE";
// Transport-level refusals that JSON-RPC has no code for.
constexpr int badRequestCode = -32000;
constexpr int sessionNotFoundCode = -32001;
// How often handle() looks for idle sessions on its own.
constexpr auto lazySweepEvery = std::chrono::seconds(1);
// Calls that may run on an I/O thread are small; a larger body is not parsed there just to find
// out, it goes to the blocking pool as any other.
constexpr size_t inlineBodyLimit = 64 * 1024;
// A batch's answers are written into one body: a few bytes asking for a long list many times
// over must not make it unbounded. Requests after the answers passed this are not run.
constexpr size_t maxBatchAnswerBytes = size_t{32} << 20;
// Every value read costs tens of bytes, and a tool may hold a few copies of its arguments: a
// body of millions of tiny values ("[{},{},...]") would take gigabytes. No tool's arguments
// come near this; a base64 upload is one value. A shorter body than two bytes a value is not
// read for it: it cannot hold more.
constexpr size_t maxMessageValues = 1'000'000;

OrderedJson envelope(const OrderedJson& id) {
  OrderedJson out = OrderedJson::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  return out;
}

OrderedJson errorObject(const McpRpcError& error) {
  OrderedJson out = OrderedJson::object();
  out["code"] = error.code;
  out["message"] = error.message;
  if (error.data) out["data"] = *error.data;
  return out;
}

HttpResponse jsonResponse(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

HttpResponse jsonResponse(int status, const OrderedJson& body) { return jsonResponse(status, writeJson(body)); }

// A refusal of the transport itself: the id is null, as the request may have none.
HttpResponse errorResponse(int status, int code, std::string message) {
  OrderedJson body = envelope(nullptr);
  body["error"] = errorObject(McpRpcError{code, std::move(message), std::nullopt});
  return jsonResponse(status, body);
}

bool knownVersion(std::string_view version) {
  for (auto v : mcpProtocolVersions)
    if (v == version) return true;
  return false;
}

std::string supportedVersionsText() {
  std::string out;
  for (auto v : mcpProtocolVersions) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// The refusal of a request whose MCP-Protocol-Version header names no version this server speaks
// (a request without the header is taken as the client's negotiated version).
std::optional<HttpResponse> unsupportedVersion(const HttpRequest& request) {
  if (!request.headers.has(versionHeader)) return std::nullopt;
  const std::string version = request.headers.get(versionHeader);
  if (knownVersion(version)) return std::nullopt;
  return errorResponse(400, badRequestCode,
                       fmt::format("Bad Request: Unsupported protocol version: {} (supported versions: {})", version,
                                   supportedVersionsText()));
}

HttpResponse acceptedResponse() {
  HttpResponse response;
  response.status = 202;
  return response;
}

HttpResponse methodNotAllowed() {
  HttpResponse response = errorResponse(405, badRequestCode, "Method not allowed.");
  response.headers.set("Allow", std::string(allowedMethods));
  return response;
}

// 128 random bits as 32 hexadecimal digits, or empty when the generator fails.
std::string newSessionId() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  static constexpr char digits[] = "0123456789abcdef";
  std::string id;
  id.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    id += digits[b >> 4];
    id += digits[b & 0x0f];
  }
  return id;
}

// What one POSTed message is.
enum class MessageKind { request, notification, response, invalid };

MessageKind kindOf(const OrderedJson& message) {
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return MessageKind::invalid;
  auto id = message.find("id");
  bool hasId = id != message.end();
  // MCP ids are strings or numbers, never null.
  if (hasId && !id->is_string() && !id->is_number()) return MessageKind::invalid;
  auto method = message.find("method");
  if (method != message.end()) {
    if (!method->is_string()) return MessageKind::invalid;
    return hasId ? MessageKind::request : MessageKind::notification;
  }
  if (hasId && (message.contains("result") || message.contains("error"))) return MessageKind::response;
  return MessageKind::invalid;
}

const OrderedJson& paramsOf(const OrderedJson& message) {
  static const OrderedJson none;
  auto it = message.find("params");
  return it == message.end() ? none : *it;
}

// The params moved out of a message that is answered once they are handled.
OrderedJson takeParams(OrderedJson& message) {
  auto it = message.find("params");
  return it == message.end() ? OrderedJson() : std::move(*it);
}

// The JSON-RPC response object to one request appended to `out`: the envelope's members, then
// the result or the error. The result is written straight after them, never copied.
void appendRpcResponse(std::string& out, const OrderedJson& id, const std::expected<McpAnswer, McpRpcError>& outcome) {
  out += R"({"jsonrpc":"2.0","id":)";
  appendJson(out, id);
  if (outcome) {
    out += R"(,"result":)";
    appendMcpAnswerJson(out, *outcome);
  } else {
    out += R"(,"error":)";
    appendJson(out, errorObject(outcome.error()));
  }
  out += '}';
}

// The answer to one request: 200 with the JSON-RPC response object.
HttpResponse rpcResponse(const OrderedJson& id, const std::expected<McpAnswer, McpRpcError>& outcome) {
  std::string body;
  appendRpcResponse(body, id, outcome);
  return jsonResponse(200, std::move(body));
}

bool isInitialize(const OrderedJson& message, MessageKind kind) {
  return kind == MessageKind::request && message["method"] == "initialize";
}

std::string_view pathOf(const HttpRequest& request) {
  if (!request.path.empty()) return request.path;
  std::string_view target = request.target;
  return target.substr(0, target.find('?'));
}

}  // namespace

McpStreamableHttp::McpStreamableHttp(McpServer& server, std::string endpointPath, std::chrono::nanoseconds idleTtl,
                                     Clock clock, size_t maxSessions)
    : server_(server),
      endpointPath_(std::move(endpointPath)),
      idleTtl_(idleTtl),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      maxSessions_(maxSessions),
      lastSweep_(clock_()) {}

HttpHandler McpStreamableHttp::handler() {
  return [this](HttpRequest& request) { return handle(request); };
}

size_t McpStreamableHttp::sessionCount() const {
  std::scoped_lock guard(lock_);
  return sessions_.size();
}

void McpStreamableHttp::expireIdle() { expireIdle(clock_()); }

void McpStreamableHttp::expireIdle(std::chrono::steady_clock::time_point now) {
  std::vector<std::string> ended;
  {
    std::scoped_lock guard(lock_);
    lastSweep_ = now;
    if (idleTtl_ <= std::chrono::nanoseconds::zero()) return;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // A session with a call in progress is not idle, however long the call takes.
      if (it->second.active == 0 && now - it->second.lastUsed >= idleTtl_) {
        ended.push_back(it->first);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& id : ended) server_.sessionEnded(id);
}

McpStreamableHttp::Touch McpStreamableHttp::beginUse(const std::string& sessionId) {
  auto now = clock_();
  bool expired = false;
  {
    std::scoped_lock guard(lock_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return Touch::unknown;
    Session& session = it->second;
    if (session.active == 0 && idleTtl_ > std::chrono::nanoseconds::zero() && now - session.lastUsed >= idleTtl_) {
      sessions_.erase(it);
      expired = true;
    } else {
      session.lastUsed = now;
      ++session.active;
    }
  }
  if (!expired) return Touch::known;
  server_.sessionEnded(sessionId);
  return Touch::unknown;
}

void McpStreamableHttp::endUse(const std::string& sessionId) {
  auto now = clock_();
  {
    std::scoped_lock guard(lock_);
    auto it = sessions_.find(sessionId);
    if (it != sessions_.end()) {
      it->second.lastUsed = now;
      if (it->second.active > 0) --it->second.active;
      return;
    }
  }
  // The session ended (a DELETE) while this request ran, and the request may have bound it to a
  // website again: the end runs once more, so that nothing stays behind for an id no one can use.
  server_.sessionEnded(sessionId);
}

HttpResponse McpStreamableHttp::handle(HttpRequest& request) {
  try {
    bool sweep = false;
    {
      auto now = clock_();
      std::scoped_lock guard(lock_);
      sweep = now - lastSweep_ >= lazySweepEvery;
    }
    if (sweep) expireIdle();

    HttpResponse response;
    if (pathOf(request) != endpointPath_) {
      response.status = 404;
      response.headers.set("Content-Type", "text/plain; charset=utf-8");
      response.body = "404 page not found\n";
    } else if (request.method == "POST") {
      response = handlePost(request);
    } else if (request.method == "DELETE") {
      response = handleDelete(request);
    } else {
      response = methodNotAllowed();
    }
    // A body that could not be read leaves the connection in an unknown state.
    if (request.bodyError) response.closeConnection = true;
    return response;
  } catch (const std::exception& e) {
    return errorResponse(500, mcpInternalError, fmt::format("Internal error: {}", e.what()));
  } catch (...) {
    return errorResponse(500, mcpInternalError, "Internal error");
  }
}

bool McpStreamableHttp::runsInline(const HttpRequest& request) const {
  if (request.method != "POST" || request.bodyError || pathOf(request) != endpointPath_) return false;
  if (request.body.size() > inlineBodyLimit) return false;
  auto parsed = parseJsonOrdered(request.body);
  if (!parsed || !parsed->is_object()) return false;
  const OrderedJson& message = *parsed;
  MessageKind kind = kindOf(message);
  if (kind != MessageKind::request || isInitialize(message, kind)) return false;
  return server_.runsInline(message["method"].get_ref<const std::string&>(), paramsOf(message));
}

HttpResponse McpStreamableHttp::handlePost(HttpRequest& request) {
  if (request.bodyError)
    return errorResponse(400, mcpParseError, fmt::format("read request body error: {}", request.bodyError->text()));

  if (request.body.size() > 2 * maxMessageValues && jsonHoldsMoreValuesThan(request.body, maxMessageValues))
    return errorResponse(400, mcpParseError, fmt::format("Parse error: the message holds more than {} JSON values",
                                                         maxMessageValues));
  auto parsed = parseJsonOrdered(request.body);
  // The message is all that is read from here on; a large upload is not held twice.
  std::string().swap(request.body);
  if (!parsed) return errorResponse(400, mcpParseError, fmt::format("Parse error: {}", parsed.error().text()));
  OrderedJson& message = *parsed;
  // A batch (the 2025-03-26 revision, which clients may negotiate) holds requests, notifications
  // and responses; an initialize request must come alone.
  const bool batch = message.is_array();
  if (batch && message.empty()) return errorResponse(400, mcpInvalidRequest, "Invalid Request: an empty batch");
  std::vector<MessageKind> kinds;
  for (size_t i = 0, count = batch ? message.size() : 1; i < count; ++i) {
    const OrderedJson& one = batch ? std::as_const(message)[i] : std::as_const(message);
    if (!one.is_object())
      return errorResponse(400, mcpInvalidRequest, "Invalid Request: a message must be a JSON object");
    MessageKind kind = kindOf(one);
    if (kind == MessageKind::invalid)
      return errorResponse(400, mcpInvalidRequest, "Invalid Request: not a JSON-RPC 2.0 message");
    if (batch && isInitialize(one, kind))
      return errorResponse(400, mcpInvalidRequest, "Invalid Request: an initialize request must not be part of a batch");
    kinds.push_back(kind);
  }
  MessageKind kind = kinds.front();

  if (!batch && isInitialize(message, kind)) return startSession(request, message);

  const std::string sessionId = request.headers.get(sessionHeader);
  if (sessionId.empty()) return errorResponse(400, badRequestCode, "Bad Request: Mcp-Session-Id header is required");
  if (beginUse(sessionId) == Touch::unknown) return errorResponse(404, sessionNotFoundCode, "Session not found");

  // The in-progress mark goes on every way out, so no session is kept alive for good.
  struct EndUse {
    McpStreamableHttp& transport;
    const std::string& id;
    ~EndUse() { transport.endUse(id); }
  } endUse{*this, sessionId};
  HttpResponse response;
  if (auto refused = unsupportedVersion(request)) {
    response = std::move(*refused);
  } else if (batch) {
    // One response per request, in order; notifications and responses answer nothing.
    McpCallContext ctx{sessionId, &request, request.cancelled};
    std::string answers;
    for (size_t i = 0; i < message.size(); ++i) {
      if (kinds[i] != MessageKind::request) continue;
      OrderedJson& one = message[i];
      std::string method = one["method"].get<std::string>();
      bool full = answers.size() > maxBatchAnswerBytes;
      answers += answers.empty() ? '[' : ',';
      if (full) {
        appendRpcResponse(answers, one["id"],
                          std::unexpected(McpRpcError{mcpInternalError,
                                                      fmt::format("Internal error: the answers to this batch passed {} "
                                                                  "bytes before this request, which was not run",
                                                                  maxBatchAnswerBytes),
                                                      std::nullopt}));
        continue;
      }
      appendRpcResponse(answers, one["id"], server_.answerRequest(ctx, method, takeParams(one)));
    }
    if (!answers.empty()) answers += ']';
    response = answers.empty() ? acceptedResponse() : jsonResponse(200, std::move(answers));
  } else if (kind != MessageKind::request) {
    // Notifications and answers to requests we never send: nothing to do.
    response = acceptedResponse();
  } else {
    McpCallContext ctx{sessionId, &request, request.cancelled};
    std::string method = message["method"].get<std::string>();
    response = rpcResponse(message["id"], server_.answerRequest(ctx, method, takeParams(message)));
  }
  return response;
}

bool McpStreamableHttp::reserveSession() {
  auto reserve = [this] {
    std::scoped_lock guard(lock_);
    if (sessions_.size() + opening_ >= maxSessions_) return false;
    ++opening_;
    return true;
  };
  if (reserve()) return true;
  // Full: the idle ones may not have been swept yet.
  expireIdle();
  return reserve();
}

HttpResponse McpStreamableHttp::startSession(HttpRequest& request, const OrderedJson& message) {
  // Anyone who reaches the endpoint can initialize, so the sessions kept are bounded.
  if (!reserveSession())
    return errorResponse(503, badRequestCode,
                         fmt::format("Service Unavailable: {} MCP sessions are open, the most this service "
                                     "keeps; end one (DELETE) or try again later",
                                     maxSessions_));
  struct Reserved {
    McpStreamableHttp& transport;
    ~Reserved() {
      std::scoped_lock guard(transport.lock_);
      --transport.opening_;
    }
  } reserved{*this};
  std::string sessionId = newSessionId();
  if (sessionId.empty()) return errorResponse(500, mcpInternalError, "Internal error: no random session id");

  McpCallContext ctx{sessionId, &request, request.cancelled};
  auto outcome = server_.answerRequest(ctx, "initialize", paramsOf(message));
  const bool opened = outcome.has_value();
  HttpResponse response = rpcResponse(message["id"], outcome);
  if (!opened) return response;

  Session session;
  session.lastUsed = clock_();
  {
    std::scoped_lock guard(lock_);
    sessions_[sessionId] = session;
  }
  response.headers.set(std::string(sessionHeader), sessionId);
  return response;
}

HttpResponse McpStreamableHttp::handleDelete(const HttpRequest& request) {
  const std::string sessionId = request.headers.get(sessionHeader);
  if (sessionId.empty()) return errorResponse(400, badRequestCode, "Bad Request: Mcp-Session-Id header is required");
  bool found = false;
  {
    std::scoped_lock guard(lock_);
    found = sessions_.contains(sessionId);
  }
  if (!found) return errorResponse(404, sessionNotFoundCode, "Session not found");
  // A client that speaks no version of ours keeps its session.
  if (auto refused = unsupportedVersion(request)) return std::move(*refused);
  {
    std::scoped_lock guard(lock_);
    found = sessions_.erase(sessionId) > 0;
  }
  if (!found) return errorResponse(404, sessionNotFoundCode, "Session not found");
  server_.sessionEnded(sessionId);
  HttpResponse response;
  response.status = 200;
  return response;
}

}  // namespace tandem
