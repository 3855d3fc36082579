// The tool media.download: the fetch of a public address into the media library within the session's quota.
#pragma once
#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/url.hpp"
#include "mcp/media/download_fetch.hpp"
#include "mcp/media/download_quota.hpp"
#include "mcp/media/media_names.hpp"
#include "mcp_server/mcp_server.hpp"

namespace tandem {

class State;

// What a download reaches and counts with: the real network, the steady clock and the process's
// quota, unless a test gives its own.
struct McpMediaDownloadSetup {
  McpMediaNet net = mcpMediaNet();
  std::function<McpMediaClock::time_point()> now = [] { return McpMediaClock::now(); };
  McpMediaDownloadStore* store = &mcpMediaDownloads();
};

// The outcome of one download into the gallery.
struct McpMediaDownloaded {
  McpMediaTarget target;  // moved to the served extension after a fetch
  bool replaced = false;  // a regular file of the final name was in the gallery before the write
  int64_t written = 0;
  std::optional<Error> error;
};

// Fetches the URL and streams the answer into the website's gallery, within the state's media
// size limit. An answer without a byte is refused and leaves the gallery unchanged.
McpMediaDownloaded mcpMediaDownloadFile(const McpMediaNet& net, const McpMediaCancelled& cancelled, State& state,
                                        const std::string& domain, const Url& url, McpMediaTarget target);

// The tool as it is listed, and its handler.
McpTool mcpMediaDownloadTool(State& state);
McpToolHandler mcpMediaDownload(State& state, McpMediaDownloadSetup setup = {});

// Adds media.download with its handler, and gives the quota its limit.
void mcpRegisterMediaDownloadTool(McpServer& server, State& state);

}  // namespace tandem
