#include "mcp/media/media_tools.hpp"

#include "mcp/media/download_quota.hpp"
#include "mcp/media/media_delete.hpp"
#include "mcp/media/media_download.hpp"
#include "mcp/media/media_get_put.hpp"
#include "mcp/media/media_search.hpp"
#include "mcp/toolkit.hpp"

namespace tandem {

void mcpRegisterMediaTools(McpServer& server, State& state) {
  mcpAddTool(server, mcpMediaSearchTool(), mcpMediaSearch(state));
  mcpAddTool(server, mcpMediaGetTool(state), mcpMediaGet(state));
  mcpAddTool(server, mcpMediaPutTool(state), mcpMediaPut(state));
  mcpRegisterMediaDownloadTool(server, state);
  mcpAddTool(server, mcpMediaDeleteTool(), mcpMediaDelete(state));
}

void mcpForgetMediaSession(const std::string& sessionId) { mcpMediaDownloads().forget(sessionId); }

}  // namespace tandem
