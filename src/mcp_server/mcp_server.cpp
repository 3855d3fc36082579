// The MCP server: the methods of one JSON-RPC request, the tool list and the resource set.
#include "mcp_server/mcp_server.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

namespace tandem {
namespace {

// For errors without a data member. An answer that carries data, such as the missing resource in
// readResource, builds its McpRpcError itself.
std::unexpected<McpRpcError> rpcError(int code, std::string message) {
  return std::unexpected<McpRpcError>(McpRpcError{code, std::move(message), std::nullopt});
}

// Hooks belong to the caller; one that throws must not fail the request.
template <class F, class... Args>
void runHook(const F& hook, Args&&... args) {
  // An unset hook is an empty std::function, and calling one would throw std::bad_function_call.
  if (!hook) return;
  try {
    hook(std::forward<Args>(args)...);
  } catch (...) {
  }
}

// Never fails: a version on our list is echoed, and anything else gets the newest. Asked for
// "2025-03-26" it returns that; asked for "2023-01-01", for a number or for nothing it returns
// "2025-11-25". The client then decides whether it can go on with that.
std::string negotiatedVersion(const OrderedJson& params) {
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) {
      const auto& asked = it->get_ref<const std::string&>();
      for (auto version : mcpProtocolVersions)
        if (version == asked) return asked;
    }
  }
  return std::string(mcpProtocolVersions[0]);
}

// The tool's arguments as generic data. Nothing is checked against the schema: a value that is
// no object reaches the handler as it came, and handlers read arguments only from an object.
// The arguments' strings are moved out of `params`.
Result<Json> callArguments(OrderedJson& params) {
  // Missing and null arguments both become an empty object, so a handler of a tool without
  // required arguments needs no case of its own for them.
  auto it = params.find("arguments");
  if (it == params.end() || it->is_null()) return Json::object();
  return takeGeneric(*it);
}

}  // namespace

// These four members are const, so the request methods read them without a lock; only the tools
// and the resources change later and have one each.
McpServer::McpServer(std::string name, std::string version, std::string instructions, McpServerHooks hooks)
    : name_(std::move(name)),
      version_(std::move(version)),
      instructions_(std::move(instructions)),
      hooks_(std::move(hooks)) {}

// The handler goes behind a shared_ptr so that callTool can keep it alive outside the lock. A call
// that is running when its tool is replaced finishes with the old handler, and later calls get the
// new one.
void McpServer::addTool(McpTool tool, McpToolHandler handler) {
  auto shared = std::make_shared<const McpToolHandler>(std::move(handler));
  std::scoped_lock guard(toolsLock_);
  for (auto& entry : tools_) {
    if (entry.tool.name == tool.name) {
      // Assigning in place keeps the tool's position in tools/list. The names stay unique this
      // way, which the look-ups rely on.
      entry = ToolEntry{std::move(tool), std::move(shared)};
      return;
    }
  }
  tools_.push_back(ToolEntry{std::move(tool), std::move(shared)});
}

// The URI is the key, compared as exact text, and the set never holds two entries with the same
// one.
void McpServer::addResource(McpResource resource, McpResourceReader reader) {
  std::scoped_lock guard(resourcesLock_);
  for (auto& entry : resources_) {
    if (entry.resource.uri == resource.uri) {
      entry = McpResourceEntry{std::move(resource), std::move(reader)};
      return;
    }
  }
  resources_.push_back(McpResourceEntry{std::move(resource), std::move(reader)});
}

// The new set is built completely before the lock is taken, so a concurrent resources/list sees
// either the old set or the new one, never a mixture. Entries with URIs a, b, a end up as a, b,
// where a holds the third entry's content in the first one's place.
void McpServer::replaceResources(std::vector<McpResourceEntry> entries) {
  std::vector<McpResourceEntry> set;
  set.reserve(entries.size());
  for (auto& entry : entries) {
    auto same = std::find_if(set.begin(), set.end(),
                             [&](const McpResourceEntry& e) { return e.resource.uri == entry.resource.uri; });
    if (same != set.end())
      *same = std::move(entry);
    else
      set.push_back(std::move(entry));
  }
  std::scoped_lock guard(resourcesLock_);
  resources_ = std::move(set);
}

// Hands out copies, so the caller can walk them while another thread replaces the set.
std::vector<McpResource> McpServer::resources() const {
  std::scoped_lock guard(resourcesLock_);
  std::vector<McpResource> out;
  out.reserve(resources_.size());
  for (const auto& entry : resources_) out.push_back(entry.resource);
  return out;
}

std::vector<McpTool> McpServer::tools() const {
  std::scoped_lock guard(toolsLock_);
  std::vector<McpTool> out;
  out.reserve(tools_.size());
  for (const auto& entry : tools_) out.push_back(entry.tool);
  return out;
}

// Only an early decision for the transport; it runs no hook that belongs to the request and
// changes nothing. Whatever is unclear (an unknown tool, a missing name, an exception) gives
// false, which costs a thread switch but never blocks an I/O thread.
bool McpServer::runsInline(std::string_view method, const OrderedJson& params) const {
  try {
    // Asked before the method is looked at, because answerRequest runs beforeAny for ping as well,
    // and its blocking work would hold up the I/O thread.
    if (hooks_.beforeAnyBlocks && hooks_.beforeAnyBlocks()) return false;
    if (method == "ping") return true;
    if (method != "tools/call" || !params.is_object()) return false;
    auto name = params.find("name");
    if (name == params.end() || !name->is_string()) return false;
    auto arguments = params.find("arguments");
    // Stands in for missing arguments as a JSON null. Being an lvalue of the same const type as
    // *arguments, it lets the conditional below pick a reference instead of copying the arguments.
    static const OrderedJson none;
    std::scoped_lock guard(toolsLock_);
    // The tool's own test runs while toolsLock_ is held, so it has to be quick and must not call
    // back into addTool or tools(): the mutex is not recursive. A tool without a test counts as
    // blocking.
    for (const auto& entry : tools_)
      if (entry.tool.name == name->get_ref<const std::string&>())
        return entry.tool.runsInline && entry.tool.runsInline(arguments == params.end() ? none : *arguments);
    return false;
  } catch (...) {
    return false;  // whatever the test stumbles on, the blocking pool can take
  }
}

// Goes through runHook, so an exception from the hook does not reach the code that ends the
// session.
void McpServer::sessionEnded(const std::string& sessionId) { runHook(hooks_.sessionUnregistered, sessionId); }

// Consumes the answer: a tool result is turned into a value here, while appendMcpAnswerJson writes
// the same answer as text and skips that step.
OrderedJson mcpAnswerJson(McpAnswer&& answer) {
  if (auto* call = std::get_if<McpCallResult>(&answer)) return mcpCallResultJson(std::move(*call));
  return std::move(std::get<OrderedJson>(answer));
}

void appendMcpAnswerJson(std::string& out, const McpAnswer& answer) {
  if (const auto* call = std::get_if<McpCallResult>(&answer))
    appendMcpCallResultJson(out, *call);
  else
    appendJson(out, std::get<OrderedJson>(answer));
}

std::expected<OrderedJson, McpRpcError> McpServer::handleRequest(const McpCallContext& ctx, std::string_view method,
                                                                 OrderedJson params) {
  auto answer = answerRequest(ctx, method, std::move(params));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return mcpAnswerJson(std::move(*answer));
}

// Runs in a fixed order: the hook, the check of the params' shape, then the method. The hook
// therefore also sees requests that are refused, and an unknown method with an array as params is
// answered with -32602, not -32601.
std::expected<McpAnswer, McpRpcError> McpServer::answerRequest(const McpCallContext& ctx, std::string_view method,
                                                               OrderedJson params) {
  // A pointer to a member function per method name. tools/call is not in the table because
  // callTool needs params it can modify and returns another type. A new method with the Outcome
  // signature needs a row here, and the array's size has to grow with it.
  struct MethodEntry {
    std::string_view name;
    Outcome (McpServer::*run)(const McpCallContext&, const OrderedJson&);
  };
  static constexpr std::array<MethodEntry, 6> methods{{
      {"initialize", &McpServer::initialize},
      {"ping", &McpServer::ping},
      {"tools/list", &McpServer::toolsList},
      {"resources/list", &McpServer::resourcesList},
      {"resources/read", &McpServer::readResource},
      {"resources/templates/list", &McpServer::resourceTemplatesList},
  }};

  runHook(hooks_.beforeAny, method);
  // Null is how a request without params arrives, so it passes; JSON-RPC would also allow an
  // array, but the methods here read params by name.
  if (!params.is_null() && !params.is_object()) return rpcError(mcpInvalidParams, "params must be a JSON object");
  // A call takes its arguments over instead of copying them.
  if (method == "tools/call") {
    auto result = callTool(ctx, params);
    if (!result) return std::unexpected(std::move(result.error()));
    return McpAnswer(std::move(*result));
  }
  for (const auto& entry : methods) {
    if (entry.name != method) continue;
    auto result = (this->*entry.run)(ctx, params);
    if (!result) return std::unexpected(std::move(result.error()));
    return McpAnswer(std::move(*result));
  }
  return rpcError(mcpMethodNotFound, "Method not found");
}

// Keeps nothing about the client: the negotiated version leaves only in the result, where the
// caller can read it.
McpServer::Outcome McpServer::initialize(const McpCallContext&, const OrderedJson& params) {
  runHook(hooks_.beforeInitialize, params);
  OrderedJson capabilities = OrderedJson::object();
  capabilities["tools"] = OrderedJson::object();
  capabilities["tools"]["listChanged"] = true;
  // An empty object still announces resources; leaving out its members says that neither subscribe
  // nor listChanged is offered.
  capabilities["resources"] = OrderedJson::object();
  OrderedJson info = OrderedJson::object();
  info["name"] = name_;
  info["version"] = version_;

  OrderedJson out = OrderedJson::object();
  out["protocolVersion"] = negotiatedVersion(params);
  out["capabilities"] = std::move(capabilities);
  out["serverInfo"] = std::move(info);
  if (!instructions_.empty()) out["instructions"] = instructions_;
  return out;
}

McpServer::Outcome McpServer::ping(const McpCallContext&, const OrderedJson&) { return OrderedJson::object(); }

// No templates exist, but an empty list spares a client that asks for them a "Method not found"
// error.
McpServer::Outcome McpServer::resourceTemplatesList(const McpCallContext&, const OrderedJson&) {
  OrderedJson out = OrderedJson::object();
  out["resourceTemplates"] = OrderedJson::array();
  return out;
}

// Ignores the params and sends no nextCursor, so a client gets the whole list in one page, in
// registration order.
McpServer::Outcome McpServer::toolsList(const McpCallContext&, const OrderedJson&) {
  OrderedJson list = OrderedJson::array();
  {
    std::scoped_lock guard(toolsLock_);
    for (const auto& entry : tools_) list.push_back(mcpToolJson(entry.tool));
  }
  OrderedJson out = OrderedJson::object();
  out["tools"] = std::move(list);
  return out;
}

// Two kinds of failure leave here. A malformed call or an unknown tool is a JSON-RPC error; a tool
// that has no handler or throws gives a normal result with isError set, which the calling agent
// can read and react to.
std::expected<McpCallResult, McpRpcError> McpServer::callTool(const McpCallContext& ctx, OrderedJson& params) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
    return rpcError(mcpInvalidParams, "tools/call needs the tool's name as a string");
  McpCallRequest request;
  request.name = params["name"].get<std::string>();
  // Empties the strings inside params, so the arguments are to be read from the request after this
  // point.
  auto arguments = callArguments(params);
  if (!arguments) return rpcError(mcpInvalidParams, arguments.error().text());
  request.arguments = std::move(*arguments);

  // The lock covers the look-up only. The copied shared_ptr keeps the handler alive, and a slow
  // tool does not hold up other calls or tools/list.
  std::shared_ptr<const McpToolHandler> handler;
  {
    std::scoped_lock guard(toolsLock_);
    for (const auto& entry : tools_)
      if (entry.tool.name == request.name) handler = entry.handler;
  }
  if (!handler) return rpcError(mcpInvalidParams, fmt::format("unknown tool {}", writeJsonString(request.name)));
  if (!*handler) return mcpErrorResult(fmt::format("tool {} has no handler", request.name));

  McpCallResult result;
  try {
    result = (*handler)(ctx, request);
  } catch (const std::exception& e) {
    result = mcpErrorResult(fmt::format("tool {} failed: {}", request.name, e.what()));
  } catch (...) {
    result = mcpErrorResult(fmt::format("tool {} failed", request.name));
  }
  return result;
}

// Optional fields are left out when they are empty. A negative size means it is not known, while a
// size of 0 is real and is written.
McpServer::Outcome McpServer::resourcesList(const McpCallContext&, const OrderedJson&) {
  OrderedJson list = OrderedJson::array();
  for (const auto& resource : resources()) {
    OrderedJson item = OrderedJson::object();
    item["uri"] = resource.uri;
    item["name"] = resource.name;
    if (!resource.description.empty()) item["description"] = resource.description;
    if (!resource.mimeType.empty()) item["mimeType"] = resource.mimeType;
    if (resource.size >= 0) item["size"] = resource.size;
    list.push_back(std::move(item));
  }
  OrderedJson out = OrderedJson::object();
  out["resources"] = std::move(list);
  return out;
}

McpServer::Outcome McpServer::readResource(const McpCallContext&, const OrderedJson& params) {
  if (!params.is_object() || !params.contains("uri") || !params["uri"].is_string())
    return rpcError(mcpInvalidParams, "resources/read needs the resource's uri as a string");
  const std::string uri = params["uri"].get<std::string>();

  // Copied so that the reader runs without resourcesLock_; it may take long, and the set may be
  // replaced in the meantime.
  McpResourceReader reader;
  bool found = false;
  {
    std::scoped_lock guard(resourcesLock_);
    for (const auto& entry : resources_) {
      if (entry.resource.uri == uri) {
        reader = entry.reader;
        found = true;
        break;
      }
    }
  }
  // An entry without a reader is answered like an unknown URI. The error's data names the URI that
  // was asked for.
  if (!found || !reader) {
    McpRpcError error{mcpResourceNotFound, "Resource not found", OrderedJson::object()};
    (*error.data)["uri"] = uri;
    return std::unexpected<McpRpcError>(std::move(error));
  }

  // Starts as a failure so that the catch-all branch below can stay empty: a reader that throws
  // something other than a std::exception leaves this text as the answer.
  Result<std::vector<McpResourceContents>> contents = failf("failed reading resource {}", uri);
  try {
    contents = reader(uri);
  } catch (const std::exception& e) {
    contents = failf("failed reading resource {}: {}", uri, e.what());
  } catch (...) {
  }
  if (!contents) return rpcError(mcpInternalError, contents.error().text());

  OrderedJson list = OrderedJson::array();
  for (auto& item : *contents) {
    // A reader may leave the URI empty for the resource that was asked for; one that returns
    // several contents can name each itself.
    if (item.uri.empty()) item.uri = uri;
    list.push_back(mcpResourceContentsJson(item));
  }
  OrderedJson out = OrderedJson::object();
  out["contents"] = std::move(list);
  return out;
}

}  // namespace tandem
