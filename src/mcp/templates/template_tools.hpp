// The template tools templates.list, templates.apply and templates.show.
#pragma once

#include "mcp_server/mcp_server.hpp"

namespace tandem {

class State;

// Adds the three template tools in catalogue order with their handlers.
void mcpRegisterTemplateTools(McpServer& server, State& state);

}  // namespace tandem
