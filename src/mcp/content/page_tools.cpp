#include "mcp/content/page_tools.hpp"

namespace tandem {

void mcpRegisterPageTools(McpServer&, State&) {}

}  // namespace tandem
