// The page tools pages.list, pages.create, pages.delete and pages.update.
#pragma once

#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class McpServer;
class State;
struct McpStores;

// Adds the page tools in catalogue order with their handlers.
void mcpRegisterPageTools(McpServer& server, State& state, McpStores& stores);

}  // namespace tandem
