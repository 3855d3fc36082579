#include "mcp/project_tools.hpp"

#include "base/text.hpp"

#include "mcp/bans.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/mcp_stores.hpp"
#include "mcp/presence.hpp"
#include "mcp/projects.hpp"
#include "mcp/toolkit.hpp"

namespace tandem {
namespace {

OrderedJson openRecord(const McpProject& p) {
  OrderedJson o = OrderedJson::object();
  o["domain"] = p.domain;
  o["baseDomain"] = p.baseDomain;
  o["collaboratorName"] = p.collaboratorName;
  return o;
}

McpCallResult closedResult(const std::string& domain) {
  mcpLog("MCP client closed project: {}", domain);
  OrderedJson o = OrderedJson::object();
  o["domain"] = domain;
  return mcpStructuredResult(fmt::format("Closed project '{}'", domain), std::move(o));
}

}  // namespace

McpProjectOpenOutcome mcpProjectOpenAttempt(State& state, McpStores& stores, const McpCallContext& ctx,
                                            const McpCallRequest& request) {
  auto session = mcpSessionId(ctx);
  if (!session) return {mcpErrorResult(session.error().text()), false};

  const Json& args = request.arguments;
  std::string_view link;
  if (args.is_object()) {
    auto given = args.find("loginHashOrSharedLink");
    if (given != args.end() && given->is_string()) link = given->get_ref<const std::string&>();
  }
  auto hash = mcpLinkLoginHash(link);
  if (!hash) return {mcpErrorResult(hash.error().text()), true};

  auto record = findMcpAuthRecord(state, *hash);
  if (!record)
    return {mcpErrorFromStep("failed opening project", &record.error()),
            record.error().is(ErrorKind::loginHashUnknown)};

  std::string name;
  if (args.is_object()) {
    auto given = args.find("collaboratorName");
    if (given != args.end() && given->is_string() && !trimSpace(given->get_ref<const std::string&>()).empty())
      name = given->get<std::string>();
  }
  if (name.empty()) name = randomName();
  if (auto refused = mcpRefuseLongCollaboratorName(name); !refused) return {mcpErrorResult(refused.error().text()), false};

  McpProject project;
  project.loginHash = record->loginHash;
  project.domain = record->domain;
  project.baseDomain = record->baseDomain;
  project.collaboratorName = mcpCollaboratorName(name);
  if (auto bind = mcpBindPresent(state, stores, *session, project); !bind)
    return {mcpErrorResult(bind.error().text()), false};
  mcpLog("MCP client opened project: {}", project.domain);
  return {mcpStructuredResult(fmt::format("Opened project '{}' as '{}'", project.domain, project.collaboratorName),
                              openRecord(project)),
          false};
}

McpToolHandler mcpProjectOpen(State& state, McpStores& stores) {
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) {
    McpProjectOpenOutcome outcome = mcpProjectOpenAttempt(state, stores, ctx, request);
    if (outcome.failedLink) mcpNoteFailedLink(state, stores, ctx);
    return std::move(outcome.result);
  };
}

McpToolHandler mcpProjectClose(State& state, McpStores& stores) {
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) {
    auto session = mcpSessionId(ctx);
    if (!session) return mcpErrorResult(session.error().text());

    if (mcpLinkArgument(request).given) {
      auto project = mcpCallProject(state, stores, ctx, request);
      if (!project) return std::move(project.error());
      stores.presences.drop(state, *project);
      // Only while the binding still names the project just resolved: a later call may have moved it.
      stores.projects.removeIfBoundTo(*session, project->domain, project->collaboratorName);
      return closedResult(project->domain);
    }

    std::optional<McpProject> bound = stores.projects.take(*session);
    if (!bound || bound->domain.empty()) return mcpTextResult("No project is open");
    stores.presences.drop(state, *bound);
    return closedResult(bound->domain);
  };
}

std::vector<McpTool> mcpProjectTools() {
  std::vector<McpTool> tools;
  tools.push_back(mcpNewTool(
      "project.open",
      {
          mcpDescription("Opens a website for this MCP session. Every later tool still requires "
                         "`loginHashOrSharedLink`. A client that starts a new session for every tool does "
                         "not call this tool: the link on the other tools is enough, and a name on this call "
                         "would be a second collaborator."),
          mcpStringProperty("loginHashOrSharedLink",
                            "Login hash of the project, or a shared link to it, for example "
                            "\"https://builder.example.com/api/tandem/login/a1c3f5e7b2d4c6a8/\".",
                            true),
          mcpStringProperty("collaboratorName",
                            "Optional name this session is seen as by other collaborators of the project. "
                            "Generated when omitted."),
          mcpHints({.readOnly = true, .idempotent = true}),
      }));
  tools.push_back(mcpNewTool(
      "project.close",
      {
          mcpDescription("Closes a project and removes its collaborator. A `loginHashOrSharedLink` closes "
                         "that project; without one, the project this session opened is closed."),
          mcpHints({.readOnly = true, .idempotent = true}),
      }));
  return tools;
}

void mcpRegisterProjectTools(McpServer& server, State& state, McpStores& stores) {
  std::vector<McpTool> tools = mcpProjectTools();
  mcpAddTool(server, std::move(tools[0]), mcpProjectOpen(state, stores));
  mcpAddTool(server, std::move(tools[1]), mcpProjectClose(state, stores));
}

}  // namespace tandem
