#include "mcp/templates/template_tools.hpp"

#include "mcp/projects.hpp"
#include "mcp/templates/template_catalog.hpp"
#include "mcp/templates/template_drafts.hpp"
#include "mcp/toolkit.hpp"
#include "server/state.hpp"

namespace tandem {

McpTemplateEnv mcpTemplateDefaultEnv() {
  return {&mcpTemplateDrafts(), [] { return std::chrono::system_clock::now(); }};
}

McpToolHandler mcpTemplatesList(State& state) {
  return [&state](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, ctx, request);
    if (!project) return std::move(project.error());
    auto catalog = mcpTemplateCatalog(state.builderPath);
    if (!catalog) return mcpErrorResult(catalog.error().text());
    return mcpStructuredOnlyResult(mcpTemplateListJson(*catalog));
  };
}

void mcpRegisterTemplateTools(McpServer& server, State& state) {
  mcpRegisterTemplateTools(server, state, mcpTemplateDefaultEnv());
}

void mcpRegisterTemplateTools(McpServer& server, State& state, McpTemplateEnv env) {
  mcpAddTool(server, "templates.list",
             {
                 mcpDescription(
                     "Lists the website templates of this builder: id, name, category and tags. Call it only "
                     "when the open website is still the blank canvas: header, body and footer, and nothing "
                     "else. If the website already has text, a picture, a menu, a button or a section, do not "
                     "pick one and do not call templates.apply: edit the website instead. On the blank canvas "
                     "the first prompt picks one by meaning and passes its id to templates.apply. A blank "
                     "template and a private template are not listed. This call changes nothing and shows "
                     "nothing."),
                 mcpReadOnlyHint(true),
                 mcpDestructiveHint(false),
                 mcpIdempotentHint(true),
                 mcpOpenWorldHint(false),
             },
             mcpTemplatesList(state));
}

}  // namespace tandem

