// The tool media.download: the fetch of a public address into the media library within the session's quota.
#pragma once

#include "mcp_server/mcp_server.hpp"

namespace tandem {

class State;

// Adds media.download with its handler.
void mcpRegisterMediaDownloadTool(McpServer& server, State& state);

}  // namespace tandem
