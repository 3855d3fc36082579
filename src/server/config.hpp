// The service's configuration file "config.json" and its validation.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/db_config.hpp"

namespace tandem {

inline constexpr const char* serviceVersion = "1.1.12";

struct Config {
  std::string host;
  uint64_t port = 0;
  uint64_t adminPort = 0;
  uint64_t mcpPort = 0;
  std::string mcpToken;
  uint64_t mcpSessionTimeout = 0;
  uint64_t mcpBanDuration = 0;
  uint64_t mcpMaxConcurrentConnections = 0;
  uint64_t mcpMaxNewConnectionsPerMinute = 0;
  uint64_t mcpDDoSLockdownDuration = 0;
  uint64_t maxMediaFileDownloadSize = 0;
  uint64_t maxMediaFileDownloadsPerMinute = 0;
  std::string user;
  std::string group;
  std::string certBundlePath;
  std::string privateKeyPath;
  std::string builderPath;
  bool fullLog = false;
  std::vector<DBConfig> db;

  bool tls() const { return !certBundlePath.empty() || !privateKeyPath.empty(); }
};

// Decodes JSON text into a Config (no checks).
Status decodeConfig(std::string_view text, Config& out);
// Reads and validates the file; the first failed check is the error.
Result<Config> loadConfig(const std::string& path);

}  // namespace tandem
