// What the MCP side keeps between calls, made once beside the State and passed to whatever needs
// it. Each store guards itself with its own lock.
#pragma once

#include "mcp/ban_store.hpp"
#include "mcp/guard.hpp"
#include "mcp/media/download_quota.hpp"
#include "mcp/presence.hpp"
#include "mcp/project_store.hpp"
#include "mcp/templates/template_drafts.hpp"

namespace tandem {

struct McpStores {
  McpProjectStore projects;              // the project each MCP session is bound to
  McpPresenceStore presences;            // the AI collaborators the sessions appear as
  McpFailedAttemptStore failedAttempts;  // failed links and bans per client address
  McpDDoSGuard ddos;                     // the flood guard of new connections
  McpConnections trackedConns;           // the endpoint's open connections per address
  McpMediaDownloadStore mediaDownloads;  // the download quota per session
  // Template drafts, in the folder beside the executable.
  McpTemplateDraftStore templateDrafts{mcpTemplateDraftDir};
};

}  // namespace tandem
