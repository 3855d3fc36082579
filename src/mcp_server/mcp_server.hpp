// Our MCP server layer: tools, resources, results and the streamable-HTTP transport (JSON-RPC 2.0).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/http.hpp"

namespace tandem {

// ---- Tools -------------------------------------------------------------------------------

// The four behaviour hints; every tool lists all four in its "annotations".
struct McpToolHints {
  bool readOnly = false;
  bool destructive = false;
  bool idempotent = false;
  bool openWorld = false;
};

struct McpTool {
  std::string name;
  std::string description;  // may be changed after building, before addTool
  // {"type":"object","properties":{...},"required":[...]}; "required" is [] when nothing is.
  OrderedJson inputSchema;
  McpToolHints hints;
  // Whether a call with these arguments (null when the call has none) does no blocking work, so
  // that it may run on an I/O thread. Unset: every call may block.
  std::function<bool(const OrderedJson& arguments)> runsInline;
};

// One step of building a tool; applied in the order given.
using McpToolOption = std::function<void(McpTool&)>;

McpToolOption mcpDescription(std::string text);
// Properties: the schema goes under `name` in "properties" as {"type":...,"description":...};
// `required` appends the name to "required".
McpToolOption mcpStringProperty(std::string name, std::string description, bool required = false);
McpToolOption mcpNumberProperty(std::string name, std::string description, bool required = false);
McpToolOption mcpBooleanProperty(std::string name, std::string description, bool required = false);
// "type" "object" with "properties" {}.
McpToolOption mcpObjectProperty(std::string name, std::string description, bool required = false);
// "type" "array" with "items" {"type":"string"}.
McpToolOption mcpStringArrayProperty(std::string name, std::string description, bool required = false);
// A free-form schema, entered as given with "description" added after its keys (unless the
// schema has one already or the description is empty).
McpToolOption mcpSchemaProperty(std::string name, std::string description, OrderedJson schema,
                                bool required = false);
McpToolOption mcpReadOnlyHint(bool value);
McpToolOption mcpDestructiveHint(bool value);
McpToolOption mcpIdempotentHint(bool value);
McpToolOption mcpOpenWorldHint(bool value);
// Sets the tool's runsInline test.
McpToolOption mcpRunsInline(std::function<bool(const OrderedJson& arguments)> test);

// The tool with an empty schema, then every option applied in order.
McpTool newMcpToolFrom(std::string name, const std::vector<McpToolOption>& options);

// ---- Tool calls ----------------------------------------------------------------------------

// What a handler knows about the call besides its arguments.
struct McpCallContext {
  std::string sessionId;              // the MCP session the call belongs to
  const HttpRequest* http = nullptr;  // the HTTP request that carried it (links' values in context)
  // Set once the connection that carried the call closed: a long call stops then. Null: never.
  std::shared_ptr<const std::atomic<bool>> cancelled;

  bool isCancelled() const { return cancelled && cancelled->load(); }
};

struct McpCallRequest {
  std::string name;
  // Generic data, numbers as doubles; {} when absent. Usually an object, but never checked:
  // read arguments only when is_object() holds.
  Json arguments = Json::object();
};

// A CallToolResult. `content` is an array of MCP content objects.
struct McpCallResult {
  OrderedJson content = OrderedJson::array();
  std::optional<OrderedJson> structuredContent;  // always a JSON object when present
  bool isError = false;
};

// Handlers are plain synchronous functions; many run at once and they may block. A handler that
// throws gets an error result, never a failed request.
using McpToolHandler = std::function<McpCallResult(const McpCallContext&, const McpCallRequest&)>;

// One text content.
McpCallResult mcpTextResult(std::string text);
// The sentence as the one text content, the record as the structured content. A record that is
// not a JSON object is left out of the structured content (MCP allows only objects there).
McpCallResult mcpStructuredResult(std::string sentence, OrderedJson record);
// The record as compact JSON in the one text content and as the structured content.
McpCallResult mcpStructuredOnlyResult(OrderedJson record);
// Flagged as an error, one text content.
McpCallResult mcpErrorResult(std::string text);
// An error result reading "description: cause", or the description alone without a cause.
McpCallResult mcpErrorFromStep(std::string_view description, const Error* cause);
// The sentence as a text content, then an image / audio content ({"type","data","mimeType"}).
McpCallResult mcpImageResult(std::string sentence, std::string base64Data, std::string mimeType);
McpCallResult mcpAudioResult(std::string sentence, std::string base64Data, std::string mimeType);

// ---- Resources ---------------------------------------------------------------------------

struct McpResource {
  std::string uri;
  std::string name;
  std::string mimeType;
  int64_t size = -1;  // listed only when not negative
  std::string description;  // listed only when not empty
};

// One item of a resources/read answer: text or base64 blob.
struct McpResourceContents {
  std::string uri;
  std::string mimeType;
  std::optional<std::string> text;
  std::optional<std::string> blob;  // standard base64
};

// The JSON of one contents item: uri, mimeType (when set), then blob or text.
OrderedJson mcpResourceContentsJson(const McpResourceContents& contents);

// The sentence as a text content, then the contents embedded ({"type":"resource",...}).
McpCallResult mcpEmbeddedResourceResult(std::string sentence, McpResourceContents contents);

// Reads a resource anew at every resources/read; its error goes back to the client as a
// JSON-RPC error with the error's text.
using McpResourceReader = std::function<Result<std::vector<McpResourceContents>>(const std::string& uri)>;

struct McpResourceEntry {
  McpResource resource;
  McpResourceReader reader;
};

// ---- Arguments -----------------------------------------------------------------------------

// The boolean argument `name` of a call: a JSON boolean gives its value, a number true when not
// zero, the texts "1" "t" "T" "TRUE" "true" "True" / "0" "f" "F" "FALSE" "false" "False" their
// value; anything else, or no argument, gives `defaultValue`.
bool mcpBoolArgument(const Json& arguments, std::string_view name, bool defaultValue);

// ---- Server ------------------------------------------------------------------------------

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
  // The methods we answer, one each; `params` is an object or null.
  Outcome initialize(const McpCallContext& ctx, const OrderedJson& params);
  Outcome ping(const McpCallContext& ctx, const OrderedJson& params);
  Outcome toolsList(const McpCallContext& ctx, const OrderedJson& params);
  Outcome callTool(const McpCallContext& ctx, OrderedJson& params);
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

// The JSON of a tool as tools/list writes it: name, description, inputSchema, annotations.
OrderedJson mcpToolJson(const McpTool& tool);
// The JSON of a CallToolResult: content, structuredContent when present, isError when true.
OrderedJson mcpCallResultJson(const McpCallResult& result);
// The same, taking the contents over instead of copying them.
OrderedJson mcpCallResultJson(McpCallResult&& result);

// ---- Streamable HTTP transport ---------------------------------------------------------------

// Serves one McpServer at one path: POST carries one JSON-RPC message and gets one JSON answer
// (never an event stream), GET is refused (we send no server-initiated messages), DELETE ends a
// session. Sessions are made by initialize and end by DELETE or after `idleTtl` without a
// request; at most `maxSessions` live at once. Thread-safe: many handle() calls may run at once.
class McpStreamableHttp {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr size_t defaultMaxSessions = 10000;

  // `idleTtl` of zero or less: sessions never expire. `clock` defaults to steady_clock::now.
  McpStreamableHttp(McpServer& server, std::string endpointPath, std::chrono::nanoseconds idleTtl,
                    Clock clock = {}, size_t maxSessions = defaultMaxSessions);
  McpStreamableHttp(const McpStreamableHttp&) = delete;
  McpStreamableHttp& operator=(const McpStreamableHttp&) = delete;

  HttpResponse handle(HttpRequest& request);
  // Whether handle() of this request does no blocking work: a POST of one request (no batch, no
  // initialize) that the server's runsInline accepts. Itself never blocks.
  bool runsInline(const HttpRequest& request) const;
  // A handler that calls handle(); the transport must outlive it.
  HttpHandler handler();

  // Ends every session without a request for `idleTtl` up to `now` and fires the
  // session-unregistered hook for each. handle() also runs it now and then.
  void expireIdle(std::chrono::steady_clock::time_point now);
  void expireIdle();  // with the transport's clock
  size_t sessionCount() const;

 private:
  struct Session {
    std::chrono::steady_clock::time_point lastUsed;
    int active = 0;  // requests in progress; a busy session does not expire
  };
  enum class Touch { known, unknown };

  HttpResponse handlePost(HttpRequest& request);
  HttpResponse handleDelete(const HttpRequest& request);
  HttpResponse startSession(HttpRequest& request, const OrderedJson& message);
  // Takes a place for a new session, sweeping idle ones first when all are taken.
  bool reserveSession();
  // Marks the start of a request of the session; unknown when there is none or it had been
  // idle for the TTL (it ends then). Every known start is followed by endUse.
  Touch beginUse(const std::string& sessionId);
  void endUse(const std::string& sessionId);

  McpServer& server_;
  const std::string endpointPath_;
  const std::chrono::nanoseconds idleTtl_;
  const Clock clock_;
  const size_t maxSessions_;

  mutable std::mutex lock_;
  std::map<std::string, Session> sessions_;           // guarded by lock_
  size_t opening_ = 0;                                // initializes under way; guarded by lock_
  std::chrono::steady_clock::time_point lastSweep_;  // guarded by lock_
};

}  // namespace tandem
