// The composition tools layouts.list, layouts.brief, layouts.apply, theme.set and sections.fill.
#pragma once

#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class McpServer;
class State;

// The handlers of the composition tools, bound to the process's State.
McpToolHandler mcpLayoutsList(State& state);
McpToolHandler mcpLayoutsBrief(State& state);

// Adds the five composition tools in catalogue order with their handlers.
void mcpRegisterCompositionTools(McpServer& server, State& state);

}  // namespace tandem
