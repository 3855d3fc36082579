// The MCP side's log line, the session id of a tool call and the log text of an initialize.
#pragma once
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp_server/mcp_tools.hpp"

namespace tandem {

// Writes "<local date and time> <message>" as one line of the info log.
void mcpLogLine(std::string_view message);

template <class... Args>
void mcpLog(fmt::format_string<Args...> format, Args&&... args) {
  mcpLogLine(fmt::format(format, std::forward<Args>(args)...));
}

// The MCP session of a tool call, or the error "no MCP session".
Result<std::string> mcpSessionId(const McpCallContext& ctx);

// "MCP client initialize: name=... version=... protocol=... elicitation=... capabilities=..."
// from the params of an initialize request; "MCP client initialize: empty" without them.
std::string mcpInitializeLine(const OrderedJson& params);

}  // namespace tandem
