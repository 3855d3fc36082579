#include "mcp/media/media_download.hpp"

namespace tandem {

void mcpRegisterMediaDownloadTool(McpServer&, State&) {}

}  // namespace tandem
