#include "mcp/layouts/composition_tools.hpp"

#include "base/text.hpp"
#include "mcp/layouts/composition_guide.hpp"
#include "mcp/layouts/layout_tables.hpp"
#include "mcp/layouts/layouts_apply.hpp"
#include "mcp/projects.hpp"
#include "mcp/toolkit.hpp"

namespace tandem {
namespace {

std::vector<McpToolOption> readOnlyHints() {
  return {mcpReadOnlyHint(true), mcpDestructiveHint(false), mcpIdempotentHint(true), mcpOpenWorldHint(false)};
}

}  // namespace

McpToolHandler mcpLayoutsList(State& state) {
  return [&state](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, ctx, request);
    if (!project) return std::move(project.error());
    return mcpStructuredOnlyResult(mcpLayoutCatalogOf());
  };
}

McpToolHandler mcpLayoutsBrief(State& state) {
  return [&state](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, ctx, request);
    if (!project) return std::move(project.error());
    std::string id = mcpLayoutTextArgument(request.arguments, "layout");
    auto layout = mcpLayoutByID(id);
    if (!layout)
      return mcpErrorResult(fmt::format("unknown layout {}: layouts.list returns {}", quoteGo(id), mcpLayoutIDs()));
    return mcpStructuredOnlyResult(mcpLayoutBriefOf(*layout));
  };
}

void mcpRegisterCompositionTools(McpServer& server, State& state) {
  std::vector<McpToolOption> list = {mcpDescription(mcpLayoutsListDescription())};
  for (auto& hint : readOnlyHints()) list.push_back(std::move(hint));
  list.push_back(mcpRunsInlineWithoutLink());
  mcpAddTool(server, "layouts.list", std::move(list), mcpLayoutsList(state));

  std::vector<McpToolOption> brief = {
      mcpDescription("Returns the slots of one layout, how long each text may be, and which slots must not be "
                     "filled without a source. A slot whose source is price, address or reviews is left out of "
                     "layouts.apply unless the user gave you that text."),
      mcpStringProperty("layout", "Layout id from layouts.list, for example \"local_service\".", true),
  };
  for (auto& hint : readOnlyHints()) brief.push_back(std::move(hint));
  brief.push_back(mcpRunsInlineWithoutLink());
  mcpAddTool(server, "layouts.brief", std::move(brief), mcpLayoutsBrief(state));
}

}  // namespace tandem
