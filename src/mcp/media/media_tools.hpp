// The media tools media.search, media.get, media.put, media.download and media.delete.
#pragma once

#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class McpServer;
class State;

// Adds the media tools in catalogue order with their handlers (media.download through mcpRegisterMediaDownloadTool).
void mcpRegisterMediaTools(McpServer& server, State& state);

}  // namespace tandem
