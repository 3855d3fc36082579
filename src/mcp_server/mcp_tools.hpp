// Our MCP layer's tools: building them, the calls and results of their handlers, resources and
// the reading of boolean arguments.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/json.hpp"

namespace tandem {

// ---- Tools -------------------------------------------------------------------------------

// The four behaviour hints, false unless set; every tool lists all four in its "annotations".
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
// Sets the four hints at once: mcpHints({.readOnly = true, .idempotent = true}).
McpToolOption mcpHints(McpToolHints hints);
// Sets the tool's runsInline test.
McpToolOption mcpRunsInline(std::function<bool(const OrderedJson& arguments)> test);

// The tool as the protocol layer knows it: an empty schema, then every option applied in order.
// The service's tools are built on top of it, with the arguments all of them share.
McpTool mcpProtocolTool(std::string name, const std::vector<McpToolOption>& options);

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
  // The structured content is the first content's text, a JSON object as writeJson writes it:
  // the answer carries those bytes as they stand instead of writing a value again (a large
  // record is then written once). structuredContent, when also set, is the same record.
  bool structuredContentIsText = false;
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
// The same from the record as already written: `text` is a JSON object as writeJson writes it
// (compact, the writer's escapes and numbers), carried as the text content and as the
// structured content without being read back.
McpCallResult mcpStructuredOnlyResultOfText(std::string text);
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

// ---- JSON forms ---------------------------------------------------------------------------

// The JSON of a tool as tools/list writes it: name, description, inputSchema, annotations.
OrderedJson mcpToolJson(const McpTool& tool);
// The JSON of a CallToolResult: content, structuredContent when present, isError when true.
OrderedJson mcpCallResultJson(const McpCallResult& result);
// The same, taking the contents over instead of copying them.
OrderedJson mcpCallResultJson(McpCallResult&& result);
// writeJson(mcpCallResultJson(result)) appended to `out`, the structured content that is the
// text written as it stands.
void appendMcpCallResultJson(std::string& out, const McpCallResult& result);

// ---- Arguments -----------------------------------------------------------------------------

// The boolean argument `name` of a call: a JSON boolean gives its value, a number true when not
// zero, the texts "1" "t" "T" "TRUE" "true" "True" / "0" "f" "F" "FALSE" "false" "False" their
// value; anything else, or no argument, gives `defaultValue`.
bool mcpBoolArgument(const Json& arguments, std::string_view name, bool defaultValue);

}  // namespace tandem
