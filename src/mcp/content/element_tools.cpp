/*
 * Binds each element tool's name to its options and handler; the handlers keep references to
 * `state` and `stores`, so both must live as long as the server can call them.
 */
#include "mcp/content/element_tools.hpp"

#include "mcp/content/element_handlers.hpp"
#include "mcp/toolkit.hpp"

namespace tandem {

void mcpRegisterElementTools(McpServer& server, State& state, McpStores& stores) {
  mcpAddTool(server, "elements.search", mcpElementsSearchOptions(), mcpElementsSearch(state, stores));
  mcpAddTool(server, "elements.create", mcpElementsCreateOptions(), mcpElementsCreate(state, stores));
  mcpAddTool(server, "elements.update", mcpElementsUpdateOptions(), mcpElementsUpdate(state, stores));
  mcpAddTool(server, "elements.delete", mcpElementsDeleteOptions(), mcpElementsDelete(state, stores));
}

}  // namespace tandem
