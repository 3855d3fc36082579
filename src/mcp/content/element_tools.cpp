#include "mcp/content/element_tools.hpp"

#include "mcp/content/element_handlers.hpp"
#include "mcp/toolkit.hpp"

namespace tandem {

void mcpRegisterElementTools(McpServer& server, State& state) {
  mcpAddTool(server, "elements.search", mcpElementsSearchOptions(), mcpElementsSearch(state));
  mcpAddTool(server, "elements.create", mcpElementsCreateOptions(), mcpElementsCreate(state));
  mcpAddTool(server, "elements.update", mcpElementsUpdateOptions(), mcpElementsUpdate(state));
  mcpAddTool(server, "elements.delete", mcpElementsDeleteOptions(), mcpElementsDelete(state));
}

}  // namespace tandem
