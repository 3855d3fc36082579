// The element tools elements.search, elements.create, elements.update and elements.delete.
#pragma once

#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class McpServer;
class State;

// Adds the element tools in catalogue order with their handlers.
void mcpRegisterElementTools(McpServer& server, State& state);

}  // namespace tandem
