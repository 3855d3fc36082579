#include "mcp/projects.hpp"

#include "mcp/bans.hpp"
#include "base/text.hpp"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "db/db_manager.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/presence.hpp"
#include "server/data_layout.hpp"

namespace tandem {
namespace {

constexpr std::string_view linkArgument = "loginHashOrSharedLink";
constexpr std::string_view nameArgument = "collaboratorName";
constexpr std::string_view aiName = "(AI)";

// ---- URL parsing, as far as the login hash of a link needs it -------------------------------
// A link is parsed the way Go's net/url parses a reference: when it parses and has a path, the
// decoded path is used, else the text as it stands.

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters a host may hold unescaped.
bool hostCharacterAllowed(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) return true;
  constexpr std::string_view allowed = "!$&'()*+,;=:[]<>\"-_.~%";
  return allowed.find(c) != std::string_view::npos;
}

// Percent-decoding; none when an escape is malformed (or, for a host, a character is not allowed).
std::optional<std::string> unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      int v = hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]);
      if (host && v < 0x80 && s.substr(i, 3) != "%25") return std::nullopt;
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    if (host && !hostCharacterAllowed(c)) return std::nullopt;
    out += c;
    ++i;
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool validAuthority(std::string_view authority) {
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return false;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  if (!unescape(host, true)) return false;
  if (at == std::string_view::npos) return true;
  constexpr std::string_view userExtra = "-._:~!$&'()*+,;=%@";
  std::string_view user = authority.substr(0, at);
  for (char c : user)
    if (static_cast<unsigned char>(c) < 0x80 && !isAlnum(c) && userExtra.find(c) == std::string_view::npos)
      return false;
  return unescape(user, false).has_value();
}

// The decoded path of the text read as a URL, or none when it does not parse.
std::optional<std::string> urlPath(std::string_view raw) {
  size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    if (!unescape(raw.substr(hash + 1), false)) return std::nullopt;
    raw = raw.substr(0, hash);
  }
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  if (raw == "*") return std::string("*");

  bool scheme = false;
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      scheme = true;
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with('/')) {
    if (scheme) return std::string();  // opaque: no path
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((scheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!validAuthority(authority)) return std::nullopt;
  }
  return unescape(rest, false);
}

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

McpCallResult noLoginHashResult() {
  return mcpErrorResult(
      fmt::format("required argument '{}' is missing or contains no login hash", linkArgument));
}

const Json* argumentOf(const McpCallRequest& request, std::string_view name) {
  if (!request.arguments.is_object()) return nullptr;
  auto it = request.arguments.find(name);
  return it == request.arguments.end() ? nullptr : &*it;
}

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
  if (auto path = urlPath(trimmed); path && !path->empty()) subject = std::move(*path);
  std::string_view s = trimSlashes(subject);
  size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

Result<McpAuthRecord> findMcpAuthRecord(State& state, const std::string& loginHash) {
  auto pool = state.dbMan.GetDb("local");
  if (!pool) return fail(Error::wrap("no DB", pool.error()));
  return queryMcpAuthRecord(**pool, loginHash);
}

Result<McpAuthRecord> queryMcpAuthRecord(MysqlPool& db, const std::string& loginHash) {
  // Compared as bytes: under the table's collation a row that differs only in letter case or
  // trailing blanks would match too, and could come first and hide the exact one.
  auto rows = db.query("SELECT `login_hash`, `domain`, `base_domain` FROM `auth` WHERE BINARY `login_hash`=?",
                       {loginHash}, 1);
  if (!rows) return fail(Error::wrap("select failed", rows.error()));
  if (rows->empty()) return fail(mcpLoginHashUnknown(loginHash));
  const SqlRow& row = rows->front();
  if (row.size() < 3) return fail(Error::wrap("select failed", Error("missing columns")));
  // The collation matches other letter cases and trailing blanks; a login is the exact bytes.
  if (!row[0] || *row[0] != loginHash) return fail(mcpLoginHashUnknown(loginHash));
  return McpAuthRecord{*row[0], row[1].value_or(""), row[2].value_or("")};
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

McpResolvedProject mcpResolveCallProject(State& state, const McpCallContext& ctx,
                                         const McpCallRequest& request) {
  auto session = mcpSessionId(ctx);
  if (!session) return {std::unexpected(mcpErrorResult(session.error().text())), false};
  const std::string& sessionId = *session;
  std::optional<McpProject> bound = mcpProjects().get(sessionId);

  McpLinkArgument link = mcpLinkArgument(request);
  if (link.given) {
    std::string hash = parseLoginHash(link.text);
    if (hash.empty()) return {std::unexpected(noLoginHashResult()), true};
    auto record = findMcpAuthRecord(state, hash);
    if (!record) {
      bool counts = record.error().is(ErrorKind::loginHashUnknown);
      return {std::unexpected(mcpErrorFromStep("failed opening project", &record.error())), counts};
    }
    McpProject project;
    project.loginHash = record->loginHash;
    project.domain = record->domain;
    project.baseDomain = record->baseDomain;
    if (auto name = givenName(request)) {
      project.collaboratorName = mcpCollaboratorName(*name);
    } else if (bound && bound->domain == project.domain) {
      project.collaboratorName = bound->collaboratorName.empty() ? std::string(aiName) : bound->collaboratorName;
    } else {
      project.collaboratorName = std::string(aiName);
    }
    project.client = mcpPresences().touch(state, McpPresenceClock::now(), project);
    mcpProjects().set(sessionId, project);
    return {std::move(project), false};
  }

  if (bound && !bound->domain.empty()) {
    McpProject project = std::move(*bound);
    project.client = mcpPresences().touch(state, McpPresenceClock::now(), project);
    mcpProjects().set(sessionId, project);
    return {std::move(project), false};
  }
  return {std::unexpected(mcpErrorResult(
              "no project is open: pass loginHashOrSharedLink on this call, the same shared link, and "
              "call this tool again")),
          false};
}

McpProjectOrResult mcpCallProject(State& state, const McpCallContext& ctx, const McpCallRequest& request) {
  McpResolvedProject resolved = mcpResolveCallProject(state, ctx, request);
  if (resolved.failedLink) mcpNoteFailedLink(state, ctx);
  return std::move(resolved.project);
}

Result<std::string> mcpProjectDBPath(State& state, std::string_view domain) {
  if (codePointCount(domain) < 2) return failf("invalid project domain '{}'", domain);
  std::string path = getDBPath(domain, state.dataPath);
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return failf("project database not found for domain '{}'", domain);
  return path;
}

void mcpClientGone(State& state, const std::string& sessionId, std::string_view reason) {
  std::optional<McpProject> project = mcpProjects().take(sessionId);
  if (project) mcpLog("{}, project: {}", reason, project->domain);
}

}  // namespace tandem
