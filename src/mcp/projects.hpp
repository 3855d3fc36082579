// Project binding of MCP sessions: login hashes and shared links, the auth lookup, the project of a
// tool call and the path of a project's database.
#pragma once
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "mcp_server/mcp_tools.hpp"
#include "mcp/project_store.hpp"
#include "server/state.hpp"

namespace tandem {

struct McpStores;

class MysqlPool;

// One row of the auth table.
struct McpAuthRecord {
  std::string loginHash;
  std::string domain;
  std::string baseDomain;
};

// "invalid login hash '<hash>'", of kind loginHashUnknown with the hash as its detail; the only
// lookup error that counts as a failed link.
Error mcpLoginHashUnknown(const std::string& loginHash);

// The login hash in a plain hash or a shared link (the last path element of the link); "" when
// the text yields none. An address without a path yields its host.
std::string parseLoginHash(std::string_view text);

// The longest loginHashOrSharedLink taken. A login hash is a few dozen characters and a shared
// link wraps one in a host and a short path, so a longer text names no website; it is refused
// before the auth query, whose server would otherwise answer a large one with a packet error.
inline constexpr size_t mcpLinkMaxBytes = 1024;

// The login hash of a loginHashOrSharedLink text, or the refusal of a text that names none: longer
// than mcpLinkMaxBytes, holding a NUL byte, or yielding no login hash. Each refusal is a failed
// link.
Result<std::string> mcpLinkLoginHash(std::string_view text);

// Looks the hash up in the auth table of the pool "local" ("no DB: ..." without the pool).
Result<McpAuthRecord> findMcpAuthRecord(State& state, const std::string& loginHash);
// One query for the hash; the first row counts only when its login_hash equals the hash byte for
// byte (the table's collation may match other letter cases or trailing blanks).
Result<McpAuthRecord> queryMcpAuthRecord(MysqlPool& db, const std::string& loginHash);

// The name trimmed of white space, with "(AI) " put in front unless it already begins with "(AI)".
std::string mcpCollaboratorName(std::string_view name);
// A collaborator's name goes into every "join" and "users" packet of its website and is kept
// with its presence: a given name longer than this, trimmed, is refused.
inline constexpr size_t mcpMaxCollaboratorNameBytes = 256;
Status mcpRefuseLongCollaboratorName(std::string_view name);
// Touches the presence of the project's website and name (registering its collaborator the first
// time) and binds the session to the project with that client; the refusal of a website that
// holds as many presences as it keeps.
Status mcpBindPresent(State& state, McpStores& stores, const std::string& sessionId, McpProject& project);

struct McpLinkArgument {
  std::string text;    // "" when the value is not a string
  bool given = false;  // present with a value other than null
};
// The call's loginHashOrSharedLink argument.
McpLinkArgument mcpLinkArgument(const McpCallRequest& request);

// The project of a call, or the error result the tool returns unchanged.
using McpProjectOrResult = std::expected<McpProject, McpCallResult>;

struct McpResolvedProject {
  McpProjectOrResult project;
  bool failedLink = false;  // the failure counts towards a ban of the client address
};

// Resolves the call's project from its link or from the session's binding; touches the AI
// presence and binds the session to the project on success.
McpResolvedProject mcpResolveCallProject(State& state, McpStores& stores, const McpCallContext& ctx,
                                         const McpCallRequest& request);
// mcpResolveCallProject, reporting a failed link. Every tool but project.open calls it first.
McpProjectOrResult mcpCallProject(State& state, McpStores& stores, const McpCallContext& ctx, const McpCallRequest& request);

// The path of the website's project database, or "invalid project domain '<d>'" / "project
// database not found for domain '<d>'".
Result<std::string> mcpProjectDBPath(State& state, std::string_view domain);

// Forgets the session's binding and logs "<reason>, project: <domain>" when there was one. The AI
// presence stays until the sweeper removes it.
void mcpClientGone(State& state, McpStores& stores, const std::string& sessionId, std::string_view reason);


}  // namespace tandem
