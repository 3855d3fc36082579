/*
 * Pairs the media tools with their handlers on the MCP server, and drops a session's download
 * state once that session is over.
 */
#include "mcp/media/media_tools.hpp"

#include "mcp/media/download_quota.hpp"
#include "mcp/media/media_delete.hpp"
#include "mcp/media/media_download.hpp"
#include "mcp/media/media_get_put.hpp"
#include "mcp/media/media_search.hpp"
#include "mcp/mcp_stores.hpp"
#include "mcp/toolkit.hpp"

namespace tandem {

// The search handler keeps references to state and stores, so both must outlive the server's use
// of it.
void mcpRegisterMediaTools(McpServer& server, State& state, McpStores& stores) {
  mcpAddTool(server, mcpMediaSearchTool(), mcpMediaSearch(state, stores));
  mcpAddTool(server, mcpMediaGetTool(state), mcpMediaGet(state, stores));
  mcpAddTool(server, mcpMediaPutTool(state), mcpMediaPut(state, stores));
  mcpRegisterMediaDownloadTool(server, state, stores);
  mcpAddTool(server, mcpMediaDeleteTool(), mcpMediaDelete(state, stores));
}

void mcpForgetMediaSession(McpStores& stores, const std::string& sessionId) {
  stores.mediaDownloads.forget(sessionId);
}

}  // namespace tandem
