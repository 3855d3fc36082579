// The tool media.download: the fetch of a public address into the media library within the session's quota.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/url.hpp"
#include "mcp/media/download_fetch.hpp"
#include "mcp/media/download_quota.hpp"
#include "mcp/media/media_library.hpp"
#include "mcp/media/media_names.hpp"
#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class McpServer;
class State;
struct McpStores;

// What a download reaches and counts with: the real network, the steady clock and the stores'
// quota (a null store), unless a test gives its own.
struct McpMediaDownloadSetup {
  McpMediaNet net = mcpMediaNet();
  std::function<McpMediaClock::time_point()> now = [] { return McpMediaClock::now(); };
  McpMediaDownloadStore* store = nullptr;
};

// The outcome of one download into the gallery.
struct McpMediaDownloaded {
  McpMediaTarget target;  // moved to the served extension after a fetch
  std::string gallery;
  // The answer's bytes in a temporary file of the gallery, not yet in the library: the store step
  // renames it into place on the website's writer. Removed with this record when not stored.
  std::optional<McpMediaFileWriter> file;
  bool replaced = false;  // set by the store step: a regular file of the final name was there
  int64_t written = 0;
  std::optional<Error> error;
};

// Fetches the URL and streams the answer into a temporary file of the website's gallery, within
// the state's media size limit; the slow part of a download, run outside the website's writer.
// An answer without a byte is refused, and so is a name that the extension of the served kind
// turns into one the normalising reader refuses (a lock-file shape, too long), before the body
// is read. A refusal leaves the gallery unchanged.
McpMediaDownloaded mcpMediaDownloadFile(const McpMediaNet& net, const McpMediaCancelled& cancelled, State& state,
                                        const std::string& domain, const Url& url, McpMediaTarget target);
// The store step of a filled download, to run on the website's writer: notes whether a regular
// file of the final name is there and renames the temporary file over it.
Status mcpMediaStoreDownload(McpMediaDownloaded& done);

// The tool as it is listed, and its handler.
McpTool mcpMediaDownloadTool(State& state);
McpToolHandler mcpMediaDownload(State& state, McpStores& stores, McpMediaDownloadSetup setup = {});

// Adds media.download with its handler, and gives the quota its limit.
void mcpRegisterMediaDownloadTool(McpServer& server, State& state, McpStores& stores);

}  // namespace tandem
