// The handlers and tool options of the element tools, each made for one State.
#pragma once
#include <string>
#include <vector>

#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class State;
struct McpStores;

// The closing sentence of the descriptions of all four element tools.
const std::string& mcpElementSkillNote();

std::vector<McpToolOption> mcpElementsSearchOptions();
McpToolHandler mcpElementsSearch(State& state, McpStores& stores);

std::vector<McpToolOption> mcpElementsCreateOptions();
McpToolHandler mcpElementsCreate(State& state, McpStores& stores);
std::vector<McpToolOption> mcpElementsDeleteOptions();
McpToolHandler mcpElementsDelete(State& state, McpStores& stores);
std::vector<McpToolOption> mcpElementsUpdateOptions();
McpToolHandler mcpElementsUpdate(State& state, McpStores& stores);

}  // namespace tandem
