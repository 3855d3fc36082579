// The element tools elements.search, elements.create, elements.update and elements.delete.
#pragma once

#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class McpServer;
class State;
struct McpStores;

// Adds the element tools in catalogue order with their handlers.
void mcpRegisterElementTools(McpServer& server, State& state, McpStores& stores);

}  // namespace tandem
