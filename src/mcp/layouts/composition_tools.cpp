/*
 * Registers the layout, theme and slot tools with the MCP server and serves the composition guide
 * as a markdown resource. The two read-only handlers are built here: they resolve the project of
 * the call and then answer from the fixed layout tables. The three writing tools take their
 * handlers from other units, so only their descriptions and arguments are declared here. Those
 * texts lead a client through an order: layout ids come from layouts.list, slot ids from
 * layouts.brief, and the element ids that theme.set and sections.fill need from layouts.apply.
 */
#include "mcp/layouts/composition_tools.hpp"

#include "base/text.hpp"
#include "mcp/layouts/composition_guide.hpp"
#include "mcp/layouts/layout_tables.hpp"
#include "mcp/layouts/layouts_apply.hpp"
#include "mcp/layouts/theme_tools.hpp"
#include "mcp/projects.hpp"
#include "mcp/toolkit.hpp"
#include "mcp_server/mcp_server.hpp"

namespace tandem {
namespace {

// The listing and the reader both use these two constants, so the advertised URI and type match
// what a read returns.
constexpr std::string_view compositionUri = "tandem://composition.md";
constexpr std::string_view compositionMime = "text/markdown";

}  // namespace

// The catalogue does not depend on the project, yet a call whose project cannot be resolved gets
// that error instead of the list. The handler holds references, so state and stores must outlive
// it.
McpToolHandler mcpLayoutsList(State& state, McpStores& stores) {
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, stores, ctx, request);
    if (!project) return std::move(project.error());
    return mcpStructuredOnlyResult(mcpLayoutCatalogOf());
  };
}

McpToolHandler mcpLayoutsBrief(State& state, McpStores& stores) {
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, stores, ctx, request);
    if (!project) return std::move(project.error());
    std::string id = mcpLayoutTextArgument(request.arguments, "layout");
    // A missing, non-string or blank argument reads as "", which matches no layout, so it ends in
    // the same refusal as a misspelt id, with the valid ids listed.
    auto layout = mcpLayoutByID(id);
    if (!layout)
      return mcpErrorResult(fmt::format("unknown layout {}: layouts.list returns {}", quoteGo(id), mcpLayoutIDs()));
    return mcpStructuredOnlyResult(mcpLayoutBriefOf(*layout));
  };
}

void mcpRegisterCompositionTools(McpServer& server, State& state, McpStores& stores) {
  mcpAddTool(server, "layouts.list",
             {mcpDescription(mcpLayoutsListDescription()), mcpHints({.readOnly = true, .idempotent = true}),
              mcpRunsInlineWithoutLink()},
             mcpLayoutsList(state, stores));

  std::vector<McpToolOption> brief = {
      mcpDescription("Returns the slots of one layout, how long each text may be, and which slots must not be "
                     "filled without a source. A slot whose source is price, address or reviews is left out of "
                     "layouts.apply unless the user gave you that text."),
      mcpStringProperty("layout", "Layout id from layouts.list, for example \"local_service\".", true),
      mcpHints({.readOnly = true, .idempotent = true}),
      mcpRunsInlineWithoutLink(),
  };
  mcpAddTool(server, "layouts.brief", std::move(brief), mcpLayoutsBrief(state, stores));

  std::vector<McpToolOption> apply = {
      mcpDescription(mcpLayoutsApplyDescription()),
      mcpStringProperty("pageId", "ID of the page whose body is empty.", true),
      mcpStringProperty("layout", "Layout id from layouts.list.", true),
      mcpStringProperty("theme", "Theme id from layouts.list. Default is light."),
      mcpObjectProperty("slots",
                        "Texts keyed by the slot id from layouts.brief, for example \"hero.heading\". Omit a slot "
                        "you do not have the words for.",
                        true),
      mcpHints({}),
  };
  // Unlike its neighbours this tool is not marked idempotent: once its sections are in the body, a
  // repeated call is refused because the body is no longer empty.
  mcpAddTool(server, "layouts.apply", std::move(apply), mcpLayoutsApply(state, stores));

  std::vector<McpToolOption> theme = {
      mcpDescription("Paints the sections layouts.apply returned. sectionIds are the elementId values of that "
                     "result. It does not create elements and does not write a price, an address or a review. Then "
                     "screenshot the builder again."),
      mcpStringProperty("theme", "Theme id from layouts.list.", true),
      mcpStringArrayProperty("sectionIds", "elementId values layouts.apply returned, one per section.", true),
      mcpHints({.idempotent = true}),
  };
  mcpAddTool(server, "theme.set", std::move(theme), mcpThemeSet(state, stores));

  std::vector<McpToolOption> fill = {
      mcpDescription("Writes the caller's text into one slot, the element id layouts.apply returned. A picture is "
                     "file as gallery/<name> after media.download, not a URL. The text of a price, an address or a "
                     "review is written only when this call sends it. Then screenshot the builder again."),
      mcpStringProperty("id", "Slot element id from layouts.apply.", true),
      mcpStringProperty("text", "The text the user gave you for this slot."),
      mcpStringProperty("file", "gallery/<name> for a Gallery slot, the name media.download stored."),
      mcpHints({.idempotent = true}),
  };
  mcpAddTool(server, "sections.fill", std::move(fill), mcpSectionsFill(state, stores));
}

McpResourceEntry mcpCompositionResource() {
  McpResource resource;
  resource.uri = std::string(compositionUri);
  resource.name = "composition.md";
  resource.mimeType = std::string(compositionMime);
  // The size is the guide's length in bytes, taken from the same function the reader answers with.
  resource.size = static_cast<int64_t>(mcpCompositionGuide().size());
  resource.description = mcpCompositionDescription();
  // The reader ignores the URI it is given and answers with the constant one; it captures nothing,
  // so it can outlive this call.
  McpResourceReader reader = [](const std::string&) -> Result<std::vector<McpResourceContents>> {
    McpResourceContents contents;
    contents.uri = std::string(compositionUri);
    contents.mimeType = std::string(compositionMime);
    contents.text = mcpCompositionGuide();
    return std::vector<McpResourceContents>{std::move(contents)};
  };
  return McpResourceEntry{std::move(resource), std::move(reader)};
}

void mcpServeComposition(McpServer* server) {
  if (!server) return;
  // The entry is a local, so both halves can be moved into the server.
  McpResourceEntry entry = mcpCompositionResource();
  server->addResource(std::move(entry.resource), std::move(entry.reader));
}

}  // namespace tandem
