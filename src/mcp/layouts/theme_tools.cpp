#include "mcp/layouts/theme_tools.hpp"

#include "base/text.hpp"
#include "mcp/layouts/layout_tables.hpp"
#include "mcp/layouts/layouts_apply.hpp"
#include "mcp/layouts/section_plan.hpp"
#include "mcp/project/arguments.hpp"
#include "mcp/project/element_model.hpp"
#include "mcp/project/element_writes.hpp"
#include "mcp/project/project_db.hpp"
#include "mcp/projects.hpp"

namespace tandem {
namespace {

constexpr int64_t paintChildrenLimit = 100;

// One section that theme.set repaints.
struct SectionPaint {
  std::string id;
  Json properties;
};

}  // namespace

Result<std::vector<McpLayoutSlotPaint>> mcpLayoutPaintSlots(SqliteDb& db, const std::string& containerId) {
  McpLayoutChildReader reader = [&db](const std::string& parentId) -> Result<std::vector<McpLayoutChild>> {
    auto list = queryMcpElements(db, {{"parentId", {parentId}}}, false, paintChildrenLimit);
    if (!list) return fail(list.error());
    std::vector<McpLayoutChild> children;
    children.reserve(list->elements.size());
    for (auto& e : list->elements)
      children.push_back(McpLayoutChild{std::move(e.id), std::move(e.className), std::move(e.properties)});
    return children;
  };
  return mcpLayoutPaintSlotsWith(reader, containerId);
}

McpToolHandler mcpThemeSet(State& state) {
  return [&state](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, ctx, request);
    if (!project) return std::move(project.error());
    const Json& args = request.arguments;
    std::string themeId = mcpLayoutTextArgument(args, "theme");
    // An empty id is no theme here, though layouts.apply reads it as "light".
    auto theme = themeId.empty() ? std::nullopt : mcpThemeByID(themeId);
    if (!theme)
      return mcpErrorResult(fmt::format("unknown theme {}: the themes are {}", quoteGo(themeId), mcpThemeIDs()));
    auto sectionIds = mcpLayoutStringList(args, "sectionIds");
    if (!sectionIds) return mcpErrorResult(sectionIds.error().text());

    std::vector<SectionPaint> sections;
    std::vector<McpLayoutSlotPaint> slots;
    std::string pageId;
    {
      auto db = openMcpProjectDB(state, project->domain);
      if (!db) return mcpErrorFromStep("failed opening project", &db.error());
      for (const auto& id : *sectionIds) {
        auto found = findMcpElement(*db, id);
        if (!found || found->className != "LayoutElement")
          return mcpErrorResult(fmt::format("element '{}' is not a section layouts.apply returned", id));
        McpElement& section = *found;
        if (pageId.empty()) pageId = mcpElementPageId(section);
        auto under = mcpLayoutPaintSlots(*db, section.id);
        if (!under) return mcpErrorFromStep("failed reading section", &under.error());
        for (auto& slot : *under) slots.push_back(std::move(slot));
        sections.push_back(SectionPaint{std::move(section.id), std::move(section.properties)});
      }
    }
    for (const auto& section : sections) {
      Json change{{"background", mcpLayoutSectionBackground(section.properties, theme->canvasColor)}};
      if (auto st = mcpLayoutUpdateProperties(state, project->domain, section.id, std::move(change)); !st)
        return mcpErrorFromStep("failed painting section", &st.error());
    }
    for (const auto& slot : slots) {
      auto change = mcpLayoutSlotRepaint(slot, *theme);
      if (!change) continue;
      if (auto st = mcpLayoutUpdateProperties(state, project->domain, slot.id, std::move(*change)); !st)
        return mcpErrorFromStep("failed painting slot", &st.error());
    }
    if (!pageId.empty())
      if (auto st = mcpLayoutPaintCanvas(state, project->domain, pageId, theme->canvasColor); !st)
        return mcpErrorFromStep("failed painting page", &st.error());

    OrderedJson record = OrderedJson::object();
    record["theme"] = theme->id;
    record["sectionIds"] = *sectionIds;
    return mcpStructuredOnlyResult(std::move(record));
  };
}

McpToolHandler mcpSectionsFill(State& state) {
  return [&state](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, ctx, request);
    if (!project) return std::move(project.error());
    const Json& args = request.arguments;
    std::string id = mcpLayoutTextArgument(args, "id");
    if (id.empty()) return mcpErrorResult("argument 'id' is required");
    if (auto refused = mcpArgumentNulRefusal("id", id); !refused) return mcpErrorResult(refused.error().text());
    std::string text = mcpLayoutTextArgument(args, "text");
    std::string file = mcpLayoutTextArgument(args, "file");
    if (text.empty() && file.empty()) return mcpErrorResult("pass text, or file as gallery/<name>");
    if (auto refused = mcpArgumentNulRefusal("file", file); !refused) return mcpErrorResult(refused.error().text());

    McpElement element;
    {
      auto db = openMcpProjectDB(state, project->domain);
      if (!db) return mcpErrorFromStep("failed opening project", &db.error());
      auto found = findMcpElement(*db, id);
      if (!found) return mcpErrorResult(fmt::format("element '{}' was not found", id));
      element = std::move(*found);
    }
    auto changes = mcpLayoutFillChanges(element.className, element.properties, text, file);
    if (!changes) return mcpErrorResult(changes.error().text());
    if (auto st = mcpLayoutUpdateProperties(state, project->domain, element.id, std::move(*changes)); !st)
      return mcpErrorFromStep("failed filling slot", &st.error());

    OrderedJson record = OrderedJson::object();
    record["id"] = id;
    record["text"] = text;
    record["file"] = file;
    return mcpStructuredOnlyResult(std::move(record));
  };
}

}  // namespace tandem
