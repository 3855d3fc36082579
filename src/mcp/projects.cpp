#include "mcp/projects.hpp"

#include "mcp/bans.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "db/db_manager.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/mcp_stores.hpp"
#include "mcp/presence.hpp"
#include "server/data_layout.hpp"

namespace tandem {
namespace {

constexpr std::string_view linkArgument = "loginHashOrSharedLink";
constexpr std::string_view nameArgument = "collaboratorName";
constexpr std::string_view aiName = "(AI)";

std::string_view trimSlashes(std::string_view s) {
  size_t b = s.find_first_not_of('/');
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

size_t codePointCount(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  size_t count = 0;
  for (int32_t i = 0; i < n; ++count) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
  }
  return count;
}

const Json* argumentOf(const McpCallRequest& request, std::string_view name) {
  if (!request.arguments.is_object()) return nullptr;
  auto it = request.arguments.find(name);
  return it == request.arguments.end() ? nullptr : &*it;
}

}  // namespace

Status mcpRefuseLongCollaboratorName(std::string_view name) {
  if (trimSpace(name).size() <= mcpMaxCollaboratorNameBytes) return {};
  return failf("argument 'collaboratorName' is longer than {} bytes: give the collaborator a shorter name",
               mcpMaxCollaboratorNameBytes);
}

namespace {

// The collaboratorName argument when it is a string that is not blank.
std::optional<std::string> givenName(const McpCallRequest& request) {
  const Json* v = argumentOf(request, nameArgument);
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (trimSpace(s).empty()) return std::nullopt;
  return s;
}

}  // namespace

Error mcpLoginHashUnknown(const std::string& loginHash) {
  Error e(fmt::format("invalid login hash '{}'", loginHash), ErrorKind::loginHashUnknown);
  e.withDetail(loginHash);
  return e;
}

// ---- Session bindings ------------------------------------------------------------------------


// ---- Links, names and the auth table --------------------------------------------------------

std::string parseLoginHash(std::string_view text) {
  std::string_view trimmed = trimSpace(text);
  if (trimmed.empty()) return {};
  std::string subject(trimmed);
  // A link that parses as a URL and has a path stands for its decoded path.
  if (auto url = parseUrl(trimmed); url && !url->path.empty()) subject = url->decodedPath();
  std::string_view s = trimSlashes(subject);
  size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

Result<std::string> mcpLinkLoginHash(std::string_view text) {
  if (text.size() > mcpLinkMaxBytes)
    return failf("argument '{}' is longer than {} bytes: no login hash or shared link is that long", linkArgument,
                 mcpLinkMaxBytes);
  if (text.find('\0') != std::string_view::npos)
    return failf("argument '{}' must not contain a NUL byte", linkArgument);
  std::string hash = parseLoginHash(text);
  if (hash.empty()) return failf("required argument '{}' is missing or contains no login hash", linkArgument);
  return hash;
}

Result<McpAuthRecord> findMcpAuthRecord(State& state, const std::string& loginHash) {
  auto pool = state.dbMan.getDb("local");
  if (!pool) return fail(Error::wrap("no DB", pool.error()));
  return queryMcpAuthRecord(**pool, loginHash);
}

Result<McpAuthRecord> queryMcpAuthRecord(MysqlPool& db, const std::string& loginHash) {
  // Compared as bytes: under the table's collation a row that differs only in letter case or
  // trailing blanks would match too, and could come first and hide the exact one. The plain
  // comparison stays beside it so that an index on `login_hash` finds the candidates; a binary
  // comparison alone would read the whole table on every call.
  auto rows = db.query(
      "SELECT `login_hash`, `domain`, `base_domain` FROM `auth` WHERE `login_hash`=? AND BINARY `login_hash`=?",
      {loginHash, loginHash}, 1);
  if (!rows) return fail(Error::wrap("select failed", rows.error()));
  if (rows->empty()) return fail(mcpLoginHashUnknown(loginHash));
  const SqlRow& row = rows->front();
  if (row.size() < 3) return fail(Error::wrap("select failed", Error("missing columns")));
  // The collation matches other letter cases and trailing blanks; a login is the exact bytes.
  if (!row[0] || *row[0] != loginHash) return fail(mcpLoginHashUnknown(loginHash));
  // Only `base_domain` may be NULL; a website without a domain is no login to open.
  if (!row[1]) return fail(Error::wrap("select failed", sqlNullTextError(1, "domain")));
  return McpAuthRecord{*row[0], *row[1], row[2].value_or("")};
}

std::string mcpCollaboratorName(std::string_view name) {
  std::string_view trimmed = trimSpace(name);
  if (trimmed.starts_with(aiName)) return std::string(trimmed);
  return fmt::format("{} {}", aiName, trimmed);
}

McpLinkArgument mcpLinkArgument(const McpCallRequest& request) {
  McpLinkArgument link;
  const Json* v = argumentOf(request, linkArgument);
  if (!v || v->is_null()) return link;
  link.given = true;
  if (v->is_string()) link.text = v->get<std::string>();
  return link;
}

// ---- The project of a call -------------------------------------------------------------------

Status mcpBindPresent(State& state, McpStores& stores, const std::string& sessionId, McpProject& project) {
  auto client = stores.presences.touch(state, McpPresenceClock::now(), project);
  if (!client) return fail(client.error());
  project.client = std::move(*client);
  stores.projects.set(sessionId, project);
  return {};
}

McpResolvedProject mcpResolveCallProject(State& state, McpStores& stores, const McpCallContext& ctx,
                                         const McpCallRequest& request) {
  auto session = mcpSessionId(ctx);
  if (!session) return {std::unexpected(mcpErrorResult(session.error().text())), false};
  const std::string& sessionId = *session;
  std::optional<McpProject> bound = stores.projects.get(sessionId);

  McpLinkArgument link = mcpLinkArgument(request);
  if (link.given) {
    auto hash = mcpLinkLoginHash(link.text);
    if (!hash) return {std::unexpected(mcpErrorResult(hash.error().text())), true};
    auto record = findMcpAuthRecord(state, *hash);
    if (!record) {
      bool counts = record.error().is(ErrorKind::loginHashUnknown);
      return {std::unexpected(mcpErrorFromStep("failed opening project", &record.error())), counts};
    }
    McpProject project;
    project.loginHash = record->loginHash;
    project.domain = record->domain;
    project.baseDomain = record->baseDomain;
    if (auto name = givenName(request)) {
      if (auto refused = mcpRefuseLongCollaboratorName(*name); !refused)
        return {std::unexpected(mcpErrorResult(refused.error().text())), false};
      project.collaboratorName = mcpCollaboratorName(*name);
    } else if (bound && bound->domain == project.domain) {
      project.collaboratorName = bound->collaboratorName.empty() ? std::string(aiName) : bound->collaboratorName;
    } else {
      project.collaboratorName = std::string(aiName);
    }
    if (auto bind = mcpBindPresent(state, stores, sessionId, project); !bind)
      return {std::unexpected(mcpErrorResult(bind.error().text())), false};
    return {std::move(project), false};
  }

  if (bound && !bound->domain.empty()) {
    McpProject project = std::move(*bound);
    if (auto bind = mcpBindPresent(state, stores, sessionId, project); !bind)
      return {std::unexpected(mcpErrorResult(bind.error().text())), false};
    return {std::move(project), false};
  }
  return {std::unexpected(mcpErrorResult(
              "no project is open: pass loginHashOrSharedLink on this call, the same shared link, and "
              "call this tool again")),
          false};
}

McpProjectOrResult mcpCallProject(State& state, McpStores& stores, const McpCallContext& ctx, const McpCallRequest& request) {
  McpResolvedProject resolved = mcpResolveCallProject(state, stores, ctx, request);
  if (resolved.failedLink) mcpNoteFailedLink(state, stores, ctx);
  return std::move(resolved.project);
}

Result<std::string> mcpProjectDBPath(State& state, std::string_view domain) {
  if (codePointCount(domain) < 2) return failf("invalid project domain '{}'", domain);
  std::string path = getDBPath(domain, state.dataPath);
  struct stat info{};
  if (isFallbackDataPath(path) || ::stat(path.c_str(), &info) != 0)
    return failf("project database not found for domain '{}'", domain);
  return path;
}

void mcpClientGone(State& state, McpStores& stores, const std::string& sessionId, std::string_view reason) {
  std::optional<McpProject> project = stores.projects.take(sessionId);
  if (project) mcpLog("{}, project: {}", reason, project->domain);
}

}  // namespace tandem
