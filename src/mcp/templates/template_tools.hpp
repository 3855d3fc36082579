// The template tools templates.list, templates.apply and templates.show.
#pragma once

#include <chrono>
#include <functional>

#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class McpServer;
class State;
struct McpStores;
class McpTemplateDraftStore;

// What the template tools work with besides the state: the draft store and the clock of the
// backup stamps (the stores' drafts and the system clock unless a test gives its own).
struct McpTemplateEnv {
  McpTemplateDraftStore* drafts = nullptr;
  std::function<std::chrono::system_clock::time_point()> now;
};

// The drafts of `stores` and the system clock.
McpTemplateEnv mcpTemplateDefaultEnv(McpStores& stores);

McpToolHandler mcpTemplatesList(State& state, McpStores& stores);
McpToolHandler mcpTemplatesApply(State& state, McpStores& stores, McpTemplateEnv env);
McpToolHandler mcpTemplatesShow(State& state, McpStores& stores, McpTemplateEnv env);

// Adds the three template tools in catalogue order with their handlers.
void mcpRegisterTemplateTools(McpServer& server, State& state, McpStores& stores);
void mcpRegisterTemplateTools(McpServer& server, State& state, McpStores& stores, McpTemplateEnv env);

}  // namespace tandem
