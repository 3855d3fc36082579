// The composition tools layouts.list, layouts.brief, layouts.apply, theme.set and sections.fill,
// and the composition guide's resource.
#pragma once

#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class McpServer;
class State;
struct McpStores;

// The handlers of the composition tools, bound to the process's State.
McpToolHandler mcpLayoutsList(State& state, McpStores& stores);
McpToolHandler mcpLayoutsBrief(State& state, McpStores& stores);

// Adds the five composition tools in catalogue order with their handlers.
void mcpRegisterCompositionTools(McpServer& server, State& state, McpStores& stores);

// The resource tandem://composition.md with its read handler.
McpResourceEntry mcpCompositionResource();
// Adds the composition resource to the server; nothing without a server.
void mcpServeComposition(McpServer* server);

}  // namespace tandem
