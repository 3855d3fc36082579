#include "mcp/content/element_tools.hpp"

namespace tandem {

void mcpRegisterElementTools(McpServer&, State&) {}

}  // namespace tandem
