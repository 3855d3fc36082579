#include "mcp/content/element_tools.hpp"

#include "mcp/content/element_handlers.hpp"
#include "mcp/toolkit.hpp"

namespace tandem {

void mcpRegisterElementTools(McpServer& server, State& state) {
  mcpAddTool(server, "elements.search", mcpElementsSearchOptions(), mcpElementsSearch(state));
}

}  // namespace tandem
