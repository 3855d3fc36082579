/*
 * Builds two tool handlers that change elements already stored in a project: one recolours
 * sections, their slots and the page canvas for a theme, the other puts a text or a picture into
 * one element. Both settle the project and the arguments first, then do their reads and writes
 * inside one mcpProjectWrite callback and one transaction. The packets describing the changes are
 * collected on the way and sent after the commit. Refusals inside the callback travel as ordinary
 * values, so the error side of its Result is left to mcpProjectWrite.
 */
#include "mcp/layouts/theme_tools.hpp"

#include <unordered_set>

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

// Counts per queried parent, not per section: each nested container gets its own 100.
constexpr int64_t paintChildrenLimit = 100;

// One section that theme.set repaints.
struct SectionPaint {
  // Holds what was read before any write, so the background is worked out from the stored
  // properties.
  std::string id;
  Json properties;
};

}  // namespace

Result<std::vector<McpLayoutSlotPaint>> mcpLayoutPaintSlots(SqliteDb& db, const std::string& containerId) {
  // Adapts the element query to the callback the walk asks for. It holds db by reference, so it
  // must not outlive this call.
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

McpToolHandler mcpThemeSet(State& state, McpStores& stores) {
  // The handler keeps references, so state and stores must outlive it.
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, stores, ctx, request);
    // The error side already holds a finished call result, so it is passed on as it stands.
    if (!project) return std::move(project.error());
    const Json& args = request.arguments;
    std::string themeId = mcpLayoutTextArgument(args, "theme");
    // An empty id is no theme here, though layouts.apply reads it as "light".
    auto theme = themeId.empty() ? std::nullopt : mcpThemeByID(themeId);
    if (!theme)
      return mcpErrorResult(fmt::format("unknown theme {}: the themes are {}", quoteGo(themeId), mcpThemeIDs()));
    auto sectionIds = mcpLayoutStringList(args, "sectionIds");
    if (!sectionIds) return mcpErrorResult(sectionIds.error().text());

    const std::string& domain = project->domain;
    auto done = mcpProjectWrite(state, domain, [&]() -> Result<McpCallResult> {
      auto db = openMcpProjectDB(state, domain);
      if (!db) return mcpErrorFromStep("failed opening project", &db.error());
      // The sections are read in the transaction that repaints them: all of it is stored, or none.
      auto tx = SqliteTransaction::begin(*db);
      if (!tx) return mcpErrorFromStep("failed opening project", &tx.error());
      // All reading comes before the first write: a bad id late in the list is refused before
      // anything has been painted.
      std::vector<SectionPaint> sections;
      std::vector<McpLayoutSlotPaint> slots;
      std::string pageId;
      // A section or slot named again would be read and painted again from what was read before
      // any write, to the same rows: it is painted once, so that a list repeating one id is not
      // a long hold of the website's writer.
      std::unordered_set<std::string> givenIds, seenSections, seenSlots;
      for (const auto& id : *sectionIds) {
        // Skips a repeated id before it costs a query: for a, b, a the third entry is dropped
        // here.
        if (!givenIds.insert(id).second) continue;
        auto found = findMcpElement(*db, id);
        // A failed lookup and an element of another class get the same answer.
        if (!found || found->className != "LayoutElement")
          return mcpErrorResult(fmt::format("element '{}' is not a section layouts.apply returned", id));
        McpElement& section = *found;
        // The first section that yields a page id decides which page's canvas is painted.
        if (pageId.empty()) pageId = mcpElementPageId(section);
        // Compares the id of the element found, which catches two given ids that lead to the same
        // element.
        if (!seenSections.insert(section.id).second) continue;
        auto under = mcpLayoutPaintSlots(*db, section.id);
        if (!under) return mcpErrorFromStep("failed reading section", &under.error());
        // One slot can turn up twice when the list names a section and another one nested in it.
        for (auto& slot : *under)
          if (seenSlots.insert(slot.id).second) slots.push_back(std::move(slot));
        // Moves the section's parts away, so nothing after this may read it.
        sections.push_back(SectionPaint{std::move(section.id), std::move(section.properties)});
      }
      std::vector<McpElementPacket> packets;
      for (const auto& section : sections) {
        Json change{{"background", mcpLayoutSectionBackground(section.properties, theme->canvasColor)}};
        if (auto st = mcpLayoutUpdateProperties(*db, domain, section.id, std::move(change), packets); !st)
          return mcpErrorFromStep("failed painting section", &st.error());
      }
      for (const auto& slot : slots) {
        // No change means the slot needs no repaint: neither a write nor a packet follows.
        auto change = mcpLayoutSlotRepaint(slot, *theme);
        if (!change) continue;
        if (auto st = mcpLayoutUpdateProperties(*db, domain, slot.id, std::move(*change), packets); !st)
          return mcpErrorFromStep("failed painting slot", &st.error());
      }
      // With an empty list there is no page, and the commit then stores nothing new.
      if (!pageId.empty())
        if (auto st = mcpLayoutPaintCanvas(*db, domain, pageId, theme->canvasColor, packets); !st)
          return mcpErrorFromStep("failed painting page", &st.error());
      if (auto committed = tx->commit(); !committed)
        return mcpErrorFromStep("failed painting section", &committed.error());
      // Sent only after the commit, so that no packet announces a change that was not stored.
      mcpSendElementPackets(state, domain, packets);

      OrderedJson record = OrderedJson::object();
      record["theme"] = theme->id;
      // Echoes the list as it was given, repeats included.
      record["sectionIds"] = *sectionIds;
      return mcpStructuredOnlyResult(std::move(record));
    });
    // Reached only when mcpProjectWrite itself fails, as the callback returns its own refusals as
    // values.
    if (!done) return mcpErrorFromStep("failed opening project", &done.error());
    return std::move(*done);
  };
}

// Validates the arguments, reads the element, lets mcpLayoutFillChanges turn its class and
// properties into a change, and stores that change. Text and file may both be given; both are
// passed on.
McpToolHandler mcpSectionsFill(State& state, McpStores& stores) {
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, stores, ctx, request);
    if (!project) return std::move(project.error());
    const Json& args = request.arguments;
    std::string id = mcpLayoutTextArgument(args, "id");
    if (id.empty()) return mcpErrorResult("argument 'id' is required");
    std::string text = mcpLayoutTextArgument(args, "text");
    std::string file = mcpLayoutTextArgument(args, "file");
    if (text.empty() && file.empty()) return mcpErrorResult("pass text, or file as gallery/<name>");
    if (auto refused = mcpArgumentNulRefusal("file", file); !refused) return mcpErrorResult(refused.error().text());

    const std::string& domain = project->domain;
    auto done = mcpProjectWrite(state, domain, [&]() -> Result<McpCallResult> {
      auto db = openMcpProjectDB(state, domain);
      if (!db) return mcpErrorFromStep("failed opening project", &db.error());
      // The element's class and text decide the change: read in the transaction that writes it.
      auto tx = SqliteTransaction::begin(*db);
      if (!tx) return mcpErrorFromStep("failed opening project", &tx.error());
      auto element = findMcpElement(*db, id);
      if (!element) return mcpErrorResult(fmt::format("element '{}' was not found", id));
      // A refusal here comes before any write, and its text reaches the caller unchanged.
      auto changes = mcpLayoutFillChanges(element->className, element->properties, text, file);
      if (!changes) return mcpErrorResult(changes.error().text());
      std::vector<McpElementPacket> packets;
      if (auto st = mcpLayoutUpdateProperties(*db, domain, element->id, std::move(*changes), packets); !st)
        return mcpErrorFromStep("failed filling slot", &st.error());
      if (auto committed = tx->commit(); !committed) return mcpErrorFromStep("failed filling slot", &committed.error());
      mcpSendElementPackets(state, domain, packets);

      OrderedJson record = OrderedJson::object();
      // The record repeats the arguments, so one that was left empty shows as an empty string.
      record["id"] = id;
      record["text"] = text;
      record["file"] = file;
      return mcpStructuredOnlyResult(std::move(record));
    });
    if (!done) return mcpErrorFromStep("failed opening project", &done.error());
    return std::move(*done);
  };
}

}  // namespace tandem
