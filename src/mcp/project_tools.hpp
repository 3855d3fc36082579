// The tools project.open and project.close: their definitions, handlers and registration.
#pragma once
#include <vector>

#include "mcp_server/mcp_tools.hpp"
#include "server/state.hpp"

namespace tandem {

struct McpStores;

class McpServer;

// project.open's result and whether its failure counts as a failed link.
struct McpProjectOpenOutcome {
  McpCallResult result;
  bool failedLink = false;
};
McpProjectOpenOutcome mcpProjectOpenAttempt(State& state, McpStores& stores, const McpCallContext& ctx, const McpCallRequest& request);

// The handler of project.open: binds the session to the website of a login hash or shared link.
McpToolHandler mcpProjectOpen(State& state, McpStores& stores);
// The handler of project.close: drops the collaborator of the linked or the bound project.
McpToolHandler mcpProjectClose(State& state, McpStores& stores);

// The two tools, project.open first, as the catalogue lists them.
std::vector<McpTool> mcpProjectTools();

// Adds project.open and project.close, in this order, with their handlers.
void mcpRegisterProjectTools(McpServer& server, State& state, McpStores& stores);

}  // namespace tandem
