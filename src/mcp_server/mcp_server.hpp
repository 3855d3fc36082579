// Our MCP server: identity, capabilities, hooks, the tool list and the resource set, answering one
// JSON-RPC 2.0 request at a time.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "mcp_server/mcp_tools.hpp"

namespace tandem {

struct McpServerHooks {
  // Before an initialize request is handled, given its params (null when it had none). Runs
  // after beforeAny.
  std::function<void(const OrderedJson& initializeParams)> beforeInitialize;
  // Before every request that has an id, whatever its method; not for notifications.
  std::function<void(std::string_view method)> beforeAny;
  // When a session that the transport had registered ends (DELETE or idle expiry); once each.
  std::function<void(const std::string& sessionId)> sessionUnregistered;
  // Whether beforeAny has blocking work due now (a rescan of files); no request runs on an I/O
  // thread then.
  std::function<bool()> beforeAnyBlocks;
};

// A JSON-RPC error answer.
struct McpRpcError {
  int code = 0;
  std::string message;
  std::optional<OrderedJson> data;
};

// JSON-RPC error codes that the layer answers with.
inline constexpr int mcpParseError = -32700;
inline constexpr int mcpInvalidRequest = -32600;
inline constexpr int mcpMethodNotFound = -32601;
inline constexpr int mcpInvalidParams = -32602;
inline constexpr int mcpInternalError = -32603;
inline constexpr int mcpResourceNotFound = -32002;

// Protocol revisions we speak, newest first; an initialize asking for another gets the newest.
inline constexpr std::string_view mcpProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                           "2024-11-05"};

// A method's answer: its result as a value, or a tool call's result, which is written without
// becoming a value first.
using McpAnswer = std::variant<OrderedJson, McpCallResult>;
// The JSON of an answer's result, as a value or appended to `out` as text.
OrderedJson mcpAnswerJson(McpAnswer&& answer);
void appendMcpAnswerJson(std::string& out, const McpAnswer& answer);

// The MCP server: identity, capabilities (tools with listChanged, resources without subscribe or
// listChanged), tools in registration order, the resource set and the hooks. Thread-safe.
class McpServer {
 public:
  McpServer(std::string name, std::string version, std::string instructions, McpServerHooks hooks);
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // Adds a tool at the end of the list; a tool of the same name is replaced in its place.
  void addTool(McpTool tool, McpToolHandler handler);
  // Adds a resource at the end of the set; one with the same URI is replaced in its place.
  void addResource(McpResource resource, McpResourceReader reader);
  // Replaces the whole resource set at once (a later duplicate URI replaces an earlier one).
  void replaceResources(std::vector<McpResourceEntry> entries);
  std::vector<McpResource> resources() const;
  std::vector<McpTool> tools() const;

  // Handles one JSON-RPC request (not a notification): runs the hooks, then the method. The
  // result of initialize names the negotiated version in "protocolVersion". A tool call takes
  // its arguments out of `params`, so a caller that has no further use for them moves them in.
  std::expected<McpAnswer, McpRpcError> answerRequest(const McpCallContext& ctx, std::string_view method,
                                                      OrderedJson params);
  // The same with the result as a value.
  std::expected<OrderedJson, McpRpcError> handleRequest(const McpCallContext& ctx, std::string_view method,
                                                        OrderedJson params);
  // Whether handleRequest of this request does no blocking work, so that it may run on an I/O
  // thread: ping, or a call of a tool whose runsInline accepts the call's arguments, while
  // beforeAnyBlocks says no.
  bool runsInline(std::string_view method, const OrderedJson& params) const;
  // Fires the session-unregistered hook.
  void sessionEnded(const std::string& sessionId);

 private:
  struct ToolEntry {
    McpTool tool;
    std::shared_ptr<const McpToolHandler> handler;
  };

  using Outcome = std::expected<OrderedJson, McpRpcError>;
  std::expected<McpCallResult, McpRpcError> callTool(const McpCallContext& ctx, OrderedJson& params);
  // The methods we answer, one each; `params` is an object or null.
  Outcome initialize(const McpCallContext& ctx, const OrderedJson& params);
  Outcome ping(const McpCallContext& ctx, const OrderedJson& params);
  Outcome toolsList(const McpCallContext& ctx, const OrderedJson& params);
  Outcome resourcesList(const McpCallContext& ctx, const OrderedJson& params);
  Outcome readResource(const McpCallContext& ctx, const OrderedJson& params);
  Outcome resourceTemplatesList(const McpCallContext& ctx, const OrderedJson& params);

  const std::string name_;
  const std::string version_;
  const std::string instructions_;
  const McpServerHooks hooks_;

  mutable std::mutex toolsLock_;
  std::vector<ToolEntry> tools_;  // guarded by toolsLock_

  mutable std::mutex resourcesLock_;
  std::vector<McpResourceEntry> resources_;  // guarded by resourcesLock_
};

}  // namespace tandem
