// Guidance resources: the builder's guidance files for AI agents, served as MCP resources and
// rescanned at most once per window.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/error.hpp"
#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class McpServer;

// One guidance file.
struct McpAsset {
  std::string path;  // relative to the guidance folder, "/" between the parts
  std::string uri;   // "tandem://" and the path, nothing escaped
  std::string mimeType;
  bool known = false;  // whether a table gave the MIME type
  int64_t size = 0;
  int64_t modifiedNanos = 0;  // since 1970-01-01 UTC
};

// The MIME type of a guidance file by its extension (guidance table, then media table), and
// whether a table knew it; "text/plain" otherwise.
std::pair<std::string, bool> mcpAssetMimeType(std::string_view path);
// The regular, visible files under `directory` in lexical order, never through a symbolic link;
// or the error that stopped the walk.
Result<std::vector<McpAsset>> mcpAssetFiles(const std::string& directory);
McpAsset mcpAssetOf(std::string relativePath, const struct stat& info);
McpResource mcpAssetResource(const McpAsset& asset);
// "path size mtime-nanoseconds" per asset, joined by newlines.
std::string mcpAssetSignature(const std::vector<McpAsset>& assets);
// Valid UTF-8 without a zero byte.
bool mcpAssetIsText(std::string_view bytes);

// The guidance-resource catalogue of the MCP server. refresh runs before every MCP request; the
// lock is held for the whole check, scan and hand-over, so at most one scan runs at a time.
class McpAssets {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` defaults to the steady clock; tests pass their own.
  McpAssets(std::string directory, std::chrono::nanoseconds window, Clock clock = {});
  McpAssets(const McpAssets&) = delete;
  McpAssets& operator=(const McpAssets&) = delete;

  // Binds the catalogue to the server and runs the first refresh. `composition` joins the set
  // now and again after every replacement, taking the place of a file of the same URI.
  void serve(McpServer& server, std::optional<McpResourceEntry> composition = std::nullopt);
  // Rescans when the window since the last scan has passed, and replaces the server's resource
  // set when the files changed. Does nothing before serve.
  void refresh();
  // Whether refresh would scan the folder now.
  bool refreshDue();

  // `directory` joined with the asset's path.
  std::string filePath(const McpAsset& asset) const;
  // The read handler of one asset: the file's content at the time of the read.
  McpResourceReader reader(const McpAsset& asset) const;

  const std::string& directory() const { return directory_; }

 private:
  void replaceAll();  // with lock_ held

  const std::string directory_;
  const std::chrono::nanoseconds window_;
  const Clock clock_;

  std::mutex lock_;
  McpServer* server_ = nullptr;                          // guarded by lock_
  std::optional<McpResourceEntry> composition_;          // guarded by lock_
  std::optional<std::chrono::steady_clock::time_point> checked_;  // guarded by lock_
  std::vector<McpAsset> assets_;                         // guarded by lock_
  std::string signature_;                                // guarded by lock_
  bool missing_ = false;                                 // guarded by lock_
};

}  // namespace tandem
