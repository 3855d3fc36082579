// The media tools media.search, media.get, media.put, media.download and media.delete.
#pragma once
#include <string>

#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class McpServer;
class State;
struct McpStores;

// Adds the media tools in catalogue order with their handlers (media.download through mcpRegisterMediaDownloadTool).
void mcpRegisterMediaTools(McpServer& server, State& state, McpStores& stores);

// Forgets what the media tools keep of an MCP session that ended: its download quota.
void mcpForgetMediaSession(McpStores& stores, const std::string& sessionId);

}  // namespace tandem
