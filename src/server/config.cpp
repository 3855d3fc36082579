/*
 * Maps JSON keys onto the fields of a Config, then checks the values and fills in defaults.
 * Loading decodes the file into a fresh Config and returns at the first error, so a caller gets a
 * complete configuration or none. Decoding alone applies neither the defaults nor the checks.
 */
#include "server/config.hpp"

#include "base/paths.hpp"

namespace tandem {

Status decodeConfig(std::string_view text, Config& out) {
  JsonField dbField = jsonRecordListField(
      "Db", "db.DBConfig", [&] { out.db.clear(); },
      [&] {
        // The entry is appended first because its fields are bound by reference to the element
        // inside the vector.
        out.db.emplace_back();
        return dbConfigFields(out.db.back());
      });
  // From the text, so that a number in a type error is named as the file writes it.
  auto r = readJsonRecord(
      text, "Config",
      {jsonField("Host", out.host),
       jsonField("Port", out.port),
       jsonField("AdminPort", out.adminPort),
       jsonField("McpPort", out.mcpPort),
       jsonField("McpToken", out.mcpToken),
       jsonField("McpSessionTimeout", out.mcpSessionTimeout),
       jsonField("McpBanDuration", out.mcpBanDuration),
       jsonField("McpMaxConcurrentConnections", out.mcpMaxConcurrentConnections),
       jsonField("McpMaxNewConnectionsPerMinute", out.mcpMaxNewConnectionsPerMinute),
       jsonField("McpDDoSLockdownDuration", out.mcpDDoSLockdownDuration),
       jsonField("MaxMediaFileDownloadSize", out.maxMediaFileDownloadSize),
       jsonField("MaxMediaFileDownloadsPerMinute", out.maxMediaFileDownloadsPerMinute),
       jsonField("User", out.user),
       jsonField("Group", out.group),
       jsonField("CertBundlePath", out.certBundlePath),
       jsonField("PrivateKeyPath", out.privateKeyPath),
       jsonField("BuilderPath", out.builderPath),
       jsonField("FullLog", out.fullLog),
       dbField});
  return r;
}

Result<Config> loadConfig(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  Config cfg;
  if (auto r = decodeConfig(*text, cfg); !r) return fail(r.error());
  if (cfg.host.empty()) return failf("valid host is required");
  if (cfg.port == 0) return failf("valid port is required");
  // An McpPort left at 0 skips the comparison.
  if (cfg.mcpPort != 0 && cfg.mcpPort == cfg.port)
    return failf("MCP port must differ from service port");
  // 0 passes, and so does 5 or more: 3 is refused.
  if (cfg.mcpSessionTimeout >= 1 && cfg.mcpSessionTimeout <= 4)
    return failf("MCP session timeout must be at least {} seconds", 5);
  if (cfg.user.empty()) cfg.user = "www-data";
  // Must follow the user default: with both empty, both become www-data, while User "web" alone
  // gives group "web".
  if (cfg.group.empty()) cfg.group = cfg.user;
  // Differing emptiness means just one path is set; past this check, tls() implies both.
  if (cfg.certBundlePath.empty() != cfg.privateKeyPath.empty())
    return failf("both or none of certificate bundle path and private key path must be set");
  return cfg;
}

}  // namespace tandem
