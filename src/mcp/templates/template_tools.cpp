#include "mcp/templates/template_tools.hpp"

namespace tandem {

void mcpRegisterTemplateTools(McpServer&, State&) {}

}  // namespace tandem
