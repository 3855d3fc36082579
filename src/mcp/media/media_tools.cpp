#include "mcp/media/media_tools.hpp"

#include "mcp/media/media_download.hpp"

namespace tandem {

void mcpRegisterMediaTools(McpServer& server, State& state) { mcpRegisterMediaDownloadTool(server, state); }

}  // namespace tandem
