// The element tools elements.search, elements.create, elements.update and elements.delete.
#pragma once

#include "mcp_server/mcp_server.hpp"

namespace tandem {

class State;

// Adds the element tools in catalogue order with their handlers.
void mcpRegisterElementTools(McpServer& server, State& state);

}  // namespace tandem
