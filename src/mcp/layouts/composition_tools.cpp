#include "mcp/layouts/composition_tools.hpp"

namespace tandem {

void mcpRegisterCompositionTools(McpServer&, State&) {}

}  // namespace tandem
