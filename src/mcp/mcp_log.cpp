/*
 * Writes timestamped log lines and builds the texts for them, reading a client's parameters
 * leniently: a missing or mistyped field becomes an empty text, not an error.
 */
#include "mcp/mcp_log.hpp"

#include "base/log.hpp"
#include "base/timefmt.hpp"

namespace tandem {
namespace {

std::string stringAt(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void mcpLogLine(std::string_view message) {
  infoLogger().print(fmt::format("{} {}", localTimestampNow(), message));
}

Result<std::string> mcpSessionId(const McpCallContext& ctx) {
  if (ctx.sessionId.empty()) return failf("no MCP session");
  return ctx.sessionId;
}

std::string mcpInitializeLine(const OrderedJson& params) {
  if (!params.is_object()) return "MCP client initialize: empty";
  // The contains test is needed, as indexing a const object requires the key to exist. A null
  // stands in for a missing object, and stringAt reads it as empty.
  OrderedJson info = params.contains("clientInfo") ? params["clientInfo"] : OrderedJson();
  OrderedJson caps = params.contains("capabilities") ? params["capabilities"] : OrderedJson();
  // Only an absent or null entry counts as unsupported: {"elicitation":{}} logs true.
  bool elicitation = caps.is_object() && caps.contains("elicitation") && !caps["elicitation"].is_null();
  std::string capsText = caps.is_object() ? writeJson(caps) : "{}";
  return fmt::format("MCP client initialize: name={} version={} protocol={} elicitation={} capabilities={}",
                     stringAt(info, "name"), stringAt(info, "version"), stringAt(params, "protocolVersion"),
                     elicitation, capsText);
}

}  // namespace tandem
