// The one MCP server of the process: identity, hooks and the catalogue of tools in its order.
#pragma once
#include <memory>

#include "mcp/toolkit.hpp"
#include "mcp_server/mcp_server.hpp"

namespace tandem {

class State;
struct McpStores;

inline constexpr const char* mcpServerName = "Zedudiv Erudedu Vazevirozevov AZU";

// The MCP server with every tool, resource and hook. Cannot fail.
std::unique_ptr<McpServer> newMcpServer(State& state, McpStores& stores);

}  // namespace tandem
