#include "mcp/media/media_tools.hpp"

#include "mcp/media/download_quota.hpp"
#include "mcp/media/media_delete.hpp"
#include "mcp/media/media_download.hpp"
#include "mcp/media/media_get_put.hpp"
#include "mcp/media/media_search.hpp"

namespace tandem {

void mcpRegisterMediaTools(McpServer& server, State& state) {
  server.addTool(mcpMediaSearchTool(), mcpMediaSearch(state));
  server.addTool(mcpMediaGetTool(state), mcpMediaGet(state));
  server.addTool(mcpMediaPutTool(state), mcpMediaPut(state));
  mcpRegisterMediaDownloadTool(server, state);
  server.addTool(mcpMediaDeleteTool(), mcpMediaDelete(state));
}

void mcpForgetMediaSession(const std::string& sessionId) { mcpMediaDownloads().forget(sessionId); }

}  // namespace tandem
